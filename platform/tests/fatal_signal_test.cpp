// The crash hook in front of a handler that was there before it, as a
// sanitizer's is: the hook runs once, then that handler gets a fault of the
// instruction as the hardware raised it (its code, its address, the same
// instruction), and a signal that was sent (raise, kill, abort) sent again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/alt_signal_stack.hpp"
#include "platform/fatal_signal.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::platform {
namespace {

std::uintptr_t programCounterOf(const void* ucontext) {
    [[maybe_unused]] const auto* uc = static_cast<const ucontext_t*>(ucontext);
#if defined(__linux__) && defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__linux__) && defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

// What the handler before the hook saw; written by the child to a pipe.
struct Seen {
    int signal = 0;
    int code = 0;
    std::uintptr_t address = 0;
    std::uintptr_t programCounter = 0;
    int hookRuns = 0;
    std::uintptr_t hookProgramCounter = 0;
};

int seenFd = -1;
std::atomic<int> hookRuns{0};
std::atomic<std::uintptr_t> hookProgramCounter{0};

void countingHook(const FatalSignalContext& context) {
    hookRuns.fetch_add(1);
    hookProgramCounter.store(context.programCounter);
}

void handlerBefore(int signal, siginfo_t* info, void* ucontext) {
    Seen seen;
    seen.signal = signal;
    seen.code = info->si_code;
    seen.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    seen.programCounter = programCounterOf(ucontext);
    seen.hookRuns = hookRuns.load();
    seen.hookProgramCounter = hookProgramCounter.load();
    (void)!::write(seenFd, &seen, sizeof seen);
    ::_exit(0);
}

// The faults: real ones, with no sanitizer check standing in for them.
__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void writeThroughNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void readPastTheFileEnd(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto* page = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ::close(fd);
    if (page == MAP_FAILED) return;
    (void)page[0];  // the file is empty: no page stands behind it
}

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) unsigned overflowTheStack(unsigned depth) {
    volatile unsigned char page[4096];
    if (depth == 0xFFFFFFFFu) return 0;
    page[0] = static_cast<unsigned char>(depth);
    page[sizeof page - 1] = static_cast<unsigned char>(depth);
    return overflowTheStack(depth + 1) + page[0] + page[sizeof page - 1];
}

#if defined(__x86_64__)
volatile int quotient = 0;
__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void divideByZero() {
    volatile int zero = 0;
    volatile int one = 1;
    quotient = one / zero;
}

__attribute__((noinline)) void illegalInstruction() { __builtin_trap(); }
#endif

enum class Fault { NullWrite, PastTheFileEnd, StackOverflowOnAltStack, DivideByZero, Illegal, Raise, Kill, Abort };

void makeFault(Fault fault, const std::string& file) {
    switch (fault) {
        case Fault::NullWrite: writeThroughNull(); break;
        case Fault::PastTheFileEnd: readPastTheFileEnd(file.c_str()); break;
        case Fault::StackOverflowOnAltStack: {
            std::thread thread([] {
                AltSignalStack spare;
                (void)overflowTheStack(0);
            });
            thread.join();
            break;
        }
#if defined(__x86_64__)
        case Fault::DivideByZero: divideByZero(); break;
        case Fault::Illegal: illegalInstruction(); break;
#else
        case Fault::DivideByZero:
        case Fault::Illegal: break;
#endif
        case Fault::Raise: std::raise(SIGSEGV); break;
        case Fault::Kill: ::kill(::getpid(), SIGSEGV); break;
        case Fault::Abort: std::abort();
    }
}

TEST(FatalSignalHook, TheHandlerBeforeItGetsTheRealFaultOrTheSentSignalAndTheHookRunsOnce) {
    struct Case {
        const char* name;
        Fault fault;
        int signal;
        int code;          // what the handler before sees; > 0: a fault of the instruction
        bool nullAddress;  // the fault's address is the null page
    };
    const Case cases[] = {
        {"a write through a null pointer", Fault::NullWrite, SIGSEGV, SEGV_MAPERR, true},
        {"a read past the end of a mapped file", Fault::PastTheFileEnd, SIGBUS, BUS_ADRERR, false},
        {"a stack overflow on a thread with a spare stack", Fault::StackOverflowOnAltStack, SIGSEGV, 0, false},
#if defined(__x86_64__)
        {"an integer division by zero", Fault::DivideByZero, SIGFPE, FPE_INTDIV, false},
        {"an illegal instruction", Fault::Illegal, SIGILL, ILL_ILLOPN, false},
#endif
        {"raise(SIGSEGV)", Fault::Raise, SIGSEGV, SI_TKILL, false},
        // Sent again on the dying thread: nothing would send it a second time.
        {"kill(getpid(), SIGSEGV)", Fault::Kill, SIGSEGV, SI_TKILL, false},
        {"abort", Fault::Abort, SIGABRT, SI_TKILL, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string file = (dir.path() / "empty").string();
        int seenPipe[2];
        ASSERT_EQ(::pipe(seenPipe), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(seenPipe[0]);
            seenFd = seenPipe[1];
            struct sigaction before {};
            before.sa_sigaction = handlerBefore;
            sigemptyset(&before.sa_mask);
            before.sa_flags = SA_SIGINFO | SA_ONSTACK;
            for (const int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(s, &before, nullptr);
            installFatalSignalHook(countingHook);
            makeFault(c.fault, file);
            ::_exit(2);
        }
        ::close(seenPipe[1]);
        Seen seen;
        pollfd ready{seenPipe[0], POLLIN, 0};
        // A bound for a failure only (a fault handed back to the hook for ever).
        const bool answered = ::poll(&ready, 1, 60'000) == 1 && ::read(seenPipe[0], &seen, sizeof seen) == sizeof seen;
        ::close(seenPipe[0]);
        if (!answered) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(answered) << "the handler before the hook was never called; status " << status;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(seen.signal, c.signal);
        EXPECT_EQ(seen.hookRuns, 1);
        if (c.code > 0 || c.fault == Fault::StackOverflowOnAltStack) {
            // The same instruction faulted again, where it was.
            if (c.code > 0) {
                EXPECT_EQ(seen.code, c.code);
            }
            EXPECT_GT(seen.code, 0);
            EXPECT_EQ(seen.programCounter, seen.hookProgramCounter);
#if defined(__x86_64__) || defined(__aarch64__)
            EXPECT_NE(seen.programCounter, 0u);
#endif
            if (c.nullAddress) {
                EXPECT_EQ(seen.address, 0u);
            }
            if (c.fault == Fault::NullWrite) {
                const auto begin = reinterpret_cast<std::uintptr_t>(&writeThroughNull);
                EXPECT_TRUE(seen.programCounter >= begin && seen.programCounter < begin + 256)
                    << std::hex << seen.programCounter << " " << begin;
            }
        } else {
            EXPECT_EQ(seen.code, c.code);
        }
    }
}

// A crash reporter set after the hook (as a plugin's SDK sets one at its
// start), then the hook put first again: the hook runs once, then the
// reporter gets the fault once, and the process dies of it. A reporter that
// calls the handler it replaced hands the fault on to the one before.
int reporterFd = -1;
struct sigaction replacedByReporter {};

void reportOnce(int signal) {
    const char line = static_cast<char>('0' + hookRuns.load());
    (void)!::write(reporterFd, &line, 1);
    (void)signal;
}

void reporterResetAndReturn(int signal) { reportOnce(signal); }

void reporterDefaultAndRaise(int signal) {
    reportOnce(signal);
    ::signal(signal, SIG_DFL);
    std::raise(signal);
}

void reporterChaining(int signal, siginfo_t* info, void* ucontext) {
    reportOnce(signal);
    if ((replacedByReporter.sa_flags & SA_SIGINFO) != 0) replacedByReporter.sa_sigaction(signal, info, ucontext);
}

TEST(FatalSignalHook, AReporterSetAfterTheHookGetsTheFaultOnceAfterIt) {
    struct Case {
        const char* name;
        void (*install)();
    };
    const Case cases[] = {
        {"SA_RESETHAND, then return",
         [] {
             struct sigaction action {};
             action.sa_handler = reporterResetAndReturn;
             action.sa_flags = SA_RESETHAND;
             ::sigaction(SIGSEGV, &action, nullptr);
         }},
        {"SIG_DFL, then raise",
         [] {
             struct sigaction action {};
             action.sa_handler = reporterDefaultAndRaise;
             ::sigaction(SIGSEGV, &action, nullptr);
         }},
        {"calls the handler it replaced",
         [] {
             struct sigaction action {};
             action.sa_sigaction = reporterChaining;
             action.sa_flags = SA_SIGINFO;
             ::sigaction(SIGSEGV, &action, &replacedByReporter);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int reported[2];
        ASSERT_EQ(::pipe(reported), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(reported[0]);
            reporterFd = reported[1];
            struct sigaction standard {};
            standard.sa_handler = SIG_DFL;
            ::sigaction(SIGSEGV, &standard, nullptr);
            installFatalSignalHook(countingHook);
            c.install();
            keepFatalSignalHookFirst();
            keepFatalSignalHookFirst();  // once first, it stays as it is
            writeThroughNull();
            ::_exit(2);
        }
        ::close(reported[1]);
        std::string lines;
        char buffer[16];
        for (ssize_t n; (n = ::read(reported[0], buffer, sizeof buffer)) != 0;) {
            if (n > 0) lines.append(buffer, static_cast<std::size_t>(n));
            if (n < 0 && errno != EINTR) break;
        }
        ::close(reported[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
        // The reporter ran once, after the hook had run once.
        EXPECT_EQ(lines, "1");
    }
}

}  // namespace
}  // namespace orvane::platform
