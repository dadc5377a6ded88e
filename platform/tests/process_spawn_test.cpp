#include "platform/process_spawn.hpp"

#include "platform/bounded_child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace orvane::platform;

namespace {

struct RunCase {
    const char* name;
    SpawnRequest request;
    bool starts;
    int exitCode;
    std::string out;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunForOutput : public ::testing::TestWithParam<RunCase> {};

}  // namespace

// Arguments reach the program untouched; no shell reads them.
TEST_P(RunForOutput, ReportsExitAndOutput) {
    const auto& c = GetParam();
    std::string error;
    const auto result = runForOutput(c.request, 64, error);
    ASSERT_EQ(result.has_value(), c.starts) << error;
    if (!c.starts) {
        EXPECT_NE(error.find(c.request.program), std::string::npos) << error;
        return;
    }
    EXPECT_EQ(result->exitCode, c.exitCode);
    EXPECT_EQ(result->out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunForOutput,
    ::testing::Values(RunCase{"PathLookup", {"echo", {"echo", "a; echo b", "$HOME"}}, true, 0, "a; echo b $HOME\n"},
                      RunCase{"FullPath", {"/bin/sh", {"sh", "-c", "printf x; exit 3"}}, true, 3, "x"},
                      RunCase{"OutputCapped",
                              {"/bin/sh", {"sh", "-c", "head -c 100000 /dev/zero | tr '\\0' y"}},
                              true,
                              0,
                              std::string(64, 'y')},
                      RunCase{"MissingByName", {"orvane-no-such-program", {}}, false, 0, ""},
                      RunCase{"MissingByPath", {"/nonexistent/program", {}}, false, 0, ""}),
    [](const auto& row) { return row.param.name; });

// A descriptor we hold without close-on-exec does not reach the child.
TEST(ProcessSpawn, OnlyStandardDescriptorsAreInherited) {
    const int leaked = ::dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaked, 57);
    std::string error;
    const auto result = runForOutput({"/bin/sh", {"sh", "-c", "ls /proc/$$/fd"}}, 4096, error);
    ::close(leaked);
    ASSERT_TRUE(result) << error;
    EXPECT_EQ(result->out.find("57"), std::string::npos) << result->out;
    EXPECT_NE(result->out.find("0\n1\n2\n"), std::string::npos) << result->out;
}

TEST(ProcessSpawn, DetachedStartRunsOnItsOwnAndFailsVisibly) {
    orvane::test::TempDir dir;
    const auto marker = dir.path() / "started";
    std::string error;
    ASSERT_TRUE(startDetached({"/usr/bin/touch", {"touch", marker.string()}}, error)) << error;
    EXPECT_TRUE(orvane::test::waitUntil([&] { return std::filesystem::exists(marker); }));
    EXPECT_FALSE(startDetached({"/nonexistent/program", {}}, error));
    EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

TEST(ProcessSpawn, OwnExecutableIsThisTest) { EXPECT_EQ(ownExecutable().filename(), "platform_tests"); }

namespace {

// Whether the process runs (a zombie waiting to be reaped has ended).
bool processRuns(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

// A cancel ends the program and what it started, also when they hold its
// output open, close it or ignore SIGTERM; one given before the start
// starts nothing.
TEST(RunCancel, EndsTheProgramAndWhatItStarted) {
    const struct {
        const char* label;
        const char* script;  // "%" stands for the file that receives the started process's id
        bool cancelFirst;
    } cases[] = {
        {"holds_output", "sleep 120 & echo $! > %; wait", false},
        {"ignores_sigterm", "trap '' TERM; sleep 120 & echo $! > %; wait", false},
        // Its output closed first: the wait goes on past the output's end.
        {"closes_output", "exec >&-; sleep 120 & echo $! > %; wait", false},
        {"cancelled_before", "echo $$ > %", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvane::test::TempDir dir;
        const std::string pidFile = (dir.path() / "pid").string();
        std::string script = c.script;
        script.replace(script.find('%'), 1, "'" + pidFile + "'");
        RunCancel cancel;
        if (c.cancelFirst) cancel.cancel();
        std::string error;
        auto run = std::async(std::launch::async, [&] {
            return runForOutput({"/bin/sh", {"sh", "-c", script}}, 64, error, &cancel);
        });
        if (c.cancelFirst) {
            ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
            EXPECT_FALSE(run.get());
            EXPECT_EQ(error, "cancelled");
            EXPECT_FALSE(std::filesystem::exists(pidFile)) << "the program ran";
            continue;
        }
        std::string started;
        ASSERT_TRUE(orvane::test::waitUntil([&] {
            std::ifstream in(pidFile);
            return static_cast<bool>(in >> started);
        }));
        ASSERT_TRUE(processRuns(started));
        cancel.cancel();
        ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel did not end it";
        const auto result = run.get();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->exitCode, -1) << "ended by a signal";
        EXPECT_TRUE(orvane::test::waitUntil([&] { return !processRuns(started); })) << "what it started lives on";
    }
}

namespace {

std::atomic<int> reapedByHandler{0};

// A plugin's SIGCHLD handler that reaps whatever child has ended.
void reapEveryChild(int) {
    const int saved = errno;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) reapedByHandler.fetch_add(1);
    errno = saved;
}

}  // namespace

// Whatever a plugin set for SIGCHLD (ignored, SA_NOCLDWAIT, a handler that
// reaps every child), the program's own children are waited for by their
// id: each run tells how its program ended, and nothing else takes it.
TEST(ProcessSpawn, AChildsEndIsToldWhateverSigchldIsSetTo) {
    struct Case {
        const char* name;
        struct sigaction action;
    };
    std::vector<Case> cases;
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    cases.push_back({"SIG_IGN", ignored});
    struct sigaction noWait {};
    noWait.sa_handler = SIG_DFL;
    noWait.sa_flags = SA_NOCLDWAIT;
    cases.push_back({"SA_NOCLDWAIT", noWait});
    struct sigaction reaper {};
    reaper.sa_handler = reapEveryChild;
    reaper.sa_flags = SA_RESTART;
    cases.push_back({"a handler that reaps every child", reaper});
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::sigaction(SIGCHLD, &c.action, nullptr), 0);
        reapedByHandler.store(0);
        std::string error;
        const auto plain = runForOutput({"/bin/sh", {"sh", "-c", "printf chosen; exit 0"}}, 64, error);
        ASSERT_TRUE(plain) << error;
        EXPECT_EQ(plain->exitCode, 0);
        EXPECT_EQ(plain->out, "chosen");
        RunCancel cancel;
        const auto cancellable = runForOutput({"/bin/sh", {"sh", "-c", "exit 1"}}, 64, error, &cancel);
        ASSERT_TRUE(cancellable) << error;
        EXPECT_EQ(cancellable->exitCode, 1);
        const auto missing = runForOutput({"/nonexistent/program", {}}, 64, error);
        EXPECT_FALSE(missing);
        // As the check helper runs.
        const auto bounded = runAllBounded({{"/bin/sh", {"sh", "-c", "exit 7"}}}, 64,
                                           HangRule::within(std::chrono::seconds(60)));
        ASSERT_EQ(bounded.size(), 1u);
        EXPECT_EQ(bounded[0].end, BoundedRun::End::Exited) << bounded[0].error;
        EXPECT_EQ(bounded[0].exitCode, 7);
        EXPECT_EQ(reapedByHandler.load(), 0) << "the handler took a child of the program's";
    }
    ASSERT_EQ(::sigaction(SIGCHLD, &before, nullptr), 0);
}

// A program started by a thread that ends before it does runs on and is
// waited for as it ended: its waiter lives as long as this process, not as
// long as the thread that started it.
TEST(ProcessSpawn, AProgramOutlivesTheThreadThatStartedIt) {
    orvane::test::TempDir dir;
    const std::string go = (dir.path() / "go").string();
    const std::string script = "while [ ! -e '" + go + "' ]; do sleep 0.05; done; exit 3";
    std::optional<pid_t> pid;
    std::string error;
    std::thread([&] { pid = spawnProcess({"/bin/sh", {"sh", "-c", script}}, error); }).join();
    ASSERT_TRUE(pid) << error;
    std::ofstream(go).put('\n');
    int status = 0;
    ASSERT_EQ(waitChild(*pid, &status, 0), *pid);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Once the program asks for it, a program it starts gets the limits, mask
// and environment this process started with, whatever was changed since; a
// test that never asks passes on what it set.
TEST(ProcessSpawn, AProgramStartsWithTheLimitsMaskAndEnvironmentThisProcessStartedWith) {
    const auto shown = [](bool asStarted) {
        int out[2];
        if (::pipe(out) != 0) return std::string("no pipe");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(out[0]);
            if (asStarted) startChildrenAsThisProgramStarted();
            rlimit stack{}, files{};
            ::getrlimit(RLIMIT_STACK, &stack);
            ::getrlimit(RLIMIT_NOFILE, &files);
            stack.rlim_cur = 256 * 1024;
            files.rlim_cur = 64;
            ::setrlimit(RLIMIT_STACK, &stack);
            ::setrlimit(RLIMIT_NOFILE, &files);
            ::umask(0);
            ::setenv("ORVANE_SET_LATE", "late", 1);
            ::setenv("PATH", "/nonexistent", 1);
            std::string error;
            const auto result = runForOutput({"/bin/sh",
                                              {"sh", "-c",
                                               "ulimit -s; ulimit -n; umask; echo ${ORVANE_SET_LATE-none}; "
                                               "echo $PATH"}},
                                             4096, error);
            const std::string text = result ? result->out : "not run: " + error;
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        ::close(out[0]);
        ::waitpid(child, nullptr, 0);
        return text;
    };
    std::string error;
    const auto now = runForOutput({"/bin/sh", {"sh", "-c", "ulimit -s; ulimit -n; umask; echo none; echo $PATH"}}, 4096,
                                  error);
    ASSERT_TRUE(now) << error;
    EXPECT_EQ(shown(true), now->out);
    EXPECT_EQ(shown(false), "256\n64\n0000\nlate\n/nonexistent\n");
}
