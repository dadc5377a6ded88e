// A fault inside a plugin call handed to a fault handler of the plugin's own,
// and every way that handler can end it, as the store shows it afterwards:
// a handler that ends the fault itself (it jumps out, or mends the cause and
// returns) leaves nothing on disk, even when the program is then killed from
// outside; one that ends the process (the default, abort, a fault of its
// own, exit) leaves the record a crash leaves; a real crash on another
// thread meanwhile is named by whose code crashed. An exit inside a call
// while the program stops is said as what it was and held against nobody.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/crash_record.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"
#include "test_support/temp_dir.hpp"

// The children start threads after the fork: the binary's thread sanitizer
// options (plugin_call_test.cpp) let them.

namespace orvane::plugin {

void PrintTo(const MarkedPluginCall& c, std::ostream* out);

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kSanitizerExitCode = 1;
#elif __has_feature(thread_sanitizer)
constexpr int kSanitizerExitCode = 66;
#else
constexpr int kSanitizerExitCode = 0;
#endif
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerExitCode = 1;
#elif defined(__SANITIZE_THREAD__)
constexpr int kSanitizerExitCode = 66;
#else
constexpr int kSanitizerExitCode = 0;
#endif

// Died of `signal`, or of a sanitizer's report of the fault.
bool diedOf(int status, int signal) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == signal) return true;
    return kSanitizerExitCode != 0 && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE) &&
           WIFEXITED(status) && WEXITSTATUS(status) == kSanitizerExitCode;
}

// The thread sanitizer runs every handler with all signals blocked: a fault
// inside one ends the process at once, past every handler.
constexpr bool kHandlersRunWithFaultsBlocked = kSanitizerExitCode == 66;

constexpr const char* kLibrary = "/plugins/sdk/libsdk.so";

// The plugin's SDK: its fault handler recovers the fault it expects (a
// write to its guard page, on the thread that probes) as `how` says, and
// hands any other on as it found it (the default, then the signal again).
namespace sdk {

enum class How { JumpOut, MendAndReturn, DefaultAndRaise, Abort, FaultItself, Exit, QuickExitAtOnce };
How how = How::JumpOut;
volatile char* guard = nullptr;
thread_local sigjmp_buf back;
thread_local volatile bool probing = false;

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void writeThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

void onFault(int signal, siginfo_t* info, void*) {
    const bool expected = probing && info != nullptr && info->si_addr == const_cast<char*>(guard);
    if (expected) {
        switch (how) {
            case How::JumpOut: siglongjmp(back, 1);
            case How::MendAndReturn: ::mprotect(const_cast<char*>(guard), 4096, PROT_READ | PROT_WRITE); return;
            case How::Abort: std::abort();
            case How::FaultItself: writeThroughNull(); return;
            case How::Exit: std::exit(6);
            case How::QuickExitAtOnce: ::_exit(7);
            case How::DefaultAndRaise: break;
        }
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(signal, &standard, nullptr);
    std::raise(signal);
}

void start(How chosen) {
    how = chosen;
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) ::_exit(20);
    guard = static_cast<volatile char*>(page);
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
}

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void probe() {
    probing = true;
    if (sigsetjmp(back, 1) == 0) guard[0] = 1;
    probing = false;
}

}  // namespace sdk

// Reads one byte from `fd` within a bound (for a failure only): false at the
// pipe's end or the bound.
bool readOne(int fd) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 60'000) == 1 && ::read(fd, &byte, 1) == 1;
}

std::vector<MarkedPluginCall> recordsIn(const test::TempDir& store) {
    auto taken = takeCrashedPluginCalls(store.path().string());
    EXPECT_TRUE(std::filesystem::is_empty(store.path()));
    return taken;
}

// Inside send_points the SDK probes its guard page; a thread that carried
// on past the fault says so and stays inside the call, and the test kills
// the program from outside then. A handler that ends the process leaves the
// record of a crash, as the process ends by the fault (exit: with its code).
TEST(PluginFaultHandler, EveryWayItEndsTheFaultLeavesARecordOnlyWhenTheProcessEndsByIt) {
    using sdk::How;
    struct Case {
        const char* name;
        How how;
        bool carriesOn;        // the thread ran on past the fault: killed from outside then
        const char* recorded;  // null: no record
        int signal;            // what the process died of; 0: an exit code
        int code;
    };
    const Case cases[] = {
        {"siglongjmp out", How::JumpOut, true, nullptr, SIGKILL, 0},
        {"mprotect, then return", How::MendAndReturn, true, nullptr, SIGKILL, 0},
        {"SIG_DFL, then raise", How::DefaultAndRaise, false, "send_points", SIGSEGV, 0},
        {"abort in the handler", How::Abort, false, "send_points", SIGABRT, 0},
        {"a fault of the handler's own", How::FaultItself, false, "send_points", SIGSEGV, 0},
        {"exit in the handler", How::Exit, false, "send_points", 0, 6},
        // Past the C library: nothing of the program's sees it.
        {"_exit in the handler", How::QuickExitAtOnce, false, nullptr, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (kHandlersRunWithFaultsBlocked && c.how == How::FaultItself) continue;
        test::TempDir store;
        int carried[2];
        ASSERT_EQ(::pipe(carried), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(carried[0]);
            installPluginEndHooks();
            sdk::start(c.how);
            const int fd = carried[1];
            std::thread inside([&store, fd] {
                PluginCallHere call(store.path().string(), {"com.example.sdk", kLibrary, "send_points"});
                sdk::probe();
                (void)!::write(fd, "c", 1);
                for (;;) ::pause();  // the call goes on
            });
            inside.join();
            ::_exit(0);
        }
        ::close(carried[1]);
        const bool carriedOn = readOne(carried[0]);
        EXPECT_EQ(carriedOn, c.carriesOn);
        if (carriedOn) {
            // The thread ran on: nothing on disk, whatever ends the program now.
            EXPECT_TRUE(std::filesystem::is_empty(store.path()));
            ::kill(child, SIGKILL);
        }
        ::close(carried[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.signal != 0) {
            EXPECT_TRUE(diedOf(status, c.signal)) << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
        }
        const auto crashed = recordsIn(store);
        if (c.recorded == nullptr) {
            EXPECT_TRUE(crashed.empty()) << crashed.front().call;
        } else {
            EXPECT_EQ(crashed, (std::vector<MarkedPluginCall>{{"com.example.sdk", kLibrary, c.recorded}}));
        }
    }
}

// While one plugin's thread has carried on past a fault its handler took
// (it jumped out and stays in its call), a real crash elsewhere is named by
// whose code crashed: another plugin's call, or nobody for the host's own.
TEST(PluginFaultHandler, ARealCrashElsewhereMeanwhileNamesWhoseCodeCrashed) {
    struct Case {
        const char* name;
        bool inAnotherPluginsCall;
        const char* recorded;  // the plugin named; null: no record
    };
    const Case cases[] = {
        {"another plugin's call", true, "com.example.second"},
        {"a thread of the host's", false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            installPluginEndHooks();
            sdk::start(sdk::How::JumpOut);
            const std::string storePath = store.path().string();
            std::atomic<bool> carriedOn{false};
            std::thread first([&storePath, &carriedOn] {
                PluginCallHere call(storePath, {"com.example.first", kLibrary, "send_points"});
                sdk::probe();
                carriedOn.store(true);
                for (;;) ::pause();
            });
            first.detach();
            while (!carriedOn.load()) std::this_thread::yield();
            const bool inCall = c.inAnotherPluginsCall;
            std::thread second([&storePath, inCall] {
                if (inCall) {
                    PluginCallHere call(storePath, {"com.example.second", "/plugins/second/lib.so", "send_frame"});
                    sdk::writeThroughNull();
                }
                platform::setCurrentThreadName("host-work");
                sdk::writeThroughNull();
            });
            second.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(diedOf(status, SIGSEGV)) << status;
        const auto crashed = recordsIn(store);
        if (c.recorded == nullptr) {
            EXPECT_TRUE(crashed.empty()) << crashed.front().pluginId;
        } else {
            EXPECT_EQ(crashed, (std::vector<MarkedPluginCall>{{c.recorded, "/plugins/second/lib.so", "send_frame"}}));
        }
    }
}

// An exit inside a plugin's call: while the program runs it ends the
// program by the plugin's hand (held at the next start); once the user's
// stop has begun the process was ending anyway: it ends with 0, recorded
// nowhere, and one line says what the plugin did.
TEST(PluginFaultHandler, AnExitInsideACallDuringTheStopIsSaidAsWhatItWasAndRecordedNowhere) {
    struct Case {
        const char* name;
        bool stopping;
        int code;
        const char* recorded;  // null: no record
    };
    const Case cases[] = {
        {"while the program runs", false, 3, "destroy_backend (it called exit)"},
        {"during the user's stop", true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir store;
        test::TempDir errors;
        const auto errorFile = errors.path() / "stderr";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (const int fd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) ::dup2(fd, 2);
            installPluginEndHooks();
            if (c.stopping) beginPluginStop();
            std::thread inside([&store] {
                PluginCallHere call(store.path().string(), {"com.example.sdk", kLibrary, "destroy_backend"});
                std::exit(3);
            });
            inside.join();
            ::_exit(30);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << status;
        const auto crashed = recordsIn(store);
        if (c.recorded == nullptr) {
            EXPECT_TRUE(crashed.empty()) << crashed.front().call;
        } else {
            EXPECT_EQ(crashed, (std::vector<MarkedPluginCall>{{"com.example.sdk", kLibrary, c.recorded}}));
        }
        std::ifstream in(errorFile);
        const std::string said{std::istreambuf_iterator<char>(in), {}};
        const std::string line =
            "Plugin com.example.sdk: it called exit inside its destroy_backend while the program was stopping; it "
            "ended there";
        EXPECT_EQ(said.find(line) != std::string::npos, c.stopping) << said;
    }
}

// Calls within one period in the test below: under strace -c each of them
// shows as no rt_sigaction.
constexpr int kCallsWithinPeriod = 1000;

// A handler set by the raw system call during streaming calls is put behind
// the hook once a period has passed on that thread; each call before that
// makes no system call (the kernel is not asked).
class StreamingSlotKernelLook : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamingSlotKernelLook, AHandlerSetPastSigactionDuringStreamingIsPutBehindTheHookWithinAPeriod) {
    const char* slot = GetParam();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::ManualClock clock;
        clock.setNowNs(std::int64_t{1'000'000'000'000});
        const platform::ScopedClockOverride useIt(clock);
        installPluginEndHooks();
        struct Raw {
            void (*handler)(int);
            unsigned long flags;
            void (*restorer)();
            std::uint64_t mask;
        };
        static void (*const rawHandler)(int) = [](int) { ::_exit(40); };
        const auto kernelHas = [] {
            Raw now{};
            ::syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &now, sizeof now.mask);
            return now.handler;
        };
        int code = 0;
        std::thread streaming([&] {
            const auto nothing = [](void*) -> std::int32_t { return 0; };
            (void)callPluginSlot(slot, +nothing, nullptr);
            const auto setRaw = [](void*) -> std::int32_t {
                Raw raw{rawHandler, 0, nullptr, 0};
                return static_cast<std::int32_t>(::syscall(SYS_rt_sigaction, SIGSEGV, &raw, nullptr, sizeof raw.mask));
            };
            (void)callPluginSlot(slot, +setRaw, nullptr);
            // Within the period: left as it is, however many calls come.
            clock.advanceMs(kKernelLookEveryMs - 1);
            for (int k = 0; k < kCallsWithinPeriod; ++k) (void)callPluginSlot(slot, +nothing, nullptr);
            if (kernelHas() != rawHandler) code = 1;
            clock.advanceMs(1);
            (void)callPluginSlot(slot, +nothing, nullptr);
            if (kernelHas() == rawHandler) code = 2;
        });
        streaming.join();
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_NE(WEXITSTATUS(status), 1) << "the kernel was asked within the period";
    EXPECT_NE(WEXITSTATUS(status), 2) << "the handler was not put behind the hook after the period";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The rate and output calls come at streaming time as the sends do.
INSTANTIATE_TEST_SUITE_P(PluginFaultHandler, StreamingSlotKernelLook,
                         ::testing::Values("send_points", "send_frame", "get_buffer_status", "get_frame_requirements",
                                           "set_point_rate", "set_output_enabled"),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

}  // namespace
}  // namespace orvane::plugin
