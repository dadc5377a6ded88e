#pragma once
// Blocking socket calls served on the calling thread. A call first tries the
// operation without blocking and, when the socket is not ready, waits for it
// with poll() on the caller's own thread until the deadline. No hand-off to
// the I/O thread, so an idle device link costs a few system calls per call
// instead of two thread wake-ups and a timer.
//
// Such sockets belong to a context that no thread runs, so data arriving for
// them wakes no one but their caller. The socket's native handle is shared
// with close(), which may come from any thread: SocketGate lets a call hold
// the handle (so it is neither closed nor its number reused while the call
// uses it) and lets close() wake and wait out the holders before the socket
// is really closed.
//
// On Windows the calls keep going through with_deadline on the I/O thread.

#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"
#include "platform/clock.hpp"

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#if !defined(_WIN32)
#define ORVANE_NET_CALLER_IO 1
#include <poll.h>
#else
#define ORVANE_NET_CALLER_IO 0
#endif

namespace orvane::net::detail {

class SocketGate {
public:
    using Handle = asio::ip::tcp::socket::native_handle_type;

    // Makes an open handle available to calls.
    void publish(Handle handle);
    // Publishes only when no close() began since `epoch()` was read; for a
    // handle that becomes usable on another thread (a connect).
    bool publishIfCurrent(Handle handle, std::uint64_t epoch);
    std::uint64_t epoch() const;

    // Takes the handle for one call: no error and `handle` set, or
    // bad_descriptor when none is published, or aborted_error() while a
    // close is under way. Every success is paired with release().
    std::error_code acquire(Handle& handle);
    void release();

    // A close has begun: a waiting call gives up with aborted_error().
    bool closing() const { return closing_.load(std::memory_order_acquire); }

    // Starts a close: marks it, shuts the handle down (which wakes a poll on
    // it), waits until no call holds it and unpublishes it. The caller then
    // closes the socket itself.
    void retire();

    // Lets the handle go when the call ends, however it ends.
    class Hold {
    public:
        explicit Hold(SocketGate& gate) : gate_(gate), ec_(gate.acquire(handle_)) {}
        ~Hold() {
            if (!ec_) gate_.release();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        const std::error_code& error() const { return ec_; }
        Handle handle() const { return handle_; }

    private:
        SocketGate& gate_;
        Handle handle_{};
        std::error_code ec_;
    };

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Handle handle_{};
    bool published_ = false;
    int holders_ = 0;
    std::uint64_t epoch_ = 0;
    std::atomic<bool> closing_{false};
};

#if ORVANE_NET_CALLER_IO

// The context that owns the sockets served on their callers' threads. Nothing
// ever runs it: a socket registered with the shared context's reactor would
// wake the I/O thread for every datagram or segment that arrives even though
// no operation is waiting there. It lives until the process ends.
asio::io_context& parked_io_context();

enum class Readiness { Ready, Expired, Closing, Failed };

// Waits until `handle` may be ready for `events`, the deadline (process
// clock, ns) passes or a close begins. Waits in slices so that a close on a
// platform where shutdown() does not wake poll() is still seen promptly, and
// so that a test clock moving is seen too. `ec` gets a poll() failure.
Readiness wait_ready(const SocketGate& gate, SocketGate::Handle handle, short events, std::int64_t deadlineNs,
                     std::error_code& ec);

std::error_code last_socket_error();
bool last_error_would_block();
void log_timeout(std::chrono::milliseconds timeout, const char* op);

// Runs `attempt` (a non-blocking try: returns true when it finished, with
// `ec` its result; false when the socket was not ready) until it finishes,
// the deadline `timeout` from now passes (timed_out_error()) or a close
// begins (aborted_error()).
// run_on_caller_until takes the deadline itself (process clock, ns): a caller
// that must end at a fixed instant, whatever the clock did meanwhile.
template <typename Attempt>
std::error_code run_on_caller_until(const SocketGate& gate, SocketGate::Handle handle, short events,
                                    std::int64_t deadline, std::chrono::milliseconds timeout, const char* op, bool log,
                                    Attempt&& attempt) {
    for (;;) {
        std::error_code ec;
        if (attempt(ec)) {
            // A failure caused by close() shutting the socket down is the
            // close's abort, as on the I/O thread path.
            if (ec && gate.closing()) return aborted_error();
            return ec;
        }
        switch (wait_ready(gate, handle, events, deadline, ec)) {
            case Readiness::Ready: break;
            case Readiness::Expired:
                if (log) log_timeout(timeout, op);
                return timed_out_error();
            case Readiness::Closing: return aborted_error();
            case Readiness::Failed: return ec;
        }
    }
}

template <typename Attempt>
std::error_code run_on_caller(const SocketGate& gate, SocketGate::Handle handle, short events,
                              std::chrono::milliseconds timeout, const char* op, bool log, Attempt&& attempt) {
    return run_on_caller_until(gate, handle, events, deadline_after(platform::nowNs(), timeout), timeout, op, log,
                               std::forward<Attempt>(attempt));
}

#endif

}  // namespace orvane::net::detail
