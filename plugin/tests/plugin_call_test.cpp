// Plugin calls the host waits for: a call that returns in its time gives its
// answer; one that does not is left behind, named once by the slot it is in,
// and the plugin is not called again until it returns; the program's stop
// ends every wait but a teardown's, which ends at the stop's deadline; a
// crash inside the call leaves a record naming that slot.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using namespace std::chrono_literals;

// A call that waits until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
};

const PluginCallSite kSite{"com.example.calls", "/plugins/calls/libcalls.so", ""};

TEST(PluginCall, ACallThatDoesNotReturnInItsTimeIsLeftBehindNamedByItsSlotAndBlocksThePluginUntilItReturns) {
    test::LogCapture logs;
    // A library of its own: a left-behind call is named once a process.
    const PluginCallSite site{kSite.pluginId, test::ownInProcess("/plugins/calls") + "/libcalls.so", ""};
    auto gate = std::make_shared<Gate>();
    std::unique_lock hold(gate->mutex);
    int answer = 0;
    EXPECT_EQ(callPluginWithin(site, "create_backend", {}, pluginWaitFor(2000), [&answer] { answer = 7; }),
              PluginCallOutcome::Returned);
    EXPECT_EQ(answer, 7);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(callPluginWithin(site, "create_backend", "dev-1", pluginWaitFor(100),
                               [gate] {
                                   PluginSlotHere slot("set_plugin_setting");
                                   gate->inside = true;
                                   std::lock_guard wait(gate->mutex);
                                   gate->returned = true;
                               }),
              PluginCallOutcome::LeftBehind);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(logs.count(pluginCallLeftBehindLine(kSite.pluginId, "set_plugin_setting", "dev-1")), 1u);
    EXPECT_TRUE(pluginCallStuck(site.libraryPath));
    EXPECT_TRUE(pluginCodeMayRun());

    // Not called while it runs; named once only.
    bool called = false;
    EXPECT_EQ(callPluginWithin(site, "discover", {}, pluginWaitFor(2000), [&called] { called = true; }),
              PluginCallOutcome::NotCalled);
    EXPECT_FALSE(called);
    EXPECT_EQ(logs.count("did not return"), 1u);

    hold.unlock();
    ASSERT_TRUE(test::waitUntil([&] { return !pluginCallStuck(site.libraryPath); }, 30s));
    EXPECT_TRUE(gate->returned);
    EXPECT_EQ(callPluginWithin(site, "discover", {}, pluginWaitFor(2000), [&called] { called = true; }),
              PluginCallOutcome::Returned);
    EXPECT_TRUE(called);
}

TEST(PluginCall, TheProgramsStopEndsEveryWaitButATeardownsWhichEndsAtTheStopsDeadline) {
    test::LogCapture logs;
    struct Case {
        const char* name;
        bool teardown;
        std::int64_t teardownMs;  // the stop's time for teardown calls
        std::chrono::milliseconds atLeast;
        std::chrono::milliseconds below;
    };
    // Each case runs in a child: the stop is once per process.
    for (const Case c :
         {Case{"a start's call", false, 2000, 0ms, 1500ms}, Case{"a teardown call", true, 300, 250ms, 1900ms}}) {
        SCOPED_TRACE(c.name);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto gate = std::make_shared<Gate>();
            std::unique_lock hold(gate->mutex);
            auto waited = std::async(std::launch::async, [&] {
                return callPluginWithin(kSite, "destroy_backend", {}, pluginWaitFor(60000, nullptr, c.teardown),
                                        [gate] {
                                            gate->inside = true;
                                            std::lock_guard wait(gate->mutex);
                                        });
            });
            if (!test::waitUntil([&] { return gate->inside.load(); }, 10s)) ::_exit(3);
            const auto stopped = std::chrono::steady_clock::now();
            beginPluginStop(c.teardownMs);
            if (waited.wait_for(10s) != std::future_status::ready) ::_exit(2);
            const auto took = std::chrono::steady_clock::now() - stopped;
            const bool ok = waited.get() == PluginCallOutcome::LeftBehind && took >= c.atLeast && took < c.below;
            // The stop cut a start's call short; a teardown ran out of its time.
            const std::string line = c.teardown ? pluginCallLeftBehindLine(kSite.pluginId, "destroy_backend", {})
                                                : pluginCallCancelledLine(kSite.pluginId, "destroy_backend", {});
            if (logs.count(line) != 1 || logs.count("Plugin " + kSite.pluginId) != 1) ::_exit(4);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The host's own teardown at exit, after the program's exit handlers (it
// was made before any of them was registered); armed in one child only.
std::atomic<bool> teardownArmed{false};
std::atomic<bool> hostExiting{false};
struct ExitTeardown {
    ~ExitTeardown() {
        if (!teardownArmed.load()) return;
        hostExiting.store(true);
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
} exitTeardown;

// What ends a program inside a plugin call, and what a store holds after it:
// a record written by the thread inside the call, naming the slot and how it
// ended the program; nothing while a call runs, and nothing when the program
// was ended from outside or by its own hand elsewhere.
TEST(PluginCall, OnlyAnEndInsideTheCallLeavesARecordAndNothingIsWrittenWhileItRuns) {
    enum class End { Segv, Abort, Exit, QuickExit, KilledFromOutside, HostExits, CrashInHostsExit };
    struct Case {
        const char* name;
        End end;
        const char* recorded;  // the call in the record; null: no record
    };
    const Case cases[] = {
        {"a crash", End::Segv, "set_output_enabled"},
        {"abort", End::Abort, "set_output_enabled"},
        {"exit", End::Exit, "set_output_enabled (it called exit)"},
        {"quick_exit", End::QuickExit, "set_output_enabled (it called quick_exit)"},
        {"kill -9 from outside", End::KilledFromOutside, nullptr},
        {"the host's own exit while the call runs", End::HostExits, nullptr},
        {"a call that crashes in the host's own exit", End::CrashInHostsExit, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        int inside[2];
        ASSERT_EQ(::pipe(inside), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(inside[0]);
            const int signalInside = inside[1];
            const End end = c.end;
            const PluginCallSite site{"com.example.crash", "/plugins/crash/libcrash.so", store.path().string()};
            auto entered = std::make_shared<std::atomic<bool>>(false);
            auto call = std::async(std::launch::async, [&] {
                return callPluginWithin(site, "connect_controller", "dev-1", pluginWaitFor(30000), [=] {
                    PluginSlotHere slot("set_output_enabled");
                    entered->store(true);
                    (void)!::write(signalInside, "x", 1);
                    switch (end) {
                        case End::Segv: std::raise(SIGSEGV); break;
                        case End::Abort: std::abort();
                        case End::Exit: std::exit(3);
                        case End::QuickExit: std::quick_exit(4);
                        case End::CrashInHostsExit:
                            // The host's exit tears down what the call uses: it dies of that.
                            while (!hostExiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                            std::raise(SIGSEGV);
                            break;
                        case End::KilledFromOutside:
                        case End::HostExits:
                            for (;;) ::pause();
                    }
                });
            });
            // The host ends itself with exit on its own thread while the call runs elsewhere.
            teardownArmed.store(end == End::CrashInHostsExit);
            if ((end == End::HostExits || end == End::CrashInHostsExit) &&
                test::waitUntil([&] { return entered->load(); }, 30s)) {
                std::exit(5);
            }
            call.wait_for(60s);
            ::_exit(0);
        }
        ::close(inside[1]);
        char byte = 0;
        ASSERT_EQ(::read(inside[0], &byte, 1), 1) << "the call was never made";
        if (c.end == End::KilledFromOutside) {
            // Inside the call nothing is on disk.
            EXPECT_TRUE(std::filesystem::is_empty(store.path()));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(inside[0]);
        const int code = c.end == End::Exit ? 3 : c.end == End::QuickExit ? 4 : c.end == End::HostExits ? 5 : -1;
        if (code >= 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << status;
        }
        const auto crashed = takeCrashedPluginCalls(store.path().string());
        if (c.recorded == nullptr) {
            EXPECT_TRUE(crashed.empty());
        } else {
            EXPECT_EQ(crashed,
                      (std::vector<MarkedPluginCall>{{"com.example.crash", "/plugins/crash/libcrash.so", c.recorded}}));
        }
        // Taken once: the record is gone.
        EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    }
}

}  // namespace
}  // namespace orvane::plugin
