/*
 * Converts IPv4 addresses to and from text and wraps a non-blocking Asio UDP socket. open has to
 * succeed first, because sendTo and receiveUntil fail at once on a closed socket. Socket errors
 * come back as return values. receiveUntil polls and sleeps on the platform clock between tries,
 * while sendTo waits on the socket itself when the send queue is full.
 */
#include "drivers/idn/idn_udp.hpp"

#include <asio.hpp>

#include "core/net/close_on_exec.hpp"
#include "platform/clock.hpp"

namespace orvane::idn {

namespace {

// Synchronous socket calls need a context but never run it.
asio::io_context& idleContext() {
    static asio::io_context context;
    return context;
}

// A waiting receive looks at the socket about once per millisecond, so a datagram may be noticed
// that much after it arrives.
constexpr std::int64_t kReceivePollNs = 1'000'000;

}  // namespace

std::optional<std::uint32_t> parseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    int parts = 0;
    std::size_t k = 0;
    while (parts < 4) {
        int digits = 0;
        std::uint32_t value = 0;
        while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(text[k] - '0');
            // Checking after each digit keeps the value far from overflow. "256" fails on its
            // value and "0010" on its fourth digit, while "010" is read as decimal 10.
            if (++digits > 3 || value > 255) return std::nullopt;
            ++k;
        }
        // An empty part, as in "10..0.7", is refused here.
        if (digits == 0) return std::nullopt;
        address = (address << 8) | value;
        ++parts;
        if (parts < 4) {
            if (k >= text.size() || text[k] != '.') return std::nullopt;
            ++k;
        }
    }
    if (k != text.size()) return std::nullopt;
    return address;
}

std::string formatIpv4(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

struct UdpDatagramSocket::Impl {
    // Keeping the socket in Impl means that the header does not need Asio.
    asio::ip::udp::socket socket{idleContext()};
};

UdpDatagramSocket::UdpDatagramSocket() : impl_(std::make_unique<Impl>()) {}

UdpDatagramSocket::~UdpDatagramSocket() { close(); }

bool UdpDatagramSocket::open(bool broadcast, std::uint32_t bindAddress, std::uint16_t port) {
    // Closing first lets a socket be opened again with other settings.
    close();
    std::error_code ec;
    auto& s = impl_->socket;
    net::openCloseOnExec(s, asio::ip::udp::v4(), ec);
    if (ec) return false;
    if (broadcast) s.set_option(asio::socket_base::broadcast(true), ec);
    // receiveUntil depends on this: a blocking socket would wait inside receive_from and never
    // check the deadline. Each step runs only if the ones before it succeeded, because a later
    // success would clear the earlier error.
    if (!ec) s.non_blocking(true, ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4(bindAddress), port), ec);
    if (ec) {
        close();
        return false;
    }
    return true;
}

bool UdpDatagramSocket::isOpen() const { return impl_->socket.is_open(); }

// Closing a closed socket does nothing, so open and the destructor can call this without a check.
void UdpDatagramSocket::close() {
    std::error_code ec;
    if (impl_->socket.is_open()) impl_->socket.close(ec);
}

// After an open with port 0, this tells which port the system picked. A socket that is not open
// gives no endpoint.
std::optional<Ipv4Endpoint> UdpDatagramSocket::localEndpoint() const {
    std::error_code ec;
    const auto ep = impl_->socket.local_endpoint(ec);
    if (ec || !ep.address().is_v4()) return std::nullopt;
    return Ipv4Endpoint{ep.address().to_v4().to_uint(), ep.port()};
}

bool UdpDatagramSocket::sendTo(const Ipv4Endpoint& to, std::span<const std::uint8_t> data) {
    if (!isOpen()) return false;
    const asio::ip::udp::endpoint destination(asio::ip::address_v4(to.address), to.port);
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        const std::size_t sent = impl_->socket.send_to(asio::buffer(data.data(), data.size()), destination, 0, ec);
        if (!ec) return sent == data.size();
        if (ec != asio::error::would_block && ec != asio::error::try_again) return false;
        // The send queue is full: wait until it drains, then try once more.
        // A signal that lands during the wait is no reason to drop the datagram.
        do {
            impl_->socket.wait(asio::socket_base::wait_write, ec);
        } while (ec == asio::error::interrupted);
        if (ec) return false;
    }
    return false;
}

UdpDatagramSocket::Receive UdpDatagramSocket::receiveUntil(std::span<std::uint8_t> buffer, std::size_t& received,
                                                           Ipv4Endpoint& from, std::int64_t deadlineNs) {
    received = 0;
    if (!isOpen()) return Receive::Failed;
    auto& clock = platform::steadyClock();
    for (;;) {
        std::error_code ec;
        asio::ip::udp::endpoint sender;
        const std::size_t n = impl_->socket.receive_from(asio::buffer(buffer.data(), buffer.size()), sender, 0, ec);
        if (!ec || ec == asio::error::message_size) {
            if (!sender.address().is_v4()) continue;
            // Windows reports a datagram longer than the buffer as message_size, while other
            // systems cut it silently. In the error case the buffer is full, so its size is used
            // as the length.
            received = ec ? buffer.size() : n;
            from = Ipv4Endpoint{sender.address().to_v4().to_uint(), sender.port()};
            return Receive::Datagram;
        }
        if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) {
            continue;  // an earlier send hit a closed port; not this receive's business
        }
        if (ec != asio::error::would_block && ec != asio::error::try_again) return Receive::Failed;
        // The deadline is checked only after a receive found nothing, so a datagram that is
        // already queued is returned even when the deadline has passed.
        const std::int64_t now = clock.nowNs();
        if (now >= deadlineNs) return Receive::TimedOut;
        // With 0.4 ms left the sleep lasts 0.4 ms and not the full interval, so the wait is not
        // stretched past the deadline by a whole poll.
        clock.sleepUntil(std::min(deadlineNs, now + kReceivePollNs));
    }
}

}  // namespace orvane::idn
