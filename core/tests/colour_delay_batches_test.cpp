// The colour delay line over batches of any size: colours come out exactly
// the delay's number of points late across batch borders, whether batches are
// shorter than the delay, longer, or mixed.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/laser_controller_streaming.hpp"
#include "platform/clock.hpp"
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
        controller.setPointCallback([](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            out.assign(r.needMax, LaserPoint{0, 0, 0, 0, 0, 1, 0, 0});
        });
        PointFillRequest warm;
        warm.needMin = warm.needMax = 200;
        ASSERT_TRUE(controller.requestPoints(warm));
        controller.setScannerSyncEnabled(false);  // an empty line to start from
        controller.setScannerSyncEnabled(true);

        std::size_t next = 0;
        controller.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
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

// A source that draws lit points along a line away from the centre and
// remembers every position it drew. Fill stands in for "nothing to draw".
class LitSource {
public:
    LaserPoint next() {
        ++drawn_;
        const LaserPoint p{0.5f, -0.5f + 0.001f * static_cast<float>(drawn_), 1.0f, 0.5f, 0.25f, 1.0f, 0, 0};
        positions_.insert({p.x, p.y});
        return p;
    }
    PointCallback lit() {
        return [this](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            for (std::uint64_t n = 0; n < r.needMax; ++n) out.push_back(next());
        };
    }
    // `count` lit points, then nothing: the controller pads the rest.
    PointCallback litThenShort(std::uint64_t count) {
        return [this, count](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            for (std::uint64_t n = 0; n < std::min(count, r.needMax); ++n) out.push_back(next());
        };
    }
    // `count` lit points, then `fill` up to the request, as a link target
    // pads when its sender's points run out or its stream ended.
    PointCallback litThenFill(std::uint64_t count, LaserPoint fill) {
        return [this, count, fill](const PointFillRequest& r, PointBatch& out) {
            for (std::uint64_t n = 0; n < std::min(count, r.needMax); ++n) out.push_back(next());
            out.appendFill(r.needMax - out.size(), fill);
        };
    }
    LaserFrame frame(std::size_t points) {
        LaserFrame f;
        for (std::size_t k = 0; k < points; ++k) f.points.push_back(next());
        f.dueTime = platform::nowNs();
        return f;
    }
    bool drewAt(const LaserPoint& p) const { return positions_.count({p.x, p.y}) != 0; }

private:
    std::size_t drawn_ = 0;
    std::set<std::pair<float, float>> positions_;
};

bool lit(const LaserPoint& p) { return p.r != 0.0f || p.g != 0.0f || p.b != 0.0f; }

// What the device got, in order.
struct Output {
    std::vector<LaserPoint> points;
    void take(const std::vector<LaserPoint>& batch) { points.insert(points.end(), batch.begin(), batch.end()); }
};

void request(test::FakeLaserController& c, Output& out, std::uint64_t n) {
    PointFillRequest r;
    r.needMin = r.needMax = n;
    if (c.requestPoints(r)) out.take(c.pointBuffer().points());
}

void requestFrame(test::FakeLaserController& c, Output& out, std::uint64_t n) {
    FrameRequest r;
    r.maxPoints = r.preferredPoints = r.minPoints = n;
    r.ignoreDueTimes = true;
    LaserFrame frame;
    if (c.requestFrame(r, frame)) out.take(frame.points);
}

// One lit frame, taken by `take` (points or frames), then past its hold.
void frameThenItsHoldEnds(test::FakeLaserController& c, LitSource& s, Output& out, platform::ManualClock& clock,
                          void (*take)(test::FakeLaserController&, Output&, std::uint64_t)) {
    ASSERT_TRUE(c.submitFrame(s.frame(30)));
    take(c, out, 30);
    clock.advanceMs(50);
    take(c, out, 40);
    take(c, out, 40);
}

// However a lit stream stops, runs short or is reset, no point goes out lit
// where the source drew nothing: the colours the delay line still holds are
// not handed to the blank fill at the centre. The source's own points keep
// their delayed colours.
TEST(ColourDelayLine, FillAfterALitStreamIsNeverLit) {
    struct Case {
        const char* label;
        std::function<void(test::FakeLaserController&, LitSource&, Output&, platform::ManualClock&)> run;
    };
    const Case cases[] = {
        {"underrun mid-stream: the controller pads a short batch",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.lit());
             request(c, out, 40);
             c.setPointCallback(s.litThenShort(10));
             request(c, out, 40);
             c.setPointCallback(s.lit());
             request(c, out, 40);
         }},
        {"underrun of one point at a time, shorter than the delay",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.lit());
             request(c, out, 40);
             c.setPointCallback(s.litThenShort(0));
             for (int k = 0; k < 3; ++k) request(c, out, 1);
             c.setPointCallback(s.lit());
             request(c, out, 3);
         }},
        {"stream end: the source pads with padding points (a target reset)",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.lit());
             request(c, out, 40);
             c.setPointCallback(s.litThenFill(7, kPaddingPoint));
             request(c, out, 40);
             request(c, out, 40);
         }},
        {"stream end: the source goes, a new one starts with fill (a host restart)",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.lit());
             request(c, out, 40);
             c.setPointCallback(PointCallback{});
             request(c, out, 40);
             c.setPointCallback(s.litThenFill(0, kPaddingPoint));
             request(c, out, 2);
             request(c, out, 40);
             c.setPointCallback(s.lit());
             request(c, out, 40);
         }},
        {"stream end with blank points",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.litThenFill(35, kBlankPoint));
             request(c, out, 40);
         }},
        {"reset mid-stream, then padding",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.lit());
             request(c, out, 40);
             c.resetStreamState();
             c.setPointCallback(s.litThenShort(0));
             request(c, out, 40);
         }},
        {"frame mode: the last frame's hold ends in blanks",
         [](auto& c, LitSource& s, Output& out, platform::ManualClock& clock) {
             frameThenItsHoldEnds(c, s, out, clock, request);
         }},
        {"frame mode on a frame device: blank frames after the hold",
         [](auto& c, LitSource& s, Output& out, platform::ManualClock& clock) {
             frameThenItsHoldEnds(c, s, out, clock, requestFrame);
         }},
        {"segmented stream on a frame device: the source pads",
         [](auto& c, LitSource& s, Output& out, auto&) {
             c.setPointCallback(s.litThenFill(35, kPaddingPoint));
             for (int k = 0; k < 4; ++k) requestFrame(c, out, 40);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::LogCapture logs;
        platform::ManualClock clock;
        platform::ScopedClockOverride useClock(clock);
        const ScopedControllerTiming timing(0, 20);
        test::FakeLaserController controller;
        controller.setOutputEnabled(true);
        // Past the start blanking, with a line full of the source's colours.
        LitSource source;
        Output warm;
        controller.setPointCallback(source.lit());
        request(controller, warm, 200);

        Output out;
        c.run(controller, source, out, clock);
        std::size_t litFromSource = 0;
        std::size_t litElsewhere = 0;
        std::string where;
        for (std::size_t k = 0; k < out.points.size(); ++k) {
            const LaserPoint& p = out.points[k];
            if (!lit(p)) continue;
            if (source.drewAt(p)) {
                ++litFromSource;
            } else if (++litElsewhere <= 3) {
                where += " point " + std::to_string(k) + " at (" + std::to_string(p.x) + ", " + std::to_string(p.y) +
                         ")";
            }
        }
        EXPECT_EQ(litElsewhere, 0u) << "lit where the source drew nothing:" << where;
        EXPECT_GT(litFromSource, 0u);
    }
}

// A sender that parks the beam dark at the centre after each shape: its
// park points equal the link's fill in value (a blank point, or a padding
// point when it sends full intensity), yet they are the sender's, and the
// colours due on them are its shape's last points. Every colour it sent
// comes out exactly the delay late, on a streaming device and on a frame
// device alike.
TEST(ColourDelayLine, ASendersDarkPointsAtTheCentreTakeTheColoursDueOnThem) {
    struct Case {
        const char* label;
        LaserPoint park;
        bool frames;
        std::size_t batch;
    };
    const Case cases[] = {
        {"blank park, batches longer than the delay", kBlankPoint, false, 40},
        {"blank park, batches shorter than the delay", kBlankPoint, false, 4},
        {"padding-valued park", kPaddingPoint, false, 40},
        {"blank park on a frame device", kBlankPoint, true, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::LogCapture logs;
        const ScopedControllerTiming timing(0, 20);
        test::FakeLaserController controller;
        controller.setOutputEnabled(true);
        controller.resetStreamState();
        // Shapes of 30 lit points, each followed by 10 park points.
        std::vector<LaserPoint> sent;
        controller.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
            for (std::uint64_t n = 0; n < r.needMax; ++n) {
                const std::size_t k = sent.size();
                sent.push_back(k % 40 < 30 ? LaserPoint{0.5f, 0.5f, redOf(k), 0, 0, 1, 0, 0} : c.park);
                out.push_back(sent.back());
            }
        });
        Output out;
        for (int k = 0; k < 40; ++k) (c.frames ? requestFrame : request)(controller, out, c.batch);
        ASSERT_GE(out.points.size(), 150u);
        // Past the start blanking: 1 ms, 30 points.
        std::size_t wrong = 0;
        std::string first;
        for (std::size_t k = 30 + kDelayPoints; k < out.points.size(); ++k) {
            const float due = sent[k - kDelayPoints].r;
            if (out.points[k].r == due) continue;
            if (++wrong == 1) first = "point " + std::to_string(k) + " red " + std::to_string(out.points[k].r);
        }
        EXPECT_EQ(wrong, 0u) << "colours lost on the sender's own points, first at " << first;
    }
}

}  // namespace
}  // namespace orvane::core
