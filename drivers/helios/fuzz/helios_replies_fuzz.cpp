// Device replies of a Helios (firmware, name, status) from arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "drivers/helios/helios_usb_device.hpp"
#include "test_support/usb/scripted_handle.hpp"

// Serves the same input bytes to two scripted handles: the first answers the firmware query, the
// name query and a drain in that order, the second backs a whole device whose status is polled
// four times. It aborts on an oversized name, an "empty" flag that disagrees with the name, or a
// status above 1.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    test::ScriptedHandle handle(data, size);
    helios::queryFirmwareVersion(&handle);
    const helios::HeliosNameQuery name = helios::readDeviceName(&handle);
    if (name.name.size() > helios::kMaxNameBytes || name.empty != (name.ok && name.name.empty())) std::abort();
    helios::drainReplies(handle);
    helios::HeliosUsbDevice device(std::make_unique<test::ScriptedHandle>(data, size), 0,
                                   std::make_shared<std::mutex>());
    for (int k = 0; k < 4; ++k) {
        const int status = device.getStatus();
        if (status > 1) std::abort();
    }
    device.markLost();  // no close command: keeps the replay fast
    return 0;
}
