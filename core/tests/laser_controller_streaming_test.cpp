// Streaming controller: point requests, output shaping, the worker thread,
// events, health and statistics.

#include "core/laser_controller_streaming.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "core/laser_controller.hpp"
#include "platform/clock.hpp"
#include "test_support/core/fake_laser_controller.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/wait.hpp"

namespace orvane::core {
namespace {

using test::FakeLaserController;
using test::LogCapture;

// Clock values here are nanoseconds, so this is 1000 s. It has to be non-zero, because a report
// time of 0 counts as no report at all and would turn every estimate based on it into an empty
// result.
constexpr std::int64_t kStart = 1'000'000'000'000LL;
constexpr std::int64_t kMs = 1'000'000;

// Defaults to pure red at full intensity, so a test that only cares about light or dark can read r
// alone. The two channels after the intensity are 0.
LaserPoint lit(float x, float y, float r = 1.0f, float g = 0.0f, float b = 0.0f) {
    return LaserPoint{x, y, r, g, b, 1.0f, 0.0f, 0.0f};
}

// A callback that hands out a fixed script of batches, then nothing.
PointCallback constantCallback(LaserPoint p, std::size_t count) {
    // Each call replaces the batch with the same count copies of p and ignores the request. A test
    // therefore chooses between an oversized, a fitting and a short batch by setting count against
    // needMin and needMax.
    return [p, count](const PointFillRequest&, ::orvane::core::PointBatch& out) { out.assign(count, p); };
}

// ---------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------

TEST(BufferHelpers, ClampFillsAndEstimateTheRemainingPoints) {
    // The arguments are capacity, then fill, while BufferStatus holds fill, then capacity. A
    // capacity of zero or less gives no status at all; otherwise the fill is forced into 0 to
    // capacity, so 150 of 100 reads as 100 and -4 reads as 0.
    EXPECT_FALSE(makeBufferStatus(0, 5).has_value());
    EXPECT_FALSE(makeBufferStatus(-3, 5).has_value());
    EXPECT_EQ(makeBufferStatus(100, 150), (BufferStatus{100, 100}));
    EXPECT_EQ(makeBufferStatus(100, -4), (BufferStatus{0, 100}));
    EXPECT_EQ(makeBufferStatus(100, 40), (BufferStatus{40, 100}));

    EXPECT_EQ(clampToCapacity(50, 0), 0);
    EXPECT_EQ(clampToCapacity(150, 100), 100);
    EXPECT_EQ(clampToCapacity(-1, 100), 0);
    // The bounds are passed with the larger one first, and the result must still lie between them:
    // 15 becomes 10 and -5 becomes 0.
    EXPECT_EQ(clampBetween(5, 10, 0), 5);
    EXPECT_EQ(clampBetween(15, 10, 0), 10);
    EXPECT_EQ(clampBetween(-5, 10, 0), 0);

    struct Remaining {
        int fill;
        std::int64_t reportTime;
        std::uint32_t rate;
        std::int64_t now;
        std::optional<int> expected;
    };
    const std::int64_t t = kStart;
    // 10 ms at 30000 points per second drain 300 points, leaving 700 of 1000. 50 ms would drain
    // 1500, so the result stops at 0. No value means that nothing can be estimated: no time has
    // passed, time ran backwards, less than a microsecond has passed, or the rate or the report
    // time is 0. Callers must keep that apart from a real 0.
    const Remaining remaining[] = {
        {1000, t, 30000, t + 10 * kMs, 700},      {1000, t, 30000, t + 50 * kMs, 0},
        {1000, t, 30000, t, std::nullopt},        {1000, t, 30000, t - kMs, std::nullopt},
        {1000, t, 30000, t + 999, std::nullopt},  // not a whole microsecond
        {1000, t, 0, t + 10 * kMs, std::nullopt}, {1000, 0, 30000, t + 10 * kMs, std::nullopt},
    };
    for (const auto& c : remaining) {
        EXPECT_EQ(estimateRemainingPoints(c.fill, c.reportTime, c.rate, c.now), c.expected)
            << c.fill << " " << c.now - c.reportTime;
    }

    struct Target {
        std::uint32_t rate;
        int capacity;
        double latency;
        int minimum;
        int headroom;
        int expected;
    };
    // The target is rate times latency, raised to the minimum and capped by capacity less
    // headroom. 50 ms at 30000 is 1500; 100 ms would be 3000, but 1799 - 280 leaves 1519. Capacity
    // has the last word: a minimum of 500 in a buffer of 100 yields 100, and no capacity yields 0.
    // A negative latency falls back to the minimum, and a negative minimum or headroom does not
    // change the 1500.
    const Target targets[] = {
        {30000, 1799, 50, 140, 280, 1500}, {30000, 1799, 0, 140, 280, 140}, {30000, 1799, 100, 140, 280, 1519},
        {30000, 0, 50, 140, 280, 0},       {0, 1799, 50, 140, 280, 140},    {30000, 100, 50, 500, 280, 100},
        {30000, 1799, -20, 140, 280, 140}, {30000, 1799, 50, -5, -1, 1500},
    };
    for (const auto& c : targets) {
        EXPECT_EQ(targetBufferPoints(c.rate, c.capacity, c.latency, c.minimum, c.headroom), c.expected)
            << c.rate << " " << c.capacity << " " << c.latency;
    }

    EXPECT_DOUBLE_EQ(pointsToMilliseconds(300, 30000), 10.0);
    EXPECT_DOUBLE_EQ(pointsToMilliseconds(300, 0), 0.0);
    EXPECT_EQ(millisecondsToPoints(10.0, 30000), 300);
    EXPECT_EQ(millisecondsToPoints(-1.0, 30000), 0);
    // 1e12 ms at 100 points per ms would be 1e14 points, far beyond an int, so the conversion has
    // to saturate before the cast. A negative time gives 0 points, and a rate of 0 gives 0 ms
    // instead of a division by zero.
    EXPECT_EQ(millisecondsToPoints(1e12, 100000), std::numeric_limits<int>::max());
}

TEST(BufferHelpers, BufferedPointsUsesTheClockSeamAndFallback) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    bool estimated = true;
    // At the instant of the report no time has passed, so there is nothing to extrapolate from:
    // the caller's fallback of 77 comes back and the flag says it is not an estimate. After 10 ms
    // the same call yields 1000 - 300 = 700.
    EXPECT_EQ(estimateBufferedPoints(1000, kStart, 30000, 77, &estimated), 77);
    EXPECT_FALSE(estimated);
    clock.advanceMs(10);
    EXPECT_EQ(estimateBufferedPoints(1000, kStart, 30000, 77, &estimated), 700);
    EXPECT_TRUE(estimated);
    // A rate of 0 forces the fallback, and a negative fallback is raised to 0, so callers never
    // see a negative number of points.
    EXPECT_EQ(estimateBufferedPoints(1000, kStart, 0, -5, &estimated), 0);
}

TEST(ErrorCodeText, KnownUnknownAndUndotted) {
    EXPECT_EQ(errorCodeText("network.buffer_underflow"), "Network underrun");
    EXPECT_EQ(errorCodeText("etherdream.reboot_required"), "Ether Dream playback stuck - reboot DAC");
    EXPECT_EQ(errorCodeText("plugin.send.unknown"), "Plugin send failed");
    // An unknown code that contains a dot is returned as it stands, so the log still shows what
    // was reported. Without a dot, or when empty, it becomes the generic text.
    EXPECT_EQ(errorCodeText("vendor.something_odd"), "vendor.something_odd");
    EXPECT_EQ(errorCodeText("nodot"), "Unknown error");
    EXPECT_EQ(errorCodeText("NETWORK.TIMEOUT"), "NETWORK.TIMEOUT");  // exact comparison
    EXPECT_EQ(errorCodeText(""), "Unknown error");
}

TEST(LatencyStats, PercentilesCacheAndWindow) {
    FakeLaserController c;
    EXPECT_FALSE(c.latencyStats().has_value());
    // Samples go in as nanoseconds and the statistics come out in milliseconds.
    for (int ms = 1; ms <= 4; ++ms) c.recordLatencySample(ms * kMs);
    c.recordLatencySample(-5);  // ignored
    auto s = c.latencyStats();
    ASSERT_TRUE(s.has_value());
    // A percentile is interpolated at position p * (n - 1) of the sorted samples. With 1, 2, 3, 4
    // the median sits at 1.5 and gives 2.5, p95 sits at 2.85 and gives 3.85, and p99 sits at 2.97
    // and gives 3.97.
    EXPECT_DOUBLE_EQ(s->p50, 2.5);
    EXPECT_NEAR(s->p95, 3.85, 1e-12);
    EXPECT_NEAR(s->p99, 3.97, 1e-12);
    EXPECT_DOUBLE_EQ(s->max, 4.0);
    EXPECT_EQ(s->sampleCount, 4u);

    // More samples than the window of 512 holds, so the four earlier ones and the first 88 of
    // these drop out, leaving 88 to 599 ms. The statistics were already read once, so this also
    // requires that new samples replace a result computed earlier.
    for (int k = 0; k < 600; ++k) c.recordLatencySample(static_cast<std::int64_t>(k) * kMs);
    s = c.latencyStats();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->sampleCount, 512u);
    EXPECT_DOUBLE_EQ(s->max, 599.0);
    EXPECT_DOUBLE_EQ(s->p50, 88.0 + 511 * 0.5);  // oldest kept is 88 ms

    // No samples give 0, a single sample is its own percentile, and a fraction above 1 is held at
    // the largest sample instead of reading past the end.
    EXPECT_DOUBLE_EQ(latencyPercentile({}, 0.5), 0.0);
    EXPECT_DOUBLE_EQ(latencyPercentile({7.0}, 0.99), 7.0);
    EXPECT_DOUBLE_EQ(latencyPercentile({1.0, 3.0}, 2.0), 3.0);
}

// ---------------------------------------------------------------------------
// Events and health on the test clock
// ---------------------------------------------------------------------------

TEST(ControllerEvents, ThrottledToOneLinePerSecondWithRunningCount) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    LogCapture logs;
    FakeLaserController c;

    c.reportWarning("usb.timeout");
    clock.advanceMs(300);
    c.reportWarning("usb.timeout");
    clock.advanceMs(300);
    c.reportWarning("usb.timeout");
    // Three reports within 600 ms produce one line, written at the first report with count 1. The
    // other two are counted silently and only show up in the total of the next line, which
    // therefore jumps to 4.
    ASSERT_EQ(logs.infoLines().size(), 1u);
    EXPECT_EQ(logs.infoLines()[0],
              "[LaserControllerStreaming] controller event warning usb.timeout USB timeout count 1 unit Fake "
              "controller [fake-controller]");

    clock.advanceMs(600);  // 1.2 s after the first
    c.reportWarning("usb.timeout");
    ASSERT_EQ(logs.infoLines().size(), 2u);
    EXPECT_EQ(logs.infoLines()[1],
              "[LaserControllerStreaming] controller event warning usb.timeout USB timeout count 4 unit Fake "
              "controller [fake-controller]");
    EXPECT_EQ(c.eventCount("usb.timeout"), 4u);

    // Another code has its own throttle; errors go to the error sink.
    c.reportError("network.send_failed");
    ASSERT_EQ(logs.errorLines().size(), 1u);
    EXPECT_EQ(logs.errorLines()[0],
              "[LaserControllerStreaming] controller event error network.send_failed Network send failed count 1 "
              "unit Fake controller [fake-controller]");

    // Empty codes and severity none are ignored.
    c.reportEvent(EventSeverity::None, "usb.timeout");
    c.reportEvent(EventSeverity::Error, "");
    EXPECT_EQ(c.eventCount("usb.timeout"), 4u);
    // Only usb.timeout and network.send_failed have entries. The ignored reports must not create
    // one, not even under the empty code.
    EXPECT_EQ(c.eventCounts().size(), 2u);
}

// Every event line names its unit, however much of a name the unit has.
TEST(ControllerEvents, LineNamesTheUnit) {
    struct Case {
        const char *id, *name, *tail;
    };
    // The tail is the name with the id in brackets. When one of them is empty, or both are equal,
    // the single remaining text stands without brackets, and with neither the word unit goes too.
    const Case cases[] = {{"001122AABBCC", "Ether Dream 1", " unit Ether Dream 1 [001122AABBCC]"},
                          {"a1", "", " unit a1"},
                          {"", "Unit", " unit Unit"},
                          {"same", "same", " unit same"},
                          {"", "", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // Fresh for each case, as is the controller below. With a shared controller the count
        // would rise above 1, and the one second throttle would swallow every line after the
        // first.
        LogCapture logs;
        FakeLaserController fake;
        fake.setIdentity(c.id, c.name);
        fake.reportError("network.connect_failed");
        ASSERT_EQ(logs.errorLines().size(), 1u);
        EXPECT_EQ(logs.errorLines()[0],
                  std::string("[LaserControllerStreaming] controller event error network.connect_failed Network "
                              "connect failed count 1") +
                      c.tail);
    }
}

TEST(ControllerHealth, ConnectedFlagAndFourSecondHold) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    LogCapture logs;
    FakeLaserController c;

    EXPECT_EQ(c.healthStatus(), EventSeverity::Error);  // not connected yet
    c.setConnected(true);
    EXPECT_EQ(c.healthStatus(), EventSeverity::None);

    // Reporting an error also drops the connected flag. The test sets the flag again after each
    // error, since a disconnected controller is in error anyway and would hide whether the four
    // second hold works.
    c.reportError("usb.transfer_failed");
    EXPECT_FALSE(c.isConnected());
    EXPECT_EQ(c.healthStatus(), EventSeverity::Error);
    c.setConnected(true);
    EXPECT_EQ(c.healthStatus(), EventSeverity::Error);
    clock.advanceMs(4000);
    EXPECT_EQ(c.healthStatus(), EventSeverity::Error);  // the window is inclusive
    clock.advanceMs(1);
    EXPECT_EQ(c.healthStatus(), EventSeverity::None);

    c.reportError("usb.transfer_failed");
    c.setConnected(true);
    clock.advanceMs(100);
    // Within the window the most recent report decides, so a warning 100 ms after an error lowers
    // the status to Warning although the error is less than four seconds old.
    c.reportWarning("usb.timeout");  // later than the error
    EXPECT_EQ(c.healthStatus(), EventSeverity::Warning);
    c.reportError("usb.status_error");  // same instant as the warning: error wins
    c.setConnected(true);
    c.reportWarning("usb.timeout");
    EXPECT_EQ(c.healthStatus(), EventSeverity::Error);
}

TEST(BufferEstimate, DrainsTheReportedFillAtTheRate) {
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    FakeLaserController c;
    // The qualified name bypasses any override in the fake, so the base's own arithmetic answers.
    // Without a capacity there is no estimate; with a capacity but no report the buffer counts as
    // empty.
    EXPECT_FALSE(c.LaserControllerStreaming::estimateBufferFill().has_value());
    c.setBufferCapacity(1799);
    EXPECT_EQ(c.LaserControllerStreaming::estimateBufferFill(), (BufferStatus{0, 1799}));
    c.reportBufferFill(1000, 30000);
    EXPECT_EQ(c.LaserControllerStreaming::estimateBufferFill(), (BufferStatus{1000, 1799}));
    clock.advanceMs(10);
    EXPECT_EQ(c.LaserControllerStreaming::estimateBufferFill(), (BufferStatus{700, 1799}));
    // The report of 5000 exceeds the capacity and is cut to 1799.
    c.reportBufferFillAt(5000, clock.nowNs());  // rate 0: the controller's rate
    EXPECT_EQ(c.LaserControllerStreaming::estimateBufferFill(), (BufferStatus{1799, 1799}));
    // Clearing leaves no estimate at all. That differs from the state before the first report,
    // where a known capacity reads as an empty buffer.
    c.clearBufferReport();
    EXPECT_FALSE(c.LaserControllerStreaming::estimateBufferFill().has_value());
    c.setBufferCapacity(-4);
    EXPECT_EQ(c.bufferCapacity(), 0);
}

// ---------------------------------------------------------------------------
// Point requests and shaping, called directly as a device loop would
// ---------------------------------------------------------------------------

class PointRequests : public ::testing::Test {
protected:
    PointFillRequest request(std::uint64_t needMin, std::uint64_t needMax) {
        PointFillRequest r;
        r.needMin = needMin;
        r.needMax = needMax;
        return r;
    }
    // Declared before the controller, so it is constructed first and destroyed last and covers
    // every line the controller writes, including any from its destructor.
    LogCapture logs;
    FakeLaserController c;
};

TEST_F(PointRequests, NoSourceIsUnservedAndKeepsTheBuffer) {
    c.setPointCallback(constantCallback(lit(0.1f, 0.1f), 5));
    c.setScannerSyncEnabled(false);
    ASSERT_TRUE(c.requestPoints(request(5, 5)));
    c.setPointCallback({});
    // The earlier request left five points in the buffer. An unserved request records its sizes in
    // the statistics and returns false, but does not touch those points, so the return value is
    // what tells a device loop that they are old.
    EXPECT_FALSE(c.requestPoints(request(3, 7)));
    const auto stats = c.lastRequestStats();
    EXPECT_FALSE(stats.served);
    EXPECT_EQ(stats.needMin, 3u);
    EXPECT_EQ(stats.needMax, 7u);
    EXPECT_EQ(c.pointBuffer().size(), 5u);
}

TEST_F(PointRequests, OversizedBatchIsCutWithOneLine) {
    c.setOutputEnabled(true);
    c.setPointCallback(constantCallback(lit(0.5f, 0.5f), 5000));
    ASSERT_TRUE(c.requestPoints(request(100, 4000)));
    EXPECT_EQ(c.pointBuffer().size(), 4000u);
    EXPECT_EQ(logs.count("[LaserControllerStreaming::requestPoints] clamped oversized point request maximum 4000 "
                         "actual 5000"),
              1u);
    const auto stats = c.lastRequestStats();
    EXPECT_TRUE(stats.served);
    // Produced counts what the source handed over and delivered what goes on to the device: 5000 -
    // 1000 clamped = 4000. With no padding these figures must balance.
    EXPECT_EQ(stats.produced, 5000u);
    EXPECT_EQ(stats.delivered, 4000u);
    EXPECT_EQ(stats.clamped, 1000u);
    EXPECT_EQ(stats.padded, 0u);
}

TEST_F(PointRequests, ShortBatchIsPaddedAndShapedWhileDisabled) {
    // Output disabled, nothing held: padding points end up dark at the centre.
    c.setPointCallback(constantCallback(lit(0.5f, 0.5f), 0));
    ASSERT_TRUE(c.requestPoints(request(10, 20)));
    // A short batch is filled only up to needMin, 10 here, not up to needMax.
    ASSERT_EQ(c.pointBuffer().size(), 10u);
    for (const auto& p : c.pointBuffer()) {
        EXPECT_EQ(p.x, 0.0f);
        EXPECT_EQ(p.y, 0.0f);
        EXPECT_EQ(p.r + p.g + p.b, 0.0f);
        EXPECT_EQ(p.i, 1.0f);
    }
    EXPECT_EQ(c.lastRequestStats().padded, 10u);
    EXPECT_TRUE(logs.infoLines().empty());  // padding is silent
}

TEST_F(PointRequests, NonFiniteValuesAreScrubbed) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    c.setOutputEnabled(true);
    c.setScannerSyncEnabled(false);
    c.resetStreamState();
    std::vector<LaserPoint> warmup(30, lit(0, 0));  // spend the start blanking
    c.setPointCallback([&](const PointFillRequest&, ::orvane::core::PointBatch& out) { out = warmup; });
    ASSERT_TRUE(c.requestPoints(request(30, 30)));
    c.setPointCallback([&](const PointFillRequest&, ::orvane::core::PointBatch& out) {
        // A non-finite coordinate leaves no usable position, so the whole point becomes the blank
        // point. A non-finite colour, intensity or extra channel is set to 0 on its own and the
        // rest of the point survives, as in the third one. The colour delay is off in this test,
        // so each result stays at its own index.
        out.push_back(LaserPoint{0.3f, nan, 1, 1, 1, 1, 1, 1});
        out.push_back(LaserPoint{inf, 0.2f, 1, 1, 1, 1, 1, 1});
        out.push_back(LaserPoint{0.3f, 0.4f, 0.5f, inf, 0.25f, nan, -inf, 0.75f});
    });
    ASSERT_TRUE(c.requestPoints(request(3, 3)));
    const auto& b = c.pointBuffer();
    EXPECT_EQ(b[0], kBlankPoint);
    EXPECT_EQ(b[1], kBlankPoint);
    EXPECT_EQ(b[2], (LaserPoint{0.3f, 0.4f, 0.5f, 0.0f, 0.25f, 0.0f, 0.0f, 0.75f}));
}

TEST_F(PointRequests, StartBlankingSpansBatches) {
    c.setScannerSyncEnabled(false);
    c.setOutputEnabled(true);  // arms 1 ms = 30 points at 30 kpps
    c.setPointCallback(constantCallback(LaserPoint{0.2f, -0.2f, 1, 1, 1, 0.8f, 0.3f, 0.4f}, 20));
    std::vector<LaserPoint> out;
    // Three batches of 20 put the end of the 30 dark points in the middle of the second one, so
    // the count has to carry over between requests. Only the colours are darkened: intensity,
    // extra channels and position pass through from the first point on.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(c.requestPoints(request(20, 20)));
        out.insert(out.end(), c.pointBuffer().begin(), c.pointBuffer().end());
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        const bool dark = k < 30;
        EXPECT_EQ(out[k].r, dark ? 0.0f : 1.0f) << k;
        EXPECT_EQ(out[k].b, dark ? 0.0f : 1.0f) << k;
        EXPECT_EQ(out[k].i, 0.8f) << k;
        EXPECT_EQ(out[k].u1, 0.3f) << k;
        EXPECT_EQ(out[k].x, 0.2f) << k;
    }
    // resetStreamState arms it again.
    c.resetStreamState();
    ASSERT_TRUE(c.requestPoints(request(20, 20)));
    // Without rearming, point 19 would be lit, because the first blanking had long been spent.
    EXPECT_EQ(c.pointBuffer()[19].r, 0.0f);
}

TEST_F(PointRequests, ColoursTrailPositionsBySixPoints) {
    c.setOutputEnabled(true);
    c.resetStreamState();
    c.setPointCallback(constantCallback(lit(0, 0, 0, 0, 0), 30));  // spend start blanking, dark
    ASSERT_TRUE(c.requestPoints(request(30, 30)));
    int k = 0;
    // The counter lives outside the callback, so x keeps rising by 0.01 per point across batches
    // and every position can be traced to the point it came from.
    c.setPointCallback([&](const PointFillRequest&, ::orvane::core::PointBatch& out) {
        for (int n = 0; n < 20; ++n, ++k) out.push_back(lit(static_cast<float>(k) / 100.0f, 0.5f));
    });
    c.setScannerSyncEnabled(false);  // clears the line
    c.setScannerSyncEnabled(true);
    ASSERT_TRUE(c.requestPoints(request(20, 20)));
    const auto& b = c.pointBuffer();
    // The emptied line has nothing to give for the first six points, so their colours are dark
    // while x already advances. Point 6 then carries the colour of point 0. Six points at 30 kpps
    // are 0.2 ms.
    for (int n = 0; n < 20; ++n) {
        EXPECT_EQ(b[n].r, n < 6 ? 0.0f : 1.0f) << n;
        EXPECT_FLOAT_EQ(b[n].x, static_cast<float>(n) / 100.0f) << n;  // positions not shifted
        EXPECT_EQ(b[n].i, 1.0f);
    }
    // The line carries over: the next batch starts red at once.
    ASSERT_TRUE(c.requestPoints(request(20, 20)));
    EXPECT_EQ(c.pointBuffer()[0].r, 1.0f);

    // Delay 0: the line empties at the next batch and colours are immediate.
    c.setPointCallback(constantCallback(lit(0, 0, 0, 1, 0), 10));
    // At this moment the line still holds the last six red colours. They must be thrown away, not
    // played out: the first point of the next batch is already green, with no red in it.
    c.setScannerSyncDelay(0.0);
    ASSERT_TRUE(c.requestPoints(request(10, 10)));
    EXPECT_EQ(c.pointBuffer()[0].g, 1.0f);
    EXPECT_EQ(c.pointBuffer()[0].r, 0.0f);
    c.setScannerSyncDelay(-3.0);
    EXPECT_EQ(c.scannerSyncDelay(), 0.0);
}

TEST_F(PointRequests, ColourDelayLineHoldsAtMostOneSecond) {
    // A delay of years must neither allocate for it nor keep colours dark for it.
    c.setOutputEnabled(true);
    c.resetStreamState();
    c.setPointCallback(constantCallback(lit(0, 0, 0, 0, 0), 30));
    ASSERT_TRUE(c.requestPoints(request(30, 30)));
    c.setScannerSyncEnabled(true);
    c.setScannerSyncDelay(1e15);
    c.setPointCallback(constantCallback(lit(0, 0), 4000));
    std::vector<LaserPoint> out;
    // Eight batches of 4000 make 32000 points, just enough to see past the 30000 at which the
    // capped delay ends.
    for (int k = 0; k < 8; ++k) {
        ASSERT_TRUE(c.requestPoints(request(4000, 4000)));
        out.insert(out.end(), c.pointBuffer().begin(), c.pointBuffer().end());
    }
    EXPECT_EQ(out[29999].r, 0.0f);  // one second at 30 kpps
    EXPECT_EQ(out[30000].r, 1.0f);
}

TEST_F(PointRequests, IntensityTrailsWithTheColours) {
    // Blanking through i: lit stretches of 10 points with i = 1, dark ones
    // with i = 0. After the 6-point delay r, g, b and i still belong together.
    c.setOutputEnabled(true);
    c.resetStreamState();
    c.setPointCallback(constantCallback(lit(0, 0, 0, 0, 0), 30));  // spend start blanking
    ASSERT_TRUE(c.requestPoints(request(30, 30)));
    // The colours are a pure function of the stream index, with a period of 20 points, so the
    // checks can recompute what any input point held instead of storing the input.
    auto source = [](int k) {
        const bool on = (k / 10) % 2 == 0;
        return LaserPoint{static_cast<float>(k) / 1000.0f, 0, on ? 1.0f : 0, on ? 0.5f : 0, 0, on ? 1.0f : 0, 0, 0};
    };
    int next = 0;
    c.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
        for (std::uint64_t n = 0; n < r.needMax; ++n) out.push_back(source(next++));
    });
    c.setScannerSyncEnabled(false);  // empties the line
    c.setScannerSyncEnabled(true);
    std::vector<LaserPoint> out;
    for (const std::uint64_t size : {4u, 20u, 3u, 33u, 5u}) {  // shorter and longer than the delay
        ASSERT_TRUE(c.requestPoints(request(size, size)));
        out.insert(out.end(), c.pointBuffer().begin(), c.pointBuffer().end());
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        // Until the line has filled, colours and intensity are those of the padding point, which
        // is dark at intensity 1. After that, output k shows input k - 6: output 6 shows input 0,
        // and output 16 shows input 10, the first dark one.
        const LaserPoint want = k < 6 ? kPaddingPoint : source(static_cast<int>(k) - 6);
        EXPECT_EQ(out[k].r, want.r) << k;
        EXPECT_EQ(out[k].g, want.g) << k;
        EXPECT_EQ(out[k].i, want.i) << k;
        EXPECT_FLOAT_EQ(out[k].x, static_cast<float>(k) / 1000.0f) << k;
        // If the intensity were not delayed along with the colours, output 10 would combine the
        // red of input 4 with the zero intensity of input 10, and the end of each lit stretch
        // would be lost.
        EXPECT_FALSE(out[k].r > 0 && out[k].i == 0) << "colour on with intensity 0 at " << k;
    }
}

TEST_F(PointRequests, DisablingOutputHoldsThirtySixPointsThenParks) {
    c.setOutputEnabled(true);
    c.setPointCallback(constantCallback(lit(0.7f, -0.4f), 40));
    ASSERT_TRUE(c.requestPoints(request(40, 40)));
    c.setOutputEnabled(false);  // 6 points of delay + 30 points of 1 ms
    std::vector<LaserPoint> out;
    c.setPointCallback(constantCallback(lit(0.1f, 0.1f), 25));
    // Two batches of 25 cover the 36 held points and the first parked ones. The source now offers
    // (0.1, 0.1), but the hold stays on the last position sent while enabled, (0.7, -0.4), so the
    // mirrors do not move until late colours have run out. From point 36 on the output rests at
    // the centre.
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(c.requestPoints(request(25, 25)));
        out.insert(out.end(), c.pointBuffer().begin(), c.pointBuffer().end());
    }
    for (std::size_t k = 0; k < out.size(); ++k) {
        EXPECT_EQ(out[k].r + out[k].g + out[k].b, 0.0f) << k;
        EXPECT_EQ(out[k].x, k < 36 ? 0.7f : 0.0f) << k;
        EXPECT_EQ(out[k].y, k < 36 ? -0.4f : 0.0f) << k;
    }
    // Without the colour delay the hold is 1 ms alone.
    c.setOutputEnabled(true);
    c.setScannerSyncEnabled(false);
    ASSERT_TRUE(c.requestPoints(request(25, 25)));
    c.setOutputEnabled(false);
    ASSERT_TRUE(c.requestPoints(request(25, 25)));
    ASSERT_TRUE(c.requestPoints(request(25, 25)));
    // The batch before this one took 25 points of the hold, so index 4 is point 25 + 4 = 29, the
    // last held one, and index 5 is the first at the centre. The held x is 0.1, since the batch
    // sent after enabling again was there.
    EXPECT_EQ(c.pointBuffer()[4].x, 0.1f);  // point 29 of the hold
    EXPECT_EQ(c.pointBuffer()[5].x, 0.0f);
}

TEST_F(PointRequests, ApplyStartBlankingAlone) {
    c.setOutputEnabled(true);
    std::vector<LaserPoint> batch(40, lit(0.1f, 0.2f, 1, 1, 1));
    // Called on a plain vector, outside any request: enabling the output has armed 30 points, and
    // the call darkens exactly those and leaves positions alone.
    c.applyStartBlanking(batch);
    EXPECT_EQ(batch[29].g, 0.0f);
    EXPECT_EQ(batch[30].g, 1.0f);
    EXPECT_EQ(batch[0].x, 0.1f);
}

// ---------------------------------------------------------------------------
// The worker thread
// ---------------------------------------------------------------------------

// The pattern's batches cycle through too many, too few and a non-finite
// point; the device must always get what it asked for.
TEST(StreamingWorker, FakeDeviceGetsExactlyTheSizesItAskedFor) {
    platform::ManualClock clock(kStart, /*autoAdvance=*/true);
    platform::ScopedClockOverride use(clock);
    LogCapture logs;
    FakeLaserController::Options options;
    options.needMin = 200;
    options.needMax = 500;
    options.maxBatches = 12;
    FakeLaserController fake(options);
    // With the colour delay off, green appears at the index it was produced at, so the checks
    // below only have to allow for the start blanking.
    fake.setScannerSyncEnabled(false);
    fake.setOutputEnabled(true);

    std::atomic<int> calls{0};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    fake.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
        const int k = calls++;
        // Requests are for 200 to 500 points, so the four sizes are 623, cut to 500; 100, padded
        // to 200; 300, passed on unchanged; and 0, padded to 200. Twelve batches go through that
        // cycle three times.
        const std::size_t sizes[] = {r.needMax + 123, r.needMin / 2, 300, 0};
        const std::size_t n = sizes[k % 4];
        for (std::size_t j = 0; j < n; ++j) out.push_back(lit(0.25f, 0.5f, 0.0f, 1.0f));
        if (n > 0) out[0].x = nan;
    });
    fake.startThread();
    ASSERT_TRUE(fake.waitForBatches(12));
    clock.setAutoAdvance(false);
    EXPECT_TRUE(fake.stopThread());

    const auto batches = fake.batches();
    ASSERT_EQ(batches.size(), 12u);
    // Stream index of the first point of the batch being checked. The start blanking is counted
    // over the whole stream, not per batch, so the colour check needs total + j.
    std::size_t total = 0;
    for (std::size_t k = 0; k < batches.size(); ++k) {
        const auto& b = batches[k];
        ASSERT_TRUE(b.served);
        const std::size_t expected[] = {500, 200, 300, 200};
        ASSERT_EQ(b.points.size(), expected[k % 4]) << k;
        EXPECT_EQ(b.stats.delivered, expected[k % 4]);
        if (k % 4 != 3) {
            EXPECT_EQ(b.points[0], kBlankPoint) << k;  // scrubbed
        }
        const std::size_t produced[] = {623, 100, 300, 0};
        // Everything from the produced count on is padding. For the batch of 623 the loop does not
        // run, since only 500 points were delivered.
        for (std::size_t j = produced[k % 4]; j < b.points.size(); ++j) {
            EXPECT_EQ(b.points[j].i, 1.0f);  // padding point
            EXPECT_EQ(b.points[j].x, 0.0f);
        }
        // Index 0 is skipped because its x was not finite and the point was blanked whole. The
        // upper limit is the smaller of delivered and produced, which leaves out both the cut
        // points and the padding.
        for (std::size_t j = 1; j < std::min(b.points.size(), produced[k % 4]); ++j) {
            // Green after the 30 start-blanked points of the stream.
            EXPECT_EQ(b.points[j].g, total + j < 30 ? 0.0f : 1.0f) << k << ":" << j;
        }
        total += b.points.size();
    }
    EXPECT_EQ(logs.count("clamped oversized point request maximum 500 actual 623"), 3u);
    // The device asked at its simulated rate: each batch's time follows the last.
    EXPECT_EQ(batches[1].request.estimatedFirstPointTime - batches[0].request.estimatedFirstPointTime,
              500 * 1'000'000'000LL / 30000);
    // The position moves on by the 500 points delivered, not by the 623 the source made.
    EXPECT_EQ(batches[1].request.streamPosition, 500u);
}

// Start blanking, colour delay and the hold after disabling, as a device
// running on its worker sees them.
TEST(StreamingWorker, FakeDeviceSeesStartBlankColourDelayAndHold) {
    platform::ManualClock clock(kStart, /*autoAdvance=*/true);
    platform::ScopedClockOverride use(clock);
    FakeLaserController::Options options;
    options.needMin = options.needMax = 20;
    // With a fixed request size of 20, four batches give points 0 to 79 while the output is
    // enabled, and the three allowed later give 80 to 139 after it has been disabled.
    options.maxBatches = 4;
    FakeLaserController fake(options);
    int position = 0;
    fake.setPointCallback([&](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
        for (std::uint64_t k = 0; k < r.needMax; ++k, ++position) {
            out.push_back(lit(static_cast<float>(position) / 1000.0f, 0.25f));
        }
    });
    // Enabled before the worker starts, so that the blanking is armed for the very first point of
    // the stream.
    fake.setOutputEnabled(true);
    fake.startThread();
    ASSERT_TRUE(fake.waitForBatches(4));
    fake.setOutputEnabled(false);  // the device is idle between its budgets
    fake.allowBatches(3);
    ASSERT_TRUE(fake.waitForBatches(7));
    EXPECT_TRUE(fake.stopThread());

    const auto out = fake.outputPoints();
    ASSERT_EQ(out.size(), 140u);
    for (std::size_t k = 0; k < 80; ++k) {
        // 30 start-blanked points, seen 6 points late through the delay line.
        EXPECT_EQ(out[k].r, k < 36 ? 0.0f : 1.0f) << k;
        EXPECT_EQ(out[k].x, static_cast<float>(k) / 1000.0f) << k;  // positions on time
        EXPECT_EQ(out[k].i, 1.0f);
    }
    for (std::size_t k = 80; k < 140; ++k) {
        EXPECT_EQ(out[k].r + out[k].g + out[k].b, 0.0f) << k;
        // The hold starts at point 80 and lasts 6 + 30 points, so up to 115 the output stays at
        // point 79, the last one sent while enabled. The source goes on counting x upwards, and
        // none of that may show.
        const bool held = k < 80 + 36;
        EXPECT_EQ(out[k].x, held ? 79.0f / 1000.0f : 0.0f) << k;
        EXPECT_EQ(out[k].y, held ? 0.25f : 0.0f) << k;
    }
}

TEST(StreamingWorker, ExceptionInRunIsReportedAndTheWorkerRunsAgain) {
    LogCapture logs;
    FakeLaserController fake;
    fake.setPointCallback(constantCallback(lit(0, 0), 300));
    fake.startThread();
    ASSERT_TRUE(test::waitUntil([&] { return fake.iterations() > 0; }));
    EXPECT_TRUE(fake.isConnected());
    fake.throwFromRun("device exploded");
    // The count shows before the error time, the event line and the
    // disconnect are in place: wait for the whole report, not its first part.
    const char* const eventLine = "controller event error network.connection_lost Network connection lost count 1";
    ASSERT_TRUE(test::waitUntil([&] {
        return fake.eventCount("network.connection_lost") == 1u && logs.count(eventLine) == 1u &&
               fake.healthStatus() == EventSeverity::Error;
    }));
    EXPECT_EQ(logs.count("[LaserControllerStreaming] uncaught exception in worker thread device exploded"), 1u);
    EXPECT_EQ(logs.count(eventLine), 1u);

    // The worker is not gone: it runs the device loop again and serves points.
    const std::uint64_t before = fake.iterations();
    // Counting on from a value taken after the failure shows that the loop itself is running
    // again; a flag alone could be left over from before the exception.
    ASSERT_TRUE(test::waitUntil([&] { return fake.iterations() > before + 2; }));
    EXPECT_TRUE(fake.isRunning());
    EXPECT_FALSE(fake.hasExited());
    EXPECT_TRUE(fake.isConnected());
    EXPECT_EQ(logs.count("[LaserControllerStreaming] worker restarted Fake controller after_ms 100"), 1u);

    // An unknown exception gets its own line and the same recovery.
    fake.throwUnknownFromRun();
    ASSERT_TRUE(test::waitUntil([&] { return fake.eventCount("network.connection_lost") == 2u; }));
    EXPECT_EQ(logs.count("[LaserControllerStreaming] uncaught unknown exception in worker thread"), 1u);
    ASSERT_TRUE(test::waitUntil([&] { return fake.isConnected(); }));
    EXPECT_TRUE(fake.stopThread());
    EXPECT_TRUE(fake.hasExited());
    // Stopping a worker that has already ended must succeed as well, so that an explicit stop
    // followed by another one during teardown does no harm.
    EXPECT_TRUE(fake.stopThread());
}

TEST(StreamingWorker, StopWaitsOnAPausedClockWithoutHanging) {
    // Time never moves: the stop must still end as soon as the worker does.
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    FakeLaserController fake;
    fake.setPointCallback(constantCallback(lit(0, 0), 300));
    fake.startThread();
    ASSERT_TRUE(fake.waitForBatches(1));
    EXPECT_TRUE(fake.stopThread());
    EXPECT_TRUE(fake.hasExited());
}

// A device loop that stops itself after `stopAfter` rounds (never when
// negative), as a harness's scripted unit does at the end of its script; it
// returns at once when it finds another loop of its own running.
class SelfStoppingLoop final : public LaserControllerStreaming {
public:
    explicit SelfStoppingLoop(int stopAfter) : stopAfter(stopAfter) {}
    // The worker runs this class's run() and uses its members, so it has to be stopped here. By
    // the time the base destructor runs, those members are already gone.
    ~SelfStoppingLoop() override { stopThread(); }
    std::atomic<int> stopAfter;
    std::atomic<int> entered{0};
    std::atomic<int> rounds{0};
    // A plain field: the loop writes it on entry, and the test reads it only after runWorkerHere
    // or stopThread has returned, when the loop no longer runs.
    std::thread::id ranOn;

protected:
    void run() override {
        // The exchange admits one loop at a time. A refused entry is still counted in entered, so
        // a test can tell whether run() was called a second time, and it leaves the flag alone
        // because that belongs to the loop already running.
        if (active_.exchange(true)) {
            ++entered;
            return;
        }
        ranOn = std::this_thread::get_id();
        ++entered;
        for (int k = 0; isRunning(); ++k) {
            // Checked before the round is counted, so a value of 3 gives rounds 0, 1 and 2 and
            // stops at k = 3. The stop is called from the loop's own thread, so it cannot wait for
            // the loop to end; it makes isRunning() false and the for condition ends the loop.
            if (k == stopAfter) {
                stopThread();
            } else {
                ++rounds;
                // The endless variant pauses between rounds instead of spinning. Passing the stop
                // interrupt lets a stop end the pause early, without waiting out the full second.
                if (stopAfter < 0) platform::SteadyClock().sleepForMs(1000, stopInterrupt());
            }
        }
        active_ = false;
    }

private:
    std::atomic<bool> active_{false};
};

TEST(StreamingWorker, RunHereRunsTheLoopOnTheCallerUntilItStopsItself) {
    SelfStoppingLoop loop(3);
    loop.runWorkerHere();
    EXPECT_EQ(loop.ranOn, std::this_thread::get_id());
    EXPECT_EQ(loop.rounds, 3);
    EXPECT_FALSE(loop.isRunning());
    EXPECT_TRUE(loop.hasExited());

    // What it leaves behind lets the loop run again, here or on a worker.
    loop.runWorkerHere();
    // Rounds add up over runs: three from the first and three from this one.
    EXPECT_EQ(loop.rounds, 6);
    loop.stopAfter = -1;
    loop.startThread();
    ASSERT_TRUE(test::waitUntil([&] { return loop.rounds > 6; }));
    EXPECT_TRUE(loop.stopThread());
    EXPECT_NE(loop.ranOn, std::this_thread::get_id());
    // Two runs on the calling thread and one on the worker, with no refused entry among them.
    EXPECT_EQ(loop.entered, 3);
}

TEST(StreamingWorker, RunHereLeavesARunningWorkerAlone) {
    SelfStoppingLoop loop(-1);
    loop.startThread();
    ASSERT_TRUE(test::waitUntil([&] { return loop.rounds > 0; }));
    loop.runWorkerHere();  // one device loop at a time
    // Had runWorkerHere called run() beside the worker, the refused entry would have raised this
    // to 2. The call must also leave the worker running.
    EXPECT_EQ(loop.entered, 1);
    EXPECT_TRUE(loop.isRunning());
    EXPECT_TRUE(loop.stopThread());
    EXPECT_TRUE(loop.hasExited());
}

TEST(StreamingWorker, PointBufferReservedForASecondUnlessAHarnessSetsLess) {
    const std::size_t saved = pointBufferReserve();
    EXPECT_GE(SelfStoppingLoop(0).pointBuffer().capacity(), 30000u);
    // The reserve is a process-wide setting that is applied when a controller is constructed. It
    // is restored right after building the small one, which keeps its capacity of 0, while
    // controllers made later get the full second again, 30000 points at 30 kpps.
    setPointBufferReserve(0);
    SelfStoppingLoop small(0);
    setPointBufferReserve(saved);
    EXPECT_EQ(small.pointBuffer().capacity(), 0u);
    EXPECT_GE(SelfStoppingLoop(0).pointBuffer().capacity(), 30000u);
}

TEST(JoinThreadWithTimeout, EmptySelfAndSlowThreads) {
    std::atomic<bool> exited{false};
    std::thread none;
    // A thread object that never started has nothing to join, so the call succeeds at once
    // although the exit flag is false.
    EXPECT_TRUE(joinThreadWithTimeout(none, exited, 5000, "x"));

    LogCapture logs;
    // Joining from the thread itself is refused at once.
    std::thread self;
    std::promise<bool> selfResult;
    // The new thread reads self, which is still being assigned while it starts. It must not look
    // at it before the assignment is complete, or it would race with it and might not recognise
    // itself.
    std::atomic<bool> ready{false};
    self = std::thread([&] {
        while (!ready) std::this_thread::yield();
        selfResult.set_value(joinThreadWithTimeout(self, exited, 5000, "self"));
    });
    ready = true;
    EXPECT_FALSE(selfResult.get_future().get());
    EXPECT_EQ(logs.count("refusing to join a thread from itself"), 1u);
    exited = true;
    // The refusal left the thread joinable, so it still has to be joined from here; destroying a
    // joinable std::thread ends the program.
    EXPECT_TRUE(joinThreadWithTimeout(self, exited, 5000, "self"));

    // A thread that ends 6 s later: one warning, then joined, false.
    platform::ManualClock clock(kStart);
    platform::ScopedClockOverride use(clock);
    exited = false;
    std::atomic<bool> release{false};
    std::thread slow([&] {
        while (!release) std::this_thread::yield();
        exited = true;
    });
    // Runs on a thread of its own because the join blocks on the test clock, and this thread has
    // to move that clock.
    auto joined = std::async(std::launch::async, [&] { return joinThreadWithTimeout(slow, exited, 5000, ""); });
    // Declared after the future, so it is destroyed first. The future of std::async waits in its
    // destructor for the task to end, so a failed assertion would hang there if the slow thread
    // had not been released by then.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }  // never leave the joiner waiting
    } releaseOnExit{release};
    const auto warned = [&] { return logs.count("[shutdown] thread did not exit") > 0; };
    bool early = false;
    // The clock moves in steps of 100 ms until the warning appears, since the joiner may read its
    // starting time only after several steps. One jump of five seconds could happen before it has
    // begun and would then count for nothing.
    ASSERT_TRUE(test::waitUntil([&] {
        if (warned()) return true;
        clock.advanceMs(100);
        return false;
    }));
    // The join started at kStart or later, so the warning cannot come before
    // 5 s of clock time.
    early = clock.nowNs() < kStart + 5000 * kMs;
    EXPECT_FALSE(early);
    // Still waiting, however long it takes.
    clock.advanceMs(1000);
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release = true;
    // The thread has been joined, but after the timeout, so the result is false. It tells of the
    // delay, not of a thread left running, which is why slow is no longer joinable.
    EXPECT_FALSE(joined.get());  // joined without the clock moving
    EXPECT_FALSE(slow.joinable());
    EXPECT_EQ(logs.count("[shutdown] thread did not exit within timeout  (unnamed)  - waiting to avoid detached owner "
                         "access"),
              1u);
}

// ---------------------------------------------------------------------------
// Callback replacement and concurrency
// ---------------------------------------------------------------------------

TEST(PointCallbackReplacement, WaitsForTheCallInProgress) {
    FakeLaserController fake;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> replaced{false};
    fake.setPointCallback([&](const PointFillRequest&, ::orvane::core::PointBatch& out) {
        inside = true;
        while (!release) std::this_thread::yield();
        out.push_back(lit(0, 0));
    });
    std::thread worker([&] {
        PointFillRequest r;
        r.needMin = r.needMax = 1;
        fake.requestPoints(r);
    });
    // The clear may start only once the callback is known to be inside its call; otherwise it
    // could finish before the call begins and there would be nothing to wait for.
    ASSERT_TRUE(test::waitUntil([&] { return inside.load(); }));
    std::thread clearer([&] {
        fake.setPointCallback({});
        replaced = true;
    });
    // The clear cannot finish while the old callback runs.
    EXPECT_FALSE(test::waitUntil([&] { return replaced.load(); }, std::chrono::milliseconds(50)));
    release = true;
    worker.join();
    clearer.join();
    EXPECT_TRUE(replaced);
    // Setting an empty callback leaves the controller without a source, so the mode goes back to
    // Idle.
    EXPECT_EQ(fake.outputMode(), OutputMode::Idle);
}

// Exposes the base's replacement, as a source handing over to another would
// use it from inside its own call.
struct ReplacingController : FakeLaserController {
    using LaserControllerStreaming::replacePointCallback;
};

TEST(PointCallbackReplacement, ReplacingFromInsideTheCallbackDoesNotWaitForItself) {
    ReplacingController fake;
    fake.setOutputEnabled(true);
    int calls = 0;
    fake.setPointCallback([&](const PointFillRequest&, ::orvane::core::PointBatch& out) {
        ++calls;
        // The running callback goes on using its captures and the batch after this line, so its
        // own state must stay alive until the call returns. Its point still serves the first
        // request; the second goes to the replacement, which is why calls stays at 1 and x becomes
        // 0.5.
        fake.replacePointCallback(constantCallback(lit(0.5f, 0.5f), 1));
        out.push_back(lit(0, 0));
    });
    PointFillRequest r;
    r.needMin = r.needMax = 1;
    ASSERT_TRUE(fake.requestPoints(r));
    ASSERT_TRUE(fake.requestPoints(r));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake.pointBuffer()[0].x, 0.5f);
}

TEST(PointCallbackReplacement, OwnerTags) {
    FakeLaserController fake;
    // Only the addresses serve as owner tags, so the equal values do not matter: two separate
    // objects are two owners.
    const int a = 0;
    const int b = 0;
    EXPECT_FALSE(fake.isPointCallbackOwner(&a));
    fake.setPointCallback(constantCallback(lit(0, 0), 1), &a);
    EXPECT_TRUE(fake.isPointCallbackOwner(&a));
    EXPECT_FALSE(fake.isPointCallbackOwner(&b));
    // Installing is refused when this owner is already in place, so it keeps its present callback.
    // For a different owner, as with b below, the new callback takes over. Clearing works the
    // other way round and succeeds only for the current owner.
    EXPECT_FALSE(fake.installPointCallbackIfNotOwner(constantCallback(lit(0, 0), 1), &a));
    EXPECT_FALSE(fake.clearPointCallbackIfOwner(&b));
    EXPECT_EQ(fake.outputMode(), OutputMode::PointCallback);
    EXPECT_TRUE(fake.installPointCallbackIfNotOwner(constantCallback(lit(0, 0), 1), &b));
    EXPECT_TRUE(fake.isPointCallbackOwner(&b));
    EXPECT_FALSE(fake.clearPointCallbackIfOwner(&a));
    EXPECT_TRUE(fake.clearPointCallbackIfOwner(&b));
    EXPECT_FALSE(fake.isPointCallbackOwner(&b));
    EXPECT_EQ(fake.outputMode(), OutputMode::Idle);
}

// Events, samples and setters from several threads while the worker streams
// and a reader takes statistics (run under the thread sanitizer).
TEST(StreamingConcurrency, EventsAndStatisticsFromManyThreads) {
    LogCapture logs;
    FakeLaserController::Options options;
    options.needMin = 50;
    options.needMax = 100;
    options.pace = false;
    options.maxBatches = 400;
    options.bufferCapacity = 1000;
    FakeLaserController fake(options);
    // 80 points lie between the 50 and 100 asked for, so no batch is cut or padded and every one
    // must have exactly 80 points, whatever the other threads are switching.
    fake.setPointCallback(constantCallback(lit(0.1f, 0.2f), 80));
    fake.startThread();

    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                // Even rounds report one of two warnings, depending on the thread, and odd rounds
                // the same error from all threads. That gives 4 * 300 / 2 = 600 of each kind, and
                // a single lost update would show in the totals.
                if (k % 2 == 0) {
                    fake.reportWarning(t % 2 == 0 ? "network.timeout" : "network.packet_loss");
                } else {
                    fake.reportEvent(EventSeverity::Error, "usb.timeout");
                }
                fake.recordLatencySample((k + 1) * 1000);
                if (k % 50 == 0) fake.setOutputEnabled(k % 100 == 0);
                if (k % 75 == 0) fake.setScannerSyncEnabled(k % 150 == 0);
                if (k % 60 == 0) fake.resetStreamState();
            }
        });
    }
    std::atomic<bool> done{false};
    std::uint64_t lastCount = 0;
    std::thread reader([&] {
        while (!done) {
            (void)fake.latencyStats();
            (void)fake.healthStatus();
            (void)fake.estimateBufferFill();
            (void)fake.downstreamStatus();
            const auto counts = fake.eventCounts();
            std::uint64_t sum = 0;
            for (const auto& [code, n] : counts) sum += n;
            // Counts are only ever added, so the sum over a snapshot must not fall below that of
            // the one before. lastCount needs no lock because only this thread uses it while it
            // runs.
            EXPECT_GE(sum, lastCount);
            lastCount = sum;
        }
    });
    for (auto& t : reporters) t.join();
    done = true;
    reader.join();
    // Waits for the full batch budget after the reporters are done, so the checks below see all
    // 400 batches and not just those that happened to overlap with the reports.
    ASSERT_TRUE(fake.waitForBatches(options.maxBatches));
    EXPECT_TRUE(fake.stopThread());

    EXPECT_EQ(fake.eventCount("usb.timeout"), static_cast<std::uint64_t>(kThreads * kPerThread / 2));
    EXPECT_EQ(fake.eventCount("network.timeout") + fake.eventCount("network.packet_loss"),
              static_cast<std::uint64_t>(kThreads * kPerThread / 2));
    const auto stats = fake.latencyStats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->sampleCount, 512u);
    for (const auto& b : fake.batches()) {
        ASSERT_TRUE(b.served);
        ASSERT_EQ(b.points.size(), 80u);
    }
}

// Sources are swapped, cleared and replaced by frames while a streaming and a
// frame device run. A callback's state is "released" right after the
// controller let go of it; no call may ever see it released.
TEST(StreamingConcurrency, SourceChangesWhileDevicesRun) {
    ScopedControllerTiming timing(0, 50);
    LogCapture logs;
    for (const auto kind : {FakeLaserController::DeviceKind::Streaming, FakeLaserController::DeviceKind::Frame}) {
        FakeLaserController::Options options;
        options.kind = kind;
        options.needMin = 40;
        options.needMax = 120;
        options.frameRequest = FrameRequest{500, 100, 0, 0, 0, false, true};
        options.pace = false;
        options.keepPoints = false;
        FakeLaserController fake(options);
        fake.setOutputEnabled(true);
        fake.startThread();

        std::atomic<int> lateCalls{0};
        const int owner = 0;
        std::thread changer([&] {
            for (int round = 0; round < 150; ++round) {
                // Each round has its own flag, shared by the callback and this thread. It stands
                // in for state a source would free after being replaced: a call that finds it set
                // has come too late, and the shared pointer keeps even such a call from reading
                // freed memory.
                auto released = std::make_shared<std::atomic<bool>>(false);
                fake.setPointCallback(
                    [released, &lateCalls](const PointFillRequest& r, ::orvane::core::PointBatch& out) {
                        if (released->load()) ++lateCalls;
                        out.assign(std::min<std::uint64_t>(r.needMax, 90), lit(0.2f, 0.2f));
                    },
                    &owner);
                // Let the device run at least once per round.
                ASSERT_TRUE(fake.waitForBatches(fake.iterations() + 1));
                // The rounds take turns at the ways of giving up a callback: clearing it,
                // submitting a frame, clearing by owner tag, and entering frame mode. Each has to
                // return only when no call is running or can still begin, because the flag is set
                // straight afterwards.
                switch (round % 4) {
                    case 0: fake.setPointCallback({}); break;
                    case 1: fake.submitFrame(LaserFrame{std::vector<LaserPoint>(60, lit(0.1f, 0.1f))}); break;
                    case 2: fake.clearPointCallbackIfOwner(&owner); break;
                    default:
                        fake.resetPointSegmentation();
                        fake.enterFrameMode();
                        break;
                }
                released->store(true);
                // Frames left from the submitting round are dropped so that they do not pile up
                // over the rounds.
                fake.clearFrameQueue();
            }
        });
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                (void)fake.downstreamStatus();
                (void)fake.estimateBufferFill();
                (void)fake.queuedFrameCount();
                (void)fake.isPointCallbackOwner(&owner);
            }
        });
        changer.join();
        done = true;
        reader.join();
        EXPECT_TRUE(fake.stopThread());
        EXPECT_EQ(lateCalls.load(), 0);
        for (const auto& b : fake.batches()) {
            // Between two sources a request can go unserved, which is allowed; the size limits
            // hold only for served batches. The recorded size is used because the points
            // themselves are not kept here.
            if (!b.served) continue;
            EXPECT_GE(b.size, 40u);
            EXPECT_LE(b.size, 120u);
        }
        for (const auto& f : fake.frames()) EXPECT_LE(f.size, 500u);
        // Each of the 150 rounds waited for at least one more iteration of the device, so fewer
        // would mean that the changes were not made against a running device.
        EXPECT_GE(fake.iterations(), 150u);
    }
}

}  // namespace
}  // namespace orvane::core
