#include "core/net/tcp_client.hpp"

#include "core/log.hpp"
#include "core/net/net_service.hpp"

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace orvane::net {

namespace {
std::chrono::milliseconds nonNegative(std::chrono::milliseconds timeout) {
    return timeout.count() < 0 ? std::chrono::milliseconds(0) : timeout;
}
}  // namespace

TcpClient::TcpClient()
    : context_(shared_io_context()), strand_(asio::make_strand(*context_)), socket_(strand_) {}

TcpClient::~TcpClient() { detail::run_on_executor(strand_, [this] { closeSocket(); }); }

void TcpClient::closeSocket() {
    if (!socket_.is_open()) return;
    std::error_code ignored;
    socket_.cancel(ignored);
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void TcpClient::close() {
    log::logInfo("[TcpClient] close()");
    detail::run_on_executor(strand_, [this] { closeSocket(); });
}

std::error_code TcpClient::connect_one(const asio::ip::tcp::endpoint& endpoint, std::chrono::milliseconds timeout) {
    close();
    // A fresh socket for every attempt, so nothing of an earlier connection
    // leaks into this one. Swapped in on the strand like every other change.
    detail::run_on_executor(strand_, [this] { socket_ = asio::ip::tcp::socket(strand_); });
    std::error_code ec = with_deadline(
        strand_, nonNegative(timeout),
        [this, endpoint](DeadlineCompletion done) {
            socket_.async_connect(endpoint, [done = std::move(done)](const std::error_code& opEc) { done(opEc); });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "tcp_connect", false);
    if (ec) close();
    return ec;
}

std::error_code TcpClient::read_exact(void* data, std::size_t size, std::chrono::milliseconds timeout,
                                      std::size_t* transferred) {
    auto count = std::make_shared<std::size_t>(0);
    std::error_code ec = with_deadline(
        strand_, nonNegative(timeout),
        [this, data, size, count](DeadlineCompletion done) {
            asio::async_read(socket_, asio::buffer(data, size),
                             [count, done = std::move(done)](const std::error_code& opEc, std::size_t bytes) {
                                 *count = bytes;
                                 done(opEc);
                             });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "tcp_read", false);
    if (transferred != nullptr) *transferred = *count;
    return ec;
}

std::error_code TcpClient::write_all(const void* data, std::size_t size, std::chrono::milliseconds timeout) {
    return with_deadline(
        strand_, nonNegative(timeout),
        [this, data, size](DeadlineCompletion done) {
            asio::async_write(socket_, asio::buffer(data, size),
                              [done = std::move(done)](const std::error_code& opEc, std::size_t) { done(opEc); });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "tcp_write", false);
}

bool TcpClient::is_connected() {
    bool connected = false;
    detail::run_on_executor(strand_, [this, &connected] {
        if (!socket_.is_open()) return;
        std::error_code ec;
        socket_.remote_endpoint(ec);
        connected = !ec;
    });
    return connected;
}

}  // namespace orvane::net
