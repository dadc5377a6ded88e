#include "core/net/udp_socket.hpp"

#include "core/log.hpp"
#include "core/net/net_error.hpp"
#include "core/net/net_service.hpp"

#include <array>

namespace orvane::net {

UdpSocket::UdpSocket() : UdpSocket(shared_io_context()) {}

UdpSocket::UdpSocket(std::shared_ptr<asio::io_context> context)
    : context_(std::move(context)), socket_(*context_) {}

UdpSocket::~UdpSocket() { close(); }

std::error_code UdpSocket::open_v4(bool log) {
    std::error_code ec;
    socket_.open(asio::ip::udp::v4(), ec);
    if (ec && log) log::logErrorJoined("[UdpSocket] open_v4 failed", ec.message());
    return ec;
}

std::error_code UdpSocket::bind_any(std::uint16_t port, bool log) {
    std::error_code ec;
    socket_.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec && log) log::logErrorJoined("[UdpSocket] bind_any failed on port", port, ec.message());
    return ec;
}

std::error_code UdpSocket::bind(const asio::ip::udp::endpoint& local, bool log) {
    std::error_code ec;
    socket_.bind(local, ec);
    if (ec && log) log::logErrorJoined("[UdpSocket] bind failed on", local.address().to_string(), local.port(), ec.message());
    return ec;
}

std::error_code UdpSocket::send_to(const void* data, std::size_t size, const asio::ip::udp::endpoint& to,
                                   int timeoutMs, bool log) {
    return with_deadline(
        socket_.get_executor(), std::chrono::milliseconds(timeoutMs),
        [this, data, size, to](DeadlineCompletion done) {
            socket_.async_send_to(asio::buffer(data, size), to,
                                  [done = std::move(done)](const std::error_code& ec, std::size_t) { done(ec); });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "udp_send", log);
}

std::error_code UdpSocket::recv_from(void* data, std::size_t capacity, asio::ip::udp::endpoint& from,
                                     std::size_t& received, int timeoutMs, bool log) {
    // The datagram lands in the caller's buffer plus one spare byte: anything
    // in the spare byte means the datagram did not fit (Linux would otherwise
    // truncate it silently).
    struct Receive {
        asio::ip::udp::endpoint sender;
        std::size_t bytes = 0;
        std::uint8_t overflow = 0;
    };
    auto receive = std::make_shared<Receive>();
    received = 0;
    std::error_code ec = with_deadline(
        socket_.get_executor(), std::chrono::milliseconds(timeoutMs),
        [this, data, capacity, receive](DeadlineCompletion done) {
            std::array<asio::mutable_buffer, 2> buffers{asio::buffer(data, capacity),
                                                        asio::buffer(&receive->overflow, 1)};
            socket_.async_receive_from(buffers, receive->sender,
                                       [receive, capacity, done = std::move(done)](std::error_code opEc,
                                                                                   std::size_t bytes) {
                                           if (bytes > capacity) {
                                               bytes = capacity;
                                               if (!opEc) opEc = message_too_large_error();
                                           }
                                           receive->bytes = bytes;
                                           done(opEc);
                                       });
        },
        [this] {
            std::error_code ignored;
            socket_.cancel(ignored);
        },
        "udp_recv", log);
    received = receive->bytes;
    from = receive->sender;
    return ec;
}

void UdpSocket::close() {
    detail::run_on_executor(socket_.get_executor(), [this] {
        if (!socket_.is_open()) return;
        std::error_code ignored;
        socket_.cancel(ignored);
        socket_.close(ignored);
    });
}

bool UdpSocket::is_open() const { return socket_.is_open(); }

std::uint16_t UdpSocket::local_port() const {
    std::error_code ec;
    auto endpoint = socket_.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

}  // namespace orvane::net
