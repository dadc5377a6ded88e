// The colour delay line over batches of any size: colours come out exactly
// the delay's number of points late across batch borders, whether batches are
// shorter than the delay, longer, or mixed.

#include <gtest/gtest.h>

#include <vector>

#include "core/laser_controller_streaming.hpp"
#include "test_support/core/fake_laser_controller.hpp"
#include "test_support/core/log_capture.hpp"

namespace orvane::core {
namespace {

// The default delay at the fake controller's rate.
constexpr std::size_t kDelayPoints = 6;

// Point k of the stream carries red (k + 1) / 1000, so each colour is unique.
float redOf(std::size_t k) { return static_cast<float>(k + 1) / 1000.0f; }

TEST(ColourDelayLine, TrailsByTheDelayWhateverTheBatchSizes) {
    struct Case {
        const char* label;
        std::vector<std::size_t> batches;
    };
    const Case cases[] = {
        {"one point at a time", std::vector<std::size_t>(20, 1)},
        {"short batches of mixed size", {2, 5, 1, 3, 4, 2, 5}},
        {"short, long, short", {3, 10, 2, 1, 8, 4}},
        {"exactly the delay", {6, 6, 6}},
        {"long batches", {13, 7, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::LogCapture logs;
        test::FakeLaserController controller;
        controller.setOutputEnabled(true);
        controller.resetStreamState();
        // Spend the start blanking on dark points first.
        controller.setPointCallback([](const PointFillRequest& r, std::vector<LaserPoint>& out) {
            out.assign(r.needMax, LaserPoint{0, 0, 0, 0, 0, 1, 0, 0});
        });
        PointFillRequest warm;
        warm.needMin = warm.needMax = 200;
        ASSERT_TRUE(controller.requestPoints(warm));
        controller.setScannerSyncEnabled(false);  // an empty line to start from
        controller.setScannerSyncEnabled(true);

        std::size_t next = 0;
        controller.setPointCallback([&](const PointFillRequest& r, std::vector<LaserPoint>& out) {
            for (std::uint64_t n = 0; n < r.needMax; ++n, ++next)
                out.push_back(LaserPoint{0.1f, 0.1f, redOf(next), 0, 0, 1, 0, 0});
        });
        std::vector<float> reds;
        for (std::size_t size : c.batches) {
            PointFillRequest r;
            r.needMin = r.needMax = size;
            ASSERT_TRUE(controller.requestPoints(r));
            ASSERT_EQ(controller.pointBuffer().size(), size);
            for (const auto& p : controller.pointBuffer()) reds.push_back(p.r);
        }
        for (std::size_t k = 0; k < reds.size(); ++k) {
            const float expected = k < kDelayPoints ? 0.0f : redOf(k - kDelayPoints);
            ASSERT_FLOAT_EQ(reds[k], expected) << "point " << k;
        }
    }
}

}  // namespace
}  // namespace orvane::core
