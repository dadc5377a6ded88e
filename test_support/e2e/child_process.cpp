/*
 * Starts a program with fork and execve and follows it to its end with waitpid. start() builds the
 * arguments, environment and paths before the fork, because the forked child must not allocate.
 * The one waitpid call is in reap(), which stores the result in status_; from then on signal() and
 * kill() leave the pid alone, as the system may have given it to another process. Output goes to
 * files that are read whole at each request, also to tell a sanitizer's own crash from reported
 * leaks.
 */
#include "test_support/e2e/child_process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "test_support/wait.hpp"

extern char** environ;

namespace orvane::test {

namespace {

// An inherited entry is dropped when an override has its name, so each overridden name appears
// once: with PATH overridden, the inherited "PATH=/bin" is skipped and the new one appended.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos && overrides.count(entry.substr(0, eq)) != 0) continue;
        out.push_back(entry);
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

// The result points into the strings of `texts`, which must stay alive and unchanged until execve
// has used it. The null at the end is how execve finds the end of the array.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// The file to run: a name without a slash is looked up in PATH.
std::string resolve(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t begin = 0;
    while (begin <= dirs.size()) {
        // Without a further colon `end` becomes the size, which ends the loop: for "/a:/b" (size
        // 5) `end` is 2, then 5, and `begin` goes 0, 3, 6. An empty entry, as in "/a::/b", means
        // the current directory.
        const auto end = std::min(dirs.find(':', begin), dirs.size());
        const std::string dir = dirs.substr(begin, end - begin);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        begin = end + 1;
    }
    return {};
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

constexpr const char* kLeaksReport = "ERROR: LeakSanitizer: detected memory leaks";

// A child ended by SIGKILL (9) gives 137, the same value as a program that itself exits with 137.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Between fork and exec only async-signal-safe calls: this process may run
// other threads.
[[noreturn]] void execChild(const char* file, char* const* argv, char* const* envp, const char* out, const char* err,
                            bool newGroup, pid_t parent) {
    if (newGroup) ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that ends after the prctl call; this check catches one
    // that ended before it.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    // The signal mask and ignored signals survive execve, so without these resets the program
    // would inherit whatever this process had blocked or ignored.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) ::sigaction(s, &standard, nullptr);
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // start() does not wait for the exec, so a failure here or in execve shows up only later, as
    // exit status 127.
    if (in < 0 || o < 0 || e < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // Nothing else of this process goes along: a listener an emulated unit
    // holds would live on in the child and take that unit's connections
    // after the test stopped it.
    ::close_range(3, ~0U, 0);
    ::execve(file, argv, envp);
    ::_exit(127);
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const ChildOptions& options, std::string& error) {
    if (options.argv.empty()) {
        error = "no program given";
        return nullptr;
    }
    // `program` changes only which file is run; the child still sees argv[0] as given.
    const std::string file = resolve(options.program.empty() ? options.argv.front() : options.program);
    if (file.empty()) {
        error = "cannot find " + options.argv.front();
        return nullptr;
    }
    auto argvTexts = options.argv;
    auto envTexts = mergedEnvironment(options.environment);
    auto argv = pointers(argvTexts);
    auto envp = pointers(envTexts);
    const std::string out = options.stdoutPath.empty() ? "/dev/null" : options.stdoutPath.string();
    const std::string err = options.stderrPath.empty() ? "/dev/null" : options.stderrPath.string();
    // Taken before the fork, since getpid() in the child would return the child's own pid.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork: ") + std::strerror(errno);
        return nullptr;
    }
    if (pid == 0)
        execChild(file.c_str(), argv.data(), envp.data(), out.c_str(), err.c_str(), options.newProcessGroup, parent);
    // Set from both sides so that a kill right after the start already
    // reaches the whole group.
    if (options.newProcessGroup) ::setpgid(pid, pid);
    return std::unique_ptr<ChildProcess>(new ChildProcess(pid, options));
}

ChildProcess::ChildProcess(pid_t pid, ChildOptions options) : pid_(pid), options_(std::move(options)) {}

ChildProcess::~ChildProcess() { kill(); }

// A child that has ended but is not reaped yet still accepts signals, so true does not prove that
// it is running.
bool ChildProcess::signal(int signalNumber) const { return !status_ && ::kill(pid_, signalNumber) == 0; }

// Returns true once status_ is set. With WNOHANG, waitpid gives 0 for a child still running, which
// falls through to false; an interrupted call is repeated.
bool ChildProcess::reap(bool block) {
    if (status_) return true;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            status_ = decodeStatus(status);
            if (*status_ != 0) nameSanitizerEnd();
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            status_ = -1;  // not our child any more; nothing left to wait for
            return true;
        }
        return false;
    }
}

bool ChildProcess::running() { return !reap(false); }

// A timeout leaves the child running and unreaped, so the caller can wait again or kill it.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    if (!waitUntil([&] { return reap(false); }, timeout)) return std::nullopt;
    return status_;
}

// Called from reap() once at most, for a non-zero status. Without a stderrPath the text is empty
// and no line is printed.
void ChildProcess::nameSanitizerEnd() const {
    const std::string err = stderrText();
    const std::string who = options_.argv.front() + " (pid " + std::to_string(pid_) + ")";
    if (leakTracerCrashed(err)) {
        std::cout << kLeakTracerMark << " LeakSanitizer's tracer crashed at the exit of " << who
                  << ": a fault of the sanitizer, not of the program" << std::endl;
    } else if (contains(err, kLeaksReport)) {
        std::cout << kLeaksMark << " " << who << " reported memory leaks" << std::endl;
    }
}

void ChildProcess::kill() {
    if (status_) return;
    // The group goes first, while the unreaped child still reserves its pid. SIGKILL cannot be
    // caught, so the blocking reap that follows is not held up by a handler.
    if (options_.newProcessGroup) ::killpg(pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    reap(true);
}

std::string ChildProcess::stdoutText() const { return readWholeFile(options_.stdoutPath); }
std::string ChildProcess::stderrText() const { return readWholeFile(options_.stderrPath); }

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return waitUntil([&] { return stdoutText().find(text) != std::string::npos; }, timeout);
}

std::optional<int> runToEnd(const ChildOptions& options, std::chrono::milliseconds timeout) {
    std::string error;
    auto child = ChildProcess::start(options, error);
    if (!child) return std::nullopt;
    // On a timeout, `child` going out of scope kills the program.
    return child->waitExit(timeout);
}

bool leakTracerCrashed(const std::string& standardError) {
    return contains(standardError, "Tracer caught signal") &&
           contains(standardError, "LeakSanitizer has encountered a fatal error") &&
           !contains(standardError, kLeaksReport);
}

std::optional<int> runOnceMoreAfterLeakTracerCrash(const ChildOptions& options, std::chrono::milliseconds timeout,
                                                   std::string& output, std::string& error) {
    // Two runs at most. Each overwrites `output`, so it holds the text of the last one only.
    for (int run = 0;; ++run) {
        auto child = ChildProcess::start(options, error);
        if (!child) return std::nullopt;
        const auto status = child->waitExit(timeout);
        // Killed before its files are read, so they hold all the child itself wrote; `status`
        // stays empty to report the timeout.
        if (!status) child->kill();
        const std::string out = child->stdoutText();
        const std::string err = child->stderrText();
        output = out + err;
        // The crash shows on standard error when it was the child's own, or as a mark on standard
        // output when it hit a program the child ran. Both are read from the files, so without the
        // paths set no run is repeated.
        const bool tracerOnly = status && *status != 0 && (leakTracerCrashed(err) || contains(out, kLeakTracerMark)) &&
                                !contains(output, kLeaksReport) && !contains(output, kLeaksMark);
        if (!tracerOnly || run > 0) return status;
        std::cout << kLeakTracerMark << " LeakSanitizer's tracer crashed at the child's exit; the run is repeated"
                  << std::endl;
    }
}

// A file that is missing or cannot be opened also reads as empty text.
std::string readWholeFile(const std::filesystem::path& path) {
    if (path.empty()) return {};
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace orvane::test
