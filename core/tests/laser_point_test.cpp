/*
 * Checks the value rules of the core point types: how floats become device integers, how
 * non-finite values are scrubbed, what a controller record holds when new or copied, and when a
 * point batch forgets its fill. The conversions run from one table, where each row carries the
 * function to call, its input and the expected integer. The other tests build their own records,
 * so they share only the two non-finite constants and need no order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/laser_point.hpp"
#include "test_support/param_name.hpp"

using namespace orvane::core;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ConversionCase {
    const char* name;
    // A plain function pointer lets one table drive both the coordinate and the colour converters;
    // a converter must return exactly int to fit here.
    int (*fn)(float);
    float input;
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// ConversionCase.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name << "(" << c.input << ")"; }

class PointConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(PointConversion, MapsToDeviceInteger) {
    const auto& c = GetParam();
    EXPECT_EQ(c.fn(c.input), c.expected) << c.name << "(" << c.input << ")";
}

// Finite input beyond the range clamps: 3.0 gives 4095 and -3.0 gives 0. Non-finite input does not
// clamp: a coordinate goes to the centre, 2048, and a colour goes to 0, even for positive
// infinity. Halfway results round up: 0.5 * 255 = 127.5 gives 128.
INSTANTIATE_TEST_SUITE_P(EdgeValues, PointConversion,
                         ::testing::Values(ConversionCase{"coordinateToU12", coordinateToU12, -1.0f, 0},
                                           ConversionCase{"coordinateToU12", coordinateToU12, 1.0f, 4095},
                                           ConversionCase{"coordinateToU12", coordinateToU12, 0.0f, 2048},
                                           ConversionCase{"coordinateToU12", coordinateToU12, 3.0f, 4095},
                                           ConversionCase{"coordinateToU12", coordinateToU12, -3.0f, 0},
                                           ConversionCase{"coordinateToU12", coordinateToU12, kNaN, 2048},
                                           ConversionCase{"coordinateToU12", coordinateToU12, kInf, 2048},
                                           ConversionCase{"coordinateToU12", coordinateToU12, -kInf, 2048},
                                           ConversionCase{"colorToU12", colorToU12, 0.5f, 2048},
                                           ConversionCase{"colorToU12", colorToU12, -0.2f, 0},
                                           ConversionCase{"colorToU12", colorToU12, 1.0f, 4095},
                                           ConversionCase{"colorToU12", colorToU12, kNaN, 0},
                                           ConversionCase{"colorToU12", colorToU12, kInf, 0},
                                           ConversionCase{"colorToU8", colorToU8, 0.5f, 128},
                                           ConversionCase{"colorToU8", colorToU8, 2.0f, 255},
                                           ConversionCase{"colorToU8", colorToU8, -kInf, 0},
                                           ConversionCase{"colorToU8", colorToU8, kNaN, 0}),
                         orvane::test::PrintedName());

TEST(LaserPointRecords, FixedPointsDiffer) {
    EXPECT_EQ(kBlankPoint, LaserPoint{});
    EXPECT_EQ(kPaddingPoint.i, 1.0f);
    EXPECT_NE(kBlankPoint, kPaddingPoint);
}

TEST(LaserPointRecords, SanitizeScrubsNonFiniteValues) {
    // One bad coordinate blanks the whole point, including its valid y and colours.
    LaserPoint p{kNaN, 0.5f, 1, 1, 1, 1, 1, 1};
    sanitizePoint(p);
    EXPECT_EQ(p, kBlankPoint);

    // With both coordinates finite, only the non-finite channels drop to zero and the rest keep
    // their values.
    LaserPoint q{0.25f, -0.5f, kInf, 0.5f, kNaN, 1.0f, -kInf, 0.1f};
    sanitizePoint(q);
    EXPECT_EQ(q, (LaserPoint{0.25f, -0.5f, 0.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.1f}));
}

TEST(ControllerInfoRecord, NewInfoHasNoTypeIdAndUnknownAvailability) {
    ControllerInfo info("EtherDream", "AABBCCDDEEFF", "Ether Dream AABBCC", 100000);
    EXPECT_TRUE(info.typeId.empty());
    EXPECT_EQ(info.availability, 0);
    EXPECT_FALSE(info.endpoint.has_value());
    EXPECT_EQ(info.controllerType, "EtherDream");
}

TEST(ControllerInfoRecord, CopiesKeepEndpointPresence) {
    ControllerInfo without("X", "id1", "One", 1000);
    ControllerInfo copyWithout(without);
    EXPECT_FALSE(copyWithout.endpoint.has_value());

    ControllerInfo with("X", "id2", "Two", 2000, NetworkEndpoint{"127.0.0.2", 7765});
    with.typeId = "orvane.builtin.x";
    with.availability = 2;
    ControllerInfo copyWith(with);
    // ASSERT ends the test here if the endpoint is missing, before the lines below dereference it.
    ASSERT_TRUE(copyWith.endpoint.has_value());
    EXPECT_EQ(copyWith.endpoint->host, "127.0.0.2");
    EXPECT_EQ(copyWith.endpoint->port, 7765);
    EXPECT_EQ(copyWith.typeId, "orvane.builtin.x");
    EXPECT_EQ(copyWith.availability, 2);
    EXPECT_EQ(copyWith.maxPointRate, 2000);
}

// The inherited constructors do not include the copy constructor; the compiler generates that one,
// copying the ControllerInfo part and then extra.
struct DerivedInfo : ControllerInfo {
    using ControllerInfo::ControllerInfo;
    std::string extra;
};

TEST(ControllerInfoRecord, DerivedCopyCopiesBaseFirst) {
    DerivedInfo d("Y", "id3", "Three", 3000);
    d.extra = "serial";
    DerivedInfo c(d);
    EXPECT_EQ(c.id, "id3");
    EXPECT_EQ(c.extra, "serial");
}

// Every way of emptying or refilling a batch starts it without fill: a
// sender's points that follow are never taken for the fill of an earlier batch.
TEST(PointBatch, EmptyingOrRefillingItDropsTheFillMark) {
    const LaserPoint lit{0.5f, 0.5f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f};
    // Builds one lit point followed by three fill points, so the fill starts at index 1. The check
    // is EXPECT because ASSERT cannot be used in a lambda that returns a value.
    const auto filled = [&] {
        PointBatch batch;
        batch.push_back(lit);
        batch.appendFill(3, kPaddingPoint);
        EXPECT_EQ(batch.fillFrom(), 1u);
        return batch;
    };
    const std::vector<std::pair<const char*, void (*)(PointBatch&)>> ways{
        {"clear", [](PointBatch& b) { b.clear(); }},
        {"assign", [](PointBatch& b) { b.assign(0, kBlankPoint); }},
        {"vector", [](PointBatch& b) { b = std::vector<LaserPoint>{}; }},
        {"swap",
         [](PointBatch& b) {
             std::vector<LaserPoint> none;
             b.swap(none);
         }},
    };
    for (const auto& [name, empty] : ways) {
        PointBatch batch = filled();
        empty(batch);
        // Four points match the old size of 1 + 3, so a stale mark at 1 would fall inside them. A
        // mark equal to size() means the batch has no fill.
        for (int k = 0; k < 4; ++k) batch.push_back(lit);
        EXPECT_EQ(batch.fillFrom(), batch.size()) << name;
    }
}
}  // namespace
