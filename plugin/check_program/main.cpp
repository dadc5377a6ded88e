// orvane-plugin-check <library>: loads a plugin library in a process of its
// own, calls its entry, checks its table (setting definitions included) and
// writes a short answer to standard output. The programs run it before they
// load a library themselves: a constructor or an entry that hangs or crashes
// does so here. The library's own output goes to standard error, so it
// cannot mix into the answer.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "orvane_plugin_api.h"
#include "platform/dynamic_library.hpp"
#include "plugin/containment/trial_load.hpp"
#include "plugin/plugin_api.hpp"

namespace {

orvane::plugin::TrialAnswer tryLibrary(const std::string& library) {
    using orvane::plugin::TrialAnswer;
    orvane::platform::DynamicLibrary dynamicLibrary;
    if (!dynamicLibrary.openFromOwnFolder(library)) return TrialAnswer::OpenFailed;
    auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(dynamicLibrary.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
    if (entry == nullptr) return TrialAnswer::NoEntry;
    const orvane_plugin_api* table = entry();
    return orvane::plugin::validatePluginApi(table).empty() ? TrialAnswer::Loaded : TrialAnswer::Rejected;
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <plugin library>\n", argv[0]);
        return 2;
    }
    // A program killed from outside leaves no helper behind, even one inside
    // a constructor that never returns.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int answerFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);  // a child the library starts does not keep it
    if (answerFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 3;
    const std::string answer = orvane::plugin::formatTrialAnswer(tryLibrary(argv[1]));
    std::size_t written = 0;
    while (written < answer.size()) {
        const ssize_t n = ::write(answerFd, answer.data() + written, answer.size() - written);
        if (n <= 0) return 4;
        written += static_cast<std::size_t>(n);
    }
    // The library's destructors and exit handlers are not part of its load.
    std::fflush(stderr);
    ::_exit(0);
}
