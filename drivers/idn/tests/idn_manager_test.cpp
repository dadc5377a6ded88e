// IdnManager's discovery passes against a scripted device layer: identities,
// remembered ids, the raw-scan retry countdown, the log lines, and what it
// tells live controllers.

#include "drivers/idn/idn_manager.hpp"

#include <gtest/gtest.h>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/idn/tests/scripted_helios_dac.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::idn {
namespace {

using test::rawServer;
using test::ScriptedHeliosDac;
using Device = ScriptedHeliosDac::Device;

// Runs IdnManager's discovery passes against one scripted device layer and checks the infos, log
// lines and call counters that come out. A test sets the servers the raw scan reports and the
// devices the layer lists, then calls discover(), which keeps the infos in the fixture and hands
// back plain pointers to them. Later passes reuse the same manager, so remembered ids, the retry
// countdown and live controllers carry over from pass to pass. The tests on controllers also fetch
// one from an info and watch how further passes, release or shutdown change it. The registration
// test stands apart and goes through the global registry.
constexpr std::uint32_t kAddr10_0_0_7 = (10u << 24) | 7u;
constexpr std::uint32_t kAddr10_0_0_8 = (10u << 24) | 8u;
// Sixteen bytes as 32 hex digits. The third byte is the number given to rawServer, so 0xAA has to
// come out as this id.
const std::string kUnitAA = "0701aa00000000000000000000000000";
const std::string kUnitBB = "0701bb00000000000000000000000000";

class IdnManagerTest : public ::testing::Test {
protected:
    IdnManagerTest() {
        IdnManagerOptions options;
        // Returns the same scripted layer on any call, so its script and counters carry on when
        // the manager opens the layer again.
        options.makeDac = [this] { return dac; };
        // Controllers made here never touch the network.
        options.ping = [](const IdnTarget&, std::uint16_t) { return PingResult{PingOutcome::Answered}; };
        manager = std::make_unique<IdnManager>(options);
    }

    // The pointers returned belong to infos and last until the next call, so a test must replace
    // its old list after another pass.
    std::vector<const IdnControllerInfo*> discover() {
        infos = manager->discover();
        std::vector<const IdnControllerInfo*> out;
        for (const auto& info : infos) {
            const auto* idn = dynamic_cast<const IdnControllerInfo*>(info.get());
            EXPECT_NE(idn, nullptr);
            EXPECT_EQ(idn->controllerType, "IDN");
            EXPECT_EQ(idn->maxPointRate, 100000);
            out.push_back(idn);
        }
        return out;
    }
    // The cast gives null when the manager returns nothing or another controller type, so callers
    // assert the result before using it.
    std::shared_ptr<IdnController> controllerFor(const IdnControllerInfo& info) {
        return std::dynamic_pointer_cast<IdnController>(manager->getController(info));
    }

    orvane::test::LogCapture logs;
    std::shared_ptr<ScriptedHeliosDac> dac = std::make_shared<ScriptedHeliosDac>();
    // Declared after logs and dac, so it is destroyed before them and can still log and close the
    // layer while going down.
    std::unique_ptr<IdnManager> manager;
    std::vector<std::unique_ptr<core::ControllerInfo>> infos;
};

TEST_F(IdnManagerTest, NothingFoundLogsNothingAndRetriesTheRawScanOnceInSixPasses) {
    // pass:            1     2      3      4      5      6      7     8
    const bool scans[] = {true, false, false, false, false, false, true, false};
    // serverListCalls() is a running total, so the difference to the previous pass tells whether
    // this one scanned.
    int previous = 0;
    for (bool expected : scans) {
        EXPECT_TRUE(discover().empty());
        const int calls = dac->serverListCalls();
        EXPECT_EQ(calls - previous, expected ? 1 : 0);
        previous = calls;
    }
    // The layer stays open between passes; the later seven reuse the first open.
    EXPECT_EQ(dac->openCalls(), 1);
    EXPECT_EQ(dac->rescanCalls(), 8);  // no live controller: every pass rescans
    EXPECT_EQ(dac->lastScanTimeMs(), 600u);
    EXPECT_TRUE(logs.errorLines().empty());
    EXPECT_TRUE(logs.infoLines().empty());
}

TEST_F(IdnManagerTest, ServersWithoutLayerDevicesAreReported) {
    // One server with two services: the message below counts 2 because it counts services, not
    // servers.
    dac->setServers({rawServer(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL A"}, {2, 0x80, "OL B"}})});
    // Seven passes reach the second raw scan. Passes 2 to 6 do not scan and must not repeat the
    // error.
    for (int pass = 0; pass < 7; ++pass) EXPECT_TRUE(discover().empty());
    const auto errors = logs.errorLines();
    ASSERT_EQ(errors.size(), 2u);  // passes 1 and 7
    EXPECT_EQ(errors[0],
              "[IdnManager] raw IDN discovery found 2 service(s), but the Helios SDK returned no network devices");
}

TEST_F(IdnManagerTest, IdentitiesFromTheRawScan) {
    dac->setServers({rawServer(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL Beam"}, {2, 0x80, "OL Cube"}}),
                     rawServer(0xBB, "projector-room-west", kAddr10_0_0_8, {{3, 0x80, "OL Laser Cube 2"}})});
    // The order differs from that of the services above, so an id taken from the position instead
    // of the name would be wrong.
    dac->setDevices({{.name = "lab - OL Cube"},
                     {.name = "projector-room-west - OL Laser Cube 2"},  // cut to 31 by the layer
                     {.name = "lab - OL Beam", .firmware = -1006},
                     {.name = "IDN: 10.0.0.9"}});
    const auto found = discover();
    ASSERT_EQ(found.size(), 4u);

    EXPECT_EQ(found[0]->id, "idn-" + kUnitAA + "-service-2");
    EXPECT_EQ(found[0]->displayName, "lab - OL Cube");
    EXPECT_EQ(found[0]->unitId, kUnitAA);
    EXPECT_EQ(found[0]->serviceId, 2);
    EXPECT_EQ(found[0]->deviceIndex, 0);
    // This device sets no firmware, so the value is the script's own default. The wire test gets
    // the same number from "1.2.3": 1 * 10000 + 2 * 100 + 3.
    EXPECT_EQ(found[0]->firmwareVersion, 10203);
    EXPECT_EQ(found[0]->hostName, "lab");
    EXPECT_EQ(found[0]->serviceName, "OL Cube");
    EXPECT_EQ(found[0]->endpoint, (core::NetworkEndpoint{"10.0.0.7", 7255}));

    EXPECT_EQ(found[1]->id, "idn-" + kUnitBB + "-service-3");
    // The full name has 37 characters and the layer's copy stops after "OL Laser ", so the missing
    // "Cube 2" has to come from the raw record.
    EXPECT_EQ(found[1]->displayName, "projector-room-west - OL Laser Cube 2");

    EXPECT_EQ(found[2]->id, "idn-" + kUnitAA + "-service-1");
    // A negative firmware value is passed on as it is and does not drop the device.
    EXPECT_EQ(found[2]->firmwareVersion, -1006);

    // No record: the id of the index, the endpoint from the name.
    EXPECT_EQ(found[3]->id, "idn-unknown-index-3");
    EXPECT_EQ(found[3]->unitId, "unknown-index-3");
    EXPECT_EQ(found[3]->serviceId, 0);
    EXPECT_EQ(found[3]->displayName, "IDN: 10.0.0.9");
    EXPECT_EQ(found[3]->endpoint, (core::NetworkEndpoint{"10.0.0.9", 7255}));
    EXPECT_TRUE(found[3]->hostName.empty());
}

TEST_F(IdnManagerTest, IdsAreRememberedPerIndexAndForgottenWithTheIndex) {
    dac->setServers({rawServer(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL Beam"}})});
    dac->setDevices({{.name = "lab - OL Beam"}, {.name = "IDN: 10.0.0.9"}});
    const std::string beam = "idn-" + kUnitAA + "-service-1";
    auto found = discover();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->id, beam);
    EXPECT_EQ(found[1]->id, "idn-unknown-index-1");

    // The raw scan fails: both keep their ids.
    dac->setServers({}, -1);
    // With no servers to match, the first id can come only from what the previous pass stored for
    // index 0.
    found = discover();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->id, beam);
    EXPECT_EQ(found[0]->unitId, kUnitAA);
    EXPECT_FALSE(found[0]->endpoint);  // "lab - OL Beam" carries no address
    EXPECT_EQ(found[1]->id, "idn-unknown-index-1");

    // Index 0 closes for one pass: its remembered ids go.
    dac->edit([](auto& devices) { devices[0].closed = true; });
    // Index 1 is still open and is the one device left in this pass.
    EXPECT_EQ(discover().size(), 1u);
    dac->edit([](auto& devices) { devices[0].closed = false; });
    found = discover();
    ASSERT_EQ(found.size(), 2u);
    // The raw scan still fails, so nothing can identify the device anew. Had index 0 kept its
    // memory through the closed pass, this would be beam again.
    EXPECT_EQ(found[0]->id, "idn-unknown-index-0");
}

TEST_F(IdnManagerTest, TwoDevicesResolvingToOneIdKeepIdsUnique) {
    dac->setServers({rawServer(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL Beam"}})});
    // All three lead to the same record, two by name and the last by the server's address. The
    // first one takes the service id and the others fall back to their index.
    dac->setDevices({{.name = "lab - OL Beam"}, {.name = "lab - OL Beam"}, {.name = "IDN: 10.0.0.7"}});
    const auto found = discover();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]->id, "idn-" + kUnitAA + "-service-1");
    EXPECT_EQ(found[1]->id, "idn-unknown-index-1");
    EXPECT_EQ(found[2]->id, "idn-unknown-index-2");
}

TEST_F(IdnManagerTest, ClosedAndUsbSlotsAreCountedAndReportedOnce) {
    dac->setDevices({{.name = "a", .closed = true}, {.name = "b", .usb = true}, {.name = "c", .nameResult = -2}});
    auto found = discover();
    ASSERT_EQ(found.size(), 1u);
    // A failed name query does not drop the device; its name is built from its index, 2.
    EXPECT_EQ(found[0]->displayName, "IDN 2");  // the name query failed
    EXPECT_TRUE(logs.infoLines().empty());

    dac->edit([](auto& devices) { devices[2].closed = true; });
    EXPECT_TRUE(discover().empty());
    // The second empty pass in a row must add no line, which the count of one below checks.
    EXPECT_TRUE(discover().empty());
    ASSERT_EQ(logs.infoLines().size(), 1u);
    EXPECT_EQ(logs.infoLines()[0],
              "[IdnManager] SDK reported 3 network slot(s), but none produced a usable IDN controller closed 2 usb 1");
    // A usable device clears the warning; the next empty period logs again.
    dac->edit([](auto& devices) { devices[2].closed = false; });
    EXPECT_EQ(discover().size(), 1u);
    dac->edit([](auto& devices) { devices[2].closed = true; });
    EXPECT_TRUE(discover().empty());
    EXPECT_EQ(logs.infoLines().size(), 2u);
}

TEST_F(IdnManagerTest, LiveControllersAreToldTheirNewIndexAndTarget) {
    dac->setServers({rawServer(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL Beam"}, {2, 0x80, "OL Cube"}})});
    dac->setDevices({{.name = "lab - OL Beam", .status = 0}, {.name = "lab - OL Cube", .status = 0}});
    auto found = discover();
    ASSERT_EQ(found.size(), 2u);
    // The shared pointer is held through the following passes, so the changes below show on this
    // same object.
    auto cube = controllerFor(*found[1]);
    ASSERT_TRUE(cube);
    EXPECT_EQ(cube->deviceIndex(), 1);
    EXPECT_EQ(cube->target(), (IdnTarget{"10.0.0.7", 7255}));
    EXPECT_TRUE(cube->healthWorkerRunning());
    EXPECT_TRUE(cube->isRunning());
    // The same info gives the same controller.
    EXPECT_EQ(controllerFor(*found[1]), cube);

    const int rescans = dac->rescanCalls();
    // The server moves to another address and the two devices swap places, so both the index and
    // the target of the held controller have to change.
    dac->setServers({rawServer(0xAA, "lab", kAddr10_0_0_8, {{1, 0x80, "OL Beam"}, {2, 0x80, "OL Cube"}})});
    dac->setDevices({{.name = "lab - OL Cube", .status = 0}, {.name = "lab - OL Beam", .status = 0}});
    // Index 0 was the beam in the last pass. The name now found there must win over the id
    // remembered for that index, or the cube would not be told its new place.
    found = discover();
    EXPECT_EQ(dac->rescanCalls(), rescans);  // a connected live controller: no rescan
    EXPECT_EQ(cube->deviceIndex(), 0);
    EXPECT_EQ(cube->target(), (IdnTarget{"10.0.0.8", 7255}));

    // A disconnected live controller makes the next pass rescan.
    dac->edit([](auto& devices) { devices[0].closed = true; });
    // After the swap index 0 is the cube, so the closed slot is that of the live controller.
    discover();
    EXPECT_EQ(dac->rescanCalls(), rescans + 1);

    // Releasing stops the health worker and the device.
    EXPECT_TRUE(manager->releaseController("idn-" + kUnitAA + "-service-2"));
    // The test's own reference keeps the controller alive after the manager lets go of it, so its
    // state can still be read.
    EXPECT_FALSE(cube->healthWorkerRunning());
    EXPECT_FALSE(cube->isRunning());
    EXPECT_FALSE(dac->stops().empty());
}

TEST_F(IdnManagerTest, ClearingAndShutdownCloseTheLayer) {
    dac->setDevices({{.name = "IDN: 10.0.0.9", .status = 0}});
    auto found = discover();
    ASSERT_EQ(found.size(), 1u);
    auto controller = controllerFor(*found[0]);
    ASSERT_TRUE(controller);

    manager->shutdown();
    EXPECT_FALSE(controller->isRunning());
    EXPECT_FALSE(controller->healthWorkerRunning());
    // The braces make a list with one element, index 0: exactly one stop, for the one device.
    EXPECT_EQ(dac->stops(), std::vector<unsigned>{0});
    EXPECT_EQ(dac->closeDevicesCalls(), 1);

    // The layer is opened again by the next pass.
    discover();
    EXPECT_EQ(dac->openCalls(), 2);
    // Destroying the manager closes the layer that the last pass reopened, with no call to
    // shutdown(), which takes the count from 1 to 2.
    manager.reset();
    EXPECT_EQ(dac->closeDevicesCalls(), 2);
}

TEST(IdnRegistration, TheFamilyIsRegistered) {
    orvane::test::TempDir home;
    // home is declared first, so the directory outlives the override that points into it.
    orvane::test::ScopedUserFolders folders(home.path());
    const auto registrations = core::controllerTypeRegistry().registrations();
    const auto it = std::find_if(registrations.begin(), registrations.end(),
                                 [](const auto& r) { return r.typeId == "orvane.builtin.idn"; });
    // Ends the test here if the type is missing, since the lines below dereference the iterator.
    ASSERT_NE(it, registrations.end());
    EXPECT_EQ(it->controllerType, "IDN");
    EXPECT_EQ(it->displayName, "IDN");
    EXPECT_EQ(it->description, "Helios IDN network controllers.");
    EXPECT_TRUE(it->isDefault);
    const auto manager = it->factory();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->typeName(), "IDN");
}

}  // namespace
}  // namespace orvane::idn
