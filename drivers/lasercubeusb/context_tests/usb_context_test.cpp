// The two USB families share the process's one libusb context: scans that
// rebuild the link's manager set (a change of the disabled families, as the
// GUI's Settings make) leave the process's open descriptors as they were.
// Real libusb backend; the machine's USB devices, if any, are only listed.

#include <dirent.h>
#include <gtest/gtest.h>

#include <string>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/helios/helios_manager.hpp"
#include "drivers/lasercubeusb/lasercube_usb_manager.hpp"
#include "link/link_runtime.hpp"
#include "platform/clock.hpp"
#include "platform/usb/libusb_backend.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace orvane;

int openDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

TEST(UsbContext, OneForTheProcess) {
    int result = 0;
    const auto first = usb::sharedLibusbContext(&result);
    // Where libusb cannot start, every family gets the same nothing, and the reason is told.
    if (!first) {
        EXPECT_NE(result, 0) << "no context and no reason";
    }
    EXPECT_EQ(usb::sharedLibusbContext(), first);
    EXPECT_EQ(helios::createUsbContext(), first);
    EXPECT_EQ(lasercubeusb::createContext(), first);
}

TEST(UsbContext, RebuildingTheManagerSetFiftyTimesKeepsTheDescriptorCount) {
    test::processUserFolders();
    core::ControllerTypeRegistry registry({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                                           [] { return core::ControllerDriverChoices{}; }});
    registry.registerControllerType(
        core::builtinControllerType<helios::HeliosManager>("helios", "Helios", "Helios", "Helios USB controllers."));
    registry.registerControllerType(core::builtinControllerType<lasercubeusb::LaserCubeUsbManager>(
        "lasercube-usb", "LaserCubeUSB", "LaserCube USB", "LaserCube controllers connected by USB."));
    // Discovery settles on simulated time.
    platform::ManualClock clock{1'000'000'000'000LL, true};
    platform::ScopedClockOverride useClock{clock};

    orvane_link::LinkRuntime runtime(registry);
    orvane_link::LinkOptions options;
    options.disabledControllerTypes = {"IDN"};
    options.discoveryTimeoutMs = 2000;
    runtime.scan(options);  // the first managers make the context and the log file
    const int before = openDescriptors();
    for (int k = 0; k < 50; ++k) {
        // Every change of the disabled families builds a new manager set.
        options.disabledControllerTypes = k % 2 == 0 ? std::set<std::string>{"IDN", "Helios"}
                                                     : std::set<std::string>{"IDN"};
        runtime.scan(options);
    }
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
