// The TX history that diagnostic lines embed, and the verbose lines: what
// they say, how often, and that none of them appear when verbose is off.

#include <gtest/gtest.h>

#include <regex>

#include "drivers/etherdream/etherdream_diagnostics.hpp"
#include "drivers/etherdream/tests/etherdream_test_fixture.hpp"

namespace orvane::etherdream {
namespace {

using namespace testing;
using test::waitUntil;

TEST(EtherDreamTxHistory, KeepsTheLastEightCommands) {
    EtherDreamTxHistory history;
    for (std::uint64_t seq = 1; seq <= 10; ++seq) {
        auto& r = history.next();
        r.valid = true;
        r.seq = seq;
        r.cmd = 'd';
    }
    EXPECT_EQ(history.find(1), nullptr);
    EXPECT_EQ(history.find(2), nullptr);
    for (std::uint64_t seq = 3; seq <= 10; ++seq) ASSERT_NE(history.find(seq), nullptr) << seq;
    EXPECT_EQ(txRecordText(history.find(2), 0), "unavailable");
    history.clear();
    EXPECT_EQ(history.find(10), nullptr);
}

TEST(EtherDreamTxHistory, RecordTextForBeginAndData) {
    EtherDreamTxRecord begin;
    begin.valid = true;
    begin.time = 1'000'000'000;
    begin.seq = 7;
    begin.cmd = 'b';
    begin.bytes = 7;
    begin.rate = 30000;
    begin.localRate = 30000;
    begin.statusAtTx.playbackState = 1;
    begin.statusAtTx.bufferFullness = 256;
    begin.hex = "62 00 00 30 75 00 00";
    EXPECT_EQ(txRecordText(&begin, 1'012'500'000),
              "{seq=7 cmd=b bytes=7 age_ms=12 local_rate=30000 last_sent_rate=0 begin_flags=0 rate=30000 "
              "status_at_tx={lt=ready pb=prepared buffer=256 rate=0 count=0 flags{le=0x0 pb=0x0 src=0x0}} "
              "hex=62 00 00 30 75 00 00}");

    EtherDreamTxRecord data;
    data.valid = true;
    data.seq = 8;
    data.cmd = 'd';
    data.bytes = 57;
    data.points = 3;
    data.localRate = 30000;
    data.lastSentRate = 30000;
    data.hex = "64 03 00";
    const std::string text = txRecordText(&data, 0);
    EXPECT_NE(text.find("{seq=8 cmd=d bytes=57 age_ms=0 local_rate=30000 last_sent_rate=30000 points=3 "
                        "first_control=0 rate_change_bit=0 pending_rate_changes=0 status_at_tx={"),
              std::string::npos)
        << text;
}

class EtherDreamVerboseTest : public StreamingFixture {};

TEST_F(EtherDreamVerboseTest, QuietByDefault) {
    startUnit(unitConfig());
    connectAndRun();
    ASSERT_TRUE(playingWith(3000));
    const auto t0 = clock.nowNs();
    ASSERT_TRUE(waitUntil([&] { return clock.nowNs() - t0 > 2'000'000'000; }));
    stop();
    EXPECT_EQ(logs.count("[EtherDream health]"), 0u);
    EXPECT_EQ(logs.count("[EtherDream starvation risk]"), 0u);
    EXPECT_EQ(logs.count("getFillRequest"), 0u);
    EXPECT_EQ(logs.count("Sleeping for"), 0u);
    EXPECT_EQ(logs.count(" cmd d "), 0u);
    EXPECT_EQ(logs.count("[EtherDream] TX conn 1 seq 1 cmd p bytes 1 local_rate 30000 last_sent_rate 0 status "
                         "lt=ready pb=idle"),
              1u);
    EXPECT_EQ(logs.count("[EtherDream] RX conn 1 seq 1 expected p response a cmd p ack_matched 1 sts lt=ready "
                         "pb=prepared"),
              1u);
}

TEST_F(EtherDreamVerboseTest, VerboseStreamWritesTxFillHealthAndLowBufferLines) {
    // A small buffer (400 points) keeps the target (249) below the 256-point
    // low-buffer threshold, so acknowledgements count as low-buffer events.
    auto config = unitConfig();
    config.bufferCapacity = 400;
    startUnit(config);
    controller->setVerbose(true);
    const auto start = clock.nowNs();
    connectAndRun();
    ASSERT_TRUE(playingWith(3000));
    const auto t0 = clock.nowNs();
    ASSERT_TRUE(waitUntil([&] { return clock.nowNs() - t0 > 2'500'000'000; }));
    stop();
    // The test thread may look late while test time runs on: bounds follow
    // the test time that actually passed.
    const auto elapsed = static_cast<std::size_t>(clock.nowNs() - start);

    const auto lines = logs.infoLines();
    auto countMatching = [&](const std::regex& re) {
        std::size_t n = 0;
        for (const auto& l : lines) n += std::regex_search(l, re) ? 1 : 0;
        return n;
    };
    // TX of a data command: its header and first point only (21 bytes).
    EXPECT_GT(countMatching(std::regex("^\\[EtherDream\\] TX conn 1 seq \\d+ cmd d bytes \\d+ points \\d+ "
                                       "first_control 0 rate_change_bit 0 pending_rate_changes 0 local_rate 30000 "
                                       "last_sent_rate \\d+ status lt=ready .* hex 64( [0-9a-f]{2}){20}$")),
              10u);
    EXPECT_GT(countMatching(std::regex("^\\[EtherDreamController :: getFillRequest\\] buffer : \\d+  \\| min : "
                                       "\\d+  \\| max : \\d+$")),
              10u);
    EXPECT_GT(countMatching(std::regex("^\\[EtherDreamController\\] Sleeping for \\d+ ms$")), 10u);
    // One health line per second of streaming.
    const auto health = countMatching(std::regex(
        "^\\[EtherDream health\\] conn 1 rate 30000 target 249 capacity 400 packets [1-9]\\d* request_misses 0 "
        "min_est \\d+ min_ack \\d+ gap_p95_ms [0-9.]+ gap_max_ms [0-9.]+ request_p95_ms [0-9.]+ request_max_ms "
        "[0-9.]+ send_p95_ms [0-9.]+ send_max_ms [0-9.]+ padded_events 0 padded_points 0 clamped_events 0 "
        "clamped_points 0 starvation_events 0 low_buffer_events \\d+$"));
    EXPECT_GE(health, 2u);
    EXPECT_LE(health, elapsed / 1'000'000'000 + 1);
    // The unit's buffer sits at 249 when each 'd' goes out: low-buffer
    // lines, at most one per 500 ms.
    const auto low = countMatching(std::regex(
        "^\\[EtherDream starvation risk\\] conn 1 rate 30000 est_buffer \\d+ ack_buffer \\d+ buffer_ms [0-9.]+ "
        "ack_buffer_ms [0-9.]+ target 249 free_space \\d+ req_min \\d+ req_max \\d+ generated \\d+ final \\d+ "
        "padded 0 clamped 0 computer_underrun 0 dac_underrun 0 request_ms 0 send_ms 0 gap_ms [0-9.]+ sts lt="));
    EXPECT_GE(low, 3u);
    EXPECT_LE(low, elapsed / 500'000'000 + 1);
}

TEST_F(EtherDreamVerboseTest, RequestsWithoutDataAreCountedAndThrottled) {
    startUnit(unitConfig());
    controller->setPointCallback({});
    controller->setVerbose(true);
    // Lines stamped with the simulated time they were written at: the
    // throttle is judged against that time, not against how late the test
    // thread looked.
    TimedLines lines(clock);
    connectAndRun();
    ASSERT_TRUE(waitUntil([&] { return letters(*unit) == "vp"; }));
    const auto t0 = clock.nowNs();
    ASSERT_TRUE(waitUntil([&] { return clock.nowNs() - t0 > 2'200'000'000; }));
    stop();
    const auto misses = lines.timesOf(
        "[EtherDream starvation risk] point request did not produce data conn 1 rate 30000 est_buffer 0 buffer_ms 0 "
        "target 449 free_space 1799 req_min 449 req_max 1799 likely_starved 0 request_ms 0");
    ASSERT_GE(misses.size(), 4u);
    // One line per 500 ms of requests that keep missing, none skipped.
    EXPECT_TRUE(spacedBy(misses, 500));
    for (std::size_t k = 1; k < misses.size(); ++k) EXPECT_LE(misses[k] - misses[k - 1], 502'000'000) << k;
    EXPECT_GE(lines.timesOf("packets 0 request_misses ").size(), 2u);
    EXPECT_EQ(controller->eventCount("etherdream.stream_starvation"), 0u);  // not playing
}

}  // namespace
}  // namespace orvane::etherdream
