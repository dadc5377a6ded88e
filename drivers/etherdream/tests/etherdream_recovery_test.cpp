// Every fault the emulated unit can throw at the controller, and the event,
// log line and recovery that follow.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "core/log.hpp"
#include "drivers/etherdream/tests/etherdream_test_fixture.hpp"

namespace orvane::etherdream {
namespace {

using namespace testing;
using test::waitUntil;

// The tests cut the unit's command log at an index: streaming() returns its length once the unit
// plays steadily, the fault is injected, and sentSince() and sawSince() look at what came after.
// Without the cut, the letters of the normal start could satisfy a recovery pattern.
class EtherDreamRecoveryTest : public StreamingFixture {
protected:
    // Streams until playing, then returns how many commands the unit had.
    std::size_t streaming(test::EtherDreamEmulatorConfig config = unitConfig()) {
        startUnit(std::move(config));
        connectAndRun();
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(playingWith(600));
        return unit->commands().size();
    }

    // Relies on letters() having one character for each entry of commands(), so that an index into
    // one fits the other. An index beyond the end would make substr throw.
    std::string sentSince(std::size_t index) const { return letters(*unit).substr(index); }

    // True once the unit saw `pattern` (a regex) in the letters since `index`.
    bool sawSince(std::size_t index, const char* pattern) {
        // Compiled once, outside the polling lambda. The search may match anywhere after the index
        // unless the pattern starts with ^.
        const std::regex re(pattern);
        return waitUntil([&] { return std::regex_search(sentSince(index), re); });
    }
};

// --- refusals: the session continues -------------------------------------

TEST_F(EtherDreamRecoveryTest, BufferFullRefusalOfDataClearsAndRestarts) {
    const auto before = streaming();
    // The arguments are the command, the reply to give and how many times to give it; -1, used
    // further down, goes on without end.
    unit->refuseCommand('d', 'F', 1);
    // Reads as data up to the refusal, clear, prepare, data to refill the buffer, begin, and data
    // again.
    ASSERT_TRUE(sawSince(before, "d+cpd+bd"));
    EXPECT_EQ(logs.count("[EtherDream] NAK buffer full for command d conn 1 seq"), 1u);
    EXPECT_EQ(logs.count("[EtherDream] recovery action conn 1 seq"), 1u);
    EXPECT_EQ(logs.count("recovery_reason data_buffer_full action clear_prepare_begin sts lt=ready pb=playing"), 1u);
    EXPECT_EQ(controller->eventCount("network.buffer_overrun"), 1u);
    // Still the first connection: the recovery ran inside the session instead of reconnecting.
    EXPECT_EQ(unit->stats().connections, 1u);
}

TEST_F(EtherDreamRecoveryTest, DataRefusedWhileIdleAfterUnderrunClearsPreparesAndBegins) {
    const auto before = streaming();
    // Playback falls back to idle, and the next 'd' is answered with 'I'.
    unit->runDry();
    ASSERT_TRUE(sawSince(before, "d*cpd+bd"));
    EXPECT_EQ(logs.count("[EtherDream] data command rejected after playback underflow conn 1 seq"), 1u);
    EXPECT_EQ(logs.count("recovery_reason invalid_data_idle"), 1u);
    EXPECT_GE(controller->eventCount("network.buffer_underflow"), 1u);
    // More data may have been taken before the unit ran dry: look for the
    // refused command itself.
    const auto commands = unit->commands();
    const auto refused = std::find_if(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(),
                                      [](const test::EtherDreamReceivedCommand& c) { return c.reply == 'I'; });
    ASSERT_NE(refused, commands.end());
    EXPECT_EQ(refused->command, 'd');
    // The state when the command arrived. Idle is what tells an underrun from an 'I' received
    // while playing, which is a protocol error in a later test.
    EXPECT_EQ(refused->playbackBefore, 0);  // idle
    EXPECT_EQ(unit->stats().connections, 1u);
}

// A late host, not a refusing unit: the laser stays dark no longer than the
// clear, prepare and refill take. (A unit that runs dry before playing
// anything is retried at the refusal pace, see AttemptsAtMostTenASecond.)
TEST_F(EtherDreamRecoveryTest, UnitThatPlayedAndRanDryIsRestartedWithoutAPause) {
    const auto before = streaming();
    unit->runDry();
    ASSERT_TRUE(sawSince(before, "c"));
    const auto commands = unit->commands();
    const auto refused = std::find_if(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(),
                                      [](const test::EtherDreamReceivedCommand& c) { return c.reply == 'I'; });
    ASSERT_NE(refused, commands.end());
    // Starts at the refused command, so that the clear found is the one sent in answer to it.
    const auto clear = std::find_if(refused, commands.end(),
                                    [](const test::EtherDreamReceivedCommand& c) { return c.command == 'c'; });
    ASSERT_NE(clear, commands.end());
    // The time stamps are in nanoseconds and the pause in milliseconds. Staying below one pause
    // shows that this restart did not wait for the retry pace.
    EXPECT_LT(clear->timeNs - refused->timeNs,
              static_cast<std::int64_t>(EtherDreamController::kRetryPauseMs) * 1'000'000);
}

TEST_F(EtherDreamRecoveryTest, InvalidDataWhilePlayingIsAProtocolErrorWithRecovery) {
    const auto before = streaming();
    // Same reply as in the underrun tests, but the unit is still playing and the data fits, so
    // neither an empty nor a full buffer explains it.
    unit->refuseCommand('d', 'I', 1);
    ASSERT_TRUE(sawSince(before, "d+cpd+bd"));
    EXPECT_EQ(logs.count("[EtherDream] NAK invalid command d conn 1"), 1u);
    EXPECT_EQ(logs.count("recovery_reason invalid_data_command"), 1u);
    EXPECT_EQ(controller->eventCount("network.protocol_error"), 1u);
}

// The third reading of 'I': the reply does not say that the buffer is full, so the controller has
// to conclude it from the points it sent and the room left. It must then count an overrun and not
// a protocol error.
TEST_F(EtherDreamRecoveryTest, InvalidDataJudgedAFullBufferWhenItDidNotFit) {
    auto config = unitConfig();
    // A small buffer is soon full once the unit stops taking points out of it.
    config.bufferCapacity = 1800;
    const auto before = streaming(config);
    // The engine stalls: the unit keeps its points while the controller's
    // estimate drains, so a 'd' soon no longer fits and is refused with 'I'.
    unit->setOverflowResponse('I');
    unit->setPlaybackStuck(true);
    ASSERT_TRUE(waitUntil([&] { return logs.count("data command rejected because DAC buffer is full") > 0; }));
    unit->setPlaybackStuck(false);
    // The last command was accepted and the unit plays, so the recovery is complete and the log
    // can be examined.
    ASSERT_TRUE(waitUntil([&] { return unit->commands().back().reply == 'a' && isPlaying(unit->status()); }));
    const auto commands = unit->commands();
    std::size_t refused = before;
    while (refused < commands.size() && commands[refused].reply != 'I') ++refused;
    // Ensures that a refusal was found and that a command follows it, before both are used as
    // indices.
    ASSERT_LT(refused + 1, commands.size());
    EXPECT_EQ(commands[refused].command, 'd');
    EXPECT_EQ(commands[refused + 1].command, 'c');  // the recovery starts at once
    // At least one and not exactly one, since the stall may last long enough for a second refusal.
    EXPECT_GE(logs.count("recovery_reason invalid_data_buffer_full"), 1u);
    EXPECT_GE(controller->eventCount("network.buffer_overrun"), 1u);
    EXPECT_EQ(logs.count("[EtherDream] NAK invalid command"), 0u);
}

TEST_F(EtherDreamRecoveryTest, InvalidPrepareIsLoggedWithoutRecovery) {
    startUnit(unitConfig());
    // Armed before connecting, because the controller sends its first 'p' right after asking for
    // the version.
    unit->refuseCommand('p', 'I', 1);
    connectAndRun();
    // Primed to 449 points, the unit plays before the first 'd' after 'b':
    // wait for the letters themselves.
    ASSERT_TRUE(sawSince(0, "^vppd+bd"));
    EXPECT_EQ(logs.count("[EtherDream] NAK invalid command p conn 1 seq 1"), 1u);
    EXPECT_EQ(logs.count("[EtherDream] recovery action"), 0u);
    EXPECT_EQ(controller->eventCount("network.protocol_error"), 1u);
}

TEST_F(EtherDreamRecoveryTest, EmergencyStopIsClearedAndPlaybackResumes) {
    const auto before = streaming();
    // Without the hold flag, a clear releases the stop condition, so one pass through the recovery
    // is enough.
    unit->emergencyStop();
    ASSERT_TRUE(sawSince(before, "d+cpd+bd"));
    EXPECT_EQ(logs.count("[EtherDream] stop condition active for command d conn 1"), 1u);
    EXPECT_EQ(controller->eventCount("etherdream.stop_condition"), 1u);
    EXPECT_EQ(unit->status().lightEngineState, 0);
    EXPECT_EQ(unit->stats().connections, 1u);
}

TEST_F(EtherDreamRecoveryTest, HeldEmergencyStopIsRetriedAtAHumanPace) {
    const auto before = streaming();
    // Created before the stop, so that the time of the first refusal is recorded as well.
    TimedLines lines(clock);
    const char* refused = "[EtherDream] stop condition active for command c";
    // The hold keeps the condition active through a clear, so the 'c' itself is refused and
    // becomes the command that is repeated.
    unit->emergencyStop(true);
    ASSERT_TRUE(waitUntil([&] { return lines.timesOf(refused).size() >= 5; }));
    EXPECT_TRUE(spacedBy(lines.timesOf(refused), 100));

    // The stop condition is released: the next clear goes through.
    const auto at = unit->commands().size();
    unit->setLightEngineState(0);
    // The index was taken while clears were still being refused. Some of them may follow it, so
    // the pattern allows several before the one that goes through.
    ASSERT_TRUE(sawSince(at, "^c+pd+bd"));
    EXPECT_EQ(unit->stats().connections, 1u);
    EXPECT_GT(unit->commands().size(), before);
    stop();
}

// --- units that keep refusing: paced, throttled, one second each ----------

struct RefusalScript {
    const char* name;
    bool afterStreaming;  // start the script once the unit plays
    // Runs before the controller connects when afterStreaming is false, so it can affect the
    // greeting and the first prepare.
    std::function<void(test::EtherDreamEmulator&)> script;
    char retried;      // the command each new attempt starts with
    const char* line;  // the line the refusal writes (throttled)
    // Whether the line asking for a reboot is expected within the counted second.
    bool rebootRequired;
};

// The recovery fixture is already a test class, so the parameter is added through
// WithParamInterface; TestWithParam would bring in a second Test base.
class EtherDreamRefusalTest : public EtherDreamRecoveryTest, public ::testing::WithParamInterface<RefusalScript> {};

TEST_P(EtherDreamRefusalTest, AttemptsAtMostTenASecondWithOneLineOfEachKind) {
    const auto& row = GetParam();
    startUnit(unitConfig());
    if (row.afterStreaming) {
        connectAndRun();
        ASSERT_TRUE(playingWith(600));
    }
    TimedLines lines(clock);
    // Time stands still from the script until the counted second begins, so
    // a test thread scheduled late cannot let plain streaming into the count.
    clock.setAutoAdvance(false);
    // With the clock standing still, the script, the start time and the index below all refer to
    // the same moment.
    row.script(*unit);
    const auto t0 = clock.nowNs();
    const auto end = t0 + 1'000'000'000;
    const auto from = unit->commands().size();
    clock.setAutoAdvance(true);
    // A controller that has not connected yet is started only after the clock moves again, so its
    // first attempt falls inside the counted second.
    if (!row.afterStreaming) connectAndRun();
    // One second of test clock.
    ASSERT_TRUE(waitUntil([&] { return clock.nowNs() >= end; }));
    stop();

    std::string sent;
    const auto commands = unit->commands();
    // Commands can still go out between the end of the second and stop(), so those stamped at or
    // after the end are left out.
    for (std::size_t k = from; k < commands.size(); ++k)
        if (commands[k].timeNs < end) sent += static_cast<char>(commands[k].command);
    RecordProperty("sent_in_first_second", sent);
    const auto attempts = std::count(sent.begin(), sent.end(), row.retried);
    // With 100 ms between attempts one second has room for ten. The lower limit makes sure that
    // the controller keeps trying and has not simply gone quiet.
    EXPECT_GE(attempts, 3) << sent;
    EXPECT_LE(attempts, 10) << sent;
    // An attempt is at most c, p, the refused points again, d, b, d and a stray d.
    EXPECT_LE(sent.size(), 70u) << sent;
    // Counts log lines by their time, with the same end as the commands, so a line from the
    // following second does not count.
    const auto inWindow = [&](const char* needle) {
        const auto times = lines.timesOf(needle);
        return std::count_if(times.begin(), times.end(), [&](std::int64_t t) { return t < end; });
    };
    EXPECT_EQ(inWindow(row.line), 1) << sent;  // once a second, with the count held back
    EXPECT_EQ(inWindow("DAC reboot required") > 0, row.rebootRequired) << sent;
}

// The rows differ in the command that opens a new attempt, because the point at which the unit
// refuses decides how far an attempt gets. The name of each row becomes part of the test name, so
// names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Scripts, EtherDreamRefusalTest,
    ::testing::Values(
        RefusalScript{"FullOnData", true, [](test::EtherDreamEmulator& u) { u.refuseCommand('d', 'F', -1); }, 'c',
                      "[EtherDream] NAK buffer full for command d", false},
        RefusalScript{"InvalidOnPrepare", false, [](test::EtherDreamEmulator& u) { u.refuseCommand('p', 'I', -1); },
                      'p', "[EtherDream] NAK invalid command p", false},
        RefusalScript{"InvalidOnDataWhileIdle", true, [](test::EtherDreamEmulator& u) { u.setRunsDry(true); }, 'c',
                      "[EtherDream] data command rejected after playback underflow", false},
        RefusalScript{"InvalidOnDataWhilePlaying", true,
                      [](test::EtherDreamEmulator& u) { u.refuseCommand('d', 'I', -1); }, 'c',
                      "[EtherDream] NAK invalid command d", false},
        RefusalScript{"StopConditionOnData", true, [](test::EtherDreamEmulator& u) { u.refuseCommand('d', '!', -1); },
                      'd', "[EtherDream] stop condition active for command d", false},
        RefusalScript{"ImplausibleRate", true, [](test::EtherDreamEmulator& u) { u.setReportedRate(1'500'000, -1); },
                      'p', "[EtherDream] recovery action", true},
        RefusalScript{"RefusedGreeting", false,
                      [](test::EtherDreamEmulator& u) {
                          // Both have to be refused: with an accepted greeting the controller goes
                          // on to 'v' and 'p' and does not send the ping this row counts.
                          u.setGreetingResponse('I');
                          u.refuseCommand('?', 'I', -1);
                      },
                      '?', "[EtherDream] NAK invalid command ?", false}),
    [](const ::testing::TestParamInfo<RefusalScript>& testInfo) { return testInfo.param.name; });

TEST_F(EtherDreamRecoveryTest, RefusedGreetingAndPingFailTheInitialPing) {
    startUnit(unitConfig());
    unit->setGreetingResponse('!');
    unit->refuseCommand('?', '!', -1);
    connectAndRun();
    // A second connection shows that the first session was given up.
    ASSERT_TRUE(waitUntil([&] { return unit->stats().connections >= 2; }));
    EXPECT_GE(logs.count("[EtherDreamController] failure initial ping"), 1u);
    EXPECT_GE(controller->eventCount("network.connection_lost"), 1u);
    // After the refused greeting one ping is tried. When that is refused too, the session ends
    // before the version query or a prepare is sent.
    EXPECT_EQ(sentOn(1), "?");
    // The failure marks the next session for a fresh recovery.
    unit->setGreetingResponse('a');
    // A count of 0 takes back the endless refusal armed above, so the next session can get past
    // its greeting.
    unit->refuseCommand('?', 'a', 0);
    ASSERT_TRUE(waitUntil([&] { return logs.count("recovery_reason fresh_reconnect_after_network_failure") > 0; }));
}

// --- unexpected replies and lost connections: the session ends -----------

struct SessionFault {
    const char* name;
    std::function<void(test::EtherDreamEmulator&)> inject;
    const char* line;
    // Counted in addition to network.connection_lost, which is expected for every row.
    const char* event;
};

class EtherDreamSessionFaultTest : public EtherDreamRecoveryTest, public ::testing::WithParamInterface<SessionFault> {};

TEST_P(EtherDreamSessionFaultTest, EndsTheSessionAndReconnectsWithAFreshRecovery) {
    streaming();
    GetParam().inject(*unit);
    // The second session opens with a clear where a first one opens with 'v' and 'p'. The ^ makes
    // sure nothing was sent on the new connection before it.
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(sentOn(2), std::regex("^cpd+bd")); }));
    EXPECT_GE(logs.count(GetParam().line), 1u);
    EXPECT_GE(controller->eventCount(GetParam().event), 1u);
    EXPECT_GE(controller->eventCount("network.connection_lost"), 1u);
    EXPECT_EQ(logs.count("[EtherDream] connected conn 2 target 127.0.0.2"), 1u);
    EXPECT_EQ(logs.count("[EtherDream] recovery action conn 2 recovery_reason fresh_reconnect_after_network_failure "
                         "action clear_prepare_begin sts lt=ready pb=idle"),
              1u);
    EXPECT_EQ(sentOn(2).find('v'), std::string::npos);  // firmware already known
    EXPECT_TRUE(controller->isConnected());
}

// The first two rows get a reply that does not fit, so the controller must end the session by
// itself. In the other two the unit closes the connection, and the controller finds out when it
// next uses the socket.
INSTANTIATE_TEST_SUITE_P(
    Faults, EtherDreamSessionFaultTest,
    ::testing::Values(SessionFault{"WrongEcho", [](test::EtherDreamEmulator& u) { u.echoWrongCommand('d', 'p'); },
                                   "got response a for command p", "network.protocol_error"},
                      SessionFault{"UnknownResponse",
                                   [](test::EtherDreamEmulator& u) { u.sendUnknownResponse('d', 'Z'); },
                                   "[EtherDream] unexpected ACK expected d conn 1", "network.protocol_error"},
                      // The unit answers, then closes: the next command finds the socket
                      // reset (or reads its end).
                      SessionFault{"ClosedAfterCommands", [](test::EtherDreamEmulator& u) { u.closeAfterCommands(3); },
                                   "[EtherDreamController] failure data command", "network.connection_lost"},
                      SessionFault{"Dropped", [](test::EtherDreamEmulator& u) { u.dropConnection(); },
                                   "[EtherDreamController] failure", "network.connection_lost"}),
    [](const ::testing::TestParamInfo<SessionFault>& testInfo) { return testInfo.param.name; });

// --- implausible rates ------------------------------------------------------

TEST_F(EtherDreamRecoveryTest, ImplausibleRateOnceIsRecovered) {
    const auto before = streaming();
    // One status reports 1500000 points per second where the unit allows 100000. A single such
    // report leads to an ordinary recovery.
    unit->setReportedRate(1'500'000, 1);
    ASSERT_TRUE(sawSince(before, "d+cpd+bd"));
    EXPECT_EQ(logs.count("[EtherDream] implausible active point rate; attempting clear recovery reported 1500000 "
                         "max 100000 sts lt=ready pb=playing"),
              1u);
    EXPECT_EQ(logs.count("recovery_reason implausible_point_rate"), 1u);
    // A reboot is asked for only if the rate is still implausible after the recovery, which the
    // next test shows.
    EXPECT_EQ(logs.count("DAC reboot required"), 0u);
}

TEST_F(EtherDreamRecoveryTest, StuckEngineReportsRebootOnceThenStopsOnEveryStatus) {
    const auto before = streaming();
    unit->setPlaybackStuck(true);
    unit->setReportedRate(1'500'000, -1);
    // One clear and then nothing but stops: at least six in a row. There is no 'p', because the
    // status that answers the clear is still implausible and the controller does not go on to
    // prepare.
    ASSERT_TRUE(sawSince(before, "c(s)s{5}"));
    EXPECT_EQ(logs.count("recovery_reason implausible_point_rate"), 1u);
    EXPECT_EQ(logs.count("[EtherDream] playback engine appears stuck after recovery; DAC reboot required reported "
                         "1500000 max 100000"),
              1u);
    // Reported once, although every further status shows the same condition.
    EXPECT_EQ(controller->eventCount("etherdream.reboot_required"), 1u);
    {
        // The unit keeps ignoring stop: it is asked again every 100 ms.
        TimedLines lines(clock);
        const char* ignored = "[EtherDream] stop ACK did not report idle playback";
        ASSERT_TRUE(waitUntil([&] { return lines.timesOf(ignored).size() >= 4; }));
        EXPECT_TRUE(spacedBy(lines.timesOf(ignored), 100));
    }

    // The engine recovers: a ready, idle status clears both flags and the
    // stream starts over.
    unit->setReportedRate(0);
    unit->setPlaybackStuck(false);
    const auto at = unit->commands().size();
    // Without ^, because another stop may go out before the first good status arrives. No clear is
    // required before the prepare.
    ASSERT_TRUE(sawSince(at, "pd+bd"));
    EXPECT_EQ(controller->eventCount("etherdream.reboot_required"), 1u);
}

// --- reply deadlines (real clock) --------------------------------------------

TEST_F(EtherDreamRecoveryTest, MissingGreetingIsFollowedByAPing) {
    // Chosen before the unit and the controller start, so that the reply deadlines run in real
    // time from the beginning.
    useRealClock();
    startUnit(unitConfig());
    unit->setGreeting(false);
    connectAndRun();
    ASSERT_TRUE(playingWith(300));
    // The ping comes first and stands in for the missing greeting: its reply delivers the status
    // the controller was waiting for, and the normal start follows.
    EXPECT_TRUE(std::regex_search(letters(*unit), std::regex("^\\?vpd+b")));
    // Sequence 0 and 0 bytes: the deadline passed while waiting for the greeting, before any
    // command was sent. The hex field is empty, which leaves two spaces in the line.
    EXPECT_EQ(logs.count("[EtherDream] RX timeout waiting for command ? conn 1 seq 0 bytes 0 partial_hex  tx "
                         "unavailable"),
              1u);
    EXPECT_EQ(controller->eventCount("network.timeout"), 1u);
    EXPECT_EQ(unit->stats().connections, 1u);
}

TEST_F(EtherDreamRecoveryTest, SilentUnitFailsTheInitialPingAndIsRetried) {
    useRealClock();
    startUnit(unitConfig());
    unit->setSilent(true);
    connectAndRun();
    ASSERT_TRUE(waitUntil([&] { return unit->stats().connections >= 2; }));
    EXPECT_GE(logs.count("[EtherDreamController] failure initial ping"), 1u);
    EXPECT_GE(controller->eventCount("network.connection_lost"), 1u);
    // Two deadlines pass in a session with a silent unit, one for the greeting and one for the
    // ping.
    EXPECT_GE(controller->eventCount("network.timeout"), 2u);
    EXPECT_EQ(sentOn(1), "?");
}

TEST_F(EtherDreamRecoveryTest, LateBeginReplyTimesOutAndReconnects) {
    useRealClock();
    startUnit(unitConfig());
    // The delay is longer than the controller waits for a reply. It applies to one 'b', so the
    // second session can start normally.
    unit->setReplyDelay('b', 700, 1);
    connectAndRun();
    ASSERT_TRUE(waitUntil([&] { return std::regex_search(sentOn(2), std::regex("^cpd+bd")); }));
    EXPECT_EQ(logs.count("[EtherDreamController] failure begin command"), 1u);
    EXPECT_GE(controller->eventCount("network.timeout"), 1u);
}

// --- connecting and back-off (simulated clock) -----------------------------

TEST_F(EtherDreamRecoveryTest, RefusedConnectionsBackOffDoublingToOneSecond) {
    std::uint16_t closedPort = 0;
    {
        // Supplies a port where nothing listens any more, so each attempt is refused at once and
        // the gaps between them are pure back-off.
        test::EtherDreamEmulator gone(unitConfig());
        closedPort = gone.tcpPort();
    }
    startUnit(unitConfig());
    auto info = infoFor(*unit);
    info.port = closedPort;
    // Built by hand, because the description has to point at the closed port and not at the
    // running unit.
    controller = std::make_shared<EtherDreamController>(info);
    TimedLines lines(clock);
    // True although the target refuses connections: the result does not say that a connection
    // exists, and the thread started next keeps trying.
    EXPECT_TRUE(controller->connect(info));
    controller->startThread();
    const char* failed = "[EtherDreamController] connect failed";
    ASSERT_TRUE(waitUntil([&] { return lines.timesOf(failed).size() >= 8; }));
    stop();
    const auto t = lines.timesOf(failed);
    // Eight failures have seven gaps. The second attempt follows at once, then the pause doubles
    // from 100 to 800 ms, and the next step of 1600 is held at 1000.
    const std::int64_t expected[] = {0, 100, 200, 400, 800, 1000, 1000};
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ((t[k + 1] - t[k]) / 1'000'000, expected[k]) << k;
    EXPECT_FALSE(controller->isConnected());
    EXPECT_GE(controller->eventCount("network.connect_failed"), 8u);
}

TEST_F(EtherDreamRecoveryTest, LongSessionThatLosesItsSocketIsRetriedAfterOneHundredMs) {
    streaming();
    const auto t0 = clock.nowNs();
    // Lets the session last more than 1.5 s of test clock, so that it counts as a long one and the
    // back-off starts again from its shortest pause.
    ASSERT_TRUE(waitUntil([&] { return clock.nowNs() - t0 > 1'500'000'000; }));
    TimedLines lines(clock);
    const auto lost = clock.nowNs();
    unit->dropConnection();
    ASSERT_TRUE(waitUntil([&] { return controller->connectionCount() == 2 && controller->isConnected(); }));
    stop();
    // The failure shows at the next reply; the new connection follows 100 ms on.
    const auto failed = lines.timesOf("[EtherDreamController] failure");
    const auto connected = lines.timesOf("[EtherDream] connected conn 2");
    ASSERT_EQ(failed.size(), 1u);
    ASSERT_EQ(connected.size(), 1u);
    // The loss must be noticed quickly, so that the 100 ms measured next are the pause before
    // reconnecting and not a slow detection.
    EXPECT_LT(failed.front() - lost, 100'000'000);
    EXPECT_EQ((connected.front() - failed.front()) / 1'000'000, 100);
}

TEST_F(EtherDreamRecoveryTest, AddressThatIsNotAnIpFailsEveryRound) {
    startUnit(unitConfig());
    auto info = infoFor(*unit);
    // A host name is not looked up. It fails as an invalid address in each round, and the
    // controller goes on retrying as it does after a refused connection.
    info.ipAddress = "etherdream.local";
    controller = std::make_shared<EtherDreamController>(info);
    EXPECT_TRUE(controller->connect(info));
    controller->startThread();
    ASSERT_TRUE(waitUntil([&] { return logs.count("Invalid IP") >= 3; }));
    stop();
    EXPECT_GE(controller->eventCount("network.connect_failed"), 3u);
    // The unit is running but must stay untouched; its address is no longer in the description.
    EXPECT_EQ(unit->stats().connections, 0u);
}

TEST_F(EtherDreamRecoveryTest, ConnectsOverIpv6) {
    // The IPv6 loopback address; from here on the session is expected to run exactly as over IPv4.
    auto config = unitConfig("::1");
    startUnit(config);
    connectAndRun();
    ASSERT_TRUE(playingWith(300));
    EXPECT_EQ(logs.count("[EtherDream] connected conn 1 target ::1"), 1u);
}

}  // namespace
}  // namespace orvane::etherdream
