#include "core/net/net_service.hpp"

#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "platform/clock.hpp"
#include "platform/forked_child.hpp"
#include "platform/thread_name.hpp"

#include <asio/basic_waitable_timer.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

namespace orvane::net {

namespace {

// Deadline timers read the process clock seam, so a test's ManualClock drives
// them. While a test clock is installed the reactor re-checks timers every
// couple of milliseconds, since advancing that clock does not wake it.
struct SeamClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SeamClock, duration>;
    [[maybe_unused]] static constexpr bool is_steady = true;  // the clock concept asks for it
    static time_point now() noexcept { return time_point(duration(platform::nowNs())); }
};

struct SeamWaitTraits {
    static constexpr std::chrono::nanoseconds kTestClockStep = std::chrono::milliseconds(2);

    static SeamClock::duration capped(SeamClock::duration d) {
        if (dynamic_cast<const platform::SteadyClock*>(&platform::steadyClock()) != nullptr) return d;
        return d < kTestClockStep ? d : kTestClockStep;
    }
    static SeamClock::duration to_wait_duration(const SeamClock::duration& d) { return capped(d); }
    static SeamClock::duration to_wait_duration(const SeamClock::time_point& t) { return capped(t - SeamClock::now()); }
};

using DeadlineTimer = asio::basic_waitable_timer<SeamClock, SeamWaitTraits, asio::any_io_executor>;

// How often a waiting caller checks whether its context stopped under it
// (only at process exit, when pending handlers are abandoned).
constexpr auto kStoppedPoll = std::chrono::milliseconds(20);

std::atomic<NetService*> g_service{nullptr};

// The io_context behind the executors the sockets use (the context's own or a
// strand on it); nullptr for any other kind. Throws for an empty executor.
asio::io_context* contextOf(const asio::any_io_executor& executor) {
    if (!executor) throw asio::execution::bad_executor();
    if (const auto* plain = executor.target<asio::io_context::executor_type>()) return &plain->context();
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return &strand->get_inner_executor().context();
    }
    return nullptr;
}

// Why a call on this executor can never be served, or nullptr when it can.
const char* unservableReason(asio::io_context* context) {
    if (context == nullptr) return nullptr;
    if (context->get_executor().running_in_this_thread()) return "called on the network I/O thread";
    if (context->stopped()) return "network I/O context stopped";
    return nullptr;
}

struct DeadlineState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool timedOut = false;
    std::error_code ec = would_block_error();

    // Makes `result` final unless a result already is. Returns whether it did.
    bool finish(const std::error_code& result) {
        {
            std::lock_guard lock(mutex);
            if (done) return false;
            ec = result;
            done = true;
        }
        cv.notify_all();
        return true;
    }
};

void cancelTimer(DeadlineTimer& timer) {
    try {
        timer.cancel();
    } catch (const std::exception& e) {
        log::logErrorJoined("[with_deadline] timer cancel failed", e.what());
    } catch (...) {
        log::logErrorJoined("[with_deadline] timer cancel failed", "unknown exception");
    }
}

std::error_code codeOf(const std::exception& e) {
    if (auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code();
    return aborted_error();
}

// Waits for `done`, giving up with aborted_error() if the context stops first
// (its pending handlers would never run).
std::error_code awaitResult(DeadlineState& state, asio::io_context* context) {
    std::unique_lock lock(state.mutex);
    while (!state.done) {
        if (context == nullptr) {
            state.cv.wait(lock);
            continue;
        }
        state.cv.wait_for(lock, kStoppedPoll);
        if (!state.done && context->stopped()) {
            state.ec = aborted_error();
            state.done = true;
        }
    }
    return state.ec;
}

// The deadline passed: marks the wait timed out and cancels the operation.
void onDeadline(DeadlineState& state, const DeadlineCancel& cancel, std::chrono::milliseconds timeout,
                const std::string& label, bool log) {
    {
        std::lock_guard lock(state.mutex);
        if (state.done) return;
        state.timedOut = true;
    }
    if (log) log::logInfoJoined("[with_deadline] timeout fired after", timeout.count(), "ms", label);
    // The cancelled operation completes with "aborted" and its
    // completion turns that into a timeout. If the cancel itself
    // fails that completion may never come, so finish here.
    try {
        cancel();
    } catch (const std::exception& e) {
        log::logErrorJoined("[with_deadline] cancel failed", label, e.what());
        state.finish(timed_out_error());
    } catch (...) {
        log::logErrorJoined("[with_deadline] cancel failed", label, "unknown exception");
        state.finish(timed_out_error());
    }
}

// The operation completed: its result (a timeout when it was aborted by the
// deadline) becomes final and the timer is cancelled.
void onOperationDone(DeadlineState& state, DeadlineTimer& timer, const std::error_code& opEc) {
    std::error_code result;
    {
        std::lock_guard lock(state.mutex);
        if (state.done) return;
        // An operation that completed keeps its success even
        // if the deadline fired meanwhile: its data is real.
        if (!opEc) {
            result = opEc;
        } else if (state.timedOut) {
            result = timed_out_error();
        } else {
            result = opEc;
        }
        state.ec = result;
        state.done = true;
    }
    cancelTimer(timer);
    state.cv.notify_all();
}

// On the executor: arms the deadline timer, then starts the operation. A
// start that throws ends the wait with its error at once.
void startWithDeadline(const std::shared_ptr<DeadlineState>& state, const std::shared_ptr<DeadlineTimer>& timer,
                       const std::shared_ptr<DeadlineStart>& startFn, const std::shared_ptr<DeadlineCancel>& cancelFn,
                       std::chrono::milliseconds timeout, const std::string& label, bool log) {
    try {
        const auto deadline = detail::deadline_after(platform::nowNs(), timeout);
        timer->cancel();
        timer->expires_at(SeamClock::time_point(SeamClock::duration(deadline)));
        timer->async_wait([state, cancelFn, timeout, label, log](const std::error_code& ec) {
            if (ec == aborted_error()) return;  // cancelled: the operation ended first
            onDeadline(*state, *cancelFn, timeout, label, log);
        });
        (*startFn)([state, timer](const std::error_code& opEc) { onOperationDone(*state, *timer, opEc); });
    } catch (const std::exception& e) {
        log::logErrorJoined("[with_deadline] async start failed", label, e.what());
        state->finish(codeOf(e));
        cancelTimer(*timer);
    } catch (...) {
        log::logErrorJoined("[with_deadline] async start failed", label, "unknown exception");
        state->finish(aborted_error());
        cancelTimer(*timer);
    }
}

}  // namespace

NetService::NetService() {
    io_ = std::make_shared<asio::io_context>();
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    ioThread_ = std::thread([this] {
        orvane::platform::setCurrentThreadName("net-io");
        runIo();
    });
    log::logInfo("Creating NetService object");
}

NetService& NetService::instance() {
    static NetService* const service = [] {
        auto* created = new NetService();
        g_service.store(created, std::memory_order_release);
        std::atexit(&NetService::teardownAtExit);
        return created;
    }();
    return *service;
}

void NetService::runIo() {
    // A handler that throws is logged and the context served again, so one
    // faulty completion never ends network service for the process.
    for (;;) {
        if (io_->stopped()) return;
        try {
            io_->run();
            return;
        } catch (const std::exception& e) {
            log::logError(std::string("[NetService] uncaught exception in IO thread ") + e.what());
        } catch (...) {
            log::logError("[NetService] uncaught unknown exception in IO thread");
        }
    }
}

void NetService::teardown() {
    work_.reset();
    io_->stop();
    if (ioThread_.joinable()) ioThread_.join();
    // The stopped context itself stays: late callers get aborted_error() at
    // once instead of a dangling context.
}

void NetService::teardownAtExit() {
    // A child forked from the program has no IO thread; its context is the program's.
    if (orvane::platform::inForkedChild()) return;
    if (auto* service = g_service.load(std::memory_order_acquire)) service->teardown();
}

std::shared_ptr<asio::io_context> shared_io_context() { return NetService::instance().io(); }

std::error_code with_deadline(const asio::any_io_executor& executor, std::chrono::milliseconds timeout,
                              DeadlineStart start, DeadlineCancel cancel, const char* op, bool log) {
    const std::string label = op != nullptr ? op : "";
    auto state = std::make_shared<DeadlineState>();
    asio::io_context* context = nullptr;
    try {
        context = contextOf(executor);
        if (const char* reason = unservableReason(context)) {
            log::logErrorJoined("[with_deadline] dispatch failed", label, reason);
            return aborted_error();
        }
        auto timer = std::make_shared<DeadlineTimer>(executor);
        auto startFn = std::make_shared<DeadlineStart>(std::move(start));
        auto cancelFn = std::make_shared<DeadlineCancel>(std::move(cancel));

        asio::post(executor, [state, timer, startFn, cancelFn, timeout, label, log] {
            startWithDeadline(state, timer, startFn, cancelFn, timeout, label, log);
        });
    } catch (const std::exception& e) {
        log::logErrorJoined("[with_deadline] dispatch failed", label, e.what());
        return codeOf(e);
    } catch (...) {
        log::logErrorJoined("[with_deadline] dispatch failed", label, "unknown exception");
        return aborted_error();
    }
    return awaitResult(*state, context);
}

namespace detail {

std::int64_t deadline_after(std::int64_t nowNs, std::chrono::milliseconds timeout) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t ms = timeout.count() < 0 ? 0 : static_cast<std::int64_t>(timeout.count());
    std::int64_t span = ms > kMax / 1'000'000 ? kMax : ms * 1'000'000;
    if (nowNs > 0 && span > kMax - nowNs) return kMax;
    if (nowNs < 0 && span < kMin - nowNs) return kMin;
    return nowNs + span;
}

std::error_code refuse_unservable(asio::io_context& context, const char* op) {
    const char* reason = unservableReason(&context);
    if (reason == nullptr) return {};
    log::logErrorJoined("[with_deadline] dispatch failed", op != nullptr ? op : "", reason);
    return aborted_error();
}

void run_on_executor(const asio::any_io_executor& executor, const std::function<void()>& fn) {
    asio::io_context* context = contextOf(executor);
    if (context == nullptr || unservableReason(context) != nullptr) {
        fn();
        return;
    }
    struct Job {
        std::mutex mutex;
        std::condition_variable cv;
        bool claimed = false;
        bool done = false;
        std::exception_ptr error;
    };
    auto job = std::make_shared<Job>();
    // The caller's `fn` outlives the job only while the caller waits; the job
    // runs it only after claiming it, and the caller waits for that.
    const std::function<void()>* target = &fn;
    asio::post(executor, [job, target] {
        {
            std::lock_guard lock(job->mutex);
            if (job->claimed) return;
            job->claimed = true;
        }
        std::exception_ptr error;
        try {
            (*target)();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(job->mutex);
            job->error = error;
            job->done = true;
        }
        job->cv.notify_all();
    });
    std::unique_lock lock(job->mutex);
    while (!job->done) {
        job->cv.wait_for(lock, kStoppedPoll);
        if (!job->done && !job->claimed && context->stopped()) {
            // The context stopped before the job ran; nothing else touches
            // the socket any more, so do it here.
            job->claimed = true;
            lock.unlock();
            fn();
            return;
        }
    }
    if (job->error) std::rethrow_exception(job->error);
}

}  // namespace detail

}  // namespace orvane::net
