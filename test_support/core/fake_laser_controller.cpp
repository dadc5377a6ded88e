/*
 * Plays the part of a laser device by asking the controller base for points or frames in a loop
 * and recording each answer. Every pass of run() first waits for budget, then does one streaming
 * or frame step, counts it, wakes waiting tests and, when pacing, sleeps until the time the step
 * computed. Records, counters and injected faults are shared with test threads under one mutex,
 * which is released during requests and paced sleeps.
 */
#include "test_support/core/fake_laser_controller.hpp"

#include <stdexcept>

#include "platform/clock.hpp"

namespace orvane::test {

namespace {
// How long the device waits before asking again when it got nothing.
constexpr std::int64_t kIdleRetryNs = 1'000'000;

// 300 points at 30000 per second take 10,000,000 ns. A rate of 0 gives the idle delay instead of a
// division by zero, so time still moves on.
std::int64_t playTimeNs(std::uint64_t points, std::uint32_t rate) {
    if (rate == 0) return kIdleRetryNs;
    return static_cast<std::int64_t>(points * 1'000'000'000ULL / rate);
}
}  // namespace

FakeLaserController::FakeLaserController() : FakeLaserController(Options{}) {}

FakeLaserController::FakeLaserController(Options options) : options_(options), budget_(options.maxBatches) {
    setIdentity("fake-controller", "Fake controller");
}

// The worker runs this class's run() and uses its members, so it has to end before they are
// destroyed; the base destructor would be too late.
FakeLaserController::~FakeLaserController() { stopThread(); }

std::vector<FakeLaserController::Batch> FakeLaserController::batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
}

std::vector<FakeLaserController::SentFrame> FakeLaserController::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

// Only one of the two lists fills, as the device kind picks the step. With keepPoints off the
// records hold no points and the result is empty.
std::vector<core::LaserPoint> FakeLaserController::outputPoints() const {
    std::lock_guard lock(mutex_);
    std::vector<core::LaserPoint> all;
    for (const auto& b : batches_) {
        if (b.served) all.insert(all.end(), b.points.begin(), b.points.end());
    }
    for (const auto& f : frames_) {
        if (f.served) all.insert(all.end(), f.frame.points.begin(), f.frame.points.end());
    }
    return all;
}

std::uint64_t FakeLaserController::iterations() const {
    std::lock_guard lock(mutex_);
    return iterations_;
}

bool FakeLaserController::waitForBatches(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Counts passes since construction, including those that got nothing; clearRecords() does not
    // set it back.
    return changed_.wait_for(lock, timeout, [&] { return iterations_ >= count; });
}

void FakeLaserController::allowBatches(std::uint64_t count) {
    {
        std::lock_guard lock(mutex_);
        // Budget is a running total: 10 at construction plus 5 here lets the loop reach 15
        // iterations.
        budget_ += count;
    }
    changed_.notify_all();
}

void FakeLaserController::throwFromRun(std::string message) {
    {
        std::lock_guard lock(mutex_);
        // One fault can be pending at a time, so a second call before the loop takes it replaces
        // the first.
        throwMessage_ = std::move(message);
        throwPending_ = true;
        throwUnknown_ = false;
    }
    changed_.notify_all();
}

void FakeLaserController::throwUnknownFromRun() {
    {
        std::lock_guard lock(mutex_);
        throwPending_ = true;
        throwUnknown_ = true;
    }
    changed_.notify_all();
}

void FakeLaserController::clearRecords() {
    std::lock_guard lock(mutex_);
    batches_.clear();
    frames_.clear();
}

bool FakeLaserController::waitForBudget() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (throwPending_) {
            // Cleared before throwing so that the fault fires once and a restarted loop runs
            // normally. Faults are checked ahead of the budget, so they also reach a loop that is
            // idling.
            throwPending_ = false;
            if (throwUnknown_) throw 42;
            throw std::runtime_error(throwMessage_);
        }
        if (!isRunning()) return false;
        // iterations_ counts finished passes, so with a budget of 10 the check passes at 9 and
        // holds the loop at 10.
        if (options_.maxBatches == 0 || iterations_ < budget_) return true;
        // Spent: idle in real time (the simulated clock must not run on)
        // until more budget, a fault to inject, or a stop.
        changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
}

void FakeLaserController::run() {
    if (options_.connectOnStart) setConnected(true);
    if (options_.resetStreamOnStart) resetStreamState();
    if (options_.bufferCapacity > 0) setBufferCapacity(options_.bufferCapacity);
    std::int64_t next = platform::nowNs();
    std::uint64_t position = 0;
    while (waitForBudget()) {
        if (options_.kind == DeviceKind::Streaming) {
            runStreamingStep(next, position);
        } else {
            runFrameStep(next, position);
        }
        {
            std::lock_guard lock(mutex_);
            // Counted after the step has stored its record, so a test woken by waitForBatches()
            // finds that record in place.
            ++iterations_;
        }
        changed_.notify_all();
        if (options_.pace) platform::steadyClock().sleepUntil(next, stopInterrupt());
    }
}

void FakeLaserController::runStreamingStep(std::int64_t& next, std::uint64_t& position) {
    core::PointFillRequest request;
    request.needMin = options_.needMin;
    request.needMax = options_.needMax;
    // The estimate is the end of the previous batch, not the current time, so play times add up
    // without drift: batches of 10 ms start at 0, 10 and 20 ms from the loop's start.
    request.estimatedFirstPointTime = next;
    request.streamPosition = position;
    Batch batch;
    batch.request = request;
    batch.served = requestPoints(request);
    batch.stats = lastRequestStats();
    if (batch.served) {
        batch.size = pointBuffer().size();
        if (options_.keepPoints) batch.points = pointBuffer().points();
        position += batch.size;
        next += playTimeNs(batch.size, pointRate());
        if (options_.bufferCapacity > 0) reportBufferFill(static_cast<int>(batch.size));
    } else {
        // Position stays put when nothing was served; only time advances, so the next request asks
        // for the same place in the stream.
        next += kIdleRetryNs;
    }
    std::lock_guard lock(mutex_);
    batches_.push_back(std::move(batch));
}

void FakeLaserController::runFrameStep(std::int64_t& next, std::uint64_t& position) {
    SentFrame sent;
    sent.request = options_.frameRequest;
    sent.request.startTime = nextFrameStartTime(platform::nowNs(), 0);
    sent.request.streamPosition = position;
    sent.served = requestFrame(sent.request, sent.frame);
    sent.size = sent.frame.points.size();
    // A served but empty frame has no play time, so it is handled like a refusal and retried after
    // the idle delay.
    if (sent.served && !sent.frame.points.empty()) {
        recordFrameSent(sent.frame.points.size(), sent.request.startTime, 0);
        position += sent.frame.points.size();
        // Keep one frame queued in the device: wake when this one starts.
        next = sent.request.startTime;
        // A start time that is not in the future would give no wait at all, so the loop sleeps for
        // the frame's play time instead.
        if (next <= platform::nowNs()) next = platform::nowNs() + playTimeNs(sent.frame.points.size(), pointRate());
    } else {
        next = platform::nowNs() + kIdleRetryNs;
    }
    // The size was taken above, so it survives dropping the points.
    if (!options_.keepPoints) sent.frame.points = {};
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(sent));
}

}  // namespace orvane::test
