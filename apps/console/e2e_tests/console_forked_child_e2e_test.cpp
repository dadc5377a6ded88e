// The console program with a plugin whose connect_controller forks without
// exec; the child ends 0.5 s later on the thread that was inside the call,
// by exit(0) or by writing through a null pointer. The child is not the
// program: it ends as a plain child does, the program streams on and ends 0
// at SIGTERM, nothing in the store says a plugin ended it, and the next
// start holds and names nobody. A helper the plugin starts as a daemon is
// (fork, setsid, fork, no exec) outlives the program but keeps none of its
// sockets: the next start binds each of its ports and finds an emulated
// LaserCube on the network while the helper still sleeps.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "apps/console/e2e_tests/console_program.hpp"
#include "apps/console/e2e_tests/lasercube_on_loopback.hpp"
#include "drivers/lasercubenet/lasercube_net_protocol.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/lasercubenet/udp_peer.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::LaserCubeOnLoopback;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct ForkedChildCase {
    const char* name;
    const char* end;       // ORVANE_TEST_FORK_END
    const char* childEnd;  // how the child ends, as the plugin's waiting thread writes it
};

void PrintTo(const ForkedChildCase& c, std::ostream* out) { *out << c.name; }

class ConsoleForkedChild : public ::testing::TestWithParam<ForkedChildCase> {};

TEST_P(ConsoleForkedChild, TheChildsEndIsNotTheProgramsAndTheNextStartHoldsNothing) {
    const ForkedChildCase& c = GetParam();
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    const auto& plugin = orvane::test::kForkConnect;
    ASSERT_EQ(program.installPlugin(scratch.path(), plugin), "");
    const std::vector<std::string> options = orvane::test::discoveryWithin(1000ms);

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        const auto childEnd = scratch.path() / ("child-end-" + std::to_string(run));
        auto environment = orvane::test::crashByTheSignal();
        // A forked child's leak check at its exit takes what the program's
        // other threads hold for lost and ends it with 1: no plain child's end.
        environment["ASAN_OPTIONS"] += ":detect_leaks=0";
        environment["ORVANE_TEST_FORK_END"] = c.end;
        environment["ORVANE_TEST_FORK_CHILD_END"] = childEnd.string();
        const auto logStart = program.logSize();
        ASSERT_TRUE(program.startAfresh(options, environment));
        ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
            << program.transcript() << program.logSince(logStart);
        EXPECT_TRUE(contains(program.out(), "fork-1")) << program.transcript();
        // The child has ended; the program runs on and streams.
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] { return std::filesystem::exists(childEnd) || !program.process().running(); }, 30s));
        ASSERT_TRUE(program.process().running()) << program.transcript() << program.logSince(logStart);
        EXPECT_EQ(orvane::test::readWholeFile(childEnd), c.childEnd) << program.transcript();
        orvane::test::streamAMoment();
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
        // Nothing in the store says a plugin ended a program.
        for (const auto& entry : std::filesystem::directory_iterator(program.pluginFolder())) {
            EXPECT_EQ(entry.path().filename().string().rfind(".plugin-", 0), std::string::npos) << entry.path();
        }
        const std::string log = program.logSince(logStart);
        EXPECT_FALSE(contains(log, "when the program last ended unexpectedly")) << log;
        EXPECT_FALSE(contains(log, "is held")) << log;
        EXPECT_FALSE(contains(log, std::string("Plugin: ") + plugin.id + " (")) << log;
    }
}

const ForkedChildCase kForkedChildEnds[] = {
    {"the_child_calls_exit", "exit", "exit 0\n"},
    {"the_child_writes_through_a_null_pointer", "crash", "signal 11\n"},
};

INSTANTIATE_TEST_SUITE_P(EachEnd, ConsoleForkedChild, ::testing::ValuesIn(kForkedChildEnds),
                         [](const ::testing::TestParamInfo<ForkedChildCase>& row) {
                             return std::string(row.param.name);
                         });

// The local ports of the UDP sockets and listening TCP sockets the process
// holds, as "udp 45457" (from its network namespace's tables).
std::set<std::string> portsHeldBy(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::set<std::string> inodes;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::set<std::string> ports;
    for (const std::string table : {"udp", "udp6", "tcp", "tcp6"}) {
        std::ifstream in(proc / "net" / table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || inodes.count(inode) == 0) continue;
            if (table.rfind("tcp", 0) == 0 && state != "0A") continue;  // listening only
            const auto port = std::stoul(local.substr(colon + 1), nullptr, 16);
            ports.insert(table.substr(0, 3) + " " + std::to_string(port));
        }
    }
    return ports;
}

// The UDP and TCP sockets a process holds, one line each from the network
// namespace's tables.
std::string networkSocketsHeldBy(pid_t pid) {
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    std::string found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(proc / "fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.rfind("socket:[", 0) != 0) continue;
        const std::string inode = " " + target.substr(8, target.size() - 9) + " ";
        for (const char* table : {"udp", "udp6", "tcp", "tcp6"}) {
            std::ifstream in(proc / "net" / table);
            for (std::string line; std::getline(in, line);) {
                if (contains(line + " ", inode))
                    found += entry.path().filename().string() + " " + table + ": " + line + "\n";
            }
        }
    }
    return found;
}

// Gone, or a zombie that holds nothing.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The helper named in `pidFile` is killed when the test ends, however it ends.
struct HelperKilledAtTheEnd {
    std::filesystem::path pidFile;
    pid_t pid() const {
        const std::string text = orvane::test::readWholeFile(pidFile);
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }
    ~HelperKilledAtTheEnd() {
        const pid_t helper = pid();
        if (helper <= 1) return;
        ::kill(helper, SIGKILL);
        EXPECT_TRUE(orvane::test::waitUntil([&] { return ended(helper); }, 10s)) << "helper " << helper;
    }
};

// What the program binds on each start, each on every address.
const char* const kProgramPorts[] = {"udp 45457", "udp 7654", "udp 7255"};

TEST(ConsoleForkedHelper, AHelperThatOutlivesTheProgramKeepsNoneOfItsPorts) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(100s);
    orvane::test::TempDir scratch;
    orvane::test::ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), orvane::test::kForkConnect), "");
    LaserCubeOnLoopback unit;
    ASSERT_EQ(unit.error(), "");
    HelperKilledAtTheEnd helper{scratch.path() / "helper-pid"};
    const std::vector<std::string> options = orvane::test::discoveryWithin(3000ms);
    auto environment = orvane::test::crashByTheSignal();
    environment["ASAN_OPTIONS"] += ":detect_leaks=0";

    // The first start: the plugin starts its helper once linked.
    environment["ORVANE_TEST_FORK_END"] = "helper";
    environment["ORVANE_TEST_FORK_HELPER_PID"] = helper.pidFile.string();
    environment["ORVANE_TEST_FORK_CHILD_END"] = (scratch.path() / "child-end").string();
    auto logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(options, environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << program.transcript() << program.logSince(logStart);
    // The pid is there once the child that started the helper has ended.
    const auto childEnd = scratch.path() / "child-end";
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return std::filesystem::exists(childEnd) || !program.process().running(); }, 30s));
    EXPECT_EQ(orvane::test::readWholeFile(childEnd), "exit 0\n");
    ASSERT_GT(helper.pid(), 1) << program.transcript() << program.logSince(logStart);
    const auto firstPorts = portsHeldBy(program.process().pid());
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    ASSERT_FALSE(ended(helper.pid())) << "the helper outlives the program";
    EXPECT_EQ(networkSocketsHeldBy(helper.pid()), "") << "sockets the helper kept";

    // The next start, beside the helper (its plugin's child now ends by itself).
    environment["ORVANE_TEST_FORK_END"] = "exit";
    environment["ORVANE_TEST_FORK_CHILD_END"] = (scratch.path() / "child-end-2").string();
    logStart = program.logSize();
    ASSERT_TRUE(program.startAfresh(options, environment));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s))
        << program.transcript() << program.logSince(logStart);
    const auto ports = portsHeldBy(program.process().pid());
    for (const std::string port : kProgramPorts) {
        EXPECT_EQ(firstPorts.count(port), 1u) << port << " on the first start";
        EXPECT_EQ(ports.count(port), 1u) << port << " beside the helper";
    }
    EXPECT_TRUE(contains(program.out(), unit.serial())) << "no LaserCube found\n" << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 15s));
    ASSERT_FALSE(ended(helper.pid())) << "the helper lived through the second start";
    const std::string log = program.logSince(logStart);
    EXPECT_FALSE(contains(log, "Address already in use")) << log;
    EXPECT_FALSE(contains(program.transcript(), "Address already in use")) << program.transcript();
}

}  // namespace
