// orvane-plugin-check [--parent <pid>] [--package <folder>] <library>: loads a
// plugin library in a
// process of its own, calls its entry, checks its table (setting definitions
// included) and writes a short answer to standard output. The programs run it
// before they load a library themselves: a constructor or an entry that hangs,
// crashes or exits does so here. The library's own output goes to standard
// error, so it cannot mix into the answer. Its package's folder (by default
// the library's own) is plugin code from the load on, as in the programs: the
// names its code opens are resolved as theirs are.
//
// The answer's first line is written just before the load begins, so the
// program can tell a helper that never got that far (damaged, or ended from
// outside) from a library that failed. A library that calls exit while it
// loads is answered for by an exit hook. The library is never unloaded: its
// destructors are not part of its load.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "orvane_plugin_api.h"
#include "platform/dynamic_library.hpp"
#include "platform/live_wait.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/trial_load.hpp"
#include "plugin/plugin_api.hpp"

namespace {

int gAnswerFd = -1;
// True from the first line of the answer until its last is written: the one
// who clears it writes the rest.
std::atomic<bool> gLoading{false};

// Usage errors and a helper that cannot do its work end with these, before
// any answer: the program reads them as "not checked".
constexpr int kUsage = 2;
constexpr int kNoAnswerChannel = 3;
constexpr int kNotItsParent = 5;

bool writeAll(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(gAnswerFd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string_view afterHeader(const std::string& answer) {
    return std::string_view(answer).substr(orvane::plugin::kTrialAnswerHeader.size());
}

// The library called exit while it loaded: said so, then ended at once, so
// neither its destructors nor the rest of the exit can change the verdict.
void onExitWhileLoading(int status, void*) {
    if (!gLoading.exchange(false)) return;
    const int code = status & 0xff;
    (void)writeAll(afterHeader(orvane::plugin::formatTrialExitAnswer(code)));
    ::_exit(code);
}

orvane::plugin::TrialAnswer tryLibrary(const std::string& library, const std::string& packageFolder) {
    using orvane::plugin::TrialAnswer;
    // Never destroyed: closing the library would run its destructors.
    auto* dynamicLibrary = new orvane::platform::DynamicLibrary;
    if (!dynamicLibrary->openFromOwnFolder(library)) return TrialAnswer::OpenFailed;
    auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(dynamicLibrary->symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
    if (entry == nullptr) return TrialAnswer::NoEntry;
    orvane::plugin::rememberPackageFolder({}, {}, library, packageFolder);
    const orvane_plugin_api* table = entry();
    return orvane::plugin::validatePluginApi(table).empty() ? TrialAnswer::Loaded : TrialAnswer::Rejected;
}

bool parsePid(std::string_view text, pid_t& pid) {
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0 || value > 0x3fffffff) return false;
    pid = static_cast<pid_t>(value);
    return true;
}

}  // namespace

// In a sanitizer build the sanitizer would take a library's crash and end
// the helper with its own exit code; the parent must see the signal itself.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0:detect_leaks=0";
}
extern "C" __attribute__((used, visibility("default"))) const char* __tsan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
}

int main(int argc, char** argv) {
    // Asked first: a program killed from outside leaves no helper behind, even
    // one inside a constructor that never returns.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    pid_t parent = 0;
    bool withParent = false;
    std::string packageFolder;
    int at = 1;
    for (; at + 2 < argc; at += 2) {  // an option, its value, and more
        const std::string_view option(argv[at]);
        if (option == "--parent" && !withParent && parsePid(argv[at + 1], parent)) {
            withParent = true;
        } else if (option == "--package" && packageFolder.empty() && argv[at + 1][0] != '\0') {
            packageFolder = argv[at + 1];
        } else {
            break;
        }
    }
    if (at != argc - 1) {
        std::fprintf(stderr, "usage: %s [--parent <pid>] [--package <folder>] <plugin library>\n", argv[0]);
        return kUsage;
    }
    // A program that died before the death signal was asked for is not our
    // parent any more. The program starts its children under a waiter of
    // its own (platform/process_spawn.cpp), which dies with it.
    if (withParent) {
        const pid_t waiter = ::getppid();
        const auto waiterStat = orvane::platform::readProcessCpu(waiter);
        if (waiter != parent && (!waiterStat || waiterStat->parent != parent)) ::_exit(kNotItsParent);
    }
    const std::string library = argv[at];
    if (packageFolder.empty()) {
        const auto slash = library.find_last_of('/');
        packageFolder = slash == std::string::npos ? std::string(".") : library.substr(0, slash);
    }

    // The helper runs in a process group of its own, in the background of a
    // terminal: a library that reads its input or writes to it is not stopped.
    if (const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC); none >= 0) {
        (void)::dup2(none, STDIN_FILENO);
        ::close(none);
    }
    (void)::signal(SIGTTOU, SIG_IGN);

    gAnswerFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (gAnswerFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return kNoAnswerChannel;
    if (::on_exit(&onExitWhileLoading, nullptr) != 0) return kNoAnswerChannel;

    gLoading.store(true);
    if (!writeAll(orvane::plugin::kTrialAnswerHeader)) ::_exit(kNoAnswerChannel);
    const std::string answer = orvane::plugin::formatTrialAnswer(tryLibrary(library, packageFolder));
    // A thread of the library calling exit meanwhile answers itself.
    if (!gLoading.exchange(false)) {
        for (;;) ::pause();
    }
    const bool written = writeAll(afterHeader(answer));
    std::fflush(stderr);
    ::_exit(written ? 0 : kNoAnswerChannel);
}
