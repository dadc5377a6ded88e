// The poll step of the host's non-blocking socket loops.

#include "virtual_controller/orvane/protocol_endpoint.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace orvane_link::virtual_controller::orvane_protocol {

void waitSocketReady(asio::detail::socket_type handle, SocketReadiness what, int timeoutMs) {
#ifdef _WIN32
    WSAPOLLFD entry{};
    entry.fd = handle;
    entry.events = what == SocketReadiness::Read ? POLLRDNORM : POLLWRNORM;
    ::WSAPoll(&entry, 1, timeoutMs);
#else
    pollfd entry{};
    entry.fd = handle;
    entry.events = what == SocketReadiness::Read ? POLLIN : POLLOUT;
    ::poll(&entry, 1, timeoutMs);
#endif
}

}  // namespace orvane_link::virtual_controller::orvane_protocol
