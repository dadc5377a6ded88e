/*
 * Finds a command prefix that starts a program in a network namespace of its own, and readies the
 * network from inside such a namespace. networkNamespacePrefix() tries candidates by running a
 * harmless command behind them. enterPrivateNetwork() changes the calling process's own network,
 * so it first refuses when an interface other than loopback is up, then brings loopback up.
 */
#include "test_support/e2e/network_namespace.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "test_support/e2e/child_process.hpp"

namespace orvane::test {

namespace {

// Closes the descriptor on every return path; a copy would close it twice.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::optional<short> interfaceFlags(int fd, const char* name) {
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return std::nullopt;
    return request.ifr_flags;
}

// Fails alike when the prefix's program is not found, is refused the namespace or takes over 10
// seconds.
bool works(const std::vector<std::string>& prefix) {
    ChildOptions probe;
    probe.argv = prefix;
    probe.argv.emplace_back("true");
    const auto status = runToEnd(probe, std::chrono::seconds(10));
    return status && *status == 0;
}

}  // namespace

std::optional<std::vector<std::string>> networkNamespacePrefix() {
    // Probed once per process; a failure is remembered too.
    static const std::optional<std::vector<std::string>> prefix = []() -> std::optional<std::vector<std::string>> {
        // The plain form needs privileges; `-r` gets them by mapping the user to root in a new
        // user namespace.
        for (const std::vector<std::string>& candidate :
             {std::vector<std::string>{"unshare", "-n", "--"}, std::vector<std::string>{"unshare", "-r", "-n", "--"}}) {
            if (works(candidate)) return candidate;
        }
        return std::nullopt;
    }();
    return prefix;
}

bool onlyLoopbackIsUp() {
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) return false;
    struct if_nameindex* names = ::if_nameindex();
    if (names == nullptr) return false;
    bool ok = true;
    for (auto* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
        if (std::strcmp(n->if_name, "lo") == 0) continue;
        const auto flags = interfaceFlags(fd.get(), n->if_name);
        // Flags that cannot be read count as up, so doubt leads to a refusal. Interfaces that are
        // down do no harm.
        if (!flags || (*flags & IFF_UP) != 0) ok = false;
    }
    ::if_freenameindex(names);
    return ok;
}

bool enterPrivateNetwork(std::string& error) {
    if (!onlyLoopbackIsUp()) {
        error = "an interface other than loopback is up: not a private network namespace";
        return false;
    }
    Fd fd(::socket(AF_INET, SOCK_DGRAM, 0));
    if (fd.get() < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const auto flags = interfaceFlags(fd.get(), "lo");
    if (!flags) {
        error = std::string("loopback flags: ") + std::strerror(errno);
        return false;
    }
    if ((*flags & IFF_UP) != 0) return true;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // SIOCSIFFLAGS sets the flags as a whole, so the ones just read are kept and IFF_UP added.
    request.ifr_flags = static_cast<short>(*flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &request) != 0) {
        error = std::string("bringing loopback up: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace orvane::test
