#include <gtest/gtest.h>

#include <cstring>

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

TimeSlice sliceOf(std::size_t count, std::uint32_t durationUs) {
    TimeSlice s;
    s.samples.resize(count * sizeof(LaproSample));
    for (std::size_t k = 0; k < count; ++k) {
        LaproSample sample{static_cast<std::uint16_t>(k), 0, 0, 0, 0, 65535, 0, 0, 0, 0, 0};
        std::memcpy(s.samples.data() + k * sizeof sample, &sample, sizeof sample);
    }
    s.durationUs = durationUs;
    return s;
}

TEST(IdnConversion, SliceRateRoundsAndNeedsADuration) {
    auto chunk = idnSliceToPointChunk(sliceOf(451, 15033));
    EXPECT_EQ(chunk.points.size(), 451u);
    EXPECT_EQ(chunk.durationUs, 15033u);
    ASSERT_TRUE(chunk.pointRate);
    EXPECT_EQ(*chunk.pointRate, 30001u);  // 30000.67 rounded
    EXPECT_FLOAT_EQ(chunk.points[450].x, 2.0f * 450 / 65535 - 1);
    EXPECT_FALSE(idnSliceToPointChunk(sliceOf(10, 0)).pointRate);
    EXPECT_FALSE(idnSliceToPointChunk(sliceOf(0, 1000)).pointRate);

    TimeSliceQueue frame;
    frame.push_back(std::make_shared<TimeSlice>(sliceOf(5, 100)));
    frame.push_back(nullptr);
    frame.push_back(std::make_shared<TimeSlice>(sliceOf(7, 100)));
    const auto submission = idnSlicesToFrame(frame, true);
    ASSERT_EQ(submission.slices.size(), 2u);
    EXPECT_EQ(submission.slices[1].points.size(), 7u);
    EXPECT_TRUE(submission.clearPrefetch);
    EXPECT_FALSE(submission.pointRate);
    EXPECT_FALSE(submission.targetTime);
}

TEST(IdnConversion, AdapterRateDefaultsAndFloor) {
    auto target = std::make_shared<orvane::test::NullTargetSink>(TargetInfo{"id", "name", "T", 0});
    IdnTransportAdapter adapter(target, "OL name");
    EXPECT_EQ(adapter.pointRate(), 100000u);
    adapter.setPointRate(10);
    EXPECT_EQ(adapter.pointRate(), 1000u);
    EXPECT_EQ(adapter.maxSliceBytes(), 90112u);
    EXPECT_EQ(adapter.sampleSize(), 22u);
    char name[5];
    adapter.getName(name, sizeof name);
    EXPECT_STREQ(name, "OL n");
    EXPECT_EQ(adapter.submitSlice(sliceOf(3, 100), 100), -1);  // the target refused it
    auto faster = std::make_shared<orvane::test::NullTargetSink>(TargetInfo{"id", "name", "T", 45000});
    EXPECT_EQ(IdnTransportAdapter(faster, "x").pointRate(), 45000u);
}

}  // namespace
