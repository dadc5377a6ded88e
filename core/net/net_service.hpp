#pragma once
// The process-wide network I/O context with its one I/O thread, and
// `with_deadline`, the mechanism behind the blocking socket calls that need the
// I/O thread (a TCP connect; every call on Windows): it starts an asynchronous
// operation together with a deadline timer on the I/O thread, cancels the
// operation when the deadline passes and hands the caller a single error code
// (see net_error.hpp for the codes). Sends, receives, reads and writes
// elsewhere run on their caller's thread with the same results (caller_io.hpp).
//
// Driver threads never run the context themselves; they block in
// `with_deadline` while the I/O thread runs every completion and timer. A call
// made on the I/O thread itself, or once the context has stopped, can never be
// served: it returns aborted_error() at once.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

namespace orvane::net {

class NetService {
public:
    // The process-wide service, created (and its I/O thread started) on first use.
    // Throws std::system_error when the thread cannot be started; the next call
    // tries again.
    static NetService& instance();

    std::shared_ptr<asio::io_context> io() const { return io_; }

    NetService(const NetService&) = delete;
    NetService& operator=(const NetService&) = delete;

private:
    NetService();
    ~NetService() = default;
    void runIo();
    // Runs once at process exit: stops the context and joins the I/O thread.
    void teardown();
    static void teardownAtExit();

    std::shared_ptr<asio::io_context> io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread ioThread_;
};

// The shared I/O context. Keep the reference for as long as sockets live on it.
std::shared_ptr<asio::io_context> shared_io_context();

// Reports an operation's result; `start` calls it exactly once when its
// operation ends (normally, with an error, or aborted by the deadline).
using DeadlineCompletion = std::function<void(const std::error_code&)>;
using DeadlineStart = std::function<void(DeadlineCompletion)>;
// Cancels the socket's pending operations, ignoring errors.
using DeadlineCancel = std::function<void()>;

// Starts `start` on `executor` with a deadline `timeout` from now (measured on
// the process clock; negative acts as zero) and blocks until the result is
// known. Result: the operation's own code (success wins even when the deadline
// fired while it was completing), timed_out_error() when the deadline cancelled
// it, or the code of a failure to submit or start it. `op` labels log lines;
// `log` asks for a line when the deadline fires.
std::error_code with_deadline(const asio::any_io_executor& executor, std::chrono::milliseconds timeout,
                              DeadlineStart start, DeadlineCancel cancel, const char* op, bool log);

namespace detail {
// Runs `fn` serialized with the handlers of `executor`: directly when the
// caller already runs on the executor's context or the context has stopped,
// otherwise on the executor, waiting for it to finish. Socket state that the
// I/O thread touches (close, cancel) is changed only through this.
void run_on_executor(const asio::any_io_executor& executor, const std::function<void()>& fn);

// The deadline `timeout` after `nowNs` on the process clock (negative acts as
// zero), saturating instead of overflowing.
std::int64_t deadline_after(std::int64_t nowNs, std::chrono::milliseconds timeout);

// What with_deadline answers at once for a call on `context` that it could
// never serve (one on the I/O thread, or once the context stopped):
// aborted_error() with its error line. No error when the call may go ahead.
// Calls served on the caller's thread check this first so results match.
std::error_code refuse_unservable(asio::io_context& context, const char* op);
}  // namespace detail

}  // namespace orvane::net
