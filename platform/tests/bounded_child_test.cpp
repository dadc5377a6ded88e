// Helper programs run with a bound: each way a child can end is told apart,
// a child judged hung (by the processor time it used, or none) or past its
// output bound is killed and reaped, its group ends with it however it
// ended, and several run at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_child.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::platform {
namespace {

using namespace std::chrono_literals;
using End = BoundedRun::End;

SpawnRequest shell(const std::string& script) { return {"/bin/sh", {"sh", "-c", script}}; }

void expectNoChildLeft() {
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG | __WALL), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(BoundedChild, EachEndIsToldApartAndNoChildIsLeft) {
    struct Case {
        const char* name;
        SpawnRequest request;
        End end;
        int exitCode;
        int signal;
        std::string out;
    };
    const std::vector<Case> cases{
        {"answers", shell("printf 'one\\ntwo\\n'"), End::Exited, 0, 0, "one\ntwo\n"},
        {"exits", shell("printf half; exit 3"), End::Exited, 3, 0, "half"},
        {"crashes", shell("printf before; kill -SEGV $$"), End::Signalled, -1, SIGSEGV, "before"},
        {"hangs", shell("printf started; exec sleep 60"), End::TimedOut, -1, 0, "started"},
        {"hangs without its output", shell("exec >&-; exec sleep 60"), End::TimedOut, -1, 0, ""},
        {"says too much", shell("exec head -c 100000 /dev/zero"), End::TooMuchOutput, -1, 0, std::string(64, '\0')},
        {"is not there", {"/nonexistent/program", {}}, End::NotStarted, -1, 0, ""},
    };
    std::vector<SpawnRequest> requests;
    for (const auto& c : cases) requests.push_back(c.request);
    const auto runs = runAllBounded(requests, 64, HangRule::within(1500ms));
    ASSERT_EQ(runs.size(), cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(runs[k].end, cases[k].end);
        EXPECT_EQ(runs[k].exitCode, cases[k].exitCode);
        EXPECT_EQ(runs[k].signal, cases[k].signal);
        EXPECT_EQ(runs[k].out, cases[k].out);
    }
    EXPECT_NE(runs.back().error.find("/nonexistent/program"), std::string::npos) << runs.back().error;
    expectNoChildLeft();
}

TEST(BoundedChild, ChildrenPastTheirBoundCostOneBoundTogether) {
    const auto bound = 2s;
    const std::vector<SpawnRequest> requests(3, shell("exec sleep 60"));
    const auto started = std::chrono::steady_clock::now();
    const auto runs = runAllBounded(requests, 64, HangRule::within(bound));
    const auto took = std::chrono::steady_clock::now() - started;
    for (const auto& run : runs) {
        EXPECT_EQ(run.end, End::TimedOut);
        EXPECT_EQ(run.hang, HangVerdict::NotFinished);
    }
    EXPECT_GE(took, bound);
    EXPECT_LT(took, 2 * bound);
    expectNoChildLeft();
    // At most two at a time: the third waits for a place.
    const auto startedTwoAtATime = std::chrono::steady_clock::now();
    for (const auto& run : runAllBounded(requests, 64, HangRule::within(bound), 2)) EXPECT_EQ(run.end, End::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - startedTwoAtATime, 2 * bound);
    expectNoChildLeft();
}

// Whether the process `pid` is gone, or a zombie waiting for whoever adopted it.
bool processEnded(pid_t pid) {
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
}

// A signal to this program's group (a terminal's Ctrl+C) does not reach a
// child: each leads a group of its own. Its group ends with it, however it
// ended: killed as hung, exited, or died of a signal.
TEST(BoundedChild, EachChildLeadsAProcessGroupOfItsOwnThatEndsWithIt) {
    test::TempDir dir;
    const auto startsOne = [&](const std::string& name, const std::string& then) {
        return shell("(exec sleep 60) & echo $! > '" + (dir.path() / name).string() + "'; " + then);
    };
    const auto runs = runAllBounded(
        {shell("read -r pid comm state parent group rest < /proc/$$/stat; echo $group $pid"),
         startsOne("hung", "exec sleep 60"), startsOne("exited", "exit 0"), startsOne("crashed", "kill -SEGV $$")},
        64, HangRule::within(1s));
    ASSERT_EQ(runs[0].end, End::Exited);
    std::istringstream out(runs[0].out);
    long group = 0, pid = 0;
    out >> group >> pid;
    EXPECT_EQ(group, pid) << runs[0].out;
    EXPECT_NE(group, static_cast<long>(::getpgrp()));
    EXPECT_EQ(runs[1].end, End::TimedOut);
    EXPECT_EQ(runs[2].end, End::Exited);
    EXPECT_EQ(runs[3].end, End::Signalled);
    for (const char* name : {"hung", "exited", "crashed"}) {
        SCOPED_TRACE(name);
        const pid_t left = static_cast<pid_t>(std::stol(test::readFile(dir.path() / name)));
        EXPECT_TRUE(test::waitUntil([&] { return processEnded(left); }, 10s)) << "what the child started outlived it";
    }
    expectNoChildLeft();
}

// A child is judged by the processor time it used, in this program's live
// time: one that spins is hung once it used the bound's worth; one stopped
// from outside uses none and is not idle for it, only past the cap, and
// says so.
TEST(BoundedChild, AChildIsJudgedByTheProcessorTimeItUsed) {
    HangRule rule{std::chrono::nanoseconds(1s).count(), std::chrono::nanoseconds(1s).count(),
                  std::chrono::nanoseconds(30s).count()};
    const auto spins = runAllBounded({shell("while :; do :; done")}, 64, rule);
    ASSERT_EQ(spins[0].end, End::TimedOut);
    EXPECT_EQ(spins[0].hang, HangVerdict::UsedItsTime);
    EXPECT_FALSE(spins[0].stoppedFromOutside);

    rule.capNs = std::chrono::nanoseconds(3s).count();
    const auto stopped = runAllBounded({shell("kill -STOP $$")}, 64, rule);
    ASSERT_EQ(stopped[0].end, End::TimedOut);
    EXPECT_EQ(stopped[0].hang, HangVerdict::TooSlow);
    EXPECT_TRUE(stopped[0].stoppedFromOutside);
    expectNoChildLeft();
}

TEST(BoundedChild, ACancelEndsTheChildrenAtOnceAndStartsNoOther) {
    test::TempDir dir;
    const auto started = dir.path() / "started";
    Interrupt cancel;
    std::thread raising([&] {
        test::waitUntil([&] { return std::filesystem::exists(started); }, 30s);
        cancel.raise();
    });
    const auto runs = runAllBounded({shell("touch '" + started.string() + "'; exec sleep 60"), shell("exec sleep 60")},
                                    64, HangRule::within(60s), 1, &cancel);
    raising.join();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].end, End::Cancelled);
    EXPECT_EQ(runs[1].end, End::Cancelled);
    expectNoChildLeft();
    // Raised before: nothing starts.
    EXPECT_EQ(runAllBounded({shell("touch '" + (dir.path() / "never").string() + "'")}, 64, HangRule::within(60s), 1,
                            &cancel)
                  .at(0)
                  .end,
              End::Cancelled);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "never"));
}

}  // namespace
}  // namespace orvane::platform
