// A unit that goes away for 0.3 s, 1 s or 5 s in the middle of a show and
// comes back, fed through the link's target as the link runs it (the core at
// latency 0, the unit fed at the link's 50 ms, frames held 2 s), on the
// clock seam. The unit asks for a millisecond of points every millisecond
// while it is there and for nothing while it is away. The show changes
// colour the moment the unit goes, so what it draws after its return tells
// whether it was sent before: none of it may be. Each way a show reaches
// the link: IDN frames (replaced frames), IDN wave data (a stream) and the
// Orvane protocol's counted frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/laser_controller.hpp"
#include "link/link_options.hpp"
#include "link/orvane_target.hpp"
#include "platform/clock.hpp"
#include "test_support/core/fake_laser_controller.hpp"
#include "test_support/core/log_capture.hpp"

namespace {

using orvane::core::LaserPoint;
namespace vc = orvane_link::virtual_controller;

enum class Path { IdnFrames, IdnWave, OrvaneFrames };
constexpr std::uint32_t kRate = 30000;
constexpr std::int64_t kMs = 1'000'000;

// The show's colours: red, green, blue, one after another; -1 for a dark point.
int colourOf(const LaserPoint& p) {
    if (p.i <= 0) return -1;
    if (p.r > 0 && p.g == 0 && p.b == 0) return 0;
    if (p.g > 0 && p.r == 0 && p.b == 0) return 1;
    if (p.b > 0 && p.r == 0 && p.g == 0) return 2;
    return -1;
}

// What a show player sends: 300 points (10 ms) of a line in one colour,
// back to back as wave data, or as frames 30 a second.
void send(Path path, vc::TargetSink& target, int colour) {
    vc::PointChunk chunk;
    for (std::size_t j = 0; j < 300; ++j) {
        LaserPoint p{-0.6f + 0.004f * static_cast<float>(j), 0.3f, 0, 0, 0, 1, 0, 0};
        (colour == 0 ? p.r : colour == 1 ? p.g : p.b) = 1.0f;
        chunk.points.push_back(p);
    }
    chunk.durationUs = 10'000;
    chunk.pointRate = kRate;
    if (path == Path::IdnWave) {
        target.submitContinuous(std::move(chunk));
        return;
    }
    vc::FrameSubmission frame;
    frame.slices.push_back(std::move(chunk));
    frame.pointRate = kRate;
    if (path == Path::IdnFrames) {
        frame.repeat = true;
        target.replaceFrame(std::move(frame));
    } else {
        target.submitFrame(std::move(frame));
    }
}

TEST(TargetReturningUnit, AUnitBackFromAnAbsenceDrawsNothingSentBeforeItWent) {
    const struct {
        Path path;
        const char* what;
    } paths[] = {
        {Path::IdnFrames, "IDN frames"}, {Path::IdnWave, "IDN wave data"}, {Path::OrvaneFrames, "Orvane frames"}};
    for (const auto& path : paths) {
        SCOPED_TRACE(path.what);
        orvane::test::LogCapture logs;
        orvane::platform::ManualClock clock;
        orvane::platform::ScopedClockOverride useClock(clock);
        const orvane::core::ScopedControllerTiming timing(0, 2000);  // as a link start sets them
        auto unit = std::make_shared<orvane::test::FakeLaserController>();
        unit->setScannerSyncEnabled(false);
        const orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 100000);
        auto target = orvane_link::makeOrvaneTarget(unit, info, orvane_link::LinkOptions{}, nullptr);
        ASSERT_TRUE(target);

        // One millisecond of the show: the sender's packet when one is due,
        // then the unit's request when it is there; the colours it drew.
        std::int64_t ms = 0;
        const std::int64_t packetMs = path.path == Path::IdnWave ? 10 : 33;
        int colour = 0;
        const auto run = [&](std::int64_t forMs, bool present) {
            std::vector<int> drawn;
            for (const std::int64_t end = ms + forMs; ms < end; ++ms) {
                if (ms % packetMs == 0) send(path.path, *target, colour);
                if (present) {
                    orvane::core::PointFillRequest request;
                    request.needMin = request.needMax = kRate / 1000;
                    EXPECT_TRUE(unit->requestPoints(request));
                    for (const auto& p : unit->pointBuffer().points()) drawn.push_back(colourOf(p));
                }
                clock.advanceNs(kMs);
            }
            return drawn;
        };
        const auto count = [](const std::vector<int>& drawn, int c) {
            return std::count(drawn.begin(), drawn.end(), c);
        };
        ASSERT_GT(count(run(300, true), 0), 3000);
        for (const std::int64_t awayMs : {300, 1000, 5000}) {
            SCOPED_TRACE("away " + std::to_string(awayMs) + " ms");
            const int before = colour;
            colour = (colour + 1) % 3;
            run(awayMs, false);
            const auto drawn = run(300, true);
            const auto first = std::find(drawn.begin(), drawn.end(), colour);
            const auto late = first - drawn.begin();
            std::cout << "[ figures  ] " << path.what << ", away " << awayMs << " ms: after the return "
                      << count(drawn, before) << " points sent before it went, " << late << " points ("
                      << late * 1000 / kRate << " ms) before the current show, " << count(drawn, colour)
                      << " of the current show\n";
            EXPECT_EQ(count(drawn, before), 0) << "the unit drew points sent before it went away";
            // The current show within the latency and one frame.
            EXPECT_LT(late, kRate / 10) << "the current show came late";
        }
        target.reset();
    }
}

// A still frame: the sender sent one frame and nothing since, so it is still
// the picture wanted. A unit that pauses 0.2 s, or 0.4 s (long enough to
// count as away), within the frame hold draws it again at once, lit.
TEST(TargetReturningUnit, AStillFrameHeldThroughAPauseStaysLit) {
    for (const Path path : {Path::IdnFrames, Path::OrvaneFrames}) {
        for (const std::int64_t pauseMs : {200, 400}) {
            SCOPED_TRACE(std::string(path == Path::IdnFrames ? "IDN frames" : "Orvane frames") + ", pause " +
                         std::to_string(pauseMs) + " ms");
            orvane::test::LogCapture logs;
            orvane::platform::ManualClock clock;
            orvane::platform::ScopedClockOverride useClock(clock);
            const orvane::core::ScopedControllerTiming timing(0, 2000);  // as a link start sets them
            auto unit = std::make_shared<orvane::test::FakeLaserController>();
            unit->setScannerSyncEnabled(false);
            const orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 100000);
            auto target = orvane_link::makeOrvaneTarget(unit, info, orvane_link::LinkOptions{}, nullptr);
            ASSERT_TRUE(target);
            send(path, *target, 1);
            const auto take = [&](std::int64_t forMs) {
                std::size_t lit = 0;
                std::size_t all = 0;
                for (std::int64_t ms = 0; ms < forMs; ++ms) {
                    orvane::core::PointFillRequest request;
                    request.needMin = request.needMax = kRate / 1000;
                    EXPECT_TRUE(unit->requestPoints(request));
                    for (const auto& p : unit->pointBuffer().points()) lit += colourOf(p) == 1 ? 1 : 0;
                    all += unit->pointBuffer().size();
                    clock.advanceNs(kMs);
                }
                return std::pair{lit, all};
            };
            take(200);
            // Lit as before: all but the blank moves back to the frame's start.
            const auto [litBefore, allBefore] = take(100);
            ASSERT_GT(litBefore * 10, allBefore * 8);
            clock.advanceNs(pauseMs * kMs);
            const auto [lit, all] = take(100);
            EXPECT_GE(lit * allBefore + allBefore * all / 50, litBefore * all)
                << lit << " of " << all << " points lit after the pause, " << litBefore << " of " << allBefore
                << " before";
        }
    }
}

}  // namespace
