#pragma once
// The trial load: before this program loads a plugin library, a short-lived
// helper program (orvane-plugin-check, started fresh, in a process group of
// its own) loads it, calls its entry and checks its table, setting
// definitions included, and answers in a few bounded lines. Whatever a
// library's constructor or entry does happens in the helper, where it cannot
// hold the loader's lock of this process or end it. Several libraries are
// tried at once.
//
// Only the library's own failure counts against it: the helper died of a
// crash signal after it began the load, the helper said the library called
// exit, or the load hung by what the helper did, not by the wall clock of a
// busy machine: it used the bound's processor time, or had the bound's live
// time while not waiting for a processor (it waits for something, or polls
// for it, for ever), or ran past the cap (too slow). Every
// other end (the helper ended or stopped from outside, missing, damaged, its
// answer missing or unreadable) is no verdict: the library is left out of
// this start and tried again at the next.
//
// Threads: any; a call waits for its own helpers only.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/live_wait.hpp"

namespace orvane::platform {
class Interrupt;
struct BoundedRun;
}  // namespace orvane::platform

namespace orvane::plugin {

inline constexpr std::chrono::milliseconds kTrialLoadBound{5000};
inline constexpr const char* kPluginCheckProgramName = "orvane-plugin-check";

// The helper's answer. Its first line names the format and its version (the
// helper writes it as the load begins), its last is "end"; anything else (a
// cut, an unknown word, a longer answer) is no answer.
inline constexpr std::string_view kTrialAnswerHeader = "orvane-plugin-check 1\n";
enum class TrialAnswer {
    Loaded,      // the library loaded and its table passed
    OpenFailed,  // the system's loader refused it
    NoEntry,     // no entry function
    Rejected,    // the table did not pass its checks
};
inline constexpr std::size_t kMaxTrialAnswerBytes = 256;
std::string formatTrialAnswer(TrialAnswer answer);
std::optional<TrialAnswer> parseTrialAnswer(std::string_view text);
// The answer of a helper whose library called exit while it loaded: its exit
// status (0-255).
std::string formatTrialExitAnswer(int status);
std::optional<int> parseTrialExitAnswer(std::string_view text);
// Whether the helper got as far as the load (the answer's first line).
bool trialLoadBegan(std::string_view text);

enum class TrialResult {
    Passed,      // the helper answered: this program may load it (and will see its refusals itself)
    Hung,        // judged hung (`hang` says how): killed; held
    Crashed,     // died of a crash signal while loading; held
    Exited,      // the library called exit while loading, as the helper said; held
    NotChecked,  // no verdict, the helper missing or not startable included (`detail`
                 // says why): left out of this start, not held
    Cancelled,   // the program began to stop: not loaded, not held
};
struct TrialOutcome {
    TrialResult result = TrialResult::NotChecked;
    int signal = 0;
    int exitCode = -1;
    platform::HangVerdict hang = platform::HangVerdict::Working;
    std::string detail;  // NotChecked: why
};

// How one helper's end counts; `bound` is the rule's (HangRule::within).
TrialOutcome judgeTrialRun(const platform::BoundedRun& run, std::chrono::milliseconds bound = kTrialLoadBound);

// Where the helper program of `executable` may be, in order: beside it (the
// build tree, a portable copy), in ../libexec/orvane-link (as installed), and
// where the build put it.
std::vector<std::filesystem::path> pluginCheckPlaces(const std::filesystem::path& executable);
// The first of this program's places that holds the helper; none when it is
// nowhere, `lookedIn` then lists where it was looked for.
std::optional<std::filesystem::path> findPluginCheckProgram(std::string& lookedIn);

// Tries each library with the helper found, in parallel, each judged by
// HangRule::within(bound); a raised `cancel` ends every trial at once.
// `packageFolders`, when given, holds each library's package folder: its
// code there opens names as it would in the program.
std::vector<TrialOutcome> trialLoadLibraries(const std::vector<std::string>& libraries,
                                             std::chrono::milliseconds bound = kTrialLoadBound,
                                             const platform::Interrupt* cancel = nullptr,
                                             const std::vector<std::string>& packageFolders = {});
// The same with a given helper program.
std::vector<TrialOutcome> trialLoadWith(const std::filesystem::path& checker, const std::vector<std::string>& libraries,
                                        std::chrono::milliseconds bound, const platform::Interrupt* cancel = nullptr,
                                        const std::vector<std::string>& packageFolders = {});

// Why a library that did not pass is held ("its library did not finish
// loading within 5 s", "crashed while loading
// (SIGSEGV)", "exited while loading (exit code 3)").
std::string trialHoldReason(const TrialOutcome& outcome, std::chrono::milliseconds bound = kTrialLoadBound);
// The one line that names a library left out of this start without a verdict.
// How a load judged hung is named: "used 5 s of processor time", "did not
// finish loading within 5 s", "5 s without using processor time" (where
// run-queue waits cannot be read), "too slow: not within 60 s".
std::string hangText(platform::HangVerdict hang, std::chrono::milliseconds bound);
std::string trialNotCheckedLine(const std::string& pluginId, const std::string& libraryPath, const std::string& detail);

}  // namespace orvane::plugin
