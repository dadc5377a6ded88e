#pragma once
// Sockets opened close-on-exec. Asio opens its sockets without FD_CLOEXEC, so
// a child process (one a plugin starts) would keep the program's sockets,
// and one that outlives the program keeps its ports bound. These open and
// accept natively with SOCK_CLOEXEC, so no fork on another thread sees the
// socket without the flag, and hand the descriptor to asio. A child forked
// without exec lets go of them at the fork (platform/forked_child.hpp).
//
// Threads: those of the socket they are given.

#include <asio/error.hpp>

#include <system_error>

#ifndef _WIN32
#include <unistd.h>

#include <cerrno>

#include "platform/forked_child.hpp"
#endif

namespace orvane::net {

// socket.open(protocol, ec), close-on-exec (a socket or an acceptor).
template <class Socket, class Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol, std::error_code& ec) {
#ifdef _WIN32
    socket.open(protocol, ec);
#else
    ec.clear();
    const int fd = platform::openSocketHeldFromForkedChildren(protocol.family(), protocol.type(), protocol.protocol());
    if (fd < 0) {
        ec = std::error_code(errno, asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
#endif
}

// acceptor.accept(socket, ec), the accepted socket close-on-exec. The
// acceptor is non-blocking: with nothing waiting it gives
// asio::error::would_block.
template <class Acceptor, class Socket>
void acceptCloseOnExec(Acceptor& acceptor, Socket& socket, std::error_code& ec) {
#ifdef _WIN32
    acceptor.accept(socket, ec);
#else
    ec.clear();
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (ec) return;
    const int fd = platform::acceptHeldFromForkedChildren(acceptor.native_handle(), 0);
    if (fd < 0) {
        ec = std::error_code(errno, asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
#endif
}

}  // namespace orvane::net
