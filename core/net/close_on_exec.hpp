#pragma once
// Sockets opened close-on-exec. Asio opens its sockets without FD_CLOEXEC, so
// a child process (one a plugin starts) would keep the program's sockets,
// and one that outlives the program keeps its ports bound. These open and
// accept natively with SOCK_CLOEXEC, so no fork on another thread sees the
// socket without the flag, and hand the descriptor to asio.
//
// Threads: those of the socket they are given.

#include <asio/error.hpp>

#include <system_error>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace orvane::net {

// socket.open(protocol, ec), close-on-exec (a socket or an acceptor).
template <class Socket, class Protocol>
void openCloseOnExec(Socket& socket, const Protocol& protocol, std::error_code& ec) {
#ifdef _WIN32
    socket.open(protocol, ec);
#else
    ec.clear();
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec = std::error_code(errno, asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
#endif
}

// acceptor.accept(socket, ec), the accepted socket close-on-exec. A
// non-blocking acceptor with nothing waiting gives asio::error::would_block.
template <class Acceptor, class Socket>
void acceptCloseOnExec(Acceptor& acceptor, Socket& socket, std::error_code& ec) {
#ifdef _WIN32
    acceptor.accept(socket, ec);
#else
    ec.clear();
    const auto protocol = acceptor.local_endpoint(ec).protocol();
    if (ec) return;
    int fd = -1;
    do {
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = std::error_code(errno, asio::error::get_system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec) ::close(fd);
#endif
}

}  // namespace orvane::net
