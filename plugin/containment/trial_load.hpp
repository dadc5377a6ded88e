#pragma once
// The trial load: before this program loads a plugin library, a short-lived
// helper program (orvane-plugin-check, started fresh) loads it, calls its
// entry and checks its table, setting definitions included, and answers in a
// few bounded lines. A library whose trial hangs (killed at its bound),
// crashes or exits is never loaded here: whatever its constructor or its
// entry does happens in the helper, where it cannot hold the loader's lock
// of this process or end it. Several libraries are tried at once.
//
// Threads: any; a call waits for its own helpers only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {
class Interrupt;
}

namespace orvane::plugin {

inline constexpr std::chrono::milliseconds kTrialLoadBound{5000};
inline constexpr const char* kPluginCheckProgramName = "orvane-plugin-check";

// The helper's answer. Its first line names the format and its version, its
// last is "end"; anything else (a cut, an unknown word, a longer answer) is
// no answer.
enum class TrialAnswer {
    Loaded,      // the library loaded and its table passed
    OpenFailed,  // the system's loader refused it
    NoEntry,     // no entry function
    Rejected,    // the table did not pass its checks
};
inline constexpr std::size_t kMaxTrialAnswerBytes = 256;
std::string formatTrialAnswer(TrialAnswer answer);
std::optional<TrialAnswer> parseTrialAnswer(std::string_view text);

enum class TrialResult {
    Passed,     // the helper answered: this program may load it (and will see its refusals itself)
    Hung,       // not done within the bound: killed
    Crashed,    // died of a signal
    Exited,     // ended without an answer, or with one that could not be read
    NoChecker,  // the helper could not be run: nothing is loaded
    Cancelled,  // the program began to stop: not loaded, not held
};
struct TrialOutcome {
    TrialResult result = TrialResult::NoChecker;
    int signal = 0;
    int exitCode = -1;
    std::string detail;  // NoChecker: why
};

// Where the helper program of `executable` may be, in order: beside it (the
// build tree, a portable copy), in ../libexec/orvane-link (as installed), and
// where the build put it.
std::vector<std::filesystem::path> pluginCheckPlaces(const std::filesystem::path& executable);
// The first of this program's places that holds the helper; none when it is
// nowhere, `lookedIn` then lists where it was looked for.
std::optional<std::filesystem::path> findPluginCheckProgram(std::string& lookedIn);

// Tries each library with the helper found, in parallel, each within
// `bound`; a raised `cancel` ends every trial at once.
std::vector<TrialOutcome> trialLoadLibraries(const std::vector<std::string>& libraries,
                                             std::chrono::milliseconds bound = kTrialLoadBound,
                                             const platform::Interrupt* cancel = nullptr);
// The same with a given helper program.
std::vector<TrialOutcome> trialLoadWith(const std::filesystem::path& checker, const std::vector<std::string>& libraries,
                                        std::chrono::milliseconds bound, const platform::Interrupt* cancel = nullptr);

// Why a library that did not pass is held ("its library did not finish
// loading within 5 s", "crashed while loading (SIGSEGV)", "exited while
// loading (exit code 3)").
std::string trialHoldReason(const TrialOutcome& outcome, std::chrono::milliseconds bound = kTrialLoadBound);

}  // namespace orvane::plugin
