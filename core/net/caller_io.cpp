#include "core/net/caller_io.hpp"

#include "core/log.hpp"

#include <asio/error.hpp>

#include <algorithm>
#include <cerrno>

#if ORVANE_NET_CALLER_IO
#include <sys/socket.h>
#include <time.h>
#endif

namespace orvane::net::detail {

void SocketGate::publish(Handle handle) {
    std::lock_guard lock(mutex_);
    handle_ = handle;
    published_ = true;
}

bool SocketGate::publishIfCurrent(Handle handle, std::uint64_t epoch) {
    std::lock_guard lock(mutex_);
    if (epoch != epoch_) return false;
    handle_ = handle;
    published_ = true;
    return true;
}

std::uint64_t SocketGate::epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

std::error_code SocketGate::acquire(Handle& handle) {
    std::lock_guard lock(mutex_);
    if (closing_.load(std::memory_order_relaxed)) return aborted_error();
    if (!published_) return asio::error::make_error_code(asio::error::bad_descriptor);
    ++holders_;
    handle = handle_;
    return {};
}

void SocketGate::release() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --holders_ == 0;
    }
    if (last) idle_.notify_all();
}

void SocketGate::retire() {
    std::unique_lock lock(mutex_);
    ++epoch_;
    if (!published_) return;
    closing_.store(true, std::memory_order_release);
#if ORVANE_NET_CALLER_IO
    // Wakes a call waiting in poll() at once: readable and hung up. An
    // unconnected UDP socket reports ENOTCONN but on Linux is woken all the
    // same; elsewhere the waiting call sees the close at its next slice.
    ::shutdown(handle_, SHUT_RDWR);
#endif
    idle_.wait(lock, [this] { return holders_ == 0; });
    published_ = false;
    closing_.store(false, std::memory_order_release);
}

#if ORVANE_NET_CALLER_IO

namespace {

// Longest single poll(): bounds how late a close is seen where shutdown()
// does not wake the poll.
constexpr std::int64_t kSliceNs = 50'000'000;
// With a test clock installed, time moves without waking anything; look at it
// this often (as the deadline timers of the I/O thread do).
constexpr std::int64_t kTestClockSliceNs = 2'000'000;

bool testClockInstalled() { return dynamic_cast<const platform::SteadyClock*>(&platform::steadyClock()) == nullptr; }

// One poll() of at most `sliceNs`; > 0 ready, 0 nothing yet, < 0 failed.
int pollOnce(SocketGate::Handle handle, short events, std::int64_t sliceNs) {
    pollfd entry{};
    entry.fd = handle;
    entry.events = events;
#if defined(__linux__)
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(sliceNs / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(sliceNs % 1'000'000'000);
    return ::ppoll(&entry, 1, &wait, nullptr);
#else
    const auto ms = static_cast<int>((sliceNs + 999'999) / 1'000'000);
    return ::poll(&entry, 1, ms);
#endif
}

}  // namespace

asio::io_context& parked_io_context() {
    static auto* const context = new asio::io_context();
    return *context;
}

Readiness wait_ready(const SocketGate& gate, SocketGate::Handle handle, short events, std::int64_t deadlineNs,
                     std::error_code& ec) {
    const std::int64_t cap = testClockInstalled() ? kTestClockSliceNs : kSliceNs;
    for (;;) {
        if (gate.closing()) return Readiness::Closing;
        const std::int64_t now = platform::nowNs();
        if (now >= deadlineNs) return Readiness::Expired;
        const int result = pollOnce(handle, events, std::min(deadlineNs - now, cap));
        if (result > 0) return gate.closing() ? Readiness::Closing : Readiness::Ready;
        if (result < 0 && errno != EINTR) {
            ec = last_socket_error();
            return Readiness::Failed;
        }
    }
}

std::error_code last_socket_error() { return {errno, asio::error::get_system_category()}; }

bool last_error_would_block() {
#if EAGAIN != EWOULDBLOCK
    if (errno == EWOULDBLOCK) return true;
#endif
    return errno == EAGAIN;
}

void log_timeout(std::chrono::milliseconds timeout, const char* op) {
    log::logInfoJoined("[with_deadline] timeout fired after", timeout.count(), "ms", op != nullptr ? op : "");
}

#endif

}  // namespace orvane::net::detail
