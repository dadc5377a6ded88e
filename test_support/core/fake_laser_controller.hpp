#pragma once
// FakeLaserController: a LaserController whose device loop runs on its worker
// thread at a simulated point rate, timed by the clock seam. It records every
// batch (streaming device) or frame (frame device) it was given, so tests can
// check exactly what a real driver would have sent.
//
// Typical use with simulated time:
//   platform::ManualClock clock(1'000'000'000'000, /*autoAdvance=*/true);
//   platform::ScopedClockOverride use(clock);
//   FakeLaserController fake({.maxBatches = 10});
//   fake.setPointCallback(pattern);
//   fake.startThread();
//   ASSERT_TRUE(fake.waitForBatches(10));
// With a batch budget the loop idles (without advancing the clock) once the
// budget is spent; allowBatches() hands out more.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/laser_controller.hpp"

namespace orvane::test {

class FakeLaserController : public core::LaserController {
public:
    enum class DeviceKind { Streaming, Frame };

    struct Options {
        DeviceKind kind = DeviceKind::Streaming;
        // Streaming device: what each requestPoints asks for.
        std::uint64_t needMin = 300;
        std::uint64_t needMax = 300;
        // Frame device: the frame request (startTime is filled per frame from
        // nextFrameStartTime).
        core::FrameRequest frameRequest{4095, 0, 0, 0, 0, false, true};
        // Batches or frames to run before idling; 0 = no limit.
        std::uint64_t maxBatches = 0;
        // Sleep on the clock for each batch's play time (simulated rate).
        bool pace = true;
        // What a driver does when it connects.
        bool connectOnStart = true;
        bool resetStreamOnStart = true;
        // When above 0: the device buffer capacity, with the fill reported
        // after every streaming batch.
        int bufferCapacity = 0;
        // Keep copies of the points (off for long free-running loops; the
        // sizes are kept either way).
        bool keepPoints = true;
    };

    struct Batch {
        core::PointFillRequest request;
        bool served = false;
        std::size_t size = 0;
        std::vector<core::LaserPoint> points;
        core::RequestStats stats;
    };

    struct SentFrame {
        core::FrameRequest request;
        bool served = false;
        std::size_t size = 0;
        core::LaserFrame frame;
    };

    FakeLaserController();
    explicit FakeLaserController(Options options);
    ~FakeLaserController() override;

    // Copies of what the device received so far.
    std::vector<Batch> batches() const;
    std::vector<SentFrame> frames() const;
    // All points the device output, in order (served batches or frames).
    std::vector<core::LaserPoint> outputPoints() const;
    std::uint64_t iterations() const;

    // Waits (real time, bounded) until the loop ran `count` iterations in all.
    bool waitForBatches(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    // Adds to the batch budget (only meaningful with maxBatches set).
    void allowBatches(std::uint64_t count);
    // The next loop iteration throws std::runtime_error(message) out of run().
    void throwFromRun(std::string message);
    // The next loop iteration throws a value that is not a std::exception.
    void throwUnknownFromRun();
    void clearRecords();

protected:
    void run() override;

private:
    void runStreamingStep(std::int64_t& next, std::uint64_t& position);
    void runFrameStep(std::int64_t& next, std::uint64_t& position);
    bool waitForBudget();

    Options options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Batch> batches_;
    std::vector<SentFrame> frames_;
    std::uint64_t iterations_ = 0;
    std::uint64_t budget_ = 0;
    std::string throwMessage_;
    bool throwPending_ = false;
    bool throwUnknown_ = false;
};

}  // namespace orvane::test
