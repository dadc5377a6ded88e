/*
 * Runs a helper process for each plugin library and turns the way it ended into a verdict.
 * trialLoadLibraries finds the helper and passes it to trialLoadWith, which builds the command
 * lines, runs them bounded and gives each finished run to judgeTrialRun. That judgement combines
 * how the process ended with the short text it printed, whose writers and parsers sit here
 * together so that the two sides agree on the format. A library is blamed only if the text shows
 * that the load had begun; other failures become NotChecked with a detail. The remaining functions
 * word the outcomes for people.
 */
#include "plugin/containment/trial_load.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/bounded_child.hpp"
#include "platform/process_spawn.hpp"

namespace orvane::plugin {

namespace {

constexpr std::string_view kAnswerHeader = kTrialAnswerHeader;
constexpr std::string_view kAnswerEnd = "end\n";
constexpr std::string_view kOutcome = "outcome ";
constexpr std::string_view kExited = "exited ";

// Read in both directions, by formatTrialAnswer and parseTrialAnswer. An answer without a row here
// would be written with no outcome line, and answerLine would then refuse the text.
constexpr std::array<std::pair<TrialAnswer, std::string_view>, 4> kAnswerWords{{
    {TrialAnswer::Loaded, "loaded"},
    {TrialAnswer::OpenFailed, "open-failed"},
    {TrialAnswer::NoEntry, "no-entry"},
    {TrialAnswer::Rejected, "rejected"},
}};

std::string signalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "signal " + std::to_string(signal);
    }
}

// The signals by which a process dies of its own fault.
bool crashSignal(int signal) {
    // SIGKILL, SIGTERM, SIGINT and SIGHUP fall to the default: they usually come from another
    // process or the system, so they say nothing about the library.
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGSYS:
        case SIGTRAP: return true;
        default: return false;
    }
}

// The line after the header, when the answer is the header, one line and "end".
std::optional<std::string_view> answerLine(std::string_view text) {
    if (text.size() > kMaxTrialAnswerBytes) return std::nullopt;
    if (text.substr(0, kAnswerHeader.size()) != kAnswerHeader) return std::nullopt;
    text.remove_prefix(kAnswerHeader.size());
    // Both kinds of answer share this prefix, so what is returned is either a bare word such as
    // "loaded" or "exited " with a number.
    if (text.substr(0, kOutcome.size()) != kOutcome) return std::nullopt;
    text.remove_prefix(kOutcome.size());
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    // Compared with all the text that remains, so a cut "end", a missing newline or anything after
    // it makes the whole answer unreadable.
    if (text.substr(lineEnd + 1) != kAnswerEnd) return std::nullopt;
    return text.substr(0, lineEnd);
}

std::string withinText(std::chrono::milliseconds bound) {
    const auto ms = bound.count();
    // Whole seconds are shortened: 5000 gives "5 s", while 1500 stays "1500 ms".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Builds a fresh outcome, so assigning it over an existing one resets signal to 0 and exitCode to
// -1. judgeTrialRun sets those again afterwards where they are known.
TrialOutcome notChecked(std::string detail) {
    TrialOutcome outcome;
    outcome.result = TrialResult::NotChecked;
    outcome.detail = std::move(detail);
    return outcome;
}

}  // namespace

std::string formatTrialAnswer(TrialAnswer answer) {
    std::string text(kAnswerHeader);
    for (const auto& [value, word] : kAnswerWords) {
        if (value == answer) text.append("outcome ").append(word).append("\n");
    }
    text.append(kAnswerEnd);
    return text;
}

std::optional<TrialAnswer> parseTrialAnswer(std::string_view text) {
    const auto word = answerLine(text);
    if (!word) return std::nullopt;
    // The whole line must equal a known word, so "exited 3" is refused here and read only by
    // parseTrialExitAnswer. No text satisfies both parsers.
    for (const auto& [value, known] : kAnswerWords) {
        if (known == *word) return value;
    }
    return std::nullopt;
}

std::string formatTrialExitAnswer(int status) {
    std::string text(kAnswerHeader);
    // Status 3 gives the line "outcome exited 3". The range is not checked here, but the parser
    // refuses anything outside 0 to 255.
    text.append(kOutcome).append(kExited).append(std::to_string(status)).append("\n").append(kAnswerEnd);
    return text;
}

std::optional<int> parseTrialExitAnswer(std::string_view text) {
    auto line = answerLine(text);
    if (!line || line->substr(0, kExited.size()) != kExited) return std::nullopt;
    line->remove_prefix(kExited.size());
    // One to three digits, no sign, no leading zero but "0" itself.
    if (line->empty() || line->size() > 3 || (line->size() > 1 && line->front() == '0')) return std::nullopt;
    // At most three digits get this far, so the sum stays at 999 or below and cannot overflow.
    int status = 0;
    for (const char c : *line) {
        if (c < '0' || c > '9') return std::nullopt;
        status = status * 10 + (c - '0');
    }
    if (status > 255) return std::nullopt;
    return status;
}

// Only the beginning is compared, so a helper that died right after writing the header still
// counts as having begun. A partly written header does not.
bool trialLoadBegan(std::string_view text) { return text.substr(0, kAnswerHeader.size()) == kAnswerHeader; }

TrialOutcome judgeTrialRun(const platform::BoundedRun& run, std::chrono::milliseconds bound) {
    using End = platform::BoundedRun::End;
    const bool began = trialLoadBegan(run.out);
    // Starts as NotChecked by default, so a path that sets no result blames no library.
    TrialOutcome outcome;
    switch (run.end) {
        case End::NotStarted: outcome = notChecked(run.error); break;
        case End::Cancelled: outcome.result = TrialResult::Cancelled; break;
        case End::TooMuchOutput:
            outcome = notChecked("the check program's answer was longer than " + std::to_string(kMaxTrialAnswerBytes) +
                                 " bytes");
            break;
        case End::TimedOut:
            // Without the header the time was spent before the load, so the library is not held
            // whatever the hang verdict. The two branches differ only in wording.
            if (!began && run.hang == platform::HangVerdict::NotFinished) {
                outcome = notChecked("the check program did not begin the load within " + withinText(bound));
            } else if (!began) {
                outcome = notChecked("the check program did not begin the load (" + hangText(run.hang, bound) + ")");
            } else if (run.stoppedFromOutside && run.hang == platform::HangVerdict::TooSlow) {
                // A stopped process makes no progress while time passes, so TooSlow proves nothing
                // then. The other hang verdicts still count as Hung even if the helper was
                // stopped.
                outcome = notChecked("the check program was stopped from outside");
            } else {
                outcome.result = TrialResult::Hung;
                outcome.hang = run.hang;
            }
            break;
        case End::Signalled:
            outcome.signal = run.signal;
            // Both conditions are needed: a crash before the header is the helper's own, and a
            // signal outside crashSignal is no verdict even during the load.
            if (crashSignal(run.signal) && began) {
                outcome.result = TrialResult::Crashed;
            } else if (crashSignal(run.signal)) {
                outcome = notChecked("the check program crashed (" + signalName(run.signal) +
                                     ") before it began the load");
                outcome.signal = run.signal;
            } else {
                outcome = notChecked("the check program was ended by " + signalName(run.signal));
                outcome.signal = run.signal;
            }
            break;
        case End::Exited:
            outcome.exitCode = run.exitCode;
            // Any of the four words passes, "rejected" and "open-failed" included: what matters is
            // that the load came to an end without harming the process. An answer with a nonzero
            // exit code does not pass.
            if (run.exitCode == 0 && parseTrialAnswer(run.out)) {
                outcome.result = TrialResult::Passed;
            } else if (const auto status = parseTrialExitAnswer(run.out); status && *status == run.exitCode) {
                // The status in the text must match the real one: "exited 3" with exit code 3
                // counts against the library, but with exit code 1 it is no verdict.
                outcome.result = TrialResult::Exited;
            } else {
                const std::string code = "exit code " + std::to_string(run.exitCode);
                // Also reached with exit code 0 when the text is cut or unknown, so a clean exit
                // alone is not enough to pass.
                outcome = notChecked(began ? "the check program ended (" + code + ") without a readable answer"
                                           : "the check program ended (" + code + ") before it began the load");
                outcome.exitCode = run.exitCode;
            }
            break;
    }
    return outcome;
}

std::string hangText(platform::HangVerdict hang, std::chrono::milliseconds bound) {
    switch (hang) {
        case platform::HangVerdict::UsedItsTime: return "used " + withinText(bound) + " of processor time";
        case platform::HangVerdict::Idle: return withinText(bound) + " without using processor time";
        case platform::HangVerdict::NotFinished: return "did not finish loading within " + withinText(bound);
        // The factor is written out here rather than read from the hang rule; with a bound of 5000
        // ms the text says 60 s.
        case platform::HangVerdict::TooSlow: return "too slow: not within " + withinText(12 * bound);
        // Working is not a hang, so it yields an empty text.
        case platform::HangVerdict::Working: break;
    }
    return {};
}

std::vector<std::filesystem::path> pluginCheckPlaces(const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> places;
    // An empty path has an empty parent, which would turn these places into relative ones, looked
    // up in the current directory.
    if (!executable.empty()) {
        places.push_back(executable.parent_path() / kPluginCheckProgramName);
        // For /opt/x/bin/prog this is /opt/x/libexec/orvane-link/ followed by the helper's name.
        places.push_back(executable.parent_path().parent_path() / "libexec" / "orvane-link" / kPluginCheckProgramName);
    }
#ifdef ORVANE_PLUGIN_CHECK_BUILD_PATH
    places.emplace_back(ORVANE_PLUGIN_CHECK_BUILD_PATH);
#endif
    return places;
}

std::optional<std::filesystem::path> findPluginCheckProgram(std::string& lookedIn) {
    namespace fs = std::filesystem;
    const std::vector<fs::path> places = pluginCheckPlaces(platform::ownExecutable());
    lookedIn.clear();
    for (const auto& place : places) {
        std::error_code ec;
        // With the error code given, a missing or unreadable place counts as not found instead of
        // throwing, and the search moves on.
        if (fs::is_regular_file(place, ec)) return place;
        if (!lookedIn.empty()) lookedIn += ", ";
        lookedIn += place.string();
    }
    return std::nullopt;
}

std::vector<TrialOutcome> trialLoadWith(const std::filesystem::path& checker, const std::vector<std::string>& libraries,
                                        std::chrono::milliseconds bound, const platform::Interrupt* cancel,
                                        const std::vector<std::string>& packageFolders) {
    // The helper ends at once when its parent is not this process: one whose
    // program died before the helper could ask to die with it.
    const std::string parent = std::to_string(::getpid());
    std::vector<platform::SpawnRequest> requests;
    requests.reserve(libraries.size());
    for (std::size_t k = 0; k < libraries.size(); ++k) {
        std::vector<std::string> args{kPluginCheckProgramName, "--parent", parent};
        // The folder list may be shorter than the library list or hold empty entries; such a
        // library is tried without the option. Folders and libraries pair up by index, so their
        // order must match.
        if (k < packageFolders.size() && !packageFolders[k].empty()) {
            args.emplace_back("--package");
            args.push_back(packageFolders[k]);
        }
        // The library path comes last, after the options.
        args.push_back(libraries[k]);
        requests.push_back({checker.string(), std::move(args)});
    }
    constexpr std::size_t kAtOnce = 16;
    // Judged by what each helper did, so trials side by side on a busy
    // machine are judged as one alone would be.
    const auto runs = platform::runAllBounded(requests, kMaxTrialAnswerBytes, platform::HangRule::within(bound),
                                              kAtOnce, cancel);
    std::vector<TrialOutcome> outcomes;
    outcomes.reserve(runs.size());
    // The bound must be the one given to the hang rule above, because it appears in the detail
    // texts.
    for (const auto& run : runs) outcomes.push_back(judgeTrialRun(run, bound));
    return outcomes;
}

std::vector<TrialOutcome> trialLoadLibraries(const std::vector<std::string>& libraries, std::chrono::milliseconds bound,
                                             const platform::Interrupt* cancel,
                                             const std::vector<std::string>& packageFolders) {
    if (libraries.empty()) return {};
    std::string lookedIn;
    const auto checker = findPluginCheckProgram(lookedIn);
    if (!checker) {
        // Relies on the default result, NotChecked: a missing helper holds no library.
        TrialOutcome missing;
        missing.detail = std::string("the load check program ") + kPluginCheckProgramName +
                         " was not found (looked in " + lookedIn + ")";
        // One copy for each library, so the result is as long as the input here too.
        return std::vector<TrialOutcome>(libraries.size(), missing);
    }
    return trialLoadWith(*checker, libraries, bound, cancel, packageFolders);
}

std::string trialHoldReason(const TrialOutcome& outcome, std::chrono::milliseconds bound) {
    switch (outcome.result) {
        case TrialResult::Hung:
            // Worded apart because hangText would repeat "did not finish loading" after the colon.
            if (outcome.hang == platform::HangVerdict::NotFinished) {
                return "its library did not finish loading within " + withinText(bound);
            }
            return "its library did not finish loading: " + hangText(outcome.hang, bound);
        case TrialResult::Crashed: return "crashed while loading (" + signalName(outcome.signal) + ")";
        case TrialResult::Exited: return "exited while loading (exit code " + std::to_string(outcome.exitCode) + ")";
        case TrialResult::Passed:
        case TrialResult::NotChecked:
        case TrialResult::Cancelled: break;
    }
    // Outcomes that hold nothing give an empty reason.
    return {};
}

std::string trialNotCheckedLine(const std::string& pluginId, const std::string& libraryPath,
                                const std::string& detail) {
    // The detail lands in mid-sentence, which is why the texts built above end without a full
    // stop.
    return "Plugin: " + pluginId + " (" + libraryPath + ") could not be checked: " + detail +
           "; it is left out of this start and tried again at the next";
}

}  // namespace orvane::plugin
