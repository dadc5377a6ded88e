// The deadline mechanism on its own, with scripted operations in place of
// sockets, on the shared I/O context and with a test clock driving deadlines.

#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "platform/clock.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/wait.hpp"

#include <gtest/gtest.h>
#include <asio/error.hpp>
#include <asio/post.hpp>

#include <future>
#include <memory>
#include <stdexcept>

namespace orvane::net {
namespace {

using namespace std::chrono_literals;
using orvane::test::LogCapture;

// An operation the test finishes by hand, on the I/O thread.
class ScriptedOperation {
public:
    // What starting does: Pending keeps the completion for later, the two Complete values call it
    // before the start returns, and the Throw values leave without calling it.
    enum class Start { Pending, CompleteOk, CompleteReset, ThrowSystemError, ThrowOther };
    // What cancelling does: complete the operation as aborted, ignore the request, or throw.
    enum class Cancel { CompleteAborted, Nothing, Throw };

    ScriptedOperation(Start start, Cancel cancel) : startMode_(start), cancelMode_(cancel) {}
    // Finishes posted to the I/O thread hold this object; let them run first.
    // The context runs handlers in order on one thread, so a marker behind
    // them is enough.
    ~ScriptedOperation() {
        if (!posted_.load()) return;
        // Shared with the marker, because the wait below is bounded and the marker may still run
        // after it has given up.
        auto drained = std::make_shared<std::promise<void>>();
        auto done = drained->get_future();
        asio::post(*shared_io_context(), [drained] { drained->set_value(); });
        done.wait_for(5s);
    }
    ScriptedOperation(const ScriptedOperation&) = delete;
    ScriptedOperation& operator=(const ScriptedOperation&) = delete;

    DeadlineStart start() {
        // The returned function refers to this object, so the object has to outlive the
        // with_deadline call that uses it.
        return [this](DeadlineCompletion done) {
            switch (startMode_) {
                case Start::CompleteOk: done({}); return;
                case Start::CompleteReset: done(std::make_error_code(std::errc::connection_reset)); return;
                case Start::ThrowSystemError:
                    throw std::system_error(std::make_error_code(std::errc::connection_refused), "refused");
                case Start::ThrowOther: throw std::runtime_error("no start");
                case Start::Pending: break;
            }
            std::lock_guard lock(mutex_);
            // Kept until finish() takes it, either from the cancel function or from a handler
            // posted by finishOnIo().
            completion_ = std::move(done);
        };
    }

    DeadlineCancel cancel() {
        return [this] {
            // Counted before the mode is looked at, so tests see the cancel even when it throws or
            // does nothing.
            cancels_.fetch_add(1);
            if (cancelMode_ == Cancel::Throw) throw std::runtime_error("cancel broke");
            if (cancelMode_ == Cancel::CompleteAborted) finish(aborted_error());
        };
    }

    // Completes the pending operation (call on the I/O thread).
    void finish(const std::error_code& ec) {
        DeadlineCompletion done;
        {
            std::lock_guard lock(mutex_);
            // Taken out under the lock but called after it is released, so the completion never
            // runs with the mutex held. A second finish() finds nothing stored and does nothing,
            // which makes repeated calls harmless.
            done = std::move(completion_);
            // A moved-from callable need not be empty, so it is cleared explicitly.
            completion_ = nullptr;
        }
        if (done) done(ec);
    }
    void finishOnIo(const std::error_code& ec) {
        // Set before posting, so the destructor knows that a handler holding this object may still
        // be queued.
        posted_.store(true);
        asio::post(*shared_io_context(), [this, ec] { finish(ec); });
    }

    int cancels() const { return cancels_.load(); }

private:
    Start startMode_;
    Cancel cancelMode_;
    std::mutex mutex_;
    DeadlineCompletion completion_;
    std::atomic<int> cancels_{0};
    std::atomic<bool> posted_{false};
};

std::future<std::error_code> runAsync(ScriptedOperation& op, std::chrono::milliseconds timeout, bool log,
                                      const char* label = "udp_recv") {
    auto io = shared_io_context();
    return std::async(std::launch::async, [&op, io, timeout, log, label] {
        // Runs on its own thread because with_deadline blocks. The operation is held by reference,
        // so callers declare it before the future, whose destructor waits for this thread.
        return with_deadline(io->get_executor(), timeout, op.start(), op.cancel(), label, log);
    });
}

// Steps the test clock until `ready` holds (bounded in real time).
bool advanceUntil(platform::ManualClock& clock, const std::function<bool()>& ready) {
    return orvane::test::waitUntil([&] {
        // Checked before each step, so the clock is not moved again once the condition holds.
        if (ready()) return true;
        clock.advanceMs(25);
        return false;
    });
}

bool isReady(std::future<std::error_code>& f) { return f.wait_for(0s) == std::future_status::ready; }

class WithDeadlineTest : public ::testing::Test {
protected:
    platform::ManualClock clock;
    // Follows the clock in declaration order, so the override ends before the clock is destroyed.
    platform::ScopedClockOverride useClock{clock};
    LogCapture logs;
};

struct OutcomeCase {
    const char* name;
    ScriptedOperation::Start start;
    ScriptedOperation::Cancel cancel;
    bool driveDeadline;       // step the clock until the deadline fires
    bool succeedAfterCancel;  // the operation completes with success after being cancelled
    std::error_code expected;
    const char* errorLine;  // expected error line prefix, or nullptr
};

TEST_F(WithDeadlineTest, ReturnsTheOperationsResultOrTimesOutAndLogsFailedStartsAndCancels) {
    const OutcomeCase cases[] = {
        {"completes before the deadline",
         ScriptedOperation::Start::CompleteOk,
         ScriptedOperation::Cancel::CompleteAborted,
         false,
         false,
         {},
         nullptr},
        {"fails before the deadline", ScriptedOperation::Start::CompleteReset,
         ScriptedOperation::Cancel::CompleteAborted, false, false, std::make_error_code(std::errc::connection_reset),
         nullptr},
        {"deadline cancels the operation", ScriptedOperation::Start::Pending,
         ScriptedOperation::Cancel::CompleteAborted, true, false, timed_out_error(), nullptr},
        {"completed operation keeps its success after the deadline fired",
         ScriptedOperation::Start::Pending,
         ScriptedOperation::Cancel::Nothing,
         true,
         true,
         {},
         nullptr},
        {"failing cancel still releases the caller", ScriptedOperation::Start::Pending,
         ScriptedOperation::Cancel::Throw, true, false, timed_out_error(),
         "[with_deadline] cancel failed udp_recv cancel broke"},
        {"start throws a system error", ScriptedOperation::Start::ThrowSystemError,
         ScriptedOperation::Cancel::CompleteAborted, false, false, std::make_error_code(std::errc::connection_refused),
         "[with_deadline] async start failed udp_recv"},
        {"start throws another exception", ScriptedOperation::Start::ThrowOther,
         ScriptedOperation::Cancel::CompleteAborted, false, false, aborted_error(),
         "[with_deadline] async start failed udp_recv no start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture for each case, so the checks on the number of error lines are not disturbed by
        // earlier cases.
        LogCapture caseLogs;
        ScriptedOperation op(c.start, c.cancel);
        auto result = runAsync(op, 500ms, false);
        if (c.driveDeadline) {
            // Waits for the cancel and not for the result, because an operation that ignores its
            // cancel keeps the call waiting even after the deadline.
            ASSERT_TRUE(advanceUntil(clock, [&] { return op.cancels() > 0; }));
        }
        if (c.succeedAfterCancel) {
            // The deadline fired, but the data arrived before the cancel took effect.
            ASSERT_FALSE(isReady(result));
            op.finishOnIo({});
        }
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        // When the deadline cancels the operation, the completion carries the aborted code, yet
        // the caller gets the timeout code.
        EXPECT_EQ(result.get(), c.expected);
        const auto errors = caseLogs.errorLines();
        if (c.errorLine != nullptr) {
            ASSERT_EQ(errors.size(), 1u);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. It leaves room for the system's message after the label.
            EXPECT_EQ(errors[0].rfind(c.errorLine, 0), 0u) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
        if (!c.driveDeadline) {
            // Operations that ended by themselves or never started must not be cancelled.
            EXPECT_EQ(op.cancels(), 0);
        }
    }
}

TEST_F(WithDeadlineTest, TimeoutIsMeasuredOnTheClockAndLoggedOnceWhenAsked) {
    ScriptedOperation op(ScriptedOperation::Start::Pending, ScriptedOperation::Cancel::CompleteAborted);
    // Read before the call starts, so the difference below covers at least the whole timeout.
    const auto startNs = clock.nowNs();
    auto result = runAsync(op, 500ms, true);
    ASSERT_TRUE(advanceUntil(clock, [&] { return isReady(result); }));
    EXPECT_EQ(result.get(), timed_out_error());
    // 500 ms in nanoseconds, that is twenty steps of 25 ms. Only a lower bound is checked, since
    // the clock may have moved before the call computed its deadline.
    EXPECT_GE(clock.nowNs() - startNs, 500'000'000);
    const auto infos = logs.infoLines();
    EXPECT_EQ(LogCapture::countStartingWith(infos, "[with_deadline]"), 1u);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "[with_deadline] timeout fired after 500 ms udp_recv"),
              infos.end());
}

TEST_F(WithDeadlineTest, ZeroAndNegativeTimeoutsExpireWithoutTimePassing) {
    // The clock is never moved in this test, so these calls can end only because the deadline has
    // already been reached when they begin.
    for (auto timeout : {0ms, -20ms}) {
        ScriptedOperation op(ScriptedOperation::Start::Pending, ScriptedOperation::Cancel::CompleteAborted);
        auto result = runAsync(op, timeout, false);
        ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(result.get(), timed_out_error());
    }
    // Nothing completes in time for an already-past deadline unless it
    // completes at once.
    ScriptedOperation quick(ScriptedOperation::Start::CompleteOk, ScriptedOperation::Cancel::CompleteAborted);
    // Completes inside its start function, so even a zero timeout gives success.
    EXPECT_EQ(runAsync(quick, 0ms, false).get(), std::error_code{});
}

TEST_F(WithDeadlineTest, AHugeTimeoutSaturatesInsteadOfOverflowing) {
    ScriptedOperation op(ScriptedOperation::Start::Pending, ScriptedOperation::Cancel::CompleteAborted);
    // This many milliseconds do not fit into 64 bits as nanoseconds. A deadline that wrapped round
    // could lie in the past and cancel the operation at once.
    auto result = runAsync(op, std::chrono::milliseconds::max(), false);
    clock.advanceMs(1'000'000);
    op.finishOnIo({});
    // Finishing before the job stored the completion is possible; keep finishing until it lands.
    ASSERT_TRUE(orvane::test::waitUntil([&] {
        if (isReady(result)) return true;
        // Extra finishes are harmless, because finish() ignores a call when no completion is
        // stored.
        op.finishOnIo({});
        return false;
    }));
    EXPECT_EQ(result.get(), std::error_code{});
    // No cancel means that the deadline did not fire, although the clock moved on by 1000 s.
    EXPECT_EQ(op.cancels(), 0);
}

TEST(WithDeadline, AnEmptyExecutorFailsToDispatchAndReturnsAtOnce) {
    LogCapture logs;
    bool started = false;
    // A default-constructed executor refers to no context, so nothing can be dispatched and the
    // start function never runs. The error line appears even though the log argument is false.
    auto ec = with_deadline(
        asio::any_io_executor{}, 100ms, [&](const DeadlineCompletion&) { started = true; }, [] {}, "udp_send", false);
    EXPECT_EQ(ec, aborted_error());
    EXPECT_FALSE(started);
    ASSERT_EQ(logs.errorLines().size(), 1u);
    EXPECT_EQ(logs.errorLines()[0].rfind("[with_deadline] dispatch failed udp_send", 0), 0u);
}

TEST(WithDeadline, ACallOnTheIoThreadReturnsAbortedInsteadOfDeadlocking) {
    LogCapture logs;
    auto io = shared_io_context();
    std::promise<std::error_code> inner;
    asio::post(*io, [&] {
        // The operation never completes, so a call that blocked here would hold up the thread it
        // depends on. Its 10 s timeout is longer than the 5 s wait below.
        inner.set_value(with_deadline(
            io->get_executor(), 10'000ms, [](const DeadlineCompletion&) {}, [] {}, "tcp_read", false));
    });
    auto f = inner.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), aborted_error());
    EXPECT_EQ(LogCapture::countStartingWith(logs.errorLines(), "[with_deadline] dispatch failed tcp_read"), 1u);
}

TEST(WithDeadline, AStoppedContextAbortsNewAndWaitingCalls) {
    LogCapture logs;
    // A context of its own, because stopping the shared one would break the tests that run after
    // this one.
    asio::io_context context;
    // Keeps run() from returning while no handler is queued.
    auto guard = asio::make_work_guard(context);
    std::thread runner([&] { context.run(); });

    // A call that is waiting when the context stops is released as aborted.
    std::atomic<bool> started{false};
    auto waiting = std::async(std::launch::async, [&] {
        return with_deadline(
            context.get_executor(), 60'000ms, [&](const DeadlineCompletion&) { started = true; }, [] {}, "udp_recv",
            false);
    });
    // The flag is set by the start function on the runner thread, so the call has been dispatched
    // before the context stops.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return started.load(); }));
    context.stop();
    runner.join();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), aborted_error());

    // A call made afterwards returns at once.
    EXPECT_EQ(with_deadline(
                  context.get_executor(), 60'000ms, [](const DeadlineCompletion&) {}, [] {}, "udp_send", false),
              aborted_error());
}

TEST(NetService, AThrowingHandlerIsLoggedAndServiceGoesOn) {
    LogCapture logs;
    auto io = shared_io_context();
    asio::post(*io, [] { throw std::runtime_error("handler blew up"); });
    // An int carries no message, so this covers the path for exceptions that do not derive from
    // std::exception.
    asio::post(*io, [] { throw 42; });
    ASSERT_TRUE(orvane::test::waitUntil([&] { return logs.errorLines().size() >= 2; }));
    const auto errors = logs.errorLines();
    // The order is certain because a single thread runs the handlers in the order they were
    // posted.
    EXPECT_EQ(errors[0], "[NetService] uncaught exception in IO thread handler blew up");
    EXPECT_EQ(errors[1], "[NetService] uncaught unknown exception in IO thread");

    // An operation that completes afterwards shows that the I/O thread survived both exceptions.
    ScriptedOperation op(ScriptedOperation::Start::CompleteOk, ScriptedOperation::Cancel::CompleteAborted);
    EXPECT_EQ(runAsync(op, 1000ms, false).get(), std::error_code{});
}

TEST(NetService, OneContextForTheProcessAndCodesInTheSystemCategory) {
    EXPECT_EQ(shared_io_context(), shared_io_context());
    EXPECT_EQ(&NetService::instance(), &NetService::instance());
    for (const auto& ec : {timed_out_error(), aborted_error(), would_block_error(), message_too_large_error()}) {
        // Categories are compared by address, since an error code equals another only if value and
        // category object both match.
        EXPECT_EQ(&ec.category(), &asio::error::get_system_category());
        EXPECT_NE(ec.value(), 0);
    }
    EXPECT_NE(timed_out_error(), aborted_error());
    EXPECT_TRUE(is_timeout(timed_out_error()));
    EXPECT_FALSE(is_timeout(aborted_error()));
    // These standard codes come from the generic category, so the helpers must recognise more than
    // the module's own codes.
    EXPECT_TRUE(is_timeout(std::make_error_code(std::errc::timed_out)));
    EXPECT_TRUE(is_aborted(std::make_error_code(std::errc::operation_canceled)));
}

}  // namespace
}  // namespace orvane::net
