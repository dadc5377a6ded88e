// A target on a threaded fake controller: the controller's worker pulls
// points through the target's callback while the test plays producer and
// link monitor in lockstep on a manual clock (5 ms steps).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "link/io_trace.hpp"
#include "link/orvane_target.hpp"
#include "link/tests/link_test_env.hpp"
#include "platform/clock.hpp"
#include "test_support/core/fake_laser_controller.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace orvane_link;
using orvane::core::LaserPoint;
using orvane::test::FakeLaserController;
using virtual_controller::FrameSubmission;
using virtual_controller::PointChunk;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kBatch = 600;  // the device asks for 20 ms at a time
constexpr std::int64_t kBatchEveryMs = 20;
constexpr std::size_t kChunk = 450;  // the producer sends 15 ms at a time
constexpr std::int64_t kChunkEveryMs = 15;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> linesContaining(const std::string& text, std::string_view needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
}

std::string hashText(const std::vector<LaserPoint>& points) {
    char h[32];
    std::snprintf(h, sizeof h, "hash=0x%016llx", static_cast<unsigned long long>(hashPoints(points)));
    return h;
}

// A drawn figure, different in every chunk (u1 carries the chunk number).
PointChunk figureChunk(int index) {
    PointChunk c;
    c.durationUs = 15000;
    c.points.resize(kChunk);
    for (std::size_t k = 0; k < kChunk; ++k) {
        const float a = static_cast<float>(index * kChunk + k) * 0.01f;
        const bool moving = k % 50 < 3;  // short blank moves
        c.points[k] = LaserPoint{std::sin(a) * 0.8f,
                                 std::cos(a) * 0.6f,
                                 moving ? 0.0f : 1.0f,
                                 moving ? 0.0f : 0.5f,
                                 0.25f * static_cast<float>(k % 4),
                                 1.0f,
                                 static_cast<float>(index),
                                 0.0f};
    }
    return c;
}

class TargetStream : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::test::linkTestFolders();
        fs::remove_all(fs::path(dataDirectory()) / "logs");
        logger = std::make_shared<RuntimeLogger>();
        FakeLaserController::Options options;
        options.needMin = kBatch;
        options.needMax = kBatch;
        options.maxBatches = 1;  // the worker runs one batch per grant
        options.pace = false;    // the test owns time
        controller = std::make_shared<FakeLaserController>(options);
        orvane::core::ControllerInfo info("EtherDream", "dac-1", "Bench DAC", 30000);
        target = makeOrvaneTarget(controller, info, LinkOptions{}, logger);
        // Exact comparison of what was sent with what was played.
        target->applyScannerSync(0, false);
        controller->startThread();
        ASSERT_TRUE(controller->waitForBatches(1));  // the device's request at t = 0
    }

    void TearDown() override {
        target.reset();
        controller->stopThread();
    }

    // Runs until `endMs`: at every step the device first takes its batch when
    // one is due, then the producer sends (unless stalled), then the monitor
    // reports every 200 ms.
    void runUntil(std::int64_t endMs, std::int64_t stallFrom = -1, std::int64_t stallTo = -1) {
        for (; nowMs <= endMs; nowMs += 5) {
            if (nowMs > 0 && nowMs % kBatchEveryMs == 0) {
                controller->allowBatches(1);
                ASSERT_TRUE(controller->waitForBatches(static_cast<std::uint64_t>(nowMs / kBatchEveryMs + 1)));
            }
            if (nowMs % kChunkEveryMs == 0 && !(nowMs >= stallFrom && nowMs < stallTo)) {
                auto chunk = figureChunk(static_cast<int>(sent.size()));
                submittedPoints.insert(submittedPoints.end(), chunk.points.begin(), chunk.points.end());
                sent.push_back(chunk.points);
                const auto r = target->submitContinuous(std::move(chunk));
                ASSERT_EQ(r.dropped, 0u);
            }
            if (nowMs > 0 && nowMs % 200 == 0) target->reportStats();
            clock.advanceMs(5);
        }
    }

    std::string persistentLog() const { return readFile(logger->persistentLogPath()); }

    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride useClock{clock};
    std::shared_ptr<RuntimeLogger> logger;
    std::shared_ptr<FakeLaserController> controller;
    std::shared_ptr<OrvaneTarget> target;
    std::int64_t nowMs = 0;
    std::vector<std::vector<LaserPoint>> sent;
    std::vector<LaserPoint> submittedPoints;
};

}  // namespace

// 15 ms chunks against 20 ms batches: the level reaches the target only at
// the request at 60 ms, when the first point has waited 60 ms, 10 ms over
// the latency. Its first 10 ms are cut then, before anything of it plays;
// everything else plays exactly as sent.
TEST_F(TargetStream, PlaysBlankFillThenTheSubmittedStreamCutOnceToTheLatency) {
    runUntil(200);
    const auto underrunsAtStart = target->rawStats().underruns;
    runUntil(3000);

    const auto raw = target->rawStats();
    EXPECT_EQ(raw.underruns, underrunsAtStart) << "underruns in steady state";
    EXPECT_EQ(raw.pointsDropped, 300u);  // 10 ms at 30,000/s
    EXPECT_EQ(linesContaining(persistentLog(), "backlog trimmed").size(), 1u);
    EXPECT_EQ(raw.latencyMs, 50u);

    const auto batches = controller->batches();
    ASSERT_EQ(batches.size(), 3000u / kBatchEveryMs + 1);
    std::size_t blankBatches = 0;
    while (blankBatches < batches.size() &&
           std::all_of(batches[blankBatches].points.begin(), batches[blankBatches].points.end(),
                       [](const LaserPoint& p) { return p == orvane::core::kPaddingPoint; })) {
        ++blankBatches;
    }
    // Buffering to 1500 points: the requests at 0, 20 and 40 ms are blank.
    EXPECT_EQ(blankBatches, 3u);
    EXPECT_EQ(underrunsAtStart, 3u);
    std::vector<LaserPoint> played;
    for (std::size_t k = blankBatches; k < batches.size(); ++k) {
        ASSERT_TRUE(batches[k].served);
        ASSERT_EQ(batches[k].points.size(), kBatch);
        played.insert(played.end(), batches[k].points.begin(), batches[k].points.end());
    }
    // What played is what was sent from the first point after the cut on.
    const auto dropped = static_cast<std::size_t>(raw.pointsDropped);
    ASSERT_LE(played.size() + dropped, submittedPoints.size());
    const std::vector<LaserPoint> expected(submittedPoints.begin() + static_cast<std::ptrdiff_t>(dropped),
                                           submittedPoints.begin() +
                                               static_cast<std::ptrdiff_t>(dropped + played.size()));
    EXPECT_EQ(hashPoints(played), hashPoints(expected));
    EXPECT_TRUE(played == expected);
    EXPECT_EQ(target->stats().queuedPoints, submittedPoints.size() - played.size() - dropped);
}

// A reset in the middle of a lit stream, as the IDN host's stop and start
// and the end of an Orvane session make: with the colour delay on, the blank
// fill that follows (at the centre: the reset forgot where the beam was) is
// dark, and so is everything else the producer did not draw.
TEST_F(TargetStream, AResetMidStreamLeavesNoLitPointWhereNothingWasDrawn) {
    target->applyScannerSync(200'000, true);  // 0.2 ms: 6 points
    runUntil(400);
    target->reset();
    runUntil(600, 400, 600);  // nothing from the producer while the host restarts
    runUntil(900);

    std::set<std::pair<float, float>> drawn;
    for (const auto& p : submittedPoints) drawn.insert({p.x, p.y});
    std::size_t litDrawn = 0;
    std::size_t litElsewhere = 0;
    for (const auto& p : controller->outputPoints()) {
        if (p.r == 0.0f && p.g == 0.0f && p.b == 0.0f) continue;
        ++(drawn.count({p.x, p.y}) != 0 ? litDrawn : litElsewhere);
    }
    EXPECT_GT(litDrawn, 0u);
    EXPECT_EQ(litElsewhere, 0u);
}

TEST_F(TargetStream, ProducerStallLogsOneUnderrunAndRaisesTheLatency) {
    orvane::test::TempDir traceDir;
    const fs::path traceFile = traceDir.path() / "orvane-link-io.log";
    ScopedIoTraceOverride trace(true, traceFile.string());
    restartIoTrace();

    runUntil(1000);
    ASSERT_EQ(target->latencyMs(), 50u);
    const auto underrunLinesBefore = linesContaining(persistentLog(), "[link:Bench DAC] underrun").size();
    // The producer stops for 100 ms: the queue runs dry in one request.
    runUntil(3000, 1040, 1140);

    const std::string log = persistentLog();
    const auto underruns = linesContaining(log, "[link:Bench DAC] underrun");
    ASSERT_EQ(underruns.size(), underrunLinesBefore + 1);
    EXPECT_NE(underruns.back().find(" INFO  [link:Bench DAC] underrun need_min=600 need_max=600 queue_local=0"
                                    " queue_controller=0 queue_total=0 missing=600 target=1500 queue_now=0"
                                    " buffering=0"),
              std::string::npos)
        << underruns.back();
    const auto steps = linesContaining(log, "auto-latency");
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_NE(steps[0].find(" INFO  [link:Bench DAC] auto-latency 50ms -> 60ms\r"), std::string::npos) << steps[0];
    EXPECT_EQ(target->latencyMs(), 60u);
    EXPECT_EQ(target->stats().targetLatencyPoints, 1800u);

    // The monitor asked every 200 ms; a line came once per second (200, 1200, 2200 ms).
    const auto statLines = linesContaining(log, "[link:Bench DAC] rx_slices/s=");
    ASSERT_EQ(statLines.size(), 3u);
    const std::string shape =
        "* INFO  [link:Bench DAC] rx_slices/s=% rx_frames/s=0 ctrl_frames/s=0 rx_pts/s=% rx_lit_pts/s=%"
        " cb/s=% und_cb/s=% und_pts/s=% out_pts/s=% pps=30000 in_pps=30000 in_fps=0.0 ctrl_fps=0.0"
        " lat_ms=% lat_pts=% buffering=# queue_local=% queue_prefetch=0 queue_transport=0"
        " queue_controller=0 queue_total=% blank/s=% drop/s=%\r";
    for (const auto& line : statLines) EXPECT_TRUE(orvane::test::matchesShape(line, shape)) << line;
    // The first 10 ms of the stream were cut before it played; nothing since.
    EXPECT_NE(statLines[0].find(" drop/s=300\r"), std::string::npos) << statLines[0];
    EXPECT_NE(statLines[1].find(" drop/s=0\r"), std::string::npos) << statLines[1];
    EXPECT_NE(statLines[2].find(" drop/s=0\r"), std::string::npos) << statLines[2];
    EXPECT_NE(statLines[1].find(" rx_pts/s=27450 "), std::string::npos)
        << statLines[1];  // 61 chunks: 200..1200 ms less the 6 the stall held back
    EXPECT_NE(statLines[1].find(" cb/s=50 "), std::string::npos) << statLines[1];

    // The trace holds every chunk and every batch, fingerprint for fingerprint.
    const std::string traced = readFile(traceFile);
    const auto submits = linesContaining(traced, "phase=submit_continuous ");
    ASSERT_EQ(submits.size(), sent.size());
    for (std::size_t k = 0; k < sent.size(); ++k) {
        ASSERT_NE(submits[k].find(" count=450 "), std::string::npos) << k;
        ASSERT_NE(submits[k].find(hashText(sent[k])), std::string::npos) << k;
    }
    std::vector<std::string> fills;
    for (const char* phase : {"phase=fill ", "phase=fill_underrun ", "phase=fill_buffering_blank "}) {
        for (auto& l : linesContaining(traced, phase)) fills.push_back(l);
    }
    const auto batches = controller->batches();
    // Every request but the first (made before the trace had a stream) is in the trace.
    ASSERT_EQ(fills.size(), batches.size() - 1);
    std::size_t matched = 0;
    for (std::size_t k = 1; k < batches.size(); ++k) {
        const std::string h = hashText(batches[k].points);
        for (const auto& l : fills) {
            if (l.find(h) != std::string::npos) {
                ++matched;
                break;
            }
        }
    }
    EXPECT_EQ(matched, batches.size() - 1);
    EXPECT_EQ(linesContaining(traced, "phase=fill_underrun ").size(), 1u);
}

// Producer, worker and statistics reader at full speed; targets replaced and
// destroyed while the worker keeps asking. Run under the thread sanitizer.
class TargetStress : public ::testing::TestWithParam<FakeLaserController::DeviceKind> {};

TEST_P(TargetStress, ConcurrentUseAndDestructionWhileTheWorkerRuns) {
    orvane::test::linkTestFolders();
    orvane::core::ScopedControllerTiming timing(0, 2000);
    auto logger = std::make_shared<RuntimeLogger>();
    FakeLaserController::Options options;
    options.kind = GetParam();
    options.needMin = 200;
    options.needMax = 400;
    options.pace = false;
    options.frameRequest.maxPoints = 500;
    options.frameRequest.preferredPoints = 300;
    auto controller = std::make_shared<FakeLaserController>(options);
    orvane::core::ControllerInfo info("EtherDream", "dac-1", "Stress DAC", 30000);
    controller->startThread();

    for (int round = 0; round < 3; ++round) {
        auto target = makeOrvaneTarget(controller, info, LinkOptions{}, logger);
        std::atomic<bool> stop{false};
        std::thread producer([&] {
            for (int k = 0; k < 400; ++k) {
                auto chunk = figureChunk(k);
                switch (k % 23) {
                    case 5: {
                        FrameSubmission f;
                        f.slices.push_back(chunk);
                        f.clearPrefetch = k % 2 == 0;
                        target->replaceFrame(f);
                        break;
                    }
                    case 11: {
                        FrameSubmission f;
                        f.slices.push_back(chunk);
                        target->submitFrame(f);
                        break;
                    }
                    case 17: target->reset(); break;
                    case 19: target->applyScannerSync(k * 1000, k % 2 == 0); break;
                    default: target->submitContinuous(std::move(chunk));
                }
            }
            stop = true;
        });
        std::thread reader([&] {
            while (!stop) {
                (void)target->stats();
                (void)target->rawStats();
                target->reportStats();
                controller->clearRecords();
                std::this_thread::yield();
            }
        });
        producer.join();
        reader.join();
        // A newer target takes over half the time before the old one goes.
        std::shared_ptr<OrvaneTarget> newer;
        if (round % 2 == 1) newer = makeOrvaneTarget(controller, info, LinkOptions{}, logger);
        const auto before = controller->iterations();
        target.reset();
        ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->iterations() > before + 5; }));
        if (newer) {
            EXPECT_TRUE(controller->isPointCallbackOwner(newer.get()));
            newer.reset();
        }
        EXPECT_FALSE(controller->isPointCallbackOwner(nullptr));
        controller->clearRecords();
    }
    EXPECT_TRUE(controller->isRunning());
    controller->stopThread();
}

INSTANTIATE_TEST_SUITE_P(DeviceKinds, TargetStress,
                         ::testing::Values(FakeLaserController::DeviceKind::Streaming,
                                           FakeLaserController::DeviceKind::Frame),
                         [](const auto& row) {
                             return row.param == FakeLaserController::DeviceKind::Streaming ? std::string("Streaming")
                                                                                            : std::string("Frame");
                         });
