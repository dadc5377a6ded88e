// Play times of the emulated units' points: what the pipeline benchmark
// takes as a point's arrival at the output.

#include <gtest/gtest.h>

#include "bench/pipeline_playout.hpp"
#include "bench/pipeline_probe.hpp"

namespace ed = orvane::etherdream;
using orvane::bench::EtherDreamPlayout;
using orvane::bench::PlayedPoint;
using orvane::test::EtherDreamReceivedCommand;
using orvane::test::EtherDreamRecords;
using orvane::test::LaserCubeNetEmulator;

namespace {

// Records hold the playback state as a raw byte, so the enum values are cast once here.
constexpr auto kPlaying = static_cast<std::uint8_t>(ed::PlaybackState::Playing);
constexpr auto kPrepared = static_cast<std::uint8_t>(ed::PlaybackState::Prepared);
constexpr std::int64_t kMs = 1'000'000;

// Records written the way the emulator writes them, points tagged from `tag` on.
class EtherDreamTake {
public:
    explicit EtherDreamTake(std::size_t connection = 1) : connection_(connection) {}
    // Appends a command that carries no points. The tests pass `rate` only with a begin, where it
    // sets the spacing of the prepared points.
    EtherDreamTake& command(std::uint8_t letter, std::int64_t timeNs, bool accepted = true, std::uint32_t rate = 0) {
        EtherDreamReceivedCommand c;
        c.command = letter;
        c.connection = connection_;
        c.accepted = accepted;
        c.timeNs = timeNs;
        c.rate = rate;
        records_.commands.push_back(c);
        return *this;
    }
    // `playback`, `fullness` and `rate` describe the unit just before this command, not after it.
    // Nothing here works them out from earlier calls, so a test must pass values that fit its own
    // sequence.
    EtherDreamTake& data(std::size_t count, std::uint8_t playback, std::uint16_t fullness, std::uint32_t rate,
                         std::int64_t timeNs, bool accepted = true) {
        EtherDreamReceivedCommand c;
        c.command = ed::kCmdData;
        c.connection = connection_;
        c.points = count;
        c.playbackBefore = playback;
        c.fullnessBefore = fullness;
        c.rateBefore = rate;
        c.accepted = accepted;
        c.timeNs = timeNs;
        records_.commands.push_back(c);
        // The refused command stays in the list with its count, so a reader must skip it without
        // consuming points. `nextTag_` does not move either: the next accepted point takes the tag
        // this one would have had.
        if (!accepted) return *this;  // refused points are not kept
        for (std::size_t k = 0; k < count; ++k) {
            // The tag travels in the colour, its two parts widened into red and green, and is read
            // back from there as PlayedPoint::tag.
            const auto t = orvane::bench::tagColour(nextTag_++);
            ed::EtherDreamPoint p;
            p.r = orvane::bench::widen12(t.hi);
            p.g = orvane::bench::widen12(t.lo);
            p.b = 65535;
            records_.points.push_back(p);
        }
        return *this;
    }
    // Applies to commands appended from here on; those already recorded keep their connection.
    EtherDreamTake& connection(std::size_t c) {
        connection_ = c;
        return *this;
    }
    const EtherDreamRecords& records() const { return records_; }

private:
    EtherDreamRecords records_;
    std::size_t connection_;
    // Runs on across data() calls, so tags give the order of accepted points within one take. Each
    // new take starts at 100 again.
    std::uint64_t nextTag_ = 100;
};

std::vector<std::int64_t> tags(const std::vector<PlayedPoint>& points) {
    std::vector<std::int64_t> out;
    for (const auto& p : points) out.push_back(p.tag);
    return out;
}
std::vector<std::int64_t> times(const std::vector<PlayedPoint>& points) {
    std::vector<std::int64_t> out;
    for (const auto& p : points) out.push_back(p.playNs);
    return out;
}

}  // namespace

TEST(EtherDreamPlayout, PlayingPointsQueueBehindTheFillAtTheRate) {
    EtherDreamTake take;
    // 50 points ahead at 10,000/s: the first plays 5 ms after arrival.
    take.data(2, kPlaying, 50, 10000, 1000 * kMs).data(1, kPlaying, 0, 10000, 2000 * kMs);
    EtherDreamPlayout playout;
    std::vector<PlayedPoint> out;
    playout.feed(take.records(), out);
    EXPECT_EQ(tags(out), (std::vector<std::int64_t>{100, 101, 102}));
    // One point lasts 1 s / 10,000 = 100,000 ns, hence the second time. Point 102 found the buffer
    // empty and plays on arrival at 2000 ms, not straight after 101.
    EXPECT_EQ(times(out), (std::vector<std::int64_t>{1005 * kMs, 1005 * kMs + 100'000, 2000 * kMs}));
}

// A prepared point has no play time until a begin comes, so the playout has to hold it from one
// feed() to the next. The same playout object must therefore see the takes in order.
TEST(EtherDreamPlayout, PreparedPointsPlayFromTheBeginEvenInALaterTake) {
    EtherDreamTake first;
    first.command(ed::kCmdPrepare, 0).data(3, kPrepared, 0, 0, 1 * kMs).data(2, kPrepared, 3, 0, 2 * kMs);
    EtherDreamPlayout playout;
    std::vector<PlayedPoint> out;
    playout.feed(first.records(), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(playout.waiting(), 5u);

    EtherDreamTake second;
    second.command(ed::kCmdBegin, 100 * kMs, true, 1000);
    playout.feed(second.records(), out);
    EXPECT_EQ(tags(out), (std::vector<std::int64_t>{100, 101, 102, 103, 104}));
    // Both batches run on from the begin at 100 ms, 1 ms apart at 1000 points a second. Their
    // arrival at 1 and 2 ms has no effect.
    EXPECT_EQ(times(out), (std::vector<std::int64_t>{100 * kMs, 101 * kMs, 102 * kMs, 103 * kMs, 104 * kMs}));
    EXPECT_EQ(playout.waiting(), 0u);
}

TEST(EtherDreamPlayout, RefusedCommandsTakeNoPoints) {
    EtherDreamTake take;
    take.data(5, kPlaying, 0, 1000, 1 * kMs, false).data(1, kPlaying, 7, 1000, 2 * kMs);
    // A refused begin does not start what is prepared.
    take.command(ed::kCmdPrepare, 3 * kMs)
        .data(1, kPrepared, 0, 0, 4 * kMs)
        .command(ed::kCmdBegin, 5 * kMs, false, 1000);
    EtherDreamPlayout playout;
    std::vector<PlayedPoint> out;
    playout.feed(take.records(), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tag, 100);
    // Arrival at 2 ms plus 7 points ahead at 1 ms each. The five refused points add nothing to the
    // wait.
    EXPECT_EQ(out[0].playNs, 9 * kMs);
    // Point 101 is still held, since a refused begin neither plays nor discards it.
    EXPECT_EQ(playout.waiting(), 1u);
}

TEST(EtherDreamPlayout, PreparedPointsThatNeverPlayAreForgotten) {
    struct Case {
        const char* name;
        std::uint8_t between;  // command after the data (0: none)
        bool newConnection;
    };
    // In each case the three points are dropped before an accepted begin, which would otherwise
    // play them at 3, 4 and 5 ms.
    for (const Case c : {Case{"stop", ed::kCmdStop, false}, Case{"clear", ed::kCmdClear, false},
                         Case{"prepare again", ed::kCmdPrepare, false}, Case{"new connection", 0, true}}) {
        SCOPED_TRACE(c.name);
        EtherDreamTake take;
        take.command(ed::kCmdPrepare, 0).data(3, kPrepared, 0, 0, 1 * kMs);
        if (c.between != 0) take.command(c.between, 2 * kMs);
        // No command marks the change. The playout has to notice that the begin carries another
        // connection number than the data did.
        if (c.newConnection) take.connection(2);
        take.command(ed::kCmdBegin, 3 * kMs, true, 1000);
        EtherDreamPlayout playout;
        std::vector<PlayedPoint> out;
        playout.feed(take.records(), out);
        EXPECT_TRUE(out.empty());
    }
}

TEST(LaserCubePlayout, PointsThatFitPlayBehindTheFillAndOverflowIsDropped) {
    LaserCubeNetEmulator::DataPacket packet;
    packet.timeNs = 50 * kMs;
    packet.rate = 1000;
    packet.fillBefore = 10;
    packet.overflow = 1;
    for (std::uint16_t k = 0; k < 3; ++k) {
        const auto t = orvane::bench::tagColour(7 + k);
        // These colours take the 12-bit tag parts as they are, without the widening that the Ether
        // Dream points need.
        packet.points.push_back({0, 0, t.hi, t.lo, 4095});
    }
    LaserCubeNetEmulator::DataPacket early;  // before any rate: plays as it comes
    early.timeNs = 70 * kMs;
    // All colours are zero, so no tag can be read and the point is reported as -1.
    early.points.push_back({0, 0, 0, 0, 0});
    std::vector<PlayedPoint> out;
    orvane::bench::laserCubePlayout({packet, early}, out);
    EXPECT_EQ(tags(out), (std::vector<std::int64_t>{7, 8, -1}));
    // Ten points ahead at 1000 a second make 50 + 10 = 60 ms for the first and 61 for the second.
    // The overflow of 1 takes the packet's last point, tag 9, which is why it is missing.
    EXPECT_EQ(times(out), (std::vector<std::int64_t>{60 * kMs, 61 * kMs, 70 * kMs}));
}
