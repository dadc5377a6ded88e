// The console program, inside a private network namespace, with an emulated
// Ether Dream linked, the example plugin loaded and each virtual controller
// host serving (the Orvane host with a sender's connection accepted): every
// descriptor it holds but standard input, output and error is close-on-exec,
// so a child process a plugin starts keeps none of its sockets or files.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;

struct Descriptor {
    int number = -1;
    std::string target;  // what /proc says it is ("socket:[123]", a path)
    bool closeOnExec = false;
};

// Descriptor `number` of `pid` with its flags from /proc/<pid>/fdinfo; none
// when it is gone, closed since the process's descriptors were listed.
std::optional<Descriptor> descriptorOf(pid_t pid, int number) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    Descriptor d;
    d.number = number;
    std::error_code ec;
    d.target = std::filesystem::read_symlink(proc / "fd" / std::to_string(number), ec).string();
    std::ifstream info(proc / "fdinfo" / std::to_string(number));
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("flags:", 0) != 0) continue;
        d.closeOnExec = (std::stoul(line.substr(6), nullptr, 8) & 02000000) != 0;
        return d;
    }
    return std::nullopt;
}

// The process's descriptors that are still open once read.
std::vector<Descriptor> descriptorsOf(pid_t pid) {
    std::vector<Descriptor> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (auto d = descriptorOf(pid, std::atoi(entry.path().filename().c_str()))) found.push_back(*d);
    }
    return found;
}

std::size_t socketCount(const std::vector<Descriptor>& descriptors) {
    std::size_t n = 0;
    for (const auto& d : descriptors) n += d.target.rfind("socket:", 0) == 0 ? 1 : 0;
    return n;
}

std::string inheritable(const std::vector<Descriptor>& descriptors) {
    std::string names;
    for (const auto& d : descriptors) {
        if (d.number > 2 && !d.closeOnExec) names += " " + std::to_string(d.number) + " -> " + d.target + "\n";
    }
    return names;
}

// A plain TCP connection to the host's endpoint, as a sender's.
int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// What the check reads of a descriptor: its flag while it is open, nothing
// once it is closed (a program's descriptor may close between the listing and
// the read).
TEST(ConsoleCloseOnExec, ADescriptorIsReadWithItsFlagWhileOpenAndNotAtAllOnceClosed) {
    int marked[2] = {-1, -1};
    int plain[2] = {-1, -1};
    ASSERT_EQ(::pipe2(marked, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe(plain), 0);
    const int gone = ::dup(plain[0]);
    ASSERT_GE(gone, 0);
    ::close(gone);
    struct Case {
        int fd;
        std::optional<bool> closeOnExec;  // none: not read
    };
    for (const Case& c : {Case{marked[0], true}, Case{plain[0], false}, Case{gone, std::nullopt}}) {
        SCOPED_TRACE(c.fd);
        const auto d = descriptorOf(::getpid(), c.fd);
        ASSERT_EQ(d.has_value(), c.closeOnExec.has_value());
        if (d) {
            EXPECT_EQ(d->closeOnExec, *c.closeOnExec);
        }
    }
    for (const int fd : {marked[0], marked[1], plain[0], plain[1]}) ::close(fd);
}

TEST(ConsoleCloseOnExec, EveryDescriptorOfARunningProgramIsCloseOnExec) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(60s);
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    for (const std::string host : {"idn", "orvane"}) {
        SCOPED_TRACE(host);
        orvane::test::TempDir scratch;
        ConsoleProgram program;
        ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
        std::optional<orvane::test::AnnouncementListener> announcements;
        std::vector<std::string> options = orvane::test::discoveryWithin(3s);
        if (host == "orvane") {
            announcements.emplace();
            orvane::test::addOrvaneHost(options, announcements->port());
        }
        ASSERT_TRUE(program.start(options));
        ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 20s)) << program.transcript();
        ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); })) << program.transcript();
        EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
        const pid_t pid = program.process().pid();

        int sender = -1;
        if (host == "orvane") {
            const auto heard = announcements->next(5s);
            ASSERT_TRUE(heard) << "no announcement\n" << program.transcript();
            const std::size_t before = socketCount(descriptorsOf(pid));
            sender = connectTo(heard->announce.tcpPort);
            ASSERT_GE(sender, 0);
            EXPECT_TRUE(orvane::test::waitUntil([&] { return socketCount(descriptorsOf(pid)) > before; }))
                << "the connection was not accepted";
        }
        const auto descriptors = descriptorsOf(pid);
        EXPECT_GE(socketCount(descriptors), 3u) << "the unit's, the discovery's and the host's sockets";
        EXPECT_EQ(inheritable(descriptors), "") << "descriptors a child process would keep";

        const auto status = program.endBy(SIGINT, 3s);
        if (sender >= 0) ::close(sender);
        ASSERT_TRUE(status) << "still running 3 s after SIGINT\n" << program.transcript();
        EXPECT_EQ(*status, 0) << program.transcript();
    }
}
