#pragma once
// A program started by a test: standard output and standard error in files,
// bounded waits for its end. The child dies with the thread that started it,
// and the destructor kills a child that is still running (its whole process
// group when it leads one), so a failing test never leaves processes behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane::test {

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

    pid_t pid_;
    ChildOptions options_;
    std::optional<int> status_;
};

// Runs a program to its end (bounded by `timeout`, then killed) and returns
// its exit status; none when it could not be started or timed out.
std::optional<int> runToEnd(const ChildOptions& options, std::chrono::milliseconds timeout);

std::string readWholeFile(const std::filesystem::path& path);

}  // namespace orvane::test
