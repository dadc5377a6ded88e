// Control replies of a LaserCube from arbitrary bytes.

#include <cstdint>
#include <memory>

#include "drivers/lasercubeusb/lasercube_usb_device.hpp"
#include "drivers/lasercubeusb/lasercube_usb_protocol.hpp"
#include "test_support/usb/scripted_handle.hpp"

// Feeds the input bytes to a LaserCubeUsbHandle as the scripted device's answers, then runs two
// value queries and one rate command over them, so reply parsing meets short, failed and arbitrary
// replies.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane;
    lasercubeusb::LaserCubeUsbHandle handle(std::make_unique<test::ScriptedHandle>(data, size));
    handle.queryValue(lasercubeusb::kQueryMaxRate);
    handle.queryValue(lasercubeusb::kQueryPointsPerTransfer);
    const auto rate = lasercubeusb::setRateCommand(30000);
    handle.sendCommand(rate.data(), rate.size());
    return 0;
}
