// Discovery from broadcasts, pruning, the registry of controllers and the
// family's registration.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio.hpp>

#include "core/net/net_error.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "drivers/etherdream/etherdream_manager.hpp"
#include "drivers/etherdream/etherdream_registration.hpp"
#include "drivers/etherdream/tests/etherdream_test_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::etherdream {
namespace {

using namespace testing;
using test::waitUntil;

// Gives back a borrowed pointer into the list, so the list must stay alive while the result is
// used. Null means either that no entry has the id or that the entry found is not an
// EtherDreamControllerInfo, because the pointer form of dynamic_cast yields null on a mismatch.
const EtherDreamControllerInfo* findInfo(const std::vector<std::unique_ptr<core::ControllerInfo>>& list,
                                         const std::string& id) {
    for (const auto& info : list)
        if (info->id == id) return dynamic_cast<const EtherDreamControllerInfo*>(info.get());
    return nullptr;
}

// Sends raw datagrams from a chosen loopback address.
class RawSender {
public:
    explicit RawSender(const char* from = "127.0.0.1") : socket_(io_) {
        socket_.open(asio::ip::udp::v4());
        socket_.bind(asio::ip::udp::endpoint(asio::ip::make_address(from), 0));
    }
    void send(const std::vector<std::uint8_t>& bytes, std::uint16_t port) {
        socket_.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

private:
    // Must stay declared before the socket, which is constructed from it and has to be destroyed
    // before it.
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

// Goes through the real encoder, so a test starts from a well-formed 36-byte datagram and then
// cuts or pads it to get the malformed one it needs. A playback state of 0 is announced as idle.
std::vector<std::uint8_t> announcement(std::array<std::uint8_t, 6> mac, std::uint16_t hw, std::uint16_t sw,
                                       std::uint8_t playback = 0) {
    EtherDreamBroadcast b;
    b.mac = mac;
    b.hardwareRevision = hw;
    b.softwareRevision = sw;
    b.bufferCapacity = 1800;
    b.maxPointRate = 100000;
    b.status.playbackState = playback;
    const auto bytes = encodeEtherDreamBroadcast(b);
    return {bytes.begin(), bytes.end()};
}

class EtherDreamManagerTest : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so the exact line counts asserted
    // below belong to one test.
    test::LogCapture logs;
};

TEST_F(EtherDreamManagerTest, ListsEveryBroadcastingUnitWithItsIdNameAndPort) {
    // Both units listen on one port, each on its own address.
    std::uint16_t devicePort = 0;
    {
        // A short-lived emulator finds a free TCP port and gives it up at the end of the block.
        // The number must be known early, because the manager takes it at construction and both
        // units are then configured with it.
        test::EtherDreamEmulator probe(unitConfig("127.0.0.2"));
        devicePort = probe.tcpPort();
    }
    // Listening port 0 lets the system choose, so parallel test runs do not collide; the units are
    // then pointed at listenPort(). The second argument is the TCP port the manager assumes for a
    // unit whose hardware revision is not 0, which holds for both units here (20 and 2).
    EtherDreamManager manager(0, devicePort);
    ASSERT_TRUE(manager.listening());
    ASSERT_NE(manager.listenPort(), 0);

    auto a = unitConfig("127.0.0.2");
    a.tcpPort = devicePort;
    a.broadcastPort = manager.listenPort();
    auto b = unitConfig("127.0.0.3");
    // With an all-zero MAC the id and the display name are built from the address instead, as the
    // checks on the second entry show.
    b.mac = {};
    b.tcpPort = devicePort;
    b.broadcastPort = manager.listenPort();
    b.hardwareRevision = 2;
    b.softwareRevision = 7;
    test::EtherDreamEmulator unitA(a);  // each announces itself on start
    test::EtherDreamEmulator unitB(b);

    std::vector<std::unique_ptr<core::ControllerInfo>> list;
    // The datagrams arrive on the listener's own time, so discovery is polled. The lambda stores
    // the last result in the outer list, which keeps the entries alive for the pointers taken from
    // it afterwards.
    ASSERT_TRUE(waitUntil([&] {
        list = manager.discover();
        return list.size() == 2;
    }));

    // The id is all six MAC bytes in upper-case hex, while the display name uses the last three in
    // lower case: 00 11 22 AA BB CC gives "001122AABBCC" and "aabbcc".
    const auto* first = findInfo(list, "001122AABBCC");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->displayName, "Ether Dream aabbcc");
    EXPECT_EQ(first->controllerType, "EtherDream");
    EXPECT_EQ(first->ipAddress, "127.0.0.2");
    EXPECT_EQ(first->port, devicePort);
    EXPECT_EQ(first->endpoint, (core::NetworkEndpoint{"127.0.0.2", devicePort}));
    EXPECT_EQ(first->bufferCapacity, 1800);
    EXPECT_EQ(first->maxPointRate, 100000);
    EXPECT_EQ(first->version, "hw20-sw3");
    EXPECT_EQ(first->hardwareRevision, 20);
    EXPECT_EQ(first->softwareRevision, 3);
    // An announcement carries two revision numbers but no firmware text, so this stays empty after
    // discovery alone.
    EXPECT_EQ(first->firmwareVersion, "");
    EXPECT_EQ(first->availability, static_cast<int>(core::ControllerAvailability::Idle));

    const auto* second = findInfo(list, "etherdream-127.0.0.3");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->displayName, "Ether Dream 127.0.0.3");
    EXPECT_EQ(second->version, "hw2-sw7");
    EXPECT_EQ(second->port, devicePort);
}

TEST_F(EtherDreamManagerTest, UnitIsPrunedThreeSecondsAfterItFallsSilent) {
    // The age of an entry is measured on this clock, so three seconds can pass without waiting.
    // The override is installed before the manager exists, so that arrival times and pruning are
    // read from the same clock.
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    EtherDreamManager manager(0);
    auto config = unitConfig("127.0.0.2");
    // This test makes no connection to the unit; its announcements are all that matters.
    config.listen = false;
    config.broadcastPort = manager.listenPort();
    test::EtherDreamEmulator unit(config);  // announces once on start
    ASSERT_TRUE(waitUntil([&] { return manager.discover().size() == 1; }));

    // The entry is 2900 ms old here, within the limit of 3000, and 3100 ms old after the next
    // step. The first call to discover() must not renew the entry: if it did, the age at the
    // second check would be only 200 ms and the unit would still be listed.
    clock.advanceMs(2900);
    EXPECT_EQ(manager.discover().size(), 1u);
    clock.advanceMs(200);
    EXPECT_TRUE(manager.discover().empty());

    // A fresh announcement brings it back.
    unit.broadcastNow();
    ASSERT_TRUE(waitUntil([&] { return manager.discover().size() == 1; }));
    manager.stopDiscovery();
}

TEST_F(EtherDreamManagerTest, MalformedAndRepeatedAnnouncements) {
    // The base port is written out because the port expected for the padded unit, 7865, is derived
    // from it.
    EtherDreamManager manager(0, 7765);
    const std::uint16_t port = manager.listenPort();
    RawSender sender;
    const std::array<std::uint8_t, 6> mac{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};

    // The datagrams that must be dropped have MACs of their own, so their absence can be checked
    // by id. This one is cut to 35 bytes, one less than a complete record.
    auto shortOne = announcement({1, 2, 3, 4, 5, 6}, 2, 3);
    shortOne.resize(35);
    sender.send(shortOne, port);
    auto oversized = announcement({1, 2, 3, 4, 5, 7}, 2, 3);
    oversized.resize(200, 0xEE);
    sender.send(oversized, port);
    // Hardware revision 0 selects the port rule that adds the software revision, here 100, and
    // playback state 2 means playing. The filler after byte 36 must not keep the announcement from
    // being accepted.
    auto padded = announcement({1, 2, 3, 4, 5, 8}, 0, 100, 2);
    padded.resize(100, 0xEE);
    sender.send(padded, port);
    // The same MAC from two addresses: one entry, the newer address.
    RawSender fromFour("127.0.0.4");
    RawSender fromFive("127.0.0.5");
    fromFour.send(announcement(mac, 2, 3), port);
    // The wait makes sure the entry exists with the first address, so the second datagram is an
    // update and not a first sighting. The three datagrams above went to the same port earlier, so
    // they have been through the listener too, which gives the later checks for absent entries
    // their meaning.
    ASSERT_TRUE(waitUntil([&] { return findInfo(manager.discover(), "001122AABBCC") != nullptr; }));
    // Playback state 9 is unknown, unlike the 0 sent first. The availability checked at the end
    // therefore also shows that the newer announcement replaced the status along with the address.
    fromFive.send(announcement(mac, 2, 3, 9), port);
    ASSERT_TRUE(waitUntil([&] {
        const auto list = manager.discover();
        const auto* info = findInfo(list, "001122AABBCC");
        return info != nullptr && info->ipAddress == "127.0.0.5";
    }));

    const auto list = manager.discover();
    // Five datagrams leave two entries: the unit seen from two addresses and the padded one.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(findInfo(list, "010203040506"), nullptr);  // 35 bytes
    EXPECT_EQ(findInfo(list, "010203040507"), nullptr);  // larger than the read buffer
    const auto* virtualUnit = findInfo(list, "010203040508");
    ASSERT_NE(virtualUnit, nullptr);
    EXPECT_EQ(virtualUnit->port, 7865);  // hardware revision 0: 7765 + software revision
    EXPECT_EQ(virtualUnit->version, "hw0-sw100");
    EXPECT_EQ(virtualUnit->availability, static_cast<int>(core::ControllerAvailability::Active));
    EXPECT_EQ(findInfo(list, "001122AABBCC")->availability, static_cast<int>(core::ControllerAvailability::Unknown));
}

TEST_F(EtherDreamManagerTest, PersistentReceiveErrorsDoNotSpinTheListener) {
    platform::ManualClock clock(1'000'000'000'000LL, true);
    platform::ScopedClockOverride useClock(clock);
    EtherDreamManager manager(0);
    int calls = 0;
    const auto start = clock.nowNs();
    // Runs the receive loop on the test's own thread with a scripted receive function. An ordinary
    // error such as connection_refused makes the loop pause and try again; the aborted error is
    // what ends it, so without the twentieth call this line would not return.
    manager.runListener([&](std::uint8_t*, std::size_t, std::string&, std::size_t& received) {
        received = 0;
        // The counter is raised before the comparison, so calls 1 to 19 fail and call 20 aborts.
        if (++calls == 20) return net::aborted_error();
        return std::make_error_code(std::errc::connection_refused);
    });
    EXPECT_EQ(calls, 20);
    // 19 failed rounds, each followed by a pause of 100 ms.
    EXPECT_GE(clock.nowNs() - start, 19 * 100'000'000LL);
    EXPECT_TRUE(manager.discover().empty());
    manager.stopDiscovery();
}

TEST_F(EtherDreamManagerTest, TakenPortLeavesAManagerThatDiscoversNothing) {
    asio::io_context io;
    asio::ip::udp::socket holder(io);
    holder.open(asio::ip::udp::v4());
    // Port 0 makes the system choose a free port, which stays taken for as long as the holder
    // lives. Binding to the wildcard address makes it collide with the manager's own bind to any
    // address.
    holder.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));  // no address reuse
    const std::uint16_t taken = holder.local_endpoint().port();

    // A failed bind does not throw. The manager is constructed all the same and reports the
    // failure through listening(), a listen port of 0 and two log lines.
    EtherDreamManager manager(taken);
    EXPECT_FALSE(manager.listening());
    EXPECT_EQ(manager.listenPort(), 0);
    EXPECT_TRUE(manager.discover().empty());
    EXPECT_EQ(logs.count("[UdpSocket] bind_any failed on port " + std::to_string(taken)), 1u);
    EXPECT_EQ(logs.count("[EtherDreamManager] Failed to bind UDP socket"), 1u);
    // Stopping must work when listening never began, and a second call must do no harm.
    manager.stopDiscovery();
    manager.stopDiscovery();
}

TEST_F(EtherDreamManagerTest, HandsOutOneStartedControllerPerUnit) {
    core::ScopedControllerTiming timing(0, 2000);
    test::EtherDreamEmulator unit(unitConfig("127.0.0.2"));
    EtherDreamManager manager(0, unit.tcpPort());
    // The description comes straight from the emulator, so this test does not depend on an
    // announcement being received.
    auto info = infoFor(unit);
    info.typeId = "orvane.builtin.etherdream";

    auto controller = manager.getController(info);
    ASSERT_NE(controller, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<EtherDreamController>(controller), nullptr);
    // Nothing here starts the controller's thread, so a 'p' reaching the unit proves that
    // getController() hands out a controller that is already running.
    ASSERT_TRUE(waitUntil([&] { return letters(unit).find('p') != std::string::npos; }));
    EXPECT_TRUE(controller->isConnected());
    EXPECT_EQ(manager.getController(info), controller);  // same object while held

    // A description of another controller type is answered with null, even though its id has not
    // been seen before.
    core::ControllerInfo foreign("Helios", "x", "x", 0);
    EXPECT_EQ(manager.getController(foreign), nullptr);

    // Releasing disconnects the controller although the test still holds a pointer to it. The id
    // is then forgotten, which is why the second release returns false.
    EXPECT_TRUE(manager.releaseController(info.id));
    EXPECT_FALSE(controller->isConnected());
    // The unit notices the closed connection in its own time, so this is polled, unlike the
    // controller's state above.
    EXPECT_TRUE(waitUntil([&] { return !unit.connected(); }));
    EXPECT_FALSE(manager.releaseController(info.id));
}

TEST_F(EtherDreamManagerTest, UnitAtANewAddressIsReachedThere) {
    core::ScopedControllerTiming timing(0, 2000);
    std::uint16_t devicePort = 0;
    {
        // Both units of this test use the same port, so that the address is the one thing that
        // changes.
        test::EtherDreamEmulator probe(unitConfig("127.0.0.2"));
        devicePort = probe.tcpPort();
    }
    EtherDreamManager manager(0, devicePort);
    auto oldConfig = unitConfig("127.0.0.2");
    oldConfig.tcpPort = devicePort;
    oldConfig.broadcastPort = manager.listenPort();
    auto oldUnit = std::make_unique<test::EtherDreamEmulator>(oldConfig);
    std::vector<std::unique_ptr<core::ControllerInfo>> list;
    ASSERT_TRUE(waitUntil([&] {
        list = manager.discover();
        return list.size() == 1;
    }));
    auto controller = manager.getController(*list.front());
    ASSERT_NE(controller, nullptr);
    // Makes sure the controller is really talking to the old unit before that unit disappears.
    ASSERT_TRUE(waitUntil([&] { return letters(*oldUnit).find('p') != std::string::npos; }));

    // The unit goes away and comes back (same MAC) at another address.
    oldUnit.reset();
    auto newConfig = oldConfig;
    newConfig.address = "127.0.0.3";
    // Same MAC, therefore the same id. The test calls nothing on the manager between this
    // announcement and the wait below, so the manager itself must pass the new address on to the
    // controller it has handed out.
    test::EtherDreamEmulator newUnit(newConfig);  // announces itself on start
    ASSERT_TRUE(waitUntil([&] { return letters(newUnit).find('p') != std::string::npos; }));
    EXPECT_EQ(logs.count("[EtherDream] device address changed from 127.0.0.2 " + std::to_string(devicePort) +
                         " to 127.0.0.3 " + std::to_string(devicePort)),
              1u);
    EXPECT_TRUE(waitUntil([&] { return controller->isConnected(); }));

    // Asking again with the current description changes nothing.
    list = manager.discover();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(manager.getController(*list.front()), controller);
    // One connection in all: asking for the controller again with an unchanged address did not
    // make it reconnect.
    EXPECT_EQ(newUnit.stats().connections, 1u);
    // The new unit was declared after the manager and is destroyed before it, so the manager is
    // shut down here while the unit still exists.
    manager.shutdown();
}

TEST_F(EtherDreamManagerTest, FirstConnectFailureKeepsTheControllerRetrying) {
    EtherDreamControllerInfo info;
    {
        // The emulator gives up its port at the end of the block, leaving a well-formed
        // description whose connection will be refused.
        test::EtherDreamEmulator gone(unitConfig("127.0.0.2"));
        info = infoFor(gone);  // nothing listens there any more
    }
    EtherDreamManager manager(0, info.port);
    auto controller = manager.getController(info);
    ASSERT_NE(controller, nullptr);
    // The failed first attempt is reported once by the manager, and the caller still gets a
    // controller. The later failures come from the controller's own retries, and waiting for two
    // of them shows that it keeps trying.
    EXPECT_EQ(logs.count("[EtherDreamManager] initial connect failed"), 1u);
    ASSERT_TRUE(waitUntil([&] { return logs.count("[EtherDreamController] connect failed") >= 2; }));
    manager.shutdown();
    EXPECT_FALSE(controller->isConnected());
}

TEST_F(EtherDreamManagerTest, FamilyRegistration) {
    // Looks at the registration record by itself first; the second half checks that the same
    // values come back through the registry.
    const auto r = etherDreamRegistration();
    EXPECT_EQ(r.typeId, "orvane.builtin.etherdream");
    EXPECT_EQ(r.controllerType, "EtherDream");
    EXPECT_EQ(r.displayName, "Ether Dream");
    EXPECT_EQ(r.description, "Network DACs discovered from Ether Dream broadcasts.");
    EXPECT_TRUE(r.isDefault);
    EXPECT_TRUE(static_cast<bool>(r.factory));

    // The static registrar put it into the process registry.
    test::TempDir dir;
    // Points the user folders at an empty temporary directory, so that what is stored on the
    // machine cannot change the listing.
    test::ScopedUserFolders folders(dir.path());
    const auto types = core::listControllerTypes();
    // Looked up by id, because other families linked into the same program may be listed as well
    // and the order is not part of the check.
    const auto it = std::find_if(types.begin(), types.end(), [](const core::ControllerTypeInfo& t) {
        return t.typeId == "orvane.builtin.etherdream";
    });
    ASSERT_NE(it, types.end());
    EXPECT_EQ(it->controllerType, "EtherDream");
    EXPECT_EQ(it->displayName, "Ether Dream");
    EXPECT_TRUE(it->isDefault);
}

}  // namespace
}  // namespace orvane::etherdream
