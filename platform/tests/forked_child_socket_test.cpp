// A child forked without exec lets go of the program's sockets at the fork
// (each number now names /dev/null, so the port is free once the program
// closes its own), and keeps every socket that is not the program's: one
// opened plainly, as a plugin's own, or one that took the number of a socket
// the program has closed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/forked_child.hpp"

using namespace orvane::platform;

namespace {

// A UDP socket bound to a free loopback port.
int boundUdp(bool programs, std::uint16_t port = 0) {
    const int fd = programs ? openSocketHeldFromForkedChildren(AF_INET, SOCK_DGRAM, 0)
                            : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

ino_t inodeOf(int fd) {
    struct stat what {};
    return ::fstat(fd, &what) == 0 ? what.st_ino : 0;
}

// A socket the test looks at in the child.
struct Probe {
    int fd = -1;
    bool swapped = false;  // expected: /dev/null in the child
    bool udpPort = false;  // a bound UDP socket: its port is tried after the fork
};

// What the child sees at each probe, one letter each: 'n' for /dev/null, 's'
// for the socket the parent has, '?' for anything else. The child lives until
// `whileItLives` has run in the parent.
std::string seenInAForkedChild(const std::vector<Probe>& probes, const std::function<void()>& whileItLives) {
    struct stat blank {};
    if (::stat("/dev/null", &blank) != 0) return "no /dev/null";
    std::vector<ino_t> inodes;
    for (const auto& probe : probes) inodes.push_back(inodeOf(probe.fd));
    int report[2];
    int hold[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        for (std::size_t i = 0; i < probes.size(); ++i) {
            struct stat now {};
            char seen = '?';
            if (::fstat(probes[i].fd, &now) == 0) {
                if (S_ISCHR(now.st_mode) && now.st_rdev == blank.st_rdev) seen = 'n';
                if (S_ISSOCK(now.st_mode) && now.st_ino == inodes[i]) seen = 's';
            }
            if (::write(report[1], &seen, 1) != 1) ::_exit(2);
        }
        ::close(report[1]);
        char wait = 0;
        (void)!::read(hold[0], &wait, 1);  // until the parent closes its end
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    std::string seen;
    if (child > 0) {
        char letter = 0;
        while (seen.size() < probes.size()) {
            pollfd p{report[0], POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1 || ::read(report[0], &letter, 1) != 1) break;
            seen += letter;
        }
        whileItLives();
    }
    ::close(hold[1]);
    ::close(report[0]);
    if (child > 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) seen += " (child ended " + std::to_string(status) + ")";
    }
    return seen;
}

struct Case {
    const char* name;
    // Opens what the case needs; what it returns is probed, then closed.
    std::function<std::vector<Probe>()> open;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ForkedChildSockets : public ::testing::TestWithParam<Case> {};

TEST_P(ForkedChildSockets, TheChildLetsGoOfTheProgramsSocketsOnly) {
    const auto probes = GetParam().open();
    ASSERT_FALSE(probes.empty());
    std::string expected;
    for (const auto& probe : probes) {
        ASSERT_GE(probe.fd, 0);
        expected += probe.swapped ? 'n' : 's';
    }
    // While the child lives, the parent closes each UDP socket and binds its
    // port again: free if the child let go of it, in use if it kept it.
    std::string portsFree;
    std::string portsExpected;
    const std::string seen = seenInAForkedChild(probes, [&] {
        for (const auto& probe : probes) {
            if (!probe.udpPort) continue;
            const std::uint16_t port = portOf(probe.fd);
            ::close(probe.fd);
            const int again = boundUdp(false, port);
            portsFree += again >= 0 ? 'f' : errno == EADDRINUSE ? 'u' : '?';
            portsExpected += probe.swapped ? 'f' : 'u';
            if (again >= 0) ::close(again);
        }
    });
    EXPECT_EQ(seen, expected) << "n: /dev/null in the child, s: the socket kept";
    EXPECT_EQ(portsFree, portsExpected) << "f: the port free while the child lives, u: in use";
    for (const auto& probe : probes) {
        if (!probe.udpPort) ::close(probe.fd);
    }
}

const Case kCases[] = {
    {"a_socket_of_the_programs",
     [] {
         return std::vector<Probe>{{boundUdp(true), true, true}};
     }},
    {"a_socket_opened_plainly_as_a_plugins_own",
     [] {
         return std::vector<Probe>{{boundUdp(false), false, true}};
     }},
    {"a_number_the_program_closed_and_a_plugin_reused",
     [] {
         const int programs = boundUdp(true);
         ::close(programs);
         const int plugins = boundUdp(false);
         EXPECT_EQ(plugins, programs) << "the lowest free number is given again";
         return std::vector<Probe>{{plugins, false, true}};
     }},
    {"beside_a_plugins_own_each_of_200_sockets_of_the_programs",
     [] {
         std::vector<Probe> probes{{boundUdp(false), false, true}};
         for (int i = 0; i < 200; ++i) probes.push_back({boundUdp(true), true, true});
         return probes;
     }},
    {"an_accepted_socket_its_listener_and_the_plugins_connection",
     [] {
         const int listener = openSocketHeldFromForkedChildren(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
         sockaddr_in local{};
         local.sin_family = AF_INET;
         local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         socklen_t length = sizeof local;
         EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
         EXPECT_EQ(::listen(listener, 1), 0);
         EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length), 0);
         const int plugins = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         EXPECT_EQ(::connect(plugins, reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
         // A loopback connect returns once the connection waits to be accepted.
         const int accepted = acceptHeldFromForkedChildren(listener, 0);
         return std::vector<Probe>{{listener, true, false}, {accepted, true, false}, {plugins, false, false}};
     }},
};

INSTANTIATE_TEST_SUITE_P(EachSocket, ForkedChildSockets, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// Forks wait while an accept runs: one that could block is refused.
TEST(ForkedChildSockets, AnAcceptOnABlockingListenerIsRefused) {
    const int listener = openSocketHeldFromForkedChildren(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    errno = 0;
    EXPECT_EQ(acceptHeldFromForkedChildren(listener, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ::close(listener);
}

}  // namespace
