/*
 * Checks the conversions between IDN samples and target points, the steady point rate, the service
 * names and the adapter's defaults. The tests need no server, network or thread: they call the
 * functions directly on hand-built slices and on targets that take no data. Expected values are
 * written out as numbers, so a change in rounding, scaling or name fitting shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "test_support/vc/null_target.hpp"
#include "virtual_controller/idn/idn_transport_adapter.hpp"

namespace {

using namespace orvane_link::virtual_controller;
using orvane::core::LaserPoint;

TEST(IdnConversion, SampleToPointTable) {
    struct Case {
        const char* what;
        LaproSample sample;
        LaserPoint point;
    };
    // Both structs are filled by position: x, y, red, green, blue and intensity lead in each.
    // Positions map 0..65535 to -1..1, the other values to 0..1, so 13107 becomes 0.2. In the last
    // row the tenth sample value is set and must leave no trace in the point.
    const Case cases[] = {
        {"corner, red only, no intensity: intensity from the largest colour",
         {0, 65535, 65535, 0, 0, 0, 0, 0, 0, 0, 0},
         {-1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}},
        {"all colours and intensity 0: blanked at its position",
         {32768, 16384, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         {2.0f * 32768 / 65535 - 1, 2.0f * 16384 / 65535 - 1, 0, 0, 0, 0, 0, 0}},
        {"intensity 0 with dim colours takes the largest",
         {0, 0, 0, 13107, 26214, 0, 0, 0, 0, 0, 0},
         {-1, -1, 0, 0.2f, 0.4f, 0.4f, 0, 0}},
        {"full intensity, user channels from deep blue and yellow, cyan unused",
         {65535, 0, 0, 65535, 0, 65535, 0, 65535, 32768, 65535, 0},
         {1, -1, 0, 1, 0, 1, 1, 32768.0f / 65535}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LaserPoint p = idnSampleToLaserPoint(c.sample);
        EXPECT_FLOAT_EQ(p.x, c.point.x);
        EXPECT_FLOAT_EQ(p.y, c.point.y);
        EXPECT_FLOAT_EQ(p.r, c.point.r);
        EXPECT_FLOAT_EQ(p.g, c.point.g);
        EXPECT_FLOAT_EQ(p.b, c.point.b);
        EXPECT_FLOAT_EQ(p.i, c.point.i);
        EXPECT_FLOAT_EQ(p.u1, c.point.u1);
        EXPECT_FLOAT_EQ(p.u2, c.point.u2);
    }
}

// Each sample carries its index as x at full intensity with no colour, so a test can tell which
// sample a point came from. The index is cut to 16 bits, so it is unique only up to 65536 samples.
TimeSlice sliceOf(std::size_t count, std::uint32_t durationUs) {
    TimeSlice s;
    s.samples.resize(count * sizeof(LaproSample));
    for (std::size_t k = 0; k < count; ++k) {
        LaproSample sample{static_cast<std::uint16_t>(k), 0, 0, 0, 0, 65535, 0, 0, 0, 0, 0};
        // The slice stores its samples as raw bytes, hence the copy at a byte offset.
        std::memcpy(s.samples.data() + k * sizeof sample, &sample, sizeof sample);
    }
    s.durationUs = durationUs;
    return s;
}

TEST(IdnConversion, SliceRateRoundsAndNeedsADuration) {
    // Every sample counts towards a slice's rate: 451 in 15033 us give 30001, while counting the
    // 450 gaps would give 29934.
    auto chunk = idnSliceToPointChunk(sliceOf(451, 15033));
    EXPECT_EQ(chunk.points.size(), 451u);
    EXPECT_EQ(chunk.durationUs, 15033u);
    ASSERT_TRUE(chunk.pointRate);
    EXPECT_EQ(*chunk.pointRate, 30001u);  // 30000.67 rounded
    EXPECT_FLOAT_EQ(chunk.points[450].x, 2.0f * 450 / 65535 - 1);
    // With no duration there is nothing to divide by, and with no samples no rate to tell; both
    // leave the rate unset rather than 0.
    EXPECT_FALSE(idnSliceToPointChunk(sliceOf(10, 0)).pointRate);
    EXPECT_FALSE(idnSliceToPointChunk(sliceOf(0, 1000)).pointRate);

    TimeSliceQueue frame;
    frame.push_back(std::make_shared<TimeSlice>(sliceOf(5, 100)));
    // A null entry is skipped, so the slice of 7 moves up to index 1.
    frame.push_back(nullptr);
    frame.push_back(std::make_shared<TimeSlice>(sliceOf(7, 100)));
    const auto submission = idnSlicesToFrame(frame, true);
    ASSERT_EQ(submission.slices.size(), 2u);
    EXPECT_EQ(submission.slices[1].points.size(), 7u);
    EXPECT_TRUE(submission.clearPrefetch);
    EXPECT_FALSE(submission.pointRate);
    EXPECT_FALSE(submission.targetTime);
}

// A steady sender gets one rate whatever the rounding of its chunk
// durations; a real change shows within a second, with nothing in between.
TEST(IdnConversion, SteadyRateFromRunningTotals) {
    struct Phase {
        std::vector<std::uint32_t> durationsUs;  // repeated in turn
        std::uint64_t intervals;                 // per chunk
        double seconds;
        std::uint32_t rate;  // expected once settled
    };
    struct Case {
        const char* what;
        bool frames;
        std::vector<Phase> phases;
    };
    // Taken singly, 100 intervals in 3333 us make 30003 a second and in 3334 us 29994; only the
    // total, 300 in 10000 us, gives 30000. A frame counts one interval less than its samples: 2000
    // in 66666 us also round to 30000.
    const Case cases[] = {
        {"100 samples in 3333/3334 us", false, {{{3333, 3333, 3334}, 100, 3.0, 30000}}},
        {"one sample in 33/34 us", false, {{{33, 33, 34}, 1, 3.0, 30000}}},
        {"feeder slices of 451 in 15033 us", false, {{{15033}, 451, 3.0, 30001}}},
        {"a real change to 40000", false, {{{3333, 3333, 3334}, 100, 2.0, 30000}, {{2500}, 100, 2.0, 40000}}},
        {"frames changing from 30000 to 20000", true, {{{66666}, 2000, 1.0, 30000}, {{50000}, 1000, 1.0, 20000}}},
        {"frames of 2001 samples over 66666 us: the start point is no interval", true, {{{66666}, 2000, 2.0, 30000}}},
        {"frames of 301 samples over 10000 us", true, {{{10000}, 300, 2.0, 30000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SteadyPointRate meter = c.frames ? SteadyPointRate::forFrames() : SteadyPointRate();
        const std::uint64_t settleUs = c.frames ? SteadyPointRate::kFrameSettleUs : SteadyPointRate::kSettleUs;
        std::uint64_t streamUs = 0;
        std::vector<std::uint32_t> seen;  // distinct declared rates, in order
        for (const Phase& phase : c.phases) {
            const std::uint64_t phaseStart = streamUs;
            for (std::size_t k = 0; streamUs - phaseStart < phase.seconds * 1e6; ++k) {
                const std::uint32_t d = phase.durationsUs[k % phase.durationsUs.size()];
                const std::uint32_t rate = meter.add(phase.intervals, d);
                streamUs += d;
                // A rate of 0 is accepted only until the settling time plus one chunk has passed.
                // After a change of phase it is no longer allowed, so the old rate must stand
                // until the new one replaces it.
                if (streamUs <= settleUs + d && rate == 0) continue;  // still settling
                ASSERT_NE(rate, 0u) << "at " << streamUs << " us";
                // Only changes are recorded, so a single stray value between 30000 and 40000 would
                // add an entry and fail the comparison at the end.
                if (seen.empty() || seen.back() != rate) seen.push_back(rate);
                // Within a second of the phase's start its own rate shows.
                if (streamUs - phaseStart >= 1'000'000) {
                    ASSERT_EQ(rate, phase.rate) << "at " << streamUs << " us";
                }
            }
        }
        std::vector<std::uint32_t> want;
        for (const Phase& phase : c.phases) want.push_back(phase.rate);
        EXPECT_EQ(seen, want);
    }
    SteadyPointRate meter;
    EXPECT_EQ(meter.add(0, 1000), 0u);
    EXPECT_EQ(meter.add(100, 0), 0u);
}

// The IDN name field holds 20 bytes: long names keep their end, shorten the
// middle and stay distinct.
TEST(IdnConversion, ServiceNamesFitTheFieldAndStayDistinct) {
    auto info = [](std::string id, std::string name) { return TargetInfo{std::move(id), std::move(name), "X", 0}; };
    std::vector<std::string> taken;
    EXPECT_EQ(idnServiceName(info("b1", "Beam"), 1, taken), "OL Beam");
    EXPECT_EQ(idnServiceName(info("X1", ""), 2, taken), "OL X1");
    const std::string a = idnServiceName(info("e1", "Ether Dream 00000012AB"), 3, taken);
    // The name "Ether Dream X 00000012AB" further down shortens to this same text. Because it is
    // taken, "#12" replaces the last three bytes there and the length stays 20.
    taken.push_back(a);
    const std::string b = idnServiceName(info("e2", "Ether Dream 00000034CD"), 4, taken);
    // The full text has 25 bytes; "~" in place of the six bytes of " Dream" brings it to exactly
    // 20.
    EXPECT_EQ(a, "OL Ether~ 00000012AB");
    EXPECT_EQ(b, "OL Ether~ 00000034CD");
    // Same head and end, different middle: the service id tells them apart.
    EXPECT_EQ(idnServiceName(info("e3", "Ether Dream X 00000012AB"), 12, taken), "OL Ether~ 0000001#12");
    // Multi-byte characters are never cut in half.
    const std::string utf = idnServiceName(info("u", "Laser \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9 Unit 7"), 5, {});
    EXPECT_LE(utf.size(), kIdnServiceNameBytes);
    // A byte with both top bits set starts a multi-byte character and must be followed by a
    // continuation byte (top bits 10). A lead byte at the very end fails the bounds check.
    for (std::size_t k = 0; k < utf.size(); ++k) {
        if ((static_cast<unsigned char>(utf[k]) & 0xC0) == 0xC0) {
            ASSERT_LT(k + 1, utf.size());
            EXPECT_EQ(static_cast<unsigned char>(utf[k + 1]) & 0xC0, 0x80);
        }
    }
    EXPECT_EQ(utf.substr(utf.size() - 6), "Unit 7");
}

TEST(IdnConversion, AdapterRateDefaultsAndFloor) {
    auto target = std::make_shared<orvane::test::NullTargetSink>(TargetInfo{"id", "name", "T", 0});
    IdnTransportAdapter adapter(target, "OL name");
    // The target states a rate of 0, so the adapter falls back to 100000; the 45000 of the last
    // target is taken as it is.
    EXPECT_EQ(adapter.pointRate(), 100000u);
    adapter.setPointRate(10);
    // Rates below 1000 are raised to 1000.
    EXPECT_EQ(adapter.pointRate(), 1000u);
    // Room for 4096 samples of 22 bytes.
    EXPECT_EQ(adapter.maxSliceBytes(), 90112u);
    EXPECT_EQ(adapter.sampleSize(), 22u);
    // Five bytes hold four characters and the terminator, so the name is cut to "OL n".
    char name[5];
    adapter.getName(name, sizeof name);
    EXPECT_STREQ(name, "OL n");
    EXPECT_EQ(adapter.submitSlice(sliceOf(3, 100), 100), -1);  // the target refused it
    auto faster = std::make_shared<orvane::test::NullTargetSink>(TargetInfo{"id", "name", "T", 45000});
    EXPECT_EQ(IdnTransportAdapter(faster, "x").pointRate(), 45000u);
}

}  // namespace
