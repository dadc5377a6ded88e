#include "plugin/containment/trial_load.hpp"

#include <signal.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/bounded_child.hpp"
#include "platform/process_spawn.hpp"

namespace orvane::plugin {

namespace {

constexpr std::string_view kAnswerHeader = "orvane-plugin-check 1\n";
constexpr std::string_view kAnswerEnd = "end\n";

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
        case SIGTRAP: return "SIGTRAP";
        case SIGSYS: return "SIGSYS";
        default: return "signal " + std::to_string(signal);
    }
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
    if (text.size() > kMaxTrialAnswerBytes) return std::nullopt;
    if (text.substr(0, kAnswerHeader.size()) != kAnswerHeader) return std::nullopt;
    text.remove_prefix(kAnswerHeader.size());
    constexpr std::string_view kOutcome = "outcome ";
    if (text.substr(0, kOutcome.size()) != kOutcome) return std::nullopt;
    text.remove_prefix(kOutcome.size());
    const auto lineEnd = text.find('\n');
    if (lineEnd == std::string_view::npos) return std::nullopt;
    const std::string_view word = text.substr(0, lineEnd);
    if (text.substr(lineEnd + 1) != kAnswerEnd) return std::nullopt;
    for (const auto& [value, known] : kAnswerWords) {
        if (known == word) return value;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> pluginCheckPlaces(const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> places;
    if (!executable.empty()) {
        places.push_back(executable.parent_path() / kPluginCheckProgramName);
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
        if (fs::is_regular_file(place, ec)) return place;
        if (!lookedIn.empty()) lookedIn += ", ";
        lookedIn += place.string();
    }
    return std::nullopt;
}

std::vector<TrialOutcome> trialLoadWith(const std::filesystem::path& checker, const std::vector<std::string>& libraries,
                                        std::chrono::milliseconds bound, const platform::Interrupt* cancel) {
    std::vector<platform::SpawnRequest> requests;
    requests.reserve(libraries.size());
    for (const auto& library : libraries) {
        requests.push_back({checker.string(), {kPluginCheckProgramName, library}});
    }
    const auto runs = platform::runAllBounded(requests, kMaxTrialAnswerBytes, bound, 16, cancel);
    std::vector<TrialOutcome> outcomes;
    outcomes.reserve(runs.size());
    for (const auto& run : runs) {
        TrialOutcome outcome;
        switch (run.end) {
            case platform::BoundedRun::End::NotStarted:
                outcome.result = TrialResult::NoChecker;
                outcome.detail = run.error;
                break;
            case platform::BoundedRun::End::TimedOut: outcome.result = TrialResult::Hung; break;
            case platform::BoundedRun::End::Signalled:
                outcome.result = TrialResult::Crashed;
                outcome.signal = run.signal;
                break;
            case platform::BoundedRun::End::TooMuchOutput: outcome.result = TrialResult::Exited; break;
            case platform::BoundedRun::End::Cancelled: outcome.result = TrialResult::Cancelled; break;
            case platform::BoundedRun::End::Exited:
                outcome.exitCode = run.exitCode;
                outcome.result = run.exitCode == 0 && parseTrialAnswer(run.out) ? TrialResult::Passed
                                                                                : TrialResult::Exited;
                break;
        }
        outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

std::vector<TrialOutcome> trialLoadLibraries(const std::vector<std::string>& libraries, std::chrono::milliseconds bound,
                                             const platform::Interrupt* cancel) {
    if (libraries.empty()) return {};
    std::string lookedIn;
    const auto checker = findPluginCheckProgram(lookedIn);
    if (!checker) {
        TrialOutcome missing;
        missing.detail = std::string("the load check program ") + kPluginCheckProgramName +
                         " was not found (looked in " + lookedIn + ")";
        return std::vector<TrialOutcome>(libraries.size(), missing);
    }
    return trialLoadWith(*checker, libraries, bound, cancel);
}

std::string trialHoldReason(const TrialOutcome& outcome, std::chrono::milliseconds bound) {
    switch (outcome.result) {
        case TrialResult::Hung: {
            const auto ms = bound.count();
            const std::string within = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
            return "its library did not finish loading within " + within;
        }
        case TrialResult::Crashed: return "crashed while loading (" + signalName(outcome.signal) + ")";
        case TrialResult::Exited:
            return outcome.exitCode > 0 ? "exited while loading (exit code " + std::to_string(outcome.exitCode) + ")"
                                        : "exited while loading (no readable answer)";
        case TrialResult::Passed:
        case TrialResult::NoChecker:
        case TrialResult::Cancelled: break;
    }
    return {};
}

}  // namespace orvane::plugin
