#include "core/laser_controller_streaming.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "core/log.hpp"
#include "platform/alt_signal_stack.hpp"
#include "platform/clock.hpp"
#include "platform/live_wait.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_priority.hpp"

namespace orvane::core {

namespace {

constexpr std::size_t kPointBufferReserve = 30000;
std::atomic<std::size_t> pointBufferReserveSetting{kPointBufferReserve};
constexpr std::size_t kMaxLatencySamples = 512;
constexpr std::int64_t kEventLogIntervalNs = 1'000'000'000;
constexpr std::int64_t kWorkerJoinWarningMs = 5000;
constexpr std::int64_t kJoinPollMs = 10;
constexpr std::int64_t kJoinUnsignalledPollMs = 1;
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
constexpr std::int64_t kWorkerRestartFirstPauseMs = 100;
constexpr std::int64_t kWorkerRestartMaxPauseMs = 5000;
constexpr int kMaxDelayLinePoints = 1 << 20;

std::int64_t now() { return platform::nowNs(); }

struct CodeText {
    std::string_view code;
    std::string_view text;
};

constexpr CodeText kCodeTexts[] = {
    {"network.connect_failed", "Network connect failed"},
    {"network.connection_lost", "Network connection lost"},
    {"network.send_failed", "Network send failed"},
    {"network.receive_failed", "Network receive failed"},
    {"network.timeout", "Network timeout"},
    {"network.protocol_error", "Network protocol error"},
    {"network.packet_loss", "Network packet loss"},
    {"network.buffer_underflow", "Network underrun"},
    {"network.buffer_overrun", "Network buffer overrun"},
    {"etherdream.playback_idle", "Ether Dream underrun / playback idle"},
    {"etherdream.stream_starvation", "Computer performance underrun"},
    {"etherdream.stop_condition", "Ether Dream stop condition"},
    {"etherdream.reboot_required", "Ether Dream playback stuck - reboot DAC"},
    {"idn.discovery_stale", "IDN controller no longer visible"},
    {"idn.ping_timeout", "IDN ping timeout"},
    {"idn.ping_failed", "IDN ping failed"},
    {"idn.ping_protocol_error", "IDN ping protocol error"},
    {"usb.connect_failed", "USB connect failed"},
    {"usb.connection_lost", "USB connection lost"},
    {"usb.transfer_failed", "USB transfer failed"},
    {"usb.timeout", "USB timeout"},
    {"usb.status_error", "USB status error"},
    {"plugin.send.disconnected", "Plugin disconnected"},
    {"plugin.send.timeout", "Plugin send timeout"},
    {"plugin.send.busy", "Plugin busy"},
    {"plugin.send.protocol", "Plugin protocol error"},
    {"plugin.send.invalid_argument", "Plugin invalid argument"},
    {"plugin.send.internal", "Plugin internal error"},
    {"plugin.send.unknown", "Plugin send failed"},
    {"plugin.error", "Plugin error"},
};

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers
// ---------------------------------------------------------------------------

std::string_view errorCodeText(std::string_view code) {
    for (const auto& entry : kCodeTexts) {
        if (entry.code == code) return entry.text;
    }
    if (code.find('.') != std::string_view::npos) return code;
    return "Unknown error";
}

std::optional<BufferStatus> makeBufferStatus(int capacity, int fill) {
    if (capacity <= 0) return std::nullopt;
    return BufferStatus{std::clamp(fill, 0, capacity), capacity};
}

int clampToCapacity(int fill, int capacity) {
    if (capacity < 1) return 0;
    return std::clamp(fill, 0, capacity);
}

int clampBetween(int value, int a, int b) { return std::clamp(value, std::min(a, b), std::max(a, b)); }

std::optional<int> estimateRemainingPoints(int fill, std::int64_t reportTime, std::uint32_t rate, std::int64_t nowNs) {
    if (rate == 0 || reportTime == 0) return std::nullopt;
    if (nowNs - reportTime <= 0) return std::nullopt;
    const std::int64_t elapsedUs = (nowNs - reportTime) / 1000;
    if (elapsedUs == 0) return std::nullopt;
    const long long left = std::llround(static_cast<double>(fill) -
                                        static_cast<double>(elapsedUs) * static_cast<double>(rate) / 1000000.0);
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, kIntMax));
}

int estimateBufferedPoints(int fill, std::int64_t reportTime, std::uint32_t rate, int fallback, bool* estimated) {
    const auto e = estimateRemainingPoints(fill, reportTime, rate, now());
    if (estimated != nullptr) *estimated = e.has_value();
    return std::max(0, e ? *e : fallback);
}

int targetBufferPoints(std::uint32_t rate, int capacity, double latencyMs, int minimum, int headroom) {
    if (capacity <= 0) return 0;
    const int lo = std::clamp(minimum, 0, capacity);
    if (rate == 0) return lo;
    const double latency = std::isfinite(latencyMs) ? std::max(0.0, latencyMs) : 0.0;
    const double raw = latency * static_cast<double>(rate) / 1000.0;
    const long long target = raw >= static_cast<double>(kIntMax) ? kIntMax : std::llround(raw);
    const int room = std::min(std::max(0, capacity - lo), std::max(0, headroom));
    const int hi = std::max(lo, capacity - room);
    return static_cast<int>(std::clamp<long long>(target, lo, hi));
}

double pointsToMilliseconds(std::uint64_t points, std::uint32_t rate) {
    if (rate == 0 || points == 0) return 0.0;
    return std::max(0.0, static_cast<double>(points) * 1000.0 / static_cast<double>(rate));
}

int millisecondsToPoints(double ms, std::uint32_t rate) {
    if (rate == 0 || !(ms > 0.0)) return 0;
    const double raw = static_cast<double>(rate) * (ms / 1000.0);
    if (!std::isfinite(raw) || raw >= static_cast<double>(kIntMax)) return static_cast<int>(kIntMax);
    return static_cast<int>(std::clamp<long long>(std::llround(raw), 0, kIntMax));
}

int pointsForDuration(double ms, std::uint32_t rate) {
    if (rate == 0 || !std::isfinite(ms)) return 0;
    const double raw = static_cast<double>(rate) * ms / 1000.0;
    if (raw >= static_cast<double>(kIntMax)) return static_cast<int>(kIntMax);
    const long long n = std::llround(raw);
    if (n < 1) return 0;
    return static_cast<int>(n);
}

namespace {

// A float is NaN or infinite when all its exponent bits are set; adding one
// to a full exponent carries into the float's top bit (and never further).
// So OR-ing (bits & exponent mask) + exponent unit over a batch leaves a top
// bit set exactly when some value is not finite.
constexpr std::uint32_t kExponentMask = 0x7f800000u;
constexpr std::uint32_t kExponentUnit = 0x00800000u;

bool allFinite(const LaserPoint* points, std::size_t count) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i mask = _mm_set1_epi32(static_cast<int>(kExponentMask));
    const __m128i unit = _mm_set1_epi32(static_cast<int>(kExponentUnit));
    __m128i a0 = _mm_setzero_si128();
    __m128i a1 = _mm_setzero_si128();
    const auto* words = reinterpret_cast<const __m128i*>(points);
    for (std::size_t k = 0; k < count; ++k) {
        a0 = _mm_or_si128(a0, _mm_add_epi32(_mm_and_si128(_mm_loadu_si128(words + 2 * k), mask), unit));
        a1 = _mm_or_si128(a1, _mm_add_epi32(_mm_and_si128(_mm_loadu_si128(words + 2 * k + 1), mask), unit));
    }
    return _mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(a0, a1))) == 0;
#else
    std::uint32_t acc[8] = {};
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t w[8];
        std::memcpy(w, &points[k], sizeof(w));
        for (int j = 0; j < 8; ++j) acc[j] |= (w[j] & kExponentMask) + kExponentUnit;
    }
    std::uint32_t any = 0;
    for (const std::uint32_t a : acc) any |= a;
    return (any & 0x80000000u) == 0;
#endif
}

}  // namespace

void sanitizePoints(LaserPoint* points, std::size_t count) {
    static_assert(sizeof(LaserPoint) == 32);
    if (allFinite(points, count)) return;
    for (std::size_t k = 0; k < count; ++k) sanitizePoint(points[k]);
}

bool unitWasAway(std::int64_t gapNs, std::int64_t latencyNs) {
    constexpr std::int64_t kMinAwayNs = 250'000'000;
    return gapNs > std::max(kMinAwayNs, latencyNs);
}

double latencyPercentile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0.0;
    const double pos = std::clamp(q, 0.0, 1.0) * static_cast<double>(sorted.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    const auto hi = static_cast<std::size_t>(std::ceil(pos));
    if (lo == hi) return sorted[lo];
    return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

bool joinThreadWithTimeout(std::thread& thread, const std::atomic<bool>& exited, std::int64_t timeoutMs,
                           std::string_view name, const platform::Interrupt* exitSignal) {
    if (!thread.joinable()) return true;
    if (thread.get_id() == std::this_thread::get_id()) {
        // Joining oneself would wait forever.
        log::logErrorJoined("[shutdown] refusing to join a thread from itself:",
                            name.empty() ? std::string_view("(unnamed)") : name);
        return false;
    }
    // The warning is timed on the clock seam. The wait steps are real time,
    // so a paused test clock cannot keep a finished thread from being joined
    // and an auto-advancing one cannot race through the timeout; a thread that
    // raises `exitSignal` ends its step at once.
    auto& clock = platform::steadyClock();
    platform::SteadyClock realTime;
    const std::int64_t start = clock.nowNs();
    bool warned = false;
    while (!exited.load(std::memory_order_acquire)) {
        if (!warned && clock.nowNs() >= start + timeoutMs * 1'000'000) {
            log::logInfoJoined("[shutdown] thread did not exit within timeout ",
                               name.empty() ? std::string_view("(unnamed)") : name,
                               " - waiting to avoid detached owner access");
            warned = true;
        }
        if (exitSignal != nullptr) {
            realTime.sleepForMs(kJoinPollMs, exitSignal);
        } else {
            realTime.sleepForMs(kJoinUnsignalledPollMs);
        }
    }
    thread.join();
    thread = std::thread();
    return !warned;
}

// ---------------------------------------------------------------------------
// Callback slots: one per installed callback, counting the calls in progress
// ---------------------------------------------------------------------------

struct LaserControllerStreaming::CallbackLease::Slot {
    PointCallback callback;
    const void* owner = nullptr;
    // Uses in progress. Counted without a lock on the hot path; a replacer
    // raises `waiting` and sleeps on `idle` until the count drops.
    std::atomic<int> inUse{0};
    std::atomic<bool> waiting{false};
    std::mutex mutex;
    std::condition_variable idle;
};

namespace {
// The slot whose callback the current thread is using, so that a replacement
// made from inside the callback does not wait for itself.
thread_local const void* tlsActiveSlot = nullptr;
}  // namespace

LaserControllerStreaming::CallbackLease::CallbackLease(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {
    // The use count was raised by the caller under the callback mutex.
    tlsActiveSlot = slot_.get();
}

LaserControllerStreaming::CallbackLease::~CallbackLease() {
    if (!slot_) return;
    if (tlsActiveSlot == slot_.get()) tlsActiveSlot = nullptr;
    slot_->inUse.fetch_sub(1);
    if (slot_->waiting.load()) {
        // Taking the mutex orders this wake-up after the replacer's check.
        std::lock_guard lock(slot_->mutex);
        slot_->idle.notify_all();
    }
}

LaserControllerStreaming::CallbackLease::CallbackLease(CallbackLease&& other) noexcept
    : slot_(std::move(other.slot_)) {}

LaserControllerStreaming::CallbackLease& LaserControllerStreaming::CallbackLease::operator=(
    CallbackLease&& other) noexcept {
    if (this != &other) {
        CallbackLease drop(std::move(*this));
        slot_ = std::move(other.slot_);
    }
    return *this;
}

LaserControllerStreaming::CallbackLease::operator bool() const { return slot_ && slot_->callback; }

const PointCallback& LaserControllerStreaming::CallbackLease::callback() const {
    static const PointCallback kNone;
    return slot_ ? slot_->callback : kNone;
}

// ---------------------------------------------------------------------------
// LaserControllerStreaming
// ---------------------------------------------------------------------------

void setPointBufferReserve(std::size_t points) { pointBufferReserveSetting.store(points, std::memory_order_relaxed); }

std::size_t pointBufferReserve() { return pointBufferReserveSetting.load(std::memory_order_relaxed); }

LaserControllerStreaming::LaserControllerStreaming() { pointBuffer_.reserve(pointBufferReserve()); }

LaserControllerStreaming::~LaserControllerStreaming() {
    if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id()) {
        // The last owner let go on the worker itself: it cannot be joined from
        // here, and a joinable handle must not be destroyed.
        running_.store(false, std::memory_order_release);
        log::logError("[LaserControllerStreaming] controller destroyed on its own worker thread");
        worker_.detach();
        return;
    }
    stopThread();
}

void LaserControllerStreaming::setIdentity(std::string id, std::string displayName) {
    std::lock_guard lock(identityMutex_);
    id_ = std::move(id);
    displayName_ = std::move(displayName);
}

std::string LaserControllerStreaming::id() const {
    std::lock_guard lock(identityMutex_);
    return id_;
}

std::string LaserControllerStreaming::displayName() const {
    std::lock_guard lock(identityMutex_);
    return displayName_;
}

std::string LaserControllerStreaming::unitLabel() const {
    std::lock_guard lock(identityMutex_);
    if (id_.empty() || id_ == displayName_) return displayName_;
    if (displayName_.empty()) return id_;
    return displayName_ + " [" + id_ + "]";
}

void LaserControllerStreaming::setPointRate(std::uint32_t rate) { pointRate_.store(rate, std::memory_order_release); }

std::uint32_t LaserControllerStreaming::pointRate() const { return pointRate_.load(std::memory_order_acquire); }

void LaserControllerStreaming::startThread() {
    if (running_.load(std::memory_order_acquire)) return;
    if (worker_.joinable()) {
        // A previous worker ended on its own (run returned); collect it.
        joinThreadWithTimeout(worker_, exited_, kWorkerJoinWarningMs, "LaserControllerStreaming::worker", &exitSignal_);
    }
    armLoop();
    try {
        worker_ = std::thread([this] {
            platform::setCurrentThreadName("dev-worker");
            // A stack overflow in a plugin's streaming call still runs the crash hook.
            const platform::AltSignalStack altStack;
            workerMain();
        });
    } catch (...) {
        running_.store(false, std::memory_order_release);
        exited_.store(true, std::memory_order_release);
        exitSignal_.raise();
        throw;
    }
}

void LaserControllerStreaming::armLoop() {
    exited_.store(false, std::memory_order_release);
    exitSignal_.clear();
    stopSignal_.clear();
    stopRequestedNs_.store(0, std::memory_order_release);
    running_.store(true, std::memory_order_release);
}

void LaserControllerStreaming::runWorkerHere() {
    if (running_.load(std::memory_order_acquire) || worker_.joinable()) return;
    armLoop();
    workerMain();
}

bool LaserControllerStreaming::stopThread() {
    if (verbose()) log::logInfo("[LaserControllerStreaming] stopThread()");
    running_.store(false, std::memory_order_release);
    stopSignal_.raise();
    return joinThreadWithTimeout(worker_, exited_, kWorkerJoinWarningMs, "LaserControllerStreaming::worker",
                                 &exitSignal_);
}

void LaserControllerStreaming::requestStop() {
    running_.store(false, std::memory_order_release);
    stopSignal_.raise();
    std::int64_t none = 0;
    // Live time: a stop of the whole program is no time the worker took.
    const platform::LiveMark now = platform::LiveMark::now(platform::steadyClock());
    if (stopRequestedNs_.load(std::memory_order_acquire) == 0) {
        // The steady reading first: whoever sees the live one sees it.
        stopRequestedSteadyNs_.store(now.steadyNs, std::memory_order_release);
    }
    stopRequestedNs_.compare_exchange_strong(none, now.liveNs, std::memory_order_acq_rel);
}

bool LaserControllerStreaming::stopThreadWithin(std::int64_t timeoutMs) {
    requestStop();
    if (!worker_.joinable()) return true;
    if (onWorkerThread()) return false;
    auto& clock = platform::steadyClock();
    platform::SteadyClock realTime;
    // Counted from the first request: stops of many controllers one after
    // another then wait for all of them together, not each in turn.
    // And at its steady ceiling: a starved program still ends its stop.
    const platform::LiveMark requested{stopRequestedNs_.load(std::memory_order_acquire),
                                       stopRequestedSteadyNs_.load(std::memory_order_acquire)};
    const platform::LiveDeadline deadline(clock, requested, timeoutMs * 1'000'000);
    while (!exited_.load(std::memory_order_acquire)) {
        if (deadline.passed()) return false;
        realTime.sleepForMs(kJoinPollMs, &exitSignal_);
    }
    worker_.join();
    worker_ = std::thread();
    return true;
}

void LaserControllerStreaming::abandonWorker() {
    if (worker_.joinable() && !onWorkerThread()) worker_.detach();
}

namespace {

// Logs the failed priority steps of this process once per call name.
void logPriorityFailures(const std::vector<platform::ThreadPriorityBoost::Failure>& failures) {
    static std::mutex loggedMutex;
    static std::vector<std::string> logged;
    for (const auto& f : failures) {
        {
            std::lock_guard lock(loggedMutex);
            if (std::find(logged.begin(), logged.end(), f.call) != logged.end()) continue;
            logged.push_back(f.call);
        }
        log::logInfoJoined("[LaserControllerStreaming] " + f.call + " failed", f.errorCode);
    }
}

// Raises the worker's priority for the life of the worker body.
class WorkerPriorityGuard {
public:
    WorkerPriorityGuard() { logPriorityFailures(boost_.failures()); }
    ~WorkerPriorityGuard() {
        boost_.revert();
        logPriorityFailures(boost_.revertFailures());
    }

private:
    platform::ThreadPriorityBoost boost_;
};

}  // namespace

void LaserControllerStreaming::workerMain() {
    // A driver loop that throws is reported and run again, so later senders
    // are still served; the pause doubles while it keeps failing at once.
    std::int64_t pauseMs = kWorkerRestartFirstPauseMs;
    for (;;) {
        const std::int64_t startedNs = now();
        bool failed = false;
        try {
            WorkerPriorityGuard guard;
            run();
        } catch (const std::exception& e) {
            log::logErrorJoined("[LaserControllerStreaming] uncaught exception in worker thread", e.what());
            failed = true;
        } catch (...) {
            log::logError("[LaserControllerStreaming] uncaught unknown exception in worker thread");
            failed = true;
        }
        if (!failed) break;
        reportEvent(EventSeverity::Error, "network.connection_lost");
        setConnected(false);
        {
            // Whatever state made the loop fail is not carried into the next run.
            std::lock_guard lock(delayMutex_);
            clearDelayLineLocked();
        }
        if (now() - startedNs > kWorkerRestartMaxPauseMs * 1'000'000) pauseMs = kWorkerRestartFirstPauseMs;
        if (!running_.load(std::memory_order_acquire)) break;
        platform::steadyClock().sleepForMs(pauseMs, &stopSignal_);
        if (!running_.load(std::memory_order_acquire)) break;
        std::string name;
        {
            std::lock_guard lock(identityMutex_);
            name = displayName_;
        }
        log::logInfoJoined("[LaserControllerStreaming] worker restarted", name, "after_ms", pauseMs);
        pauseMs = std::min(pauseMs * 2, kWorkerRestartMaxPauseMs);
    }
    exited_.store(true, std::memory_order_release);
    exitSignal_.raise();
}

// --- callback ---

void LaserControllerStreaming::replacePointCallback(PointCallback callback, const void* owner) {
    std::shared_ptr<CallbackLease::Slot> fresh;
    if (callback) {
        fresh = std::make_shared<CallbackLease::Slot>();
        fresh->callback = std::move(callback);
        fresh->owner = owner;
    }
    std::shared_ptr<CallbackLease::Slot> old;
    {
        std::lock_guard lock(callbackMutex_);
        old = std::exchange(sourceCallback_, std::move(fresh));
    }
    if (!old) return;
    // No new use of `old` can start now; wait for those in progress, except
    // the one this thread may be inside of.
    const int own = tlsActiveSlot == old.get() ? 1 : 0;
    old->waiting.store(true);
    std::unique_lock lock(old->mutex);
    old->idle.wait(lock, [&] { return old->inUse.load() <= own; });
}

const void* LaserControllerStreaming::pointCallbackOwner() const {
    std::lock_guard lock(callbackMutex_);
    return sourceCallback_ ? sourceCallback_->owner : nullptr;
}

bool LaserControllerStreaming::hasPointCallback() const {
    std::lock_guard lock(callbackMutex_);
    return sourceCallback_ != nullptr;
}

LaserControllerStreaming::CallbackLease LaserControllerStreaming::leasePointCallback() const {
    std::lock_guard lock(callbackMutex_);
    if (!sourceCallback_) return CallbackLease();
    // Counted under the callback mutex, so a replacement either sees this use
    // or this lease already took the new callback.
    sourceCallback_->inUse.fetch_add(1);
    return CallbackLease(sourceCallback_);
}

// --- point requests ---

std::int64_t LaserControllerStreaming::outputGapNs() const {
    if (lastOutputTime_.load(std::memory_order_acquire) == 0) return 0;
    return std::max<std::int64_t>(0, now() - playedOutAt_.load(std::memory_order_acquire));
}

void LaserControllerStreaming::setSourceLatencyMs(std::int64_t ms) {
    sourceLatencyMs_.store(std::max<std::int64_t>(0, ms), std::memory_order_release);
}

bool LaserControllerStreaming::requestPoints(const PointFillRequest& request) {
    const std::uint64_t produced = [&]() -> std::uint64_t {
        CallbackLease lease = leasePointCallback();
        if (!lease) return std::numeric_limits<std::uint64_t>::max();
        pointBuffer_.clear();
        lease.callback()(request, pointBuffer_);
        return pointBuffer_.size();
    }();
    if (produced == std::numeric_limits<std::uint64_t>::max()) {
        lastRequest_ = RequestStats{false, request.needMin, request.needMax, 0, 0, 0, 0};
        return false;
    }
    if (produced > request.needMax) {
        log::logInfoJoined("[LaserControllerStreaming::requestPoints] clamped oversized point request", "maximum",
                           request.needMax, "actual", produced);
        pointBuffer_.resize(request.needMax);
    } else if (produced < request.needMin) {
        pointBuffer_.appendFill(request.needMin - produced, kPaddingPoint);
    }
    sanitizePoints(pointBuffer_.data(), pointBuffer_.size());
    shapeOutput(pointBuffer_);
    lastRequest_ = RequestStats{true,
                                request.needMin,
                                request.needMax,
                                produced,
                                pointBuffer_.size(),
                                produced < request.needMin ? request.needMin - produced : 0,
                                produced > request.needMax ? produced - request.needMax : 0};
    return true;
}

// --- shaping ---

void LaserControllerStreaming::notePlayed(std::size_t points, std::uint32_t rate) {
    const std::int64_t t = now();
    lastOutputTime_.store(t, std::memory_order_release);
    const std::int64_t span = rate == 0 ? 0 : static_cast<std::int64_t>(static_cast<double>(points) * 1e9 / rate);
    // The batch plays after what the unit still holds. A unit holds no more
    // than its last two batches (a frame device plays one and keeps the
    // next), so a rate that runs slightly fast, or points a driver dropped,
    // never push the estimate further ahead than that.
    const std::int64_t from = std::max(playedOutAt_.load(std::memory_order_relaxed), t);
    playedOutAt_.store(std::min(from + span, t + 2 * span), std::memory_order_release);
}

void LaserControllerStreaming::shapeOutput(PointBatch& batch) {
    const FillRun fill{batch.fillFrom(), batch.size()};
    shapeOutput(batch.span(), std::span<const FillRun>(&fill, fill.begin < fill.end ? 1 : 0));
}

void LaserControllerStreaming::shapeOutput(std::span<LaserPoint> batch, std::span<const FillRun> fill) {
    const bool enabled = outputEnabled();
    const bool syncOn = scannerSyncEnabled();
    const std::uint32_t rate = pointRate();
    // Every served batch passes here on its way to the unit.
    if (!batch.empty()) notePlayed(batch.size(), rate);
    std::lock_guard lock(delayMutex_);
    applyStartBlankingLocked(batch);
    applyOutputStateLocked(batch, enabled);
    if (!syncOn) {
        clearDelayLineLocked();
        return;
    }
    applyColourDelayLocked(batch, rate, fill);
}

void LaserControllerStreaming::applyStartBlankingLocked(std::span<LaserPoint> batch) {
    // Carried over between batches.
    for (std::size_t k = 0; k < batch.size() && startBlankRemaining_ > 0; ++k, --startBlankRemaining_) {
        batch[k].r = batch[k].g = batch[k].b = 0.0f;
    }
}

void LaserControllerStreaming::applyOutputStateLocked(std::span<LaserPoint> batch, bool enabled) {
    // Remember where the beam is; when disabled, dark and held at the last
    // position, then parked at the centre.
    if (enabled) {
        if (!batch.empty()) {
            heldX_ = batch.back().x;
            heldY_ = batch.back().y;
        }
        return;
    }
    for (auto& p : batch) {
        p.r = p.g = p.b = 0.0f;
        if (holdRemaining_ > 0) {
            p.x = heldX_;
            p.y = heldY_;
            --holdRemaining_;
        } else {
            p.x = 0.0f;
            p.y = 0.0f;
        }
    }
}

std::size_t LaserControllerStreaming::resizeDelayLineLocked(std::uint32_t rate) {
    const double delayTenths = std::max(0.0, scannerSyncDelay());
    // The line never holds more than a second of points, whatever was set.
    const auto maxLine = static_cast<std::size_t>(std::min(pointsForDuration(1000.0, rate), kMaxDelayLinePoints));
    const std::size_t d = std::min(
        delayTenths > 0.0 ? static_cast<std::size_t>(pointsForDuration(delayTenths * 0.1, rate)) : 0, maxLine);
    if (delayLine_.size() != d) {
        // Put the front first, then pad at the back with the padding point's
        // (dark) colour or drop from the back.
        std::rotate(delayLine_.begin(), delayLine_.begin() + static_cast<std::ptrdiff_t>(delayHead_), delayLine_.end());
        delayHead_ = 0;
        delayLine_.resize(d, Colour{kPaddingPoint.r, kPaddingPoint.g, kPaddingPoint.b, kPaddingPoint.i});
    }
    return d;
}

void LaserControllerStreaming::applyColourDelayLocked(std::span<LaserPoint> batch, std::uint32_t rate,
                                                      std::span<const FillRun> fill) {
    // Colours and intensity trail positions by d points. The fill the link
    // added stands for "nothing to draw": no sender drew there, so it keeps
    // its own dark colour and what the line would hand it is dropped. Its
    // colour still enters the line, so a run of fill empties it of the
    // colours before. A sender's own points, dark or not, take theirs.
    const std::size_t d = resizeDelayLineLocked(rate);
    if (d == 0) return;
    const std::uint8_t* isFill = nullptr;
    if (!fill.empty()) {
        fillMask_.assign(batch.size(), 0);
        for (const FillRun& run : fill) {
            const std::size_t end = std::min(run.end, batch.size());
            if (run.begin < end)
                std::fill(fillMask_.begin() + static_cast<std::ptrdiff_t>(run.begin),
                          fillMask_.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{1});
        }
        isFill = fillMask_.data();
    }
    const auto keepsOwn = [isFill](std::size_t k) { return isFill != nullptr && isFill[k] != 0; };
    // r, g, b and i lie next to each other: move them as one 16-byte block.
    static_assert(offsetof(LaserPoint, g) == offsetof(LaserPoint, r) + sizeof(float) &&
                  offsetof(LaserPoint, b) == offsetof(LaserPoint, g) + sizeof(float) &&
                  offsetof(LaserPoint, i) == offsetof(LaserPoint, b) + sizeof(float) &&
                  sizeof(Colour) == 4 * sizeof(float));
    Colour* line = delayLine_.data();
    LaserPoint* points = batch.data();
    const std::size_t n = batch.size();
    if (n >= d) {
        // Point k takes the colour of point k - d of this batch, the first d
        // points take the line's colours, and the last d colours of the batch
        // become the new line (oldest first). Each point is written once,
        // from the back, so every point is still as it came when it is read.
        delayScratch_.resize(d);
        Colour* saved = delayScratch_.data();
        for (std::size_t k = 0; k < d; ++k) std::memcpy(&saved[k], &points[n - d + k].r, sizeof(Colour));
        for (std::size_t k = n; k-- > d;) {
            if (!keepsOwn(k)) std::memcpy(&points[k].r, &points[k - d].r, sizeof(Colour));
        }
        std::size_t head = delayHead_;
        for (std::size_t k = 0; k < d; ++k) {
            if (!keepsOwn(k)) std::memcpy(&points[k].r, &line[head], sizeof(Colour));
            if (++head == d) head = 0;
        }
        delayLine_.swap(delayScratch_);
        delayHead_ = 0;
        return;
    }
    // A batch shorter than the delay: append each point at the back and take
    // the front off, which with the line full is one swap in the ring.
    std::size_t head = delayHead_;
    for (std::size_t k = 0; k < n; ++k) {
        const Colour delayed = line[head];
        const bool own = keepsOwn(k);
        std::memcpy(&line[head], &points[k].r, sizeof(Colour));
        if (!own) std::memcpy(&points[k].r, &delayed, sizeof(Colour));
        if (++head == d) head = 0;
    }
    delayHead_ = head;
}

void LaserControllerStreaming::clearDelayLineLocked() {
    delayLine_.clear();
    delayHead_ = 0;
}

void LaserControllerStreaming::applyStartBlanking(std::span<LaserPoint> batch) {
    std::lock_guard lock(delayMutex_);
    applyStartBlankingLocked(batch);
}

void LaserControllerStreaming::setOutputEnabled(bool enabled) {
    const bool was = outputEnabled_.exchange(enabled, std::memory_order_acq_rel);
    if (was == enabled) return;
    const std::uint32_t rate = pointRate();
    std::lock_guard lock(delayMutex_);
    if (enabled) {
        startBlankRemaining_ = pointsForDuration(1.0, rate);
    } else {
        const double delayMs = scannerSyncEnabled() ? std::max(0.0, scannerSyncDelay()) * 0.1 : 0.0;
        const long long hold = static_cast<long long>(pointsForDuration(delayMs, rate)) + pointsForDuration(1.0, rate);
        holdRemaining_ = static_cast<int>(std::min<long long>(hold, kIntMax));
    }
    clearDelayLineLocked();
}

void LaserControllerStreaming::setScannerSyncDelay(double tenthsOfMs) {
    scannerSyncDelay_.store(std::isfinite(tenthsOfMs) ? std::max(0.0, tenthsOfMs) : 0.0, std::memory_order_release);
}

void LaserControllerStreaming::setScannerSyncEnabled(bool enabled) {
    const bool was = scannerSyncEnabled_.exchange(enabled, std::memory_order_acq_rel);
    if (was == enabled) return;
    std::lock_guard lock(delayMutex_);
    clearDelayLineLocked();
}

void LaserControllerStreaming::resetStreamState() {
    const std::uint32_t rate = pointRate();
    std::lock_guard lock(delayMutex_);
    startBlankRemaining_ = pointsForDuration(1.0, rate);
    clearDelayLineLocked();
}

// --- connection and device buffer ---

void LaserControllerStreaming::setConnected(bool connected) { connected_.store(connected, std::memory_order_release); }

void LaserControllerStreaming::setBufferCapacity(int capacity) {
    bufferCapacity_.store(std::max(0, capacity), std::memory_order_release);
}

void LaserControllerStreaming::reportBufferFill(int fill, std::uint32_t rate) { reportBufferFillAt(fill, now(), rate); }

void LaserControllerStreaming::reportBufferFillAt(int fill, std::int64_t timeNs, std::uint32_t rate) {
    reportedFill_.store(std::max(0, fill), std::memory_order_release);
    reportedRate_.store(rate != 0 ? rate : pointRate(), std::memory_order_release);
    reportTime_.store(timeNs, std::memory_order_release);
    haveReport_.store(true, std::memory_order_release);
}

void LaserControllerStreaming::clearBufferReport() {
    bufferCapacity_.store(0, std::memory_order_release);
    reportedFill_.store(0, std::memory_order_release);
    reportedRate_.store(0, std::memory_order_release);
    reportTime_.store(0, std::memory_order_release);
    haveReport_.store(false, std::memory_order_release);
}

// --- events and health ---

void LaserControllerStreaming::reportEvent(EventSeverity severity, std::string_view code, bool logLine) {
    if (code.empty() || severity == EventSeverity::None) return;
    const std::int64_t t = now();
    std::uint64_t count = 0;
    bool due = false;
    {
        std::lock_guard lock(eventMutex_);
        const std::string key(code);
        count = ++eventCounts_[key];
        auto [it, created] = eventLogTimes_.try_emplace(key, 0);
        due = created || count == 1 || it->second == 0 || t - it->second >= kEventLogIntervalNs;
        if (due) it->second = t;
    }
    if (severity == EventSeverity::Error) {
        lastErrorTime_.store(t, std::memory_order_release);
    } else {
        lastWarningTime_.store(t, std::memory_order_release);
    }
    if (!due || !logLine) return;
    // The unit last: a log with several units must say whose event it is.
    std::string line = log::joinLogWords("[LaserControllerStreaming] controller event", severityName(severity), code,
                                         errorCodeText(code), "count", count);
    if (const std::string unit = unitLabel(); !unit.empty()) line = log::joinLogWords(line, "unit", unit);
    if (severity == EventSeverity::Error) {
        log::logError(line);
    } else {
        log::logInfo(line);
    }
}

void LaserControllerStreaming::reportError(std::string_view code) {
    reportEvent(EventSeverity::Error, code);
    setConnected(false);
}

void LaserControllerStreaming::reportWarning(std::string_view code) { reportEvent(EventSeverity::Warning, code); }

EventSeverity LaserControllerStreaming::healthStatus() const {
    if (!connected_.load(std::memory_order_acquire)) return EventSeverity::Error;
    const std::int64_t t = now();
    const std::int64_t w = lastWarningTime_.load(std::memory_order_acquire);
    const std::int64_t e = lastErrorTime_.load(std::memory_order_acquire);
    if (eventHoldWindowMs_ <= 0 || (w == 0 && e == 0)) return EventSeverity::None;
    const std::int64_t latest = std::max(w, e);
    const std::int64_t age = t - latest;
    if (age >= 0 && age <= eventHoldWindowMs_ * 1'000'000) {
        return e == latest ? EventSeverity::Error : EventSeverity::Warning;
    }
    return EventSeverity::None;
}

std::uint64_t LaserControllerStreaming::eventCount(std::string_view code) const {
    std::lock_guard lock(eventMutex_);
    const auto it = eventCounts_.find(std::string(code));
    return it == eventCounts_.end() ? 0 : it->second;
}

std::unordered_map<std::string, std::uint64_t> LaserControllerStreaming::eventCounts() const {
    std::lock_guard lock(eventMutex_);
    return eventCounts_;
}

// --- statistics ---

void LaserControllerStreaming::recordLatencySample(std::int64_t nanoseconds) {
    const double ms = static_cast<double>(nanoseconds) / 1e6;
    if (!std::isfinite(ms) || ms < 0.0) return;
    std::lock_guard lock(latencyMutex_);
    latencySamples_.push_back(ms);
    ++sampleGeneration_;
    while (latencySamples_.size() > kMaxLatencySamples) latencySamples_.pop_front();
}

std::optional<LatencyStats> LaserControllerStreaming::latencyStats() {
    std::lock_guard lock(latencyMutex_);
    if (latencySamples_.empty()) return std::nullopt;
    if (cachedGeneration_ == sampleGeneration_) return cachedStats_;
    std::vector<double> sorted(latencySamples_.begin(), latencySamples_.end());
    std::sort(sorted.begin(), sorted.end());
    cachedStats_ = LatencyStats{latencyPercentile(sorted, 0.5), latencyPercentile(sorted, 0.95),
                                latencyPercentile(sorted, 0.99), sorted.back(), sorted.size()};
    cachedGeneration_ = sampleGeneration_;
    return cachedStats_;
}

std::optional<BufferStatus> LaserControllerStreaming::estimateBufferFill() {
    const int capacity = bufferCapacity_.load(std::memory_order_acquire);
    if (capacity <= 0) return std::nullopt;
    if (!haveReport_.load(std::memory_order_acquire)) return BufferStatus{0, capacity};
    std::uint32_t rate = reportedRate_.load(std::memory_order_acquire);
    if (rate == 0) rate = pointRate();
    const int reported = reportedFill_.load(std::memory_order_acquire);
    const auto e = estimateRemainingPoints(reported, reportTime_.load(std::memory_order_acquire), rate, now());
    const int fill = e ? std::max(0, *e) : std::max(0, reported);
    return makeBufferStatus(capacity, fill);
}

double LaserControllerStreaming::pointsToMilliseconds(std::uint64_t points) const {
    return core::pointsToMilliseconds(points, pointRate());
}

int LaserControllerStreaming::millisecondsToPoints(double ms) const {
    return core::millisecondsToPoints(ms, pointRate());
}

}  // namespace orvane::core
