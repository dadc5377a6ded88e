// The crash hook in front of a handler that was there before it, as a
// sanitizer's is: the hook runs once, then that handler gets a fault of the
// instruction as the hardware raised it (its code, its address, the same
// instruction), and a signal that was sent (raise, kill, abort) as it was sent.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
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
        // Handed on as it came, from the process that sent it.
        {"kill(getpid(), SIGSEGV)", Fault::Kill, SIGSEGV, SI_USER, false},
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
// start), a hundred times over, each time followed by a plugin call's end
// (every other one asks the kernel): the reporter gets the fault once, before
// the hook (it might still end the fault itself), and the process dies of
// it: the hook runs then, once. A reporter that calls the handler it
// replaced hands the fault on to the one before; one set past sigaction (the
// raw system call) is put behind the hook by a call that asks the kernel.
int reporterFd = -1;
struct sigaction replacedByReporter {};

void reportOnce(int signal) {
    const char line = static_cast<char>('0' + hookRuns.load());
    (void)!::write(reporterFd, &line, 1);
    (void)signal;
}

void countingHookSays(const FatalSignalContext& context) {
    countingHook(context);
    (void)!::write(reporterFd, "H", 1);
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

TEST(FatalSignalHook, AReporterSetAfterTheHookGetsTheFaultOnceAndTheHookRunsOnceAsTheProcessDies) {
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
             // Set again, it would replace itself: the first one it replaced is the one it keeps.
             struct sigaction replaced {};
             ::sigaction(SIGSEGV, &action, &replaced);
             if (replaced.sa_sigaction != reporterChaining) replacedByReporter = replaced;
         }},
        {"set by the raw system call",
         [] {
             // The kernel's own layout: handler, flags, restorer, mask.
             struct {
                 void (*handler)(int);
                 unsigned long flags;
                 void (*restorer)();
                 std::uint64_t mask;
             } raw{reporterDefaultAndRaise, 0, nullptr, 0};
             ::syscall(SYS_rt_sigaction, SIGSEGV, &raw, nullptr, sizeof raw.mask);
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
            installFatalSignalHook(countingHookSays);
            // An SDK that sets its reporter at every connection: one entry.
            for (int i = 0; i < 100; ++i) {
                c.install();
                keepFatalSignalHookFirst(i % 2 == 0);
            }
            keepFatalSignalHookFirst(true);  // once first, it stays as it is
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
        // The reporter ran once, before the hook; the hook ran once as the process died.
        EXPECT_EQ(lines, "0H");
    }
}

// Every way a handler set after the hook can end a fault, as the hook sees
// it: what the hook, the thread carrying on ('R') and the thread that keeps
// faulting ('K') wrote, in order ('H' for the hook), and how the process
// ended. A handler that mends the fault and returns, or jumps out, lets the
// thread carry on: no crash, the hook never runs. One that returns without
// mending it makes the instruction fault again: the hook runs once, then the
// thread is said to keep faulting. One that ends the process by the fault
// (the default and the signal again, abort) runs the hook as it does; an
// _exit is past what the hook sees.
namespace ends {

int outFd = -1;
sigjmp_buf back;
volatile char* guarded = nullptr;

void say(char c) { (void)!::write(outFd, &c, 1); }
void hookSays(const FatalSignalContext&) { say('H'); }
void recoveredSays() { say('R'); }
void keptSays(const FatalSignalContext&) {
    say('K');
    ::_exit(0);
}

void jumpOut(int) { siglongjmp(back, 1); }
void mendAndReturn(int) { ::mprotect(const_cast<char*>(guarded), 4096, PROT_READ | PROT_WRITE); }
void returnAsItIs(int) {}
void exitAtOnce(int) { ::_exit(3); }
void abortInIt(int) { std::abort(); }
void defaultAndRaise(int signal) {
    ::signal(signal, SIG_DFL);
    std::raise(signal);
}

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void touchGuarded() { guarded[0] = 1; }

// In the child: `faults` faults at one instruction, each handed to `handler`.
[[noreturn]] void faultAndCarryOn(int fd, void (*handler)(int), int faults) {
    outFd = fd;
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) ::_exit(20);
    guarded = static_cast<volatile char*>(page);
    installFatalSignalHook(hookSays);
    setFatalSignalFollowUps(recoveredSays, keptSays);
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    static volatile int made = 0;
    made = 0;
    while (made < faults) {
        made = made + 1;
        if (sigsetjmp(back, 1) == 0) touchGuarded();
    }
    // The call is over: the thread runs on.
    keepFatalSignalHookFirst(false);
    ::_exit(handler == jumpOut || guarded[0] == 1 ? 0 : 21);
}

}  // namespace ends

TEST(FatalSignalHook, AHandlerThatEndsTheFaultItselfLetsTheThreadCarryOnAndOneThatReturnsAsItIsKeepsFaulting) {
    struct Case {
        const char* name;
        void (*handler)(int);
        int faults;        // faults made at the same instruction, one after the other
        const char* said;  // by the hooks, in order
        int exitCode;      // -1: died of `signal`
        int signal;
    };
    const Case cases[] = {
        {"siglongjmp out, three times", ends::jumpOut, 3, "RRR", 0, 0},
        {"mprotect, then return", ends::mendAndReturn, 1, "R", 0, 0},
        {"return without mending it", ends::returnAsItIs, 1, "HK", 0, 0},
        {"_exit", ends::exitAtOnce, 1, "", 3, 0},
        {"abort", ends::abortInIt, 1, "H", -1, SIGABRT},
        // The signal raised inside waits for the handler's return (it is
        // blocked there): the thread ran on, then the process dies of it.
        {"SIG_DFL, then raise", ends::defaultAndRaise, 1, "RH", -1, SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int said[2];
        ASSERT_EQ(::pipe(said), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(said[0]);
            ends::faultAndCarryOn(said[1], c.handler, c.faults);
        }
        ::close(said[1]);
        std::string text;
        char buffer[64];
        pollfd ready{said[0], POLLIN, 0};
        bool ended = false;
        // A bound for a failure only (a fault loop nobody ends).
        while (::poll(&ready, 1, 60'000) == 1) {
            const ssize_t n = ::read(said[0], buffer, sizeof buffer);
            if (n <= 0) {
                ended = n == 0;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(said[0]);
        if (!ended) ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(ended) << "the child did not end";
        EXPECT_EQ(text, c.said);
        if (c.exitCode >= 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.exitCode) << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
    }
}

// sigset and sigignore, as sigaction and signal, only add to the list: the
// kernel keeps the hook, which runs as the process dies of the fault (an
// ignored fault of the instruction is not ignored), after the handler set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(FatalSignalHook, SigsetAndSigignoreKeepTheHookTheKernelsHandlerAtOnce) {
    struct Case {
        const char* name;
        void (*set)();
        const char* said;
    };
    const Case cases[] = {
        {"sigset", [] { (void)sigset(SIGSEGV, reporterDefaultAndRaise); }, "0H"},
        {"sigignore", [] { (void)sigignore(SIGSEGV); }, "H"},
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
            installFatalSignalHook(countingHookSays);
            struct {
                void (*handler)(int);
                unsigned long flags;
                void (*restorer)();
                std::uint64_t mask;
            } before{}, after{};
            ::syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &before, sizeof before.mask);
            c.set();
            // No call's end in between: the kernel's handler is as it was.
            ::syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &after, sizeof after.mask);
            if (after.handler != before.handler) ::_exit(3);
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
        EXPECT_EQ(lines, c.said);
    }
}
#pragma GCC diagnostic pop

}  // namespace
}  // namespace orvane::platform
