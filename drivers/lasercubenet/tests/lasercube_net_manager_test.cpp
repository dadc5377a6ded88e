// Discovery of LaserCubes by the manager's listener, with crafted replies from
// loopback addresses and time on a manual clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "drivers/lasercubenet/lasercube_net_info.hpp"
#include "drivers/lasercubenet/lasercube_net_manager.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/lasercubenet/udp_peer.hpp"
#include "test_support/wait.hpp"

namespace lc = orvane::lasercubenet;
using orvane::test::buildLaserCubeInfoReply;
using orvane::test::LaserCubeUnitIdentity;
using orvane::test::UdpPeer;
using orvane::test::waitUntil;

namespace {

LaserCubeUnitIdentity unitWithSerial(std::uint8_t last) {
    LaserCubeUnitIdentity id;
    id.serial[5] = last;
    return id;
}

class LaserCubeDiscovery : public ::testing::Test {
protected:
    void SetUp() override {
        lc::LaserCubeNetManagerOptions options;
        options.listenPort = 0;
        options.discoveryAddress = "127.0.0.1";
        options.unitPorts = {probe.port(), 45999};
        manager = std::make_unique<lc::LaserCubeNetManager>(options);
        ASSERT_NE(manager->discoveryPort(), 0);
    }
    void TearDown() override { manager.reset(); }

    void reply(UdpPeer& from, const std::vector<std::uint8_t>& bytes) { from.sendTo(bytes, manager->discoveryPort()); }

    std::vector<lc::LaserCubeNetControllerInfo> listed() {
        std::vector<lc::LaserCubeNetControllerInfo> result;
        for (auto& info : manager->discover()) result.push_back(dynamic_cast<lc::LaserCubeNetControllerInfo&>(*info));
        std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        return result;
    }

    bool waitListed(std::size_t count) {
        return waitUntil([&] { return manager->discover().size() == count; });
    }

    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride useClock{clock};
    orvane::test::LogCapture logs;
    UdpPeer probe;  // stands where the units' command port would be
    UdpPeer unit{"127.0.0.1"};
    std::unique_ptr<lc::LaserCubeNetManager> manager;
};

}  // namespace

TEST_F(LaserCubeDiscovery, RequestsWithOneByteAndListsAReply) {
    EXPECT_TRUE(manager->discover().empty());
    const auto request = probe.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->bytes, std::vector<std::uint8_t>{0x77});
    EXPECT_EQ(request->fromPort, manager->discoveryPort());

    reply(unit, buildLaserCubeInfoReply(LaserCubeUnitIdentity{}, 30000, 12));
    ASSERT_TRUE(waitListed(1));
    const auto found = listed();
    const auto& info = found[0];
    EXPECT_EQ(info.controllerType, "LaserCubeNet");
    EXPECT_EQ(info.id, "001A2B3C4D5E");
    EXPECT_EQ(info.displayName, "LaserCube 2.0W");
    EXPECT_EQ(info.maxPointRate, 40000);
    ASSERT_TRUE(info.endpoint);
    EXPECT_EQ(info.endpoint->host, "127.0.0.1");
    EXPECT_EQ(info.endpoint->port, 45999);
    EXPECT_EQ(info.deviceInfo.timestamp, clock.nowNs());

    const std::string line = "[LaserCubeNetManager] discovery ok 127.0.0.1 " + std::to_string(unit.port()) +
                             " serial 001A2B3C4D5E model LaserCube 2.0W fw 0.13 buffer 12 / 1000 pps 30000 / 40000";
    // The listener lists the unit before it logs the sighting.
    const auto sightings = [&] {
        const auto lines = logs.infoLines();
        return std::count(lines.begin(), lines.end(), line);
    };
    EXPECT_TRUE(waitUntil([&] { return sightings() >= 1; })) << "missing: " << line;
    EXPECT_EQ(sightings(), 1);
}

TEST_F(LaserCubeDiscovery, IgnoresBadRepliesAndListsTheGoodOne) {
    const auto good = buildLaserCubeInfoReply(unitWithSerial(1), 0, 0);
    reply(unit, buildLaserCubeInfoReply(unitWithSerial(1), 0, 0, /*status*/ 1));
    reply(unit, buildLaserCubeInfoReply(unitWithSerial(2), 0, 0, 0, 63));
    reply(unit, buildLaserCubeInfoReply(unitWithSerial(3), 0, 0, 0, 65));  // too large for the reply buffer
    reply(unit, {0x77});
    reply(unit, buildLaserCubeInfoReply(unitWithSerial(9), 0, 0));  // marks that all the above were read
    ASSERT_TRUE(waitListed(1));
    EXPECT_EQ(listed()[0].id, "001A2B3C4D09");

    reply(unit, good);  // the refused reply again, now with status 0
    ASSERT_TRUE(waitListed(2));
    EXPECT_EQ(listed()[0].id, "001A2B3C4D01");
}

TEST_F(LaserCubeDiscovery, OneEntryPerSerialWithTheSendersAddressLoggedOncePerSighting) {
    LaserCubeUnitIdentity id;
    id.advertisedAddress = {10, 1, 2, 3};
    UdpPeer first("127.0.0.2");
    UdpPeer second("127.0.0.3");

    reply(first, buildLaserCubeInfoReply(id, 0, 5));
    ASSERT_TRUE(waitListed(1));
    EXPECT_EQ(listed()[0].ipAddress, "127.0.0.2");
    EXPECT_EQ(listed()[0].deviceInfo.ipAddress, "127.0.0.2");

    reply(second, buildLaserCubeInfoReply(id, 0, 6));
    ASSERT_TRUE(waitUntil([&] { return listed()[0].deviceInfo.bufferLevel == 6; }));
    ASSERT_EQ(listed().size(), 1u);
    EXPECT_EQ(listed()[0].ipAddress, "127.0.0.3");
    ASSERT_TRUE(listed()[0].endpoint);
    EXPECT_EQ(listed()[0].endpoint->host, "127.0.0.3");
    EXPECT_EQ(logs.count("[LaserCubeNetManager] discovery ok"), 1u);
}

TEST_F(LaserCubeDiscovery, ForgetsAUnitSilentForThreeSecondsAndLogsItAgainWhenItReturns) {
    ASSERT_TRUE(probe.receive());  // the first cycle's request: its window began at the clock's start
    reply(unit, buildLaserCubeInfoReply(LaserCubeUnitIdentity{}, 0, 0));
    ASSERT_TRUE(waitListed(1));

    // Cycle by cycle: a 1 s receive window ends, the listener prunes and
    // sleeps 250 ms, then sends the next request as its next window begins.
    // Time moves only at those points, so a listener held up by the machine
    // is never overtaken by the test's steps.
    std::int64_t advancedMs = 0;
    for (int window = 1; window <= 5 && !manager->discover().empty(); ++window) {
        if (window > 1) {
            clock.advanceMs(250);
            advancedMs += 250;
            ASSERT_TRUE(probe.receive(std::chrono::seconds(20))) << "no request for window " << window;
        }
        clock.advanceMs(1000);
        advancedMs += 1000;
        ASSERT_TRUE(waitUntil([&] { return clock.allSleepersWaiting(); }, std::chrono::seconds(20)))
            << "window " << window << " did not end";
        if (window == 1) {
            EXPECT_EQ(manager->discover().size(), 1u) << "pruned after only " << advancedMs << " ms";
        }
    }
    EXPECT_TRUE(manager->discover().empty());
    EXPECT_GT(advancedMs, 3000);
    EXPECT_LT(advancedMs, 4600);

    // Back: listed again in the next window, and its sighting logged again.
    reply(unit, buildLaserCubeInfoReply(LaserCubeUnitIdentity{}, 0, 0));
    clock.advanceMs(250);
    ASSERT_TRUE(waitListed(1));
    EXPECT_TRUE(waitUntil([&] { return logs.count("[LaserCubeNetManager] discovery ok") >= 2; }));
    EXPECT_EQ(logs.count("[LaserCubeNetManager] discovery ok"), 2u);
}

TEST_F(LaserCubeDiscovery, StopDiscoveryEndsTheListenerForGood) {
    reply(unit, buildLaserCubeInfoReply(LaserCubeUnitIdentity{}, 0, 0));
    ASSERT_TRUE(waitListed(1));
    manager->shutdown();  // stops discovery and clears the table
    EXPECT_TRUE(manager->discover().empty());
    reply(unit, buildLaserCubeInfoReply(LaserCubeUnitIdentity{}, 0, 0));
    clock.advanceMs(5000);
    EXPECT_TRUE(manager->discover().empty());
}
