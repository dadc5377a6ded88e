#pragma once
// The streaming half of every device controller: one worker thread running the
// driver's device loop, point requests pulled from the installed PointCallback
// (cut, padded, scrubbed and shaped), controller events with health, latency
// statistics and buffer-fill estimates, plus the free buffer and rate helpers
// that the drivers share.
//
// Locks here are leaves: callbackMutex (copy/replace of the callback only),
// delayMutex (delay line, start blank, hold), eventMutex, latencyMutex.
// No lock is held while a driver's code or the point callback runs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/laser_point.hpp"
#include "platform/clock.hpp"

namespace orvane::core {

// ---------------------------------------------------------------------------
// Free helpers (pure; every time value is steady-clock nanoseconds)
// ---------------------------------------------------------------------------

// User text of a dotted event code ("network.buffer_underflow" -> "Network
// underrun"); an unlisted code with a dot is returned as is, anything else is
// "Unknown error".
std::string_view errorCodeText(std::string_view code);

// Absent when capacity <= 0, else {fill clamped to 0..capacity, capacity}.
std::optional<BufferStatus> makeBufferStatus(int capacity, int fill);
// 0 when capacity < 1, else fill clamped to 0..capacity.
int clampToCapacity(int fill, int capacity);
// value clamped between a and b, whichever is smaller being the lower bound.
int clampBetween(int value, int a, int b);

// Points left of a fill reported at reportTime after playing at `rate` until
// `now`. Absent when rate or reportTime is 0, or no whole microsecond passed.
std::optional<int> estimateRemainingPoints(int fill, std::int64_t reportTime, std::uint32_t rate, std::int64_t now);
// The same estimate taken at the steady clock's now; `fallback` when no
// estimate can be made. `estimated` (optional) receives whether one was made.
int estimateBufferedPoints(int fill, std::int64_t reportTime, std::uint32_t rate, int fallback = 0,
                           bool* estimated = nullptr);
// The fill a driver aims for: the latency in points, at least `minimum`
// (within the capacity), never closer to full than `headroom`.
int targetBufferPoints(std::uint32_t rate, int capacity, double latencyMs, int minimum, int headroom);

// 0 when rate or points is 0, else points * 1000 / rate.
double pointsToMilliseconds(std::uint64_t points, std::uint32_t rate);
// llround(rate * ms / 1000) limited to 0..INT32_MAX; 0 when rate is 0 or ms <= 0.
int millisecondsToPoints(double ms, std::uint32_t rate);
// Point count of a time span as the shaping steps use it: llround(rate * ms /
// 1000), 0 when the rate is 0 or the result is below 1, capped at INT32_MAX.
int pointsForDuration(double ms, std::uint32_t rate);

// Scrubs a batch as sanitizePoint does, with a fast pass for the usual batch
// that holds nothing non-finite.
void sanitizePoints(LaserPoint* points, std::size_t count);
inline void sanitizePoints(std::vector<LaserPoint>& points) { sanitizePoints(points.data(), points.size()); }

// Whether a unit that had nothing left to play for `gapNs` (outputGapNs) was
// away (unplugged, off, or its worker held up) while its source runs at
// `latencyNs`: longer than the latency, and every point queued for it before
// is past the time it should have been drawn, so none of it may play when it
// returns. Never less than a quarter second, so that a worker held up on a
// busy machine is not taken for a unit that went away.
bool unitWasAway(std::int64_t gapNs, std::int64_t latencyNs);

// Percentile q (0..1, clamped) of an ascending list by linear interpolation;
// 0 for an empty list.
double latencyPercentile(const std::vector<double>& sorted, double q);

// Waits for a thread whose body sets `exited` when it ends. Logs one
// "[shutdown] thread did not exit within timeout" line once timeoutMs have
// passed on the clock seam and keeps waiting; never detaches. Returns true
// when no warning was logged (and at once for an empty handle). Called on the
// thread it joins, it refuses at once: logs an error and returns false with
// the handle left as it was. The wait steps are real time (10 ms, ended early
// when the thread raises `exitSignal` as it ends; 1 ms without one), so a
// paused or auto-advancing test clock neither holds up nor hurries a join.
bool joinThreadWithTimeout(std::thread& thread, const std::atomic<bool>& exited, std::int64_t timeoutMs,
                           std::string_view name, const platform::Interrupt* exitSignal = nullptr);

// Points the point buffer of a controller is reserved for when it is made
// (30000 unless set). A harness that makes a controller per input sets it
// low: under the address sanitizer a block that large is mapped and unmapped
// for every controller, which cost more than the session itself. The buffer
// still grows to any batch.
void setPointBufferReserve(std::size_t points);
std::size_t pointBufferReserve();

// ---------------------------------------------------------------------------
// LaserControllerStreaming
// ---------------------------------------------------------------------------

class LaserControllerStreaming {
public:
    LaserControllerStreaming();
    // Stops the worker. A driver stops it in its own destructor first, since
    // run() belongs to the driver; this stop is then a no-op.
    virtual ~LaserControllerStreaming();

    LaserControllerStreaming(const LaserControllerStreaming&) = delete;
    LaserControllerStreaming& operator=(const LaserControllerStreaming&) = delete;

    // --- identity ---
    void setIdentity(std::string id, std::string displayName);
    // Copies: the manager may name the controller while a plugin's thread
    // reports on it.
    std::string id() const;
    std::string displayName() const;

    // --- rate (drivers override setPointRate to reconfigure, then call the base) ---
    virtual void setPointRate(std::uint32_t rate);
    virtual std::uint32_t pointRate() const;

    // --- worker thread ---
    // Starts the worker on workerMain unless it is running. Thread creation
    // failures propagate as exceptions.
    void startThread();
    // Clears the running flag and waits for the worker (5000 ms warning).
    // Returns true at once when there is no worker. Called from the worker
    // itself it only clears the flag and returns false.
    bool stopThread();
    // Clears the running flag and wakes the worker's waits without waiting
    // for it, so that an owner stopping many controllers lets them all end at
    // once.
    void requestStop();
    // Clears the running flag and waits at most `timeoutMs` (clock seam) for
    // the worker to end, counted from the first requestStop() when there was
    // one; true once it is joined (or there is none). False leaves it running
    // and joinable: the caller decides whether to wait on or to let it go
    // with abandonWorker().
    bool stopThreadWithin(std::int64_t timeoutMs);
    // Runs the device loop on the calling thread, as the worker would, until
    // it returns; a stopThread() from inside it ends the loop. For harnesses
    // that run many short sessions, where a thread per session costs more
    // than the session. Returns at once while the loop runs or a worker has
    // not been stopped. onWorkerThread() stays false here.
    void runWorkerHere();
    // Lets go of a worker that cannot end (stuck in foreign code). The caller
    // keeps the object alive for the rest of the process.
    void abandonWorker();
    // The device loop polls this.
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    bool hasExited() const { return exited_.load(std::memory_order_acquire); }
    // Raised by stopThread, cleared by startThread: a device loop passes it
    // to its clock waits so that a stop ends them at once.
    const platform::Interrupt* stopInterrupt() const { return &stopSignal_; }
    // True on the worker thread itself.
    bool onWorkerThread() const { return worker_.get_id() == std::this_thread::get_id(); }

    // --- point requests (worker thread) ---
    // Pulls one batch from the callback into pointBuffer(): cut to needMax,
    // padded to needMin, scrubbed, shaped. False (unserved) without a source.
    bool requestPoints(const PointFillRequest& request);
    // The batch of the last successful request.
    const PointBatch& pointBuffer() const { return pointBuffer_; }
    PointBatch& pointBuffer() { return pointBuffer_; }
    RequestStats lastRequestStats() const { return lastRequest_; }

    // --- output shaping ---
    void setOutputEnabled(bool enabled);
    bool outputEnabled() const { return outputEnabled_.load(std::memory_order_acquire); }
    // Colour delay in tenths of a millisecond (2.0 = 0.2 ms); negative -> 0.
    void setScannerSyncDelay(double tenthsOfMs);
    double scannerSyncDelay() const { return scannerSyncDelay_.load(std::memory_order_acquire); }
    void setScannerSyncEnabled(bool enabled);
    bool scannerSyncEnabled() const { return scannerSyncEnabled_.load(std::memory_order_acquire); }
    // Arms 1 ms of start blanking and empties the colour delay line.
    void resetStreamState();
    // Start blanking alone, for points a driver did not get from requestPoints.
    void applyStartBlanking(std::span<LaserPoint> batch);

    // --- connection, device buffer ---
    void setConnected(bool connected);
    virtual bool isConnected() const { return connected_.load(std::memory_order_acquire); }
    // The flag as the driver last set it. Safe from any thread, where a
    // driver's isConnected may ask its device.
    bool connectedFlag() const { return connected_.load(std::memory_order_acquire); }
    // Steady-clock ns at which the last batch of points went to the driver
    // for its unit; 0 before the first.
    std::int64_t lastOutputTimeNs() const { return lastOutputTime_.load(std::memory_order_acquire); }
    // How long the unit has had nothing left to play, up to now: the time
    // since what it was given played out at the rate (0 before the first
    // batch, and while it still plays). A frame device that asks once per
    // long frame has no gap; the raw time between requests is no measure.
    std::int64_t outputGapNs() const;
    // The latency at which the point source feeds this unit (the link
    // target's own, raised as it raises it); the away rule judges at it.
    // Lock-free: a source may set it from inside its point callback.
    void setSourceLatencyMs(std::int64_t ms);
    std::int64_t sourceLatencyMs() const { return sourceLatencyMs_.load(std::memory_order_acquire); }
    void setBufferCapacity(int capacity);
    int bufferCapacity() const { return bufferCapacity_.load(std::memory_order_acquire); }
    // A device-reported fill taken now (rate 0 = pointRate()).
    void reportBufferFill(int fill, std::uint32_t rate = 0);
    // The same taken at a given steady time.
    void reportBufferFillAt(int fill, std::int64_t timeNs, std::uint32_t rate = 0);
    void clearBufferReport();

    void setVerbose(bool verbose) { verbose_.store(verbose, std::memory_order_release); }
    bool verbose() const { return verbose_.load(std::memory_order_acquire); }

    // --- events and health ---
    // Counts the code; logs it at its first occurrence and then at most once
    // per second with its running count (errors to the error sink). A
    // controller that logs the event itself passes logLine false.
    void reportEvent(EventSeverity severity, std::string_view code, bool logLine = true);
    // reportEvent(error) and clears the connected flag.
    void reportError(std::string_view code);
    void reportWarning(std::string_view code);
    // Error while not connected; else the severity of the latest event for 4 s.
    EventSeverity healthStatus() const;
    // Whether the worker is inside a call into foreign code (a plugin) that
    // has not returned for a while; a driver that can tell names such a call
    // once when asked. Polled by the link's monitor and its snapshots.
    virtual bool workerStalled() const { return false; }
    // Times a code was reported (0 for an unknown code) and all counts.
    std::uint64_t eventCount(std::string_view code) const;
    std::unordered_map<std::string, std::uint64_t> eventCounts() const;

    // --- statistics ---
    // One measured duration; negative or non-finite samples are ignored, the
    // last 512 are kept.
    void recordLatencySample(std::int64_t nanoseconds);
    virtual std::optional<LatencyStats> latencyStats();
    // Device fill drained at the reported rate since the last report.
    virtual std::optional<BufferStatus> estimateBufferFill();

    double pointsToMilliseconds(std::uint64_t points) const;
    int millisecondsToPoints(double ms) const;

protected:
    // The driver's device loop, called once on the worker thread. It should
    // return soon after isRunning() turns false.
    virtual void run() = 0;

    // Replaces the point source (possibly with an empty one), tagged with an
    // owner. Waits until no call of the replaced callback is running, unless
    // the caller is that call itself. Never call it holding a lock that the
    // callback takes.
    void replacePointCallback(PointCallback callback, const void* owner = nullptr);
    const void* pointCallbackOwner() const;
    bool hasPointCallback() const;

    // A held use of the installed callback. While a lease exists, replacing
    // the callback waits for it to be released.
    class CallbackLease {
    public:
        CallbackLease() = default;
        ~CallbackLease();
        CallbackLease(CallbackLease&& other) noexcept;
        CallbackLease& operator=(CallbackLease&& other) noexcept;
        CallbackLease(const CallbackLease&) = delete;
        CallbackLease& operator=(const CallbackLease&) = delete;
        explicit operator bool() const;
        const PointCallback& callback() const;

    private:
        friend class LaserControllerStreaming;
        struct Slot;
        explicit CallbackLease(std::shared_ptr<Slot> slot);
        std::shared_ptr<Slot> slot_;
    };
    // Copies the installed callback for one or more calls; empty lease when
    // there is no source.
    CallbackLease leasePointCallback() const;

    // Start blanking, output state and colour delay, in that order. `fill`:
    // the runs of the batch that the link added (in order, apart).
    void shapeOutput(std::span<LaserPoint> batch, std::span<const FillRun> fill = {});
    // The same for a batch whose fill ends it.
    void shapeOutput(PointBatch& batch);
    void setLastRequest(const RequestStats& stats) { lastRequest_ = stats; }

private:
    void workerMain();
    // Clears the stop and exit signals and marks a loop running, before one starts.
    void armLoop();
    // "<displayName> [<id>]" (either alone when the other is empty), taken
    // under identityMutex_: the manager names a controller whose worker may
    // already be reporting.
    std::string unitLabel() const;

    mutable std::mutex identityMutex_;
    std::string displayName_;
    std::string id_;
    std::atomic<bool> outputEnabled_{false};
    std::thread worker_;
    std::atomic<bool> running_{false};
    std::atomic<bool> exited_{false};
    platform::Interrupt stopSignal_;
    std::atomic<std::int64_t> stopRequestedNs_{0};        // live time; 0: no stop requested since the start
    std::atomic<std::int64_t> stopRequestedSteadyNs_{0};  // the same request in steady time
    platform::Interrupt exitSignal_;
    std::atomic<std::uint32_t> pointRate_{30000};
    std::atomic<bool> verbose_{false};

    std::shared_ptr<CallbackLease::Slot> sourceCallback_;
    mutable std::mutex callbackMutex_;

    PointBatch pointBuffer_;
    RequestStats lastRequest_{};

    std::atomic<double> scannerSyncDelay_{2.0};
    std::atomic<bool> scannerSyncEnabled_{true};
    mutable std::mutex delayMutex_;
    // The colour delay line: exactly delayLine_.size() entries, the front at
    // delayHead_ (a ring, so a steady delay moves no memory and allocates
    // nothing). Colours and intensity travel together: a projector that blanks
    // through i must see it in step with r, g and b.
    struct Colour {
        float r, g, b, i;
    };
    std::vector<Colour> delayLine_;
    std::size_t delayHead_ = 0;
    std::vector<Colour> delayScratch_;    // the next line, built from a batch
    std::vector<std::uint8_t> fillMask_;  // 1 for each fill point of the batch
    void clearDelayLineLocked();
    // Books a batch handed to the unit: when it went and when it plays out.
    void notePlayed(std::size_t points, std::uint32_t rate);
    // The steps of shapeOutput, each under delayMutex_.
    void applyStartBlankingLocked(std::span<LaserPoint> batch);
    void applyOutputStateLocked(std::span<LaserPoint> batch, bool enabled);
    void applyColourDelayLocked(std::span<LaserPoint> batch, std::uint32_t rate, std::span<const FillRun> fill);
    // Fits the line to the delay set now at `rate`; returns its length.
    std::size_t resizeDelayLineLocked(std::uint32_t rate);
    int startBlankRemaining_ = 0;
    int holdRemaining_ = 0;
    float heldX_ = 0.0f;
    float heldY_ = 0.0f;

    mutable std::mutex latencyMutex_;
    std::deque<double> latencySamples_;
    std::uint64_t sampleGeneration_ = 0;
    std::uint64_t cachedGeneration_ = ~std::uint64_t{0};
    LatencyStats cachedStats_{};

    std::atomic<int> bufferCapacity_{0};
    std::atomic<int> reportedFill_{0};
    std::atomic<std::uint32_t> reportedRate_{0};
    std::atomic<std::int64_t> reportTime_{0};
    std::atomic<bool> haveReport_{false};
    std::atomic<bool> connected_{false};
    std::atomic<std::int64_t> lastOutputTime_{0};
    // When what the unit was given has played out (worker thread writes).
    std::atomic<std::int64_t> playedOutAt_{0};
    std::atomic<std::int64_t> sourceLatencyMs_{0};
    std::atomic<std::int64_t> lastWarningTime_{0};
    std::atomic<std::int64_t> lastErrorTime_{0};
    const std::int64_t eventHoldWindowMs_ = 4000;
    mutable std::mutex eventMutex_;
    std::unordered_map<std::string, std::uint64_t> eventCounts_;
    std::unordered_map<std::string, std::int64_t> eventLogTimes_;
};

}  // namespace orvane::core
