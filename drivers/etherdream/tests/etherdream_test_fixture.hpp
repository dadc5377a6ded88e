#pragma once
// Shared pieces of the controller and manager tests: an emulated unit with a
// controller pointed at it, a ramp point source, and log capture that outlives
// every thread that might log.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/etherdream/emulated_unit_info.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/wait.hpp"

namespace orvane::etherdream::testing {

inline EtherDreamControllerInfo infoFor(const test::EtherDreamEmulator& unit) { return test::etherDreamInfoFor(unit); }

// x runs -1 .. 1 in 2000 steps, y the other way; constant colour.
inline core::LaserPoint rampPoint(std::uint64_t k) {
    const float x = static_cast<float>(k % 2000) / 1000.0f - 1.0f;
    return core::LaserPoint{x, -x, 1.0f, 0.5f, 0.0f, 1.0f, 0.0f, 0.25f};
}

// A point source that hands out the ramp, needMin points per request (or a
// fixed batch when asked to).
class RampSource {
public:
    core::PointCallback callback() {
        return [this](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
            std::uint64_t n = request.needMin;
            if (batch_ > 0) n = std::min<std::uint64_t>(std::max<std::uint64_t>(n, batch_), request.needMax);
            for (std::uint64_t k = 0; k < n; ++k) out.push_back(rampPoint(next_++));
            calls_.fetch_add(1);
        };
    }
    void setBatch(std::uint64_t batch) { batch_ = batch; }
    std::uint64_t produced() const { return next_.load(); }
    std::uint64_t calls() const { return calls_.load(); }

private:
    std::atomic<std::uint64_t> next_{0};
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::uint64_t> batch_{0};
};

inline test::EtherDreamEmulatorConfig unitConfig(const char* address = "127.0.0.2") {
    test::EtherDreamEmulatorConfig c;
    c.address = address;
    c.hardwareRevision = 20;
    c.softwareRevision = 3;
    c.bufferCapacity = 1800;
    c.maxPointRate = 100000;
    return c;
}

// Letters the unit received, as text ("pddb...").
inline std::string letters(const test::EtherDreamEmulator& unit) {
    const auto v = unit.commandLetters();
    return std::string(v.begin(), v.end());
}

// Index of `needle` in `haystack` at or after `from`, or npos.
inline std::size_t findFrom(const std::string& haystack, const std::string& needle, std::size_t from) {
    return from == std::string::npos ? std::string::npos : haystack.find(needle, from);
}

// Records every log line with the simulated time it was written at, in
// place of the fixture's capture. The record is shared with the sinks, so a
// line logged while the sinks change back lands safely.
class TimedLines {
public:
    explicit TimedLines(platform::Clock& clock) : state_(std::make_shared<State>()) {
        auto sink = [state = state_, &clock](std::string_view text) {
            std::lock_guard lock(state->mutex);
            state->lines.emplace_back(clock.nowNs(), std::string(text));
        };
        log::setSinks(sink, sink);
    }
    ~TimedLines() { log::resetSinks(); }

    std::vector<std::int64_t> timesOf(std::string_view needle) const {
        std::lock_guard lock(state_->mutex);
        std::vector<std::int64_t> out;
        for (const auto& [t, line] : state_->lines)
            if (line.find(needle) != std::string::npos) out.push_back(t);
        return out;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, std::string>> lines;
    };
    std::shared_ptr<State> state_;
};

// Consecutive times at least `ms` apart.
inline ::testing::AssertionResult spacedBy(const std::vector<std::int64_t>& times, std::int64_t ms) {
    for (std::size_t k = 1; k < times.size(); ++k) {
        if (times[k] - times[k - 1] < ms * 1'000'000)
            return ::testing::AssertionFailure() << "gap " << k << " is " << (times[k] - times[k - 1]) << " ns";
    }
    return ::testing::AssertionSuccess();
}

// A unit and its controller on a simulated clock (auto-advancing: every
// pause of the worker moves time, and the unit plays its buffer by it).
class StreamingFixture : public ::testing::Test {
protected:
    void startUnit(test::EtherDreamEmulatorConfig config) {
        unit = std::make_unique<test::EtherDreamEmulator>(std::move(config));
        controller = std::make_shared<EtherDreamController>(infoFor(*unit));
        controller->setPointCallback(ramp.callback());
        controller->setPointRate(30000);
        controller->setOutputEnabled(true);
    }

    void connectAndRun() {
        ASSERT_FALSE(controller->connect(infoFor(*unit)));
        controller->startThread();
    }

    // Freezes simulated time first, so that waiting for the worker does not
    // play the unit's buffer dry or expire a pending reply.
    void stop() {
        clock.setAutoAdvance(false);
        controller->stopThread();
    }

    // Runs the test on the real steady clock (for the reply deadlines).
    void useRealClock() { useClock.reset(); }

    // Letters the unit received on one connection.
    std::string sentOn(std::size_t connection) const {
        std::string out;
        for (const auto& c : unit->commands())
            if (c.connection == connection) out += static_cast<char>(c.command);
        return out;
    }

    bool playingWith(std::size_t points) {
        return test::waitUntil([&] { return unit->points().size() >= points && isPlaying(unit->status()); });
    }

    test::LogCapture logs;  // outlives every thread that logs
    core::ScopedControllerTiming timing{0, 2000};
    platform::ManualClock clock{1'000'000'000'000LL, true};
    std::unique_ptr<platform::ScopedClockOverride> useClock = std::make_unique<platform::ScopedClockOverride>(clock);
    RampSource ramp;
    std::unique_ptr<test::EtherDreamEmulator> unit;
    std::shared_ptr<EtherDreamController> controller;

    void TearDown() override {
        if (controller) stop();
        controller.reset();
        unit.reset();
    }
};

}  // namespace orvane::etherdream::testing
