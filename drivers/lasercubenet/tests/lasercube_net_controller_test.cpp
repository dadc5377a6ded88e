// The LaserCube network controller against an emulated unit on loopback, on
// the real clock: streaming, pacing by acknowledgements, faulty
// acknowledgements, a unit that goes silent and comes back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/laser_controller.hpp"
#include "drivers/lasercubenet/lasercube_net_controller.hpp"
#include "drivers/lasercubenet/lasercube_net_manager.hpp"
#include "drivers/lasercubenet/tests/lasercube_net_test_helpers.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/wait.hpp"

namespace lc = orvane::lasercubenet;
using namespace std::chrono_literals;
using orvane::core::EventSeverity;
using orvane::test::LaserCubeNetEmulator;
using orvane::test::waitUntil;

namespace {

constexpr int kTarget = 300;  // output latency 0: the 10 ms floor at 30000 pps
constexpr int kCapacity = 1200;
constexpr double kRate = 30000;

// Moves a manual clock forward by a fixed step about once per millisecond of
// real time, for as long as it lives.
class ClockStepper {
public:
    ClockStepper(orvane::platform::ManualClock& clock, std::int64_t stepMs)
        : thread_([this, &clock, stepMs] {
              while (!stop_.load()) {
                  clock.advanceMs(stepMs);
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ClockStepper() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class LaserCubeNetStreaming : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(unit.start()); }

    lc::LaserCubeNetManagerOptions managerOptions() const {
        lc::LaserCubeNetManagerOptions options;
        options.listenPort = 0;
        options.discoveryAddress = "127.0.0.1";
        options.unitPorts = orvane::test::portsOf(unit);
        return options;
    }

    // A controller connected to the unit the way the manager starts one,
    // streaming the ramp.
    std::shared_ptr<lc::LaserCubeNetController> startDirect() {
        const auto info = orvane::test::infoFor(unit);
        auto controller = std::make_shared<lc::LaserCubeNetController>(info, orvane::test::portsOf(unit));
        EXPECT_FALSE(controller->connectWithInfo(info));
        stream(*controller);
        controller->startThread();
        return controller;
    }

    // The manager's controller for the unit, once discovery lists it.
    std::shared_ptr<orvane::core::LaserController> discovered(lc::LaserCubeNetManager& manager) {
        std::vector<std::unique_ptr<orvane::core::ControllerInfo>> found;
        if (!waitUntil([&] {
                found = manager.discover();
                return !found.empty();
            }))
            return nullptr;
        return manager.getController(*found[0]);
    }

    static void stream(orvane::core::LaserController& controller) {
        controller.setScannerSyncEnabled(false);
        controller.setOutputEnabled(true);
        controller.setPointCallback(orvane::test::rampCallback());
    }

    // The manual clock as the process clock until the fixture ends.
    void useManualClock() { clockOverride.emplace(clock); }

    // Before the unit: its thread reads the process clock at every datagram.
    orvane::platform::ManualClock clock;
    std::optional<orvane::platform::ScopedClockOverride> clockOverride;
    orvane::core::ScopedControllerTiming timing{0, 2000};
    orvane::test::LogCapture logs;
    LaserCubeNetEmulator unit{unitOptions()};

private:
    static LaserCubeNetEmulator::Options unitOptions() {
        LaserCubeNetEmulator::Options options;
        options.identity.bufferCapacity = kCapacity;
        return options;
    }
};

}  // namespace

TEST_F(LaserCubeNetStreaming, ListedUnitGetsTheRateThenRampPacketsNearTheTarget) {
    lc::LaserCubeNetManager manager(managerOptions());
    std::vector<std::unique_ptr<orvane::core::ControllerInfo>> found;
    ASSERT_TRUE(waitUntil([&] {
        found = manager.discover();
        return !found.empty();
    }));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->id, "001A2B3C4D5E");

    auto controller = manager.getController(*found[0]);
    ASSERT_TRUE(controller);
    auto* cube = dynamic_cast<lc::LaserCubeNetController*>(controller.get());
    ASSERT_NE(cube, nullptr);
    EXPECT_EQ(controller->pointRate(), 30000u);
    stream(*controller);

    // Past 256 packets, so message numbers wrap.
    ASSERT_TRUE(waitUntil([&] { return unit.dataPacketCount() >= 300; }, 10s));
    const auto packets = unit.dataPackets();
    const auto rates = unit.rateCommands();
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.front(), 30000u);

    // An idle unit gets a full packet first.
    EXPECT_EQ(packets.front().points.size(), 140u);
    EXPECT_EQ(packets.front().messageNumber, 0);

    std::uint64_t k = 0;
    std::vector<int> fills;
    for (std::size_t n = 0; n < packets.size(); ++n) {
        const auto& p = packets[n];
        SCOPED_TRACE("packet " + std::to_string(n));
        ASSERT_GE(p.points.size(), 1u);
        ASSERT_LE(p.points.size(), 140u);
        EXPECT_EQ(p.secondByte, 0);
        if (n > 0) {
            EXPECT_EQ(p.messageNumber, static_cast<std::uint8_t>(packets[n - 1].messageNumber + 1));
            EXPECT_NE(p.frameNumber, packets[n - 1].frameNumber);
        }
        for (const auto& wire : p.points) {
            const auto expected = lc::toWirePoint(orvane::test::rampPoint(k));
            ASSERT_EQ(wire.x, expected.x) << "point " << k;
            ASSERT_EQ(wire.y, expected.y) << "point " << k;
            if (k >= 30) {  // the first millisecond after output starts is dark
                ASSERT_EQ(wire.r, expected.r) << "point " << k;
                ASSERT_EQ(wire.g, expected.g) << "point " << k;
                ASSERT_EQ(wire.b, expected.b) << "point " << k;
            } else {
                ASSERT_EQ(wire.r + wire.g + wire.b, 0) << "point " << k;
            }
            ++k;
        }
        fills.push_back(p.fillAfter);
    }
    EXPECT_EQ(packets[256].messageNumber, 0);

    // The unit's own fill right after each packet: topped up to the target.
    // Percentiles, since the emulated unit sees a burst of late packets
    // whenever its thread was held up. An ack read late carries the fill from
    // before the packets sent since, which the controller then tops up again:
    // about a round trip's worth of points more, by the controller's own
    // round-trip figures.
    const auto stats = controller->latencyStats();
    ASSERT_TRUE(stats);
    EXPECT_GT(stats->sampleCount, 0u);
    const auto pointsIn = [](double ms) { return static_cast<int>(ms * kRate / 1000.0); };
    std::sort(fills.begin(), fills.end());
    EXPECT_GE(fills[fills.size() / 2], kTarget - 20);
    EXPECT_LE(fills[fills.size() / 2], kTarget + 20 + pointsIn(stats->p50)) << "round trip p50 " << stats->p50;
    EXPECT_LE(fills[fills.size() * 9 / 10], 2 * kTarget + pointsIn(stats->p95)) << "round trip p95 " << stats->p95;
    const auto fill = controller->estimateBufferFill();
    ASSERT_TRUE(fill);
    EXPECT_EQ(fill->capacity, kCapacity);
    EXPECT_EQ(controller->eventCount("network.connection_lost"), 0u);
    EXPECT_EQ(controller->eventCount("network.packet_loss"), 0u);

    manager.shutdown();  // stops the worker and closes the sockets
    EXPECT_TRUE(controller->hasExited());
    EXPECT_FALSE(cube->deviceConnected());
}

TEST_F(LaserCubeNetStreaming, SilentUnitIsMarkedLostAndReconnectedWhenItReturns) {
    lc::LaserCubeNetManager manager(managerOptions());
    auto controller = discovered(manager);
    ASSERT_TRUE(controller);
    auto* cube = dynamic_cast<lc::LaserCubeNetController*>(controller.get());
    stream(*controller);
    ASSERT_TRUE(waitUntil([&] { return unit.ackCount() >= 20; }));

    // The unit goes away: no acknowledgements, no discovery replies.
    unit.setAnswerDiscovery(false);
    unit.setDropAcks(true);
    ASSERT_TRUE(waitUntil([&] { return !cube->deviceConnected(); }, 10s));
    EXPECT_EQ(controller->eventCount("network.connection_lost"), 1u);
    EXPECT_EQ(logs.count("[LaserCubeNetController] ack stream stalled, marking connection lost"), 1u);
    EXPECT_EQ(controller->healthStatus(), EventSeverity::Error);

    // It comes back: its next discovery reply brings the controller back,
    // which sends the rate again before any data.
    const std::size_t ratesBefore = unit.rateCommands().size();
    const std::size_t acksBefore = unit.ackCount();
    unit.setDropAcks(false);
    unit.setAnswerDiscovery(true);
    ASSERT_TRUE(waitUntil(
        [&] {
            return cube->deviceConnected() && unit.rateCommands().size() > ratesBefore &&
                   unit.ackCount() > acksBefore + 20;
        },
        10s));
    EXPECT_EQ(unit.rateCommands().back(), 30000u);
    EXPECT_EQ(controller->eventCount("network.connection_lost"), 1u);
}

TEST_F(LaserCubeNetStreaming, UnitRestartedWhileStreamingGetsItsRateAgain) {
    lc::LaserCubeNetManager manager(managerOptions());
    auto controller = discovered(manager);
    ASSERT_TRUE(controller);
    stream(*controller);
    ASSERT_TRUE(waitUntil([&] { return unit.ackCount() >= 20; }));

    // Power-cycled on the same ports, too quickly for the link to be lost:
    // the new unit knows no rate and would never play its buffer.
    auto options = unit.options();
    options.commandPort = unit.commandPort();
    options.dataPort = unit.dataPort();
    unit.stop();
    LaserCubeNetEmulator restarted(options);
    ASSERT_TRUE(restarted.start());
    ASSERT_TRUE(waitUntil([&] { return restarted.currentRate() == 30000u; }, 10s));
    EXPECT_EQ(restarted.rateCommands().front(), 30000u);
    const std::size_t packets = restarted.dataPacketCount();
    EXPECT_TRUE(waitUntil([&] { return restarted.dataPacketCount() > packets + 50; }));
    manager.shutdown();
}

TEST_F(LaserCubeNetStreaming, SlowLoopWarnsOfPacketLossBeforeTheSilenceCountsAsAStall) {
    // Time runs in 5 ms steps, so one pass of the loop (an ack wait and a
    // sleep) takes at least 10 ms: far fewer than 256 packets a second.
    useManualClock();
    LaserCubeNetEmulator quiet;
    ASSERT_TRUE(quiet.start());
    ClockStepper stepper(clock, 5);
    const auto info = orvane::test::infoFor(quiet);
    auto controller = std::make_shared<lc::LaserCubeNetController>(info, orvane::test::portsOf(quiet));
    ASSERT_FALSE(controller->connectWithInfo(info));
    stream(*controller);
    controller->startThread();
    ASSERT_TRUE(waitUntil([&] { return quiet.ackCount() >= 20; }));

    quiet.setDropAcks(true);
    ASSERT_TRUE(waitUntil([&] { return !controller->deviceConnected(); }, 10s));
    EXPECT_GE(controller->eventCount("network.packet_loss"), 1u);
    EXPECT_EQ(controller->eventCount("network.connection_lost"), 1u);
    const auto lines = logs.infoLines();
    const auto errors = logs.errorLines();
    const auto waiting = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("[LaserCubeNetController] waiting for ack pending ", 0) == 0;
    });
    EXPECT_NE(waiting, lines.end());
    const auto stalled = std::find_if(errors.begin(), errors.end(), [](const std::string& l) {
        return l.rfind("[LaserCubeNetController] ack stream stalled, marking connection lost pending ", 0) == 0;
    });
    ASSERT_NE(stalled, errors.end());
    // Fewer than 256 packets were awaited: the long silence made it a stall.
    const std::string prefix = "[LaserCubeNetController] ack stream stalled, marking connection lost pending ";
    EXPECT_LT(std::stoi(stalled->substr(prefix.size())), 256) << *stalled;

    // A discovery reply while disconnected brings it back.
    quiet.setDropAcks(false);
    const std::size_t acksBefore = quiet.ackCount();
    controller->updateInfo(info.deviceInfo);
    // Acks for packets still queued at the unit may come first: wait for the
    // rate as well.
    ASSERT_TRUE(waitUntil([&] {
        return controller->deviceConnected() && quiet.rateCommands().size() >= 2 && quiet.ackCount() > acksBefore + 5;
    }));
    EXPECT_EQ(quiet.rateCommands().size(), 2u);
    controller->stopThread();
}

TEST_F(LaserCubeNetStreaming, NoFreeSpaceHoldsBackDataUntilTheEstimateDrains) {
    auto controller = startDirect();
    ASSERT_TRUE(waitUntil([&] { return unit.ackCount() >= 10; }));
    unit.setReportNoFreeSpace(true);
    ASSERT_TRUE(waitUntil([&] { return controller->eventCount("network.buffer_overrun") >= 1; }));

    // Each ack now reports a full unit, and each one the controller reads holds
    // data back until its estimate drains: a full buffer of 1200 points takes
    // about 30 ms to drain to 300 at 30000 pps. Packets already on their way
    // and a unit thread that reads them late crowd the arrivals, so the pauses
    // are counted anywhere after the first full report, not right at it: at
    // least three, and one for every four packets at most, which a thread
    // that is merely held up now and then does not make.
    std::size_t pauses = 0;
    std::size_t after = 0;
    const bool paused = waitUntil([&] {
        const auto packets = unit.dataPackets();
        const auto full = std::find_if(packets.begin(), packets.end(),
                                       [](const auto& p) { return p.acknowledged && p.ackFreeSpace == 0; });
        pauses = 0;
        after = 0;
        for (auto it = full; it != packets.end() && it + 1 != packets.end(); ++it) {
            ++after;
            if ((it + 1)->timeNs - it->timeNs >= 20'000'000) ++pauses;
        }
        return pauses >= 3;
    });
    EXPECT_TRUE(paused) << pauses << " pauses of 20 ms or more";
    EXPECT_GE(pauses * 4, after) << pauses << " pauses in " << after << " packets";
    // Real free space again: streaming resumes.
    unit.setReportNoFreeSpace(false);
    const std::size_t seen = unit.dataPacketCount();
    ASSERT_TRUE(waitUntil([&] { return unit.dataPacketCount() >= seen + 5; }));
    EXPECT_GE(logs.count("[LaserCubeNetController] BUFFER OVERRUN ------------------"), 1u);
    EXPECT_TRUE(controller->deviceConnected());
}

TEST_F(LaserCubeNetStreaming, FaultyAcknowledgementsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(LaserCubeNetEmulator&)> fault;
        std::function<std::string(const LaserCubeNetEmulator&)> line;
        const char* event;
    };
    const Case cases[] = {
        {"short", [](auto& u) { u.setAckLength(3); },
         [](const auto&) { return std::string("[LaserCubeNetController] ack packet unexpected size 3"); },
         "network.protocol_error"},
        {"long", [](auto& u) { u.setAckLength(6); },
         [](const auto&) { return std::string("[LaserCubeNetController] ack receive failed"); },
         "network.receive_failed"},
        {"other first byte", [](auto& u) { u.setAckCode(0x8B); },
         [](const auto&) { return std::string("[LaserCubeNetController] DIFFERENT RESPONSE 139"); },
         "network.protocol_error"},
        {"from the command port", [](auto& u) { u.setAckFromCommandPort(true); },
         [](const auto& u) {
             return "[LaserCubeNetController] ignoring ack from unexpected sender 127.0.0.1 " +
                    std::to_string(u.commandPort()) + " expected 127.0.0.1 " + std::to_string(u.dataPort());
         },
         "network.packet_loss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaserCubeNetEmulator faulty;
        ASSERT_TRUE(faulty.start());
        c.fault(faulty);
        logs.clear();
        const auto info = orvane::test::infoFor(faulty);
        auto controller = std::make_shared<lc::LaserCubeNetController>(info, orvane::test::portsOf(faulty));
        ASSERT_FALSE(controller->connectWithInfo(info));
        stream(*controller);
        const auto started = std::chrono::steady_clock::now();
        controller->startThread();

        ASSERT_TRUE(waitUntil([&] { return faulty.dataPacketCount() >= 20 && controller->eventCount(c.event) >= 1; }));
        controller->stopThread();
        const bool withinOneSecond = std::chrono::steady_clock::now() - started < 900ms;

        EXPECT_GE(logs.count(c.line(faulty)), 1u);
        // Nothing was taken as an acknowledgement, the stream went on
        // regardless on the send-side estimate.
        EXPECT_FALSE(controller->latencyStats());
        EXPECT_TRUE(controller->deviceConnected());
        if (withinOneSecond && std::string(c.event) == "network.packet_loss") {
            EXPECT_EQ(logs.count("ignoring ack from unexpected sender"), 1u) << "logged at most once per second";
        }
    }
}

TEST_F(LaserCubeNetStreaming, DuplicatedAcknowledgementCountsAsPacketLoss) {
    unit.setDuplicateAcks(true);
    auto controller = startDirect();
    ASSERT_TRUE(waitUntil([&] { return controller->eventCount("network.packet_loss") >= 5; }));
    controller->stopThread();
    const auto stats = controller->latencyStats();
    ASSERT_TRUE(stats);  // the first copy of each is taken
    EXPECT_TRUE(controller->deviceConnected());
}

TEST_F(LaserCubeNetStreaming, RateIsClampedToTheUnitAndChangesAreSent) {
    LaserCubeNetEmulator slow(LaserCubeNetEmulator::Options{[] {
        orvane::test::LaserCubeUnitIdentity id;
        id.maxPointRate = 20000;
        return id;
    }()});
    ASSERT_TRUE(slow.start());
    const auto info = orvane::test::infoFor(slow);
    auto controller = std::make_shared<lc::LaserCubeNetController>(info, orvane::test::portsOf(slow));
    ASSERT_FALSE(controller->connectWithInfo(info));
    EXPECT_EQ(controller->pointRate(), 20000u);
    controller->setPointRate(30000);
    EXPECT_EQ(controller->pointRate(), 20000u);
    stream(*controller);
    controller->startThread();
    ASSERT_TRUE(waitUntil([&] { return slow.dataPacketCount() >= 5; }));
    EXPECT_EQ(slow.rateCommands(), std::vector<std::uint32_t>{20000});

    controller->setPointRate(15000);
    ASSERT_TRUE(waitUntil([&] { return slow.rateCommands().size() == 2; }));
    EXPECT_EQ(slow.rateCommands().back(), 15000u);
    EXPECT_EQ(slow.currentRate(), 15000u);
}

TEST_F(LaserCubeNetStreaming, AddressThatIsNeitherIpv4NorIpv6FailsTheConnect) {
    auto info = orvane::test::infoFor(unit);
    info.deviceInfo.ipAddress = "not-an-address";
    lc::LaserCubeNetController controller(info, orvane::test::portsOf(unit));
    const std::error_code ec = controller.connectWithInfo(info);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(ec.value(), 22);
    EXPECT_EQ(controller.eventCount("network.connect_failed"), 1u);
    EXPECT_FALSE(controller.deviceConnected());
}
