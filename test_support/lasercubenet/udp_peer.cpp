/*
 * Wraps one blocking asio UDP socket, bound in the constructor to a port the system picks, and
 * uses poll to limit how long a receive may wait.
 */
#include "test_support/lasercubenet/udp_peer.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <poll.h>

#include <stdexcept>

namespace orvane::test {

using asio::ip::udp;

struct UdpPeer::Impl {
    asio::io_context context;
    udp::socket socket{context};
};

UdpPeer::UdpPeer(const std::string& address) : impl_(std::make_unique<Impl>()) {
    impl_->socket.open(udp::v4());
    impl_->socket.bind(udp::endpoint(asio::ip::make_address(address), 0));
}

UdpPeer::~UdpPeer() = default;

std::uint16_t UdpPeer::port() const { return impl_->socket.local_endpoint().port(); }

void UdpPeer::sendTo(const std::vector<std::uint8_t>& bytes, std::uint16_t port, const std::string& address) {
    impl_->socket.send_to(asio::buffer(bytes), udp::endpoint(asio::ip::make_address(address), port));
}

std::optional<UdpPeer::Datagram> UdpPeer::receive(std::chrono::milliseconds timeout) {
    pollfd fd{impl_->socket.native_handle(), POLLIN, 0};
    // A timeout and a poll error both count as no datagram. Without this wait the receive below
    // could block for good.
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload over IPv4, so a datagram is never cut.
    std::vector<std::uint8_t> buffer(65536);
    udp::endpoint from;
    asio::error_code ec;
    const std::size_t n = impl_->socket.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return std::nullopt;
    buffer.resize(n);
    return Datagram{std::move(buffer), from.address().to_string(), from.port()};
}

}  // namespace orvane::test
