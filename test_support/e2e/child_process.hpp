#pragma once
// A program started by a test: standard output and standard error in files,
// bounded waits for its end. The child dies with the thread that started it,
// and the destructor kills a child that is still running (its whole process
// group when it leads one), so a failing test never leaves processes behind.
// A child that failed at its exit because LeakSanitizer's tracer crashed, or
// because leaks were found, is named on this process's standard output, so
// that whoever runs this process can tell the two apart.

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

// A sanitizer build's own SIGSEGV handler would end the crashing program
// with its report and code: the program's hook runs all the same, and the
// signal's own end is what the test checks for.
inline std::map<std::string, std::string> crashByTheSignal() {
    std::map<std::string, std::string> environment;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* set = std::getenv(name);
        environment[name] = std::string(set != nullptr && set[0] != '\0' ? std::string(set) + ":" : "") +
                            "handle_segv=0";
    }
    return environment;
}

// How many times `part` stands in `text` (not overlapping): log lines counted by tests.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    if (part.empty()) return 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

struct ChildOptions {
    std::vector<std::string> argv;                   // argv[0] names the program (searched in PATH)
    std::string program;                             // when set, the file run instead of argv[0]
    std::map<std::string, std::string> environment;  // set on top of this process's environment
    std::filesystem::path stdoutPath;                // empty: /dev/null
    std::filesystem::path stderrPath;                // empty: /dev/null
    bool newProcessGroup = true;                     // false: stays in this process's group
};

class ChildProcess {
public:
    // Starts the program; none when it could not be started (`error` says why).
    static std::unique_ptr<ChildProcess> start(const ChildOptions& options, std::string& error);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool signal(int signalNumber) const;
    // The exit status once the program ended within `timeout`: the exit code,
    // or 128 + the signal number when a signal ended it.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    bool running();
    // Kills the child (and its process group when it leads one) and reaps it.
    void kill();

    std::string stdoutText() const;
    std::string stderrText() const;
    // True once standard output holds `text` (bounded by `timeout`).
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout);

private:
    ChildProcess(pid_t pid, ChildOptions options);
    bool reap(bool block);
    void nameSanitizerEnd() const;

    pid_t pid_;
    ChildOptions options_;
    std::optional<int> status_;
};

// LeakSanitizer's tracer now and then crashes while it checks a sanitized
// program at its exit: a fault of the sanitizer's runtime, not of the
// program, which then ends with the sanitizer's exit code and this text on
// standard error. True for exactly that end; never when leaks were reported.
bool leakTracerCrashed(const std::string& standardError);

// Begins the line written for a child whose end was that crash, and the line
// written before a run is repeated for it.
inline constexpr const char* kLeakTracerMark = "[ lsan-tracer ]";
// Begins the line written for a child that reported leaks.
inline constexpr const char* kLeaksMark = "[ lsan-leaks ]";

// Runs a program to its end (bounded by `timeout`, then killed) and, when it
// failed only because LeakSanitizer's tracer crashed at its exit or at the
// exit of a program it ran (a kLeakTracerMark line on its standard output),
// runs it once more and says so on standard output. Never repeated when a
// leak was reported. The exit status of the last run, none when it could not
// be started (`error` says why) or timed out; `output`: its standard output
// and standard error.
std::optional<int> runOnceMoreAfterLeakTracerCrash(const ChildOptions& options, std::chrono::milliseconds timeout,
                                                   std::string& output, std::string& error);

// Runs a program to its end (bounded by `timeout`, then killed) and returns
// its exit status; none when it could not be started or timed out.
std::optional<int> runToEnd(const ChildOptions& options, std::chrono::milliseconds timeout);

std::string readWholeFile(const std::filesystem::path& path);

}  // namespace orvane::test
