// Plugin calls the host waits for: a call that returns in its time gives its
// answer; one that does not is left behind, named once by the slot it is in,
// and the plugin is not called again until it returns; the program's stop
// ends every wait but a teardown's, which ends at the stop's deadline; a
// crash inside the call leaves a record naming that slot.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/forked_child.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/crash_record.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"
#include "plugin/containment/program_descriptors.hpp"
#include "plugin/plugin_api.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

#if defined(__SANITIZE_THREAD__)
// These tests fork for a fresh once-a-process state; a call thread an earlier
// test let return may still be ending as they do, and the children start threads.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace orvane::plugin {

// Shown in a failed comparison of records.
void PrintTo(const MarkedPluginCall& c, std::ostream* out) {
    *out << c.pluginId << " " << c.libraryPath << " " << c.call;
}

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

// A program starved of processor time shows gaps past kStopGapNs at every
// reading, so its live time stands still: each wait for a call still ends at
// its steady ceiling (four times its bound, at least 20 s) and names the call,
// the wait for a teardown after the program's stop included.
TEST(PluginCall, AWaitWhoseLiveTimeIsCutAtEveryReadingEndsAtItsCeiling) {
    test::LogCapture logs;
    struct Case {
        const char* name;
        std::int64_t ceilingMs;
        std::function<PluginWait(platform::Clock&)> wait;
        bool teardown;  // in a child, after the program's stop began
    };
    const std::vector<Case> cases{
        {"a setting change's 2 s", 20'000, [](platform::Clock&) { return pluginWaitFor(2000); }, false},
        {"a start's 10 s", 40'000, [](platform::Clock&) { return pluginWaitFor(10'000); }, false},
        {"a scan's deadline handed over", 20'000,
         [](platform::Clock& clock) {
             PluginWait wait;
             wait.deadlineNs = clock.liveNs() + 3'000'000'000LL;
             return wait;
         },
         false},
        {"a teardown after the stop", 20'000,
         [](platform::Clock&) {
             beginPluginStop(2000);
             return pluginWaitFor(60'000, nullptr, true);
         },
         true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string controller = "dev-" + std::to_string(++index);
        const PluginCallSite site{kSite.pluginId,
                                  test::ownInProcess("/plugins/starved-" + controller) + "/libstarved.so", ""};
        // Returns whether the wait ended at its ceiling and not before.
        const auto run = [&]() -> bool {
            platform::ManualClock clock;
            platform::ScopedClockOverride useClock(clock);
            auto gate = std::make_shared<Gate>();
            std::unique_lock hold(gate->mutex);
            const PluginWait wait = c.wait(clock);
            auto waited = std::async(std::launch::async, [&] {
                return callPluginWithin(site, "set_plugin_setting", controller, wait, [gate] {
                    gate->inside = true;
                    std::lock_guard inside(gate->mutex);
                });
            });
            bool ok = test::waitUntil([&] { return gate->inside.load(); }, 10s);
            for (std::int64_t ms = 600; ok && ms < c.ceilingMs; ms += 600) {
                clock.stopForMs(600);
                ok = waited.wait_for(1ms) == std::future_status::timeout;
            }
            clock.stopForMs(600);
            ok = ok && waited.wait_for(10s) == std::future_status::ready;
            hold.unlock();  // a wait that never ends ends with the call
            ok = waited.get() == PluginCallOutcome::LeftBehind && ok;
            return test::waitUntil([&] { return !pluginCallStuck(site.libraryPath); }, 10s) && ok &&
                   logs.count(pluginCallLeftBehindLine(kSite.pluginId, "set_plugin_setting", controller)) == 1;
        };
        if (!c.teardown) {
            EXPECT_TRUE(run());
            continue;
        }
        // The stop is once per process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(run() ? 0 : 1);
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

// A sanitizer build's own handler of SIGSEGV, SIGBUS and SIGFPE, there before
// the program's, gets the signal once the program's hook has run and ends the
// process with its report and its exit code; 0: none.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerExitCode = 1;
#elif defined(__SANITIZE_THREAD__)
constexpr int kSanitizerExitCode = 66;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSanitizerExitCode = 1;
#elif __has_feature(thread_sanitizer)
constexpr int kSanitizerExitCode = 66;
#else
constexpr int kSanitizerExitCode = 0;
#endif
#else
constexpr int kSanitizerExitCode = 0;
#endif

// Whether `status` is the end of a process that died of `signal` as it would
// have without the program's hook.
bool diedOf(int status, int signal) {
    if (kSanitizerExitCode != 0 && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE))
        return WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExitCode;
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// Plugin code for the table below, in this program's own image and a
// section of its own: the whole section is remembered as a plugin's code in
// the child that runs it, and no other function is. Real faults: no
// sanitizer check stands in for them (nor a race report on the null page,
// which under the thread sanitizer two threads writing there at once would make).
#define PLUGIN_CODE \
    __attribute__((noinline, section("orvane_test_plugin_code"), no_sanitize("address", "undefined", "thread")))
extern "C" const char __start_orvane_test_plugin_code[];
extern "C" const char __stop_orvane_test_plugin_code[];

PLUGIN_CODE void writeThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// Not a tail call: the return address into it stays on the stack.
PLUGIN_CODE std::size_t readNullInTheCLibrary() {
    const char* volatile text = nullptr;
    volatile std::size_t length = std::strlen(text);
    return length;
}

// The program's exit, called from the plugin's code.
[[noreturn]] PLUGIN_CODE void exitFromPluginCode(int status) { std::exit(status); }
[[noreturn]] PLUGIN_CODE void quickExitFromPluginCode(int status) { std::quick_exit(status); }

// Host code that keeps a plugin's function pointer on its stack (as a wait
// for a call does) when a fault of its own in the C library takes it.
__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) std::size_t hostFaultsBeside(
    void (*pluginEntry)()) {
    void (*volatile kept[4])() = {pluginEntry, pluginEntry, pluginEntry, pluginEntry};
    const char* volatile text = nullptr;
    volatile std::size_t length = std::strlen(text);
    return length + (kept[0] != nullptr ? 1 : 0);
}

// Each level keeps a page live until the one below returns, which none does.
__attribute__((noinline)) unsigned overflowTheStack(unsigned depth) {
    volatile unsigned char page[4096];
    if (depth == 0xFFFFFFFFu) return 0;
    page[0] = static_cast<unsigned char>(depth);
    page[sizeof page - 1] = static_cast<unsigned char>(depth);
    return overflowTheStack(depth + 1) + page[0] + page[sizeof page - 1];
}

std::int32_t throwOutOfTheSlot(void* /*controller*/) { throw std::runtime_error("plugin code threw"); }

// "The plugin's library": the section above.
void rememberTheTablesPluginCode(const PluginCallSite& site) {
    const auto begin = reinterpret_cast<std::uintptr_t>(__start_orvane_test_plugin_code);
    const auto end = reinterpret_cast<std::uintptr_t>(__stop_orvane_test_plugin_code);
    rememberPluginCode(site.storeDirectory, site.pluginId, site.libraryPath, begin, {{begin, end}});
}

// What ends a program inside a plugin call, and what a store holds after it:
// a record written by the thread inside the call, naming the slot and how it
// ended the program; nothing while a call runs, and nothing when the program
// was ended from outside or by its own hand elsewhere. A thread the plugin
// started itself (in no call) is named by the code it crashed in or that
// called exit; a thread the host started, in no call, names nobody whatever
// its stack holds. Each row also checks how the process ended: a fatal
// signal goes on to end it, an exit ends it with its status.
TEST(PluginCall, OnlyAnEndInsideTheCallLeavesARecordAndNothingIsWrittenWhileItRuns) {
    enum class End {
        RaiseSegv,
        NullWrite,
        StackOverflow,
        Abort,
        Throw,
        Exit,
        QuickExit,
        OwnThreadNullWrite,
        OwnThreadInTheCLibrary,
        OwnThreadExit,
        OwnThreadQuickExit,
        WorkerBetweenCallsInTheCLibrary,
        HostThreadInTheCLibrary,
        MainThreadInTheCLibrary,
        KilledFromOutside,
        HostExits,
        CrashInHostsExit
    };
    struct Case {
        const char* name;
        End end;
        const char* recorded;  // the call in the record; null: no record
        int signal;            // what the process died of; 0: an exit code
        int code;              // the exit code
    };
    const Case cases[] = {
        {"raise(SIGSEGV)", End::RaiseSegv, "set_output_enabled", SIGSEGV, 0},
        {"a write through a null pointer", End::NullWrite, "set_output_enabled", SIGSEGV, 0},
        {"a stack overflow", End::StackOverflow, "set_output_enabled", SIGSEGV, 0},
        {"abort", End::Abort, "set_output_enabled", SIGABRT, 0},
        {"an exception out of the slot", End::Throw, "send_points (it threw an exception)", SIGABRT, 0},
        {"exit", End::Exit, "set_output_enabled (it called exit)", 0, 3},
        {"quick_exit", End::QuickExit, "set_output_enabled (it called quick_exit)", 0, 4},
        {"a null write on a thread of the plugin's own", End::OwnThreadNullWrite, "a thread of its own", SIGSEGV, 0},
        {"a fault in the C library called from the plugin's own thread", End::OwnThreadInTheCLibrary,
         "a thread of its own", SIGSEGV, 0},
        {"exit on a thread of the plugin's own", End::OwnThreadExit, "a thread of its own (it called exit)", 0, 3},
        {"quick_exit on a thread of the plugin's own", End::OwnThreadQuickExit,
         "a thread of its own (it called quick_exit)", 0, 4},
        {"a fault in the C library on a streaming worker between its plugin calls",
         End::WorkerBetweenCallsInTheCLibrary, nullptr, SIGSEGV, 0},
        {"a fault in the C library on a thread the host started, a plugin's function on its stack",
         End::HostThreadInTheCLibrary, nullptr, SIGSEGV, 0},
        {"a fault in the C library on the main thread, a plugin's function on its stack", End::MainThreadInTheCLibrary,
         nullptr, SIGSEGV, 0},
        {"kill -9 from outside", End::KilledFromOutside, nullptr, SIGKILL, 0},
        {"the host's own exit while the call runs", End::HostExits, nullptr, 0, 5},
        {"a call that crashes in the host's own exit", End::CrashInHostsExit, nullptr, SIGSEGV, 0},
    };
    // What a sanitizer's report says of a fault of the instruction: the fault
    // itself, at its own address, not a signal raised again inside the hook.
    const auto sanitizerSays = [](End end) -> const char* {
        if (end == End::StackOverflow) return "stack-overflow on address ";
        if (end == End::NullWrite || end == End::OwnThreadNullWrite || end == End::OwnThreadInTheCLibrary ||
            end == End::HostThreadInTheCLibrary)
            return "SEGV on unknown address 0x000000000000 ";
        return nullptr;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        test::TempDir reportDir;  // the child's standard error: a sanitizer's report
        const auto report = reportDir.path() / "stderr";
        const auto reported = [&report] {
            std::ifstream in(report, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        int inside[2];
        ASSERT_EQ(::pipe(inside), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (const int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) ::dup2(fd, 2);
            ::close(inside[0]);
            const int signalInside = inside[1];
            const End end = c.end;
            const PluginCallSite site{"com.example.crash", "/plugins/crash/libcrash.so", store.path().string()};
            if (end == End::MainThreadInTheCLibrary) {
                // As the programs do first thing: the main thread is the host's.
                installPluginCrashHooks();
                rememberTheTablesPluginCode(site);
                (void)!::write(signalInside, "x", 1);
                (void)hostFaultsBeside(&writeThroughNull);
                ::_exit(0);
            }
            if (end == End::OwnThreadNullWrite || end == End::OwnThreadInTheCLibrary || end == End::OwnThreadExit ||
                end == End::OwnThreadQuickExit || end == End::WorkerBetweenCallsInTheCLibrary ||
                end == End::HostThreadInTheCLibrary) {
                installPluginEndHooks();
                rememberTheTablesPluginCode(site);
                std::thread own([end, signalInside, site] {
                    // A worker's record, between calls: the plugin's code is on its stack, no call runs.
                    std::optional<PluginCallHere> worker;
                    if (end == End::WorkerBetweenCallsInTheCLibrary)
                        worker.emplace(site.storeDirectory, site.pluginId, site.libraryPath);
                    // Every thread the host starts names itself.
                    if (end == End::HostThreadInTheCLibrary) platform::setCurrentThreadName("host-waits");
                    (void)!::write(signalInside, "x", 1);
                    switch (end) {
                        case End::OwnThreadNullWrite: writeThroughNull(); break;
                        case End::OwnThreadExit: exitFromPluginCode(3);
                        case End::OwnThreadQuickExit: quickExitFromPluginCode(4);
                        case End::HostThreadInTheCLibrary: (void)hostFaultsBeside(&writeThroughNull); break;
                        default: (void)readNullInTheCLibrary(); break;
                    }
                    for (;;) ::pause();
                });
                own.join();
                ::_exit(0);
            }
            auto entered = std::make_shared<std::atomic<bool>>(false);
            auto call = std::async(std::launch::async, [&] {
                return callPluginWithin(site, "connect_controller", "dev-1", pluginWaitFor(30000), [=] {
                    PluginSlotHere slot("set_output_enabled");
                    entered->store(true);
                    (void)!::write(signalInside, "x", 1);
                    switch (end) {
                        case End::RaiseSegv: std::raise(SIGSEGV); break;
                        case End::NullWrite: writeThroughNull(); break;
                        case End::StackOverflow: (void)overflowTheStack(0); break;
                        case End::Abort: std::abort();
                        case End::Throw: {
                            PluginSlotHere send("send_points");
                            (void)callPluginSlot("send_points", &throwOutOfTheSlot, nullptr);
                            break;
                        }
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
                        default: break;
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
        if (c.end == End::CrashInHostsExit && pluginCodeMayRun()) {
            // A library an earlier test loaded: the host's exit ends the
            // process at once, before its teardown could fail.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5) << status;
        } else if (c.signal != 0) {
            EXPECT_TRUE(diedOf(status, c.signal)) << status << "\n" << reported();
            if (kSanitizerExitCode != 0 && sanitizerSays(c.end) != nullptr) {
                EXPECT_NE(reported().find(sanitizerSays(c.end)), std::string::npos) << reported();
            }
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
        }
        const auto crashed = takeCrashedPluginCalls(store.path().string());
        if (c.recorded == nullptr) {
            EXPECT_TRUE(crashed.empty()) << crashed.front().call;
        } else {
            EXPECT_EQ(crashed,
                      (std::vector<MarkedPluginCall>{{"com.example.crash", "/plugins/crash/libcrash.so", c.recorded}}));
        }
        // Taken once: the record is gone.
        EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    }
}

// A real plugin library binds to the program's exit and quick_exit: a thread
// it started itself (in create_backend, in no host call) that calls one is
// named by the library's code, and the process ends with its status.
TEST(PluginCall, ALibrarysOwnThreadThatCallsExitOrQuickExitIsNamed) {
    struct Case {
        const char* name;
        bool quick;
        int code;
        const char* recorded;
    };
    const Case cases[] = {
        {"exit", false, 3, "a thread of its own (it called exit)"},
        {"quick_exit", true, 4, "a thread of its own (it called quick_exit)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            installPluginEndHooks();
            ::setenv("ORVANE_TEST_EXIT_AFTER_MS", "0", 1);
            if (c.quick) ::setenv("ORVANE_TEST_QUICK_EXIT", "1", 1);
            platform::DynamicLibrary library;
            if (!library.open(ORVANE_TEST_THREAD_EXIT_PLUGIN)) ::_exit(20);
            const auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(library.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
            const auto image = platform::loadedImageHolding(reinterpret_cast<const void*>(entry));
            if (entry == nullptr || !image) ::_exit(21);
            rememberPluginCode(store.path().string(), "com.example.threadexit", ORVANE_TEST_THREAD_EXIT_PLUGIN,
                               image->base, image->codeSegments);
            const orvane_plugin_api* api = entry();
            const orvane_backend_config config{sizeof(orvane_backend_config), "", ORVANE_TEST_THREAD_EXIT_PLUGIN};
            (void)api->create_backend(hostApi(), &config);
            for (;;) ::pause();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
        EXPECT_EQ(
            takeCrashedPluginCalls(store.path().string()),
            (std::vector<MarkedPluginCall>{{"com.example.threadexit", ORVANE_TEST_THREAD_EXIT_PLUGIN, c.recorded}}));
    }
}

// Two threads inside calls of two plugins that die at once leave one whole
// record naming one of them: the second waits for the first's record. Run a
// few times, since which one is first is the system's choice.
TEST(PluginCall, TwoThreadsThatCrashAtOnceLeaveOneWholeRecord) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        test::TempDir store;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A long path makes the record take a while to write.
            const std::string longPath = "/plugins/" + std::string(3000, 'a') + "/lib.so";
            auto ready = std::make_shared<std::atomic<int>>(0);
            std::vector<std::future<PluginCallOutcome>> calls;
            for (const char* id : {"com.example.first", "com.example.second"}) {
                const PluginCallSite site{id, longPath, store.path().string()};
                calls.push_back(std::async(std::launch::async, [site, ready] {
                    return callPluginWithin(site, "send_points", "dev-1", pluginWaitFor(30000), [ready] {
                        ready->fetch_add(1);
                        while (ready->load() < 2) {
                        }
                        writeThroughNull();
                    });
                }));
            }
            for (auto& call : calls) call.wait_for(60s);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(diedOf(status, SIGSEGV)) << status;
        const auto crashed = takeCrashedPluginCalls(store.path().string());
        ASSERT_EQ(crashed.size(), 1u);
        EXPECT_TRUE(crashed[0].pluginId == "com.example.first" || crashed[0].pluginId == "com.example.second");
        EXPECT_EQ(crashed[0].call, "send_points");
        EXPECT_EQ(crashed[0].libraryPath.size(), 3000u + 16u);
        EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    }
}

// Flushes every stream, one of which writes to a full pipe no one reads:
// it stops there holding the C library's list of streams, which a fork
// takes (after the fork handlers, the program's own among them).
void stopFlushingIntoAFullPipe() {
    int full[2];
    if (::pipe2(full, O_NONBLOCK | O_CLOEXEC) != 0) return;
    static char block[4096];
    while (::write(full[1], block, sizeof block) > 0) {
    }
    (void)::fcntl(full[1], F_SETFL, 0);
    std::FILE* stream = ::fdopen(full[1], "w");
    if (stream == nullptr) return;
    std::fputs("waits", stream);
    std::fflush(nullptr);
}

// The system call thread `tid` of this process waits in now (-1: none
// known). Read by the system calls themselves: the program's open waits for
// the lock the stopped thread holds.
long waitingIn(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/syscall", static_cast<int>(tid));
    const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    char text[32] = {};
    const long n = ::syscall(SYS_read, fd, text, sizeof text - 1);
    ::syscall(SYS_close, fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? std::strtol(text, nullptr, 10) : -1;
}

// A thread stopped inside the program's descriptor hook (a FIFO no one
// writes to, opened as a lock file of the program's: the hook's lock held
// across the open) or inside a fork (waiting for the list of streams another
// thread holds, once the program's fork handler took the same lock): another
// thread that crashes inside a call still writes its record, and the process
// dies of its fault.
TEST(PluginCall, ACrashWhileAnotherThreadIsInsideADescriptorHookOrForkStillWritesItsRecord) {
    enum class Stopped { InsideTheHook, InsideAFork };
    for (const Stopped where : {Stopped::InsideTheHook, Stopped::InsideAFork}) {
        SCOPED_TRACE(where == Stopped::InsideTheHook ? "inside the hook" : "inside a fork");
        test::TempDir store;
        const std::string fifo = (store.path() / "no-writer").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // What a hang would look like: exit 3 (no record is waited for past this).
            std::thread([] {
                (void)test::waitUntil([] { return false; }, 20s);
                ::_exit(3);
            }).detach();
            // As the program does before it loads a plugin: its descriptors are noted from now on.
            keepProgramDescriptorsFromPlugins();
            const auto stoppedIn = [](long call, const std::function<void()>& work) {
                auto tid = std::make_shared<std::atomic<pid_t>>(0);
                std::thread([tid, work] {
                    tid->store(static_cast<pid_t>(::syscall(SYS_gettid)));
                    work();
                }).detach();
                if (!test::waitUntil([&] { return tid->load() != 0 && waitingIn(tid->load()) == call; }, 10s))
                    ::_exit(4);
            };
            if (where == Stopped::InsideTheHook) {
                stoppedIn(SYS_openat, [&] { (void)platform::openHeldFromForkedChildren(fifo.c_str(), O_RDONLY); });
            } else {
                stoppedIn(SYS_write, stopFlushingIntoAFullPipe);
                // Its fork handlers have run; it waits for the list of streams.
                stoppedIn(SYS_futex, [] { (void)::fork(); });
            }
            // This thread inside the plugin's send_points, then its crash.
            const PluginCallHere here(store.path().string(),
                                      {"com.example.crash", "/plugins/crash/libcrash.so", "send_points"});
            writeThroughNull();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(diedOf(status, SIGSEGV)) << "status " << status;
        ::unlink(fifo.c_str());
        const auto crashed = takeCrashedPluginCalls(store.path().string());
        ASSERT_EQ(crashed.size(), 1u);
        EXPECT_EQ(crashed[0], (MarkedPluginCall{"com.example.crash", "/plugins/crash/libcrash.so", "send_points"}));
    }
}

// A fault inside a call that a handler of the plugin's own takes, and the
// host ending the process itself meanwhile: a handler that jumped out let
// the thread carry on, so no record is left; one that returns without
// mending the fault keeps the thread faulting, and the record says so.
namespace carried {

sigjmp_buf back;
PLUGIN_CODE void jumpOut(int) { siglongjmp(back, 1); }
PLUGIN_CODE void returnAsItIs(int) {}

}  // namespace carried

TEST(PluginCall, AtTheHostsEndARecordWhoseThreadCarriedOnGoesAndOneThatKeepsFaultingStays) {
    struct Case {
        const char* name;
        void (*handler)(int);
        const char* recorded;  // null: no record
    };
    const Case cases[] = {
        {"jumped out, the call still running", carried::jumpOut, nullptr},
        {"returns without mending it", carried::returnAsItIs, "send_points (it kept faulting)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            installPluginEndHooks();
            struct sigaction action {};
            action.sa_handler = c.handler;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGSEGV, &action, nullptr);
            auto faulted = std::make_shared<std::atomic<bool>>(false);
            std::thread inside([&store, faulted] {
                PluginCallHere call(store.path().string(),
                                    {"com.example.crash", "/plugins/crash/libcrash.so", "send_points"});
                if (sigsetjmp(carried::back, 1) == 0) writeThroughNull();
                faulted->store(true);
                for (;;) ::pause();  // the call goes on
            });
            inside.detach();
            // The host ends once the fault is over (jumped out), or the record says it keeps faulting.
            const bool seen = test::waitUntil(
                [&] {
                    if (faulted->load()) return true;
                    for (const auto& e : std::filesystem::directory_iterator(store.path())) {
                        std::ifstream in(e.path());
                        const std::string text{std::istreambuf_iterator<char>(in), {}};
                        if (text.find("kept faulting") != std::string::npos) return true;
                    }
                    return false;
                },
                30s);
            hostEndsTheProcess();
            ::_exit(seen ? 0 : 30);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto crashed = takeCrashedPluginCalls(store.path().string());
        if (c.recorded == nullptr) {
            EXPECT_TRUE(crashed.empty()) << crashed.front().call;
        } else {
            EXPECT_EQ(crashed,
                      (std::vector<MarkedPluginCall>{{"com.example.crash", "/plugins/crash/libcrash.so", c.recorded}}));
        }
    }
}

}  // namespace
}  // namespace orvane::plugin

namespace orvane::plugin {
namespace {

// Where the program's own exit handler leaves its mark (set before the fork).
char programHandlerMark[4096];

void programExitHandler() {
    if (const int fd = ::open(programHandlerMark, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
}

}  // namespace

// A child forked from the program (a plugin's worker, no exec) that calls
// exit ends as a plain child would: the exit handler, static destructor and
// destructor function of a library of plugin code run there, none of the
// program's exit handlers does (they would join threads the child does not
// have and write the program's files), and the child ends with its status.
// A handler of the plugin's that crashes there ends the child by the signal,
// the program recording nothing for it; one that calls exit lets the rest
// run and ends the child with its own status.
TEST(PluginCall, AForkedChildsExitRunsThePluginsExitWorkAndNoneOfTheProgramsOwn) {
    struct Case {
        const char* name;
        int end;          // what the plugin's exit handler does then: return, crash, exit(7)
        int childEnd;     // the program's exit code: the child's exit code, or 100 + its signal
        const char* ran;  // the library's marks, in the order a plain exit runs them
    };
    const Case cases[] = {
        {"the child exits", 0, 0, "exit handler\nstatic destructor\ndestructor function\n"},
        {"the plugin's exit handler crashes in the child", 1,
         kSanitizerExitCode != 0 ? kSanitizerExitCode : 100 + SIGSEGV, "exit handler\n"},
        {"the plugin's exit handler calls exit(7) in the child", 2, 7,
         "exit handler\nstatic destructor\ndestructor function\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir scratch;
        test::TempDir store;
        const std::string mark = (scratch.path() / "handler-ran").string();
        const std::string pluginMarks = (scratch.path() / "plugin-work").string();
        ASSERT_LT(mark.size(), sizeof programHandlerMark);
        std::strcpy(programHandlerMark, mark.c_str());
        // The program is played by a child of the test, so this process stays unmarked.
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            platform::markProgramProcess();
            installPluginEndHooks();
            if (std::atexit(programExitHandler) != 0) ::_exit(2);
            void* library = ::dlopen(ORVANE_TEST_EXIT_WORK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr) ::_exit(4);
            void* arm = ::dlsym(library, "orvane_test_exit_work_arm");
            const auto image = platform::loadedImageHolding(arm);
            if (arm == nullptr || !image) ::_exit(5);
            // Plugin code with a store: a crash of its own in the program would be recorded there.
            rememberPluginCode(store.path().string(), "com.example.exitwork", ORVANE_TEST_EXIT_WORK_LIBRARY,
                               image->base, image->codeSegments);
            int (*armWork)(const char*, int) = nullptr;
            std::memcpy(&armWork, &arm, sizeof armWork);
            if (armWork(pluginMarks.c_str(), c.end) != 0) ::_exit(6);
            const pid_t child = ::fork();
            if (child == 0) std::exit(0);
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child) ::_exit(3);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 100 + WTERMSIG(status) : 9);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.childEnd) << "2: no handler, 3: the child was lost, 4-6: no library";
        EXPECT_FALSE(std::filesystem::exists(mark)) << "the program's exit handler ran in the child";
        std::ifstream in(pluginMarks);
        const std::string ran{std::istreambuf_iterator<char>(in), {}};
        EXPECT_EQ(ran, c.ran);
        EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    }
}

}  // namespace orvane::plugin
