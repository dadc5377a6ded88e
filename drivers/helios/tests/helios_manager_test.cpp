// HeliosManager discovery on the fake USB stack: labels, renames, the busy
// list, ids, the label cache, and controllers handed out by USB path.

#include "drivers/helios/helios_manager.hpp"

#include <gtest/gtest.h>

#include "core/registry/controller_type_registry.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/usb/fake_usb.hpp"

namespace orvane::helios {
namespace {

using test::FakeHeliosDevice;

// The fields of a listed device that the tests compare. The defaulted equality lets a whole
// listing be checked in one expectation, order included. Availability is 1 for an idle device and
// 3 for a busy one.
struct Row {
    std::string id, label, path;
    int availability;
    int firmware;
    bool operator==(const Row&) const = default;
};

// GoogleTest uses this operator to print rows when an expectation fails.
std::ostream& operator<<(std::ostream& out, const Row& r) {
    return out << r.id << " | " << r.label << " | " << r.path << " | " << r.availability << " | " << r.firmware;
}

// The manager is declared last and so destroyed first, while the context and the clock override
// are still there for any controller it holds.
class HeliosManagerTest : public ::testing::Test {
protected:
    // The port list becomes the USB path, so {2, 3} is listed as "2-3". The firmware version is 9
    // for these devices, which lets a row show whether it was really read.
    std::shared_ptr<FakeHeliosDevice> add(std::string name, std::string serial, std::vector<std::uint8_t> ports) {
        auto device = std::make_shared<FakeHeliosDevice>(std::move(name), std::move(serial), 9);
        device->setTopology(1, static_cast<std::uint8_t>(10 + usbContext->listings()), std::move(ports));
        usbContext->add(device);
        return device;
    }
    std::vector<Row> discover() {
        std::vector<Row> rows;
        for (const auto& info : manager.discover()) {
            // The cast to a reference throws if an entry is of another type, so a wrong kind of
            // info fails the test at once.
            const auto& h = dynamic_cast<const HeliosControllerInfo&>(*info);
            EXPECT_TRUE(h.isUsb);
            EXPECT_EQ(h.controllerType, "Helios");
            EXPECT_EQ(h.maxPointRate, 65535);
            rows.push_back({h.id, h.displayName, h.usbPath, h.availability, h.firmwareVersion});
        }
        return rows;
    }

    test::LogCapture logs;
    platform::ManualClock clock{1'000'000'000'000LL, true};
    platform::ScopedClockOverride useClock{clock};
    std::shared_ptr<test::FakeUsbContext> usbContext = std::make_shared<test::FakeUsbContext>();
    HeliosManager manager{usbContext};
};

TEST_F(HeliosManagerTest, DuplicateNamesAreRenamedAndBusyDevicesListed) {
    auto first = add("Laser", "00012345", {1, 1});
    auto second = add("Laser", "00012345", {1, 2});
    auto held = add("Other", "999", {2, 3});
    // The hold is set before the first discovery, so no name has been cached for this device and
    // its row has to be made from the path.
    held->setHold(test::UsbHold::OpenBusy);

    // The first device keeps the shared name and the second gets one built from its serial. The
    // busy one shows firmware 0, as it was not opened.
    EXPECT_EQ(discover(), (std::vector<Row>{{"laser", "Laser", "1-1", 1, 9},
                                            {"helios-00012345", "helios 00012345", "1-2", 1, 9},
                                            {"helios-usb-busy-2-3", "Helios USB 2-3", "2-3", 3, 0}}));
    EXPECT_EQ(logs.count("[HeliosManager] Helios name auto-renamed path 1-2 reason duplicate old_label Laser "
                         "new_label helios 00012345"),
              1u);
    // The name went out as one 32-byte packet: 0x06, the name, zeros.
    std::vector<std::uint8_t> packet(32, 0);
    packet[0] = 0x06;
    const std::string name = "helios 00012345";
    std::copy(name.begin(), name.end(), packet.begin() + 1);
    // Counting the packets as well as comparing them catches a rename that is sent twice.
    std::size_t renames = 0;
    for (const auto& command : second->commands()) {
        if (command[0] == 0x06) {
            ++renames;
            EXPECT_EQ(command, packet);
        }
    }
    EXPECT_EQ(renames, 1u);
    EXPECT_EQ(second->name(), "helios 00012345");
    EXPECT_EQ(first->name(), "Laser");
    EXPECT_EQ(held->opens(), 0);

    // Read back next time: no further rename.
    logs.clear();
    EXPECT_EQ(discover()[1], (Row{"helios-00012345", "helios 00012345", "1-2", 1, 9}));
    EXPECT_EQ(logs.count("auto-renamed"), 0u);
}

TEST_F(HeliosManagerTest, EmptyNameIsRenamedOnce) {
    auto device = add("", "1234", {1, 1});
    // A four-character serial gives the HeliosPro form, and the id is the slug of the new label,
    // not of the empty name.
    EXPECT_EQ(discover(), (std::vector<Row>{{"heliospro-1234", "HeliosPro 1234", "1-1", 1, 9}}));
    EXPECT_EQ(logs.count("[HeliosManager] Helios name auto-renamed path 1-1 reason empty old_label <empty> "
                         "new_label HeliosPro 1234"),
              1u);
    EXPECT_EQ(device->name(), "HeliosPro 1234");
    logs.clear();
    // Only the log matters here: the stored name is no longer empty, so no rename may follow.
    discover();
    EXPECT_EQ(logs.count("auto-renamed"), 0u);
}

TEST_F(HeliosManagerTest, FailedRenameKeepsTheLabelAndIsTriedAgain) {
    add("Laser", "00012345", {1, 1});
    auto second = add("Laser", "00012345", {1, 2});
    // The listing's probe opens; the rename's own probe does not.
    second->failNext(test::UsbOp::Open, test::UsbFault::pass());
    // Faults are taken in order, so the pass above uses up the first open and this one hits the
    // second.
    second->failNext(test::UsbOp::Open, test::UsbFault::fail(usb::kErrorIo));
    // Both devices still carry the same label, but their ids must differ, so the second gets its
    // listing index as a suffix.
    EXPECT_EQ(discover(), (std::vector<Row>{{"laser", "Laser", "1-1", 1, 9}, {"laser-1", "Laser", "1-2", 1, 9}}));
    EXPECT_EQ(logs.count("[HeliosManager] failed to auto-rename Helios name path 1-2 reason duplicate label Laser "
                         "requested_label helios 00012345"),
              1u);
    // No fault is left, so the rename goes through and the id changes with the label.
    EXPECT_EQ(discover()[1], (Row{"helios-00012345", "helios 00012345", "1-2", 1, 9}));
}

TEST_F(HeliosManagerTest, BusyDeviceKeepsItsCachedLabelAndOwnControllerIsListed) {
    auto device = add("Stage left", "00012345", {2, 3});
    EXPECT_EQ(discover(), (std::vector<Row>{{"stage-left", "Stage left", "2-3", 1, 9}}));

    device->setHold(test::UsbHold::ClaimBusy);
    // The name cannot be read while the claim is refused, so label and id come from the cache.
    // Firmware is not cached and shows 0.
    EXPECT_EQ(discover(), (std::vector<Row>{{"stage-left", "Stage left", "2-3", 3, 0}}));
    device->setHold(test::UsbHold::None);

    // Our own controller holds it: listed with its cached label, Idle.
    const auto infos = manager.discover();
    auto controller = manager.getController(*infos[0]);
    ASSERT_TRUE(controller);
    EXPECT_EQ(manager.getController(*infos[0]), controller);  // reused while connected
    // Taken before the discovery, so that the loop below looks only at commands sent from here on.
    // The controller may be sending its own at the same time.
    const std::size_t commands = device->commands().size();
    EXPECT_EQ(discover(), (std::vector<Row>{{"stage-left", "Stage left", "2-3", 1, 0}}));
    // Discovery's claim was refused: no firmware, name or version exchange (the worker's own traffic aside).
    const auto sent = device->commands();
    // 0x04 to 0x07 are the firmware, name, rename and version commands. Start and status commands
    // lie below that range and may come from the controller.
    for (std::size_t k = commands; k < sent.size(); ++k) EXPECT_TRUE(sent[k][0] < 0x04 || sent[k][0] > 0x07);
    EXPECT_TRUE(manager.releaseController("2-3"));
    EXPECT_EQ(device->openHandles(), 0);
}

TEST_F(HeliosManagerTest, UnpluggedDeviceLosesItsCacheEntry) {
    auto device = add("Laser", "00012345", {1, 1});
    discover();
    device->unplug();
    // This discovery is a needed step: a listing without the device is what removes its cached
    // label.
    EXPECT_TRUE(discover().empty());
    device->replug();
    device->setHold(test::UsbHold::OpenBusy);
    // The device is back but cannot be opened, and with the cache entry gone it gets the
    // path-based name instead of "Laser".
    EXPECT_EQ(discover(), (std::vector<Row>{{"helios-usb-busy-1-1", "Helios USB 1-1", "1-1", 3, 0}}));
}

TEST_F(HeliosManagerTest, FailuresGiveAnEmptyFamily) {
    add("Laser", "1", {1, 1});
    // The exception must be contained in the listing call: the family comes back empty and the log
    // names the caller.
    usbContext->throwOnNextListing(0xC0000005u);
    EXPECT_TRUE(discover().empty());
    EXPECT_EQ(logs.count("[libusb] libusb_get_device_list crashed caller HeliosManager::collectDiscoveredControllers"),
              1u);
    HeliosManager without{nullptr};
    EXPECT_TRUE(without.discover().empty());
    // This info has a USB path but has not been marked as a USB device, and the path alone must
    // not yield a controller.
    HeliosControllerInfo notUsb("Helios", "x", "x", 65535);
    notUsb.usbPath = "1-1";
    EXPECT_FALSE(manager.getController(notUsb));
}

TEST_F(HeliosManagerTest, ShutdownAbandonsHandlesWithoutDeviceCalls) {
    auto device = add("Laser", "1", {1, 1});
    auto infos = manager.discover();
    auto controller = manager.getController(*infos[0]);
    ASSERT_TRUE(controller);
    // Discovery has already claimed and released the interface, so the check compares with this
    // count instead of zero.
    const int releases = device->releases();
    // The test still holds its pointer to the controller, so the handle must be freed by the
    // shutdown itself and not by the last reference going away.
    manager.shutdown();
    // No close command and no interface release: only the handle is freed.
    for (const auto& command : device->commands()) EXPECT_NE(command[0], 0x01);
    EXPECT_EQ(device->releases(), releases);
    EXPECT_EQ(device->openHandles(), 0);
}

TEST(HeliosRegistration, IsABuiltInFamily) {
    // The list may hold other families, so the entry is searched for by its type id. The flag
    // makes the test fail if it is absent, when the checks in the loop would not run at all.
    bool found = false;
    for (const auto& type : core::listControllerTypes()) {
        if (type.typeId != "orvane.builtin.helios") continue;
        found = true;
        EXPECT_EQ(type.controllerType, "Helios");
        EXPECT_EQ(type.displayName, "Helios");
        EXPECT_EQ(type.description, "Helios USB controllers.");
        EXPECT_TRUE(type.isDefault);
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace orvane::helios
