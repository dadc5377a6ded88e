/*
 * Builds command lines for a file chooser, a desktop opener and the program itself, and hands them
 * to the process-spawn layer as argument vectors. The chooser is run to its end and its exit code
 * and output are turned into a FileChoice, while the opener and the new instance are started
 * detached, so only a failed start is reported for them.
 */
#include "apps/gui/desktop_actions.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "platform/process_spawn.hpp"

namespace orvane::gui {

namespace fs = std::filesystem;

namespace {

// A chosen path is one line; anything longer than this is not a path we use.
constexpr std::size_t kMaxDialogOutput = 64 * 1024;

std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // plain char can give for non-ASCII bytes.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::vector<std::string> fileDialogArguments(const std::string& title, const std::vector<std::string>& patterns) {
    std::vector<std::string> args{"zenity", "--file-selection"};
    if (!title.empty()) args.push_back("--title=" + title);
    if (!patterns.empty()) {
        std::string shown, matched;
        for (const auto& p : patterns) {
            shown += (shown.empty() ? "" : ";") + p;
            matched += (matched.empty() ? "" : " ") + p;
        }
        // zenity takes a label, a bar, then patterns parted by spaces: "*.a" and "*.b" give
        // "Allowed files (*.a;*.b) | *.a *.b".
        args.push_back("--file-filter=Allowed files (" + shown + ") | " + matched);
    }
    args.emplace_back("--file-filter=All files | *");
    return args;
}

FileChoice openFileDialog(const std::string& title, const std::vector<std::string>& patterns,
                          const std::string& program, orvane::platform::RunCancel* cancel) {
    std::string error;
    auto args = fileDialogArguments(title, patterns);
    // Keeps the argument list's own program name in step with the program that is really run.
    args.front() = program;
    const auto result = orvane::platform::runForOutput({program, args}, kMaxDialogOutput, error, cancel);
    // Tested before the result, so a run ended by the caller is not taken for a dialog that
    // failed.
    if (cancel != nullptr && cancel->cancelled()) return {FileChoice::Outcome::Cancelled, {}};
    if (!result) return {FileChoice::Outcome::Unavailable, {}};
    // zenity: 0 chosen, 1 cancelled or closed; anything else is a failure of the dialog itself.
    if (result->exitCode == 1) return {FileChoice::Outcome::Cancelled, {}};
    if (result->exitCode != 0) return {FileChoice::Outcome::Unavailable, {}};
    std::string path = result->out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // A line break left after the trailing ones are stripped means the output is not a single
    // path.
    if (path.empty() || path.find('\n') != std::string::npos) return {FileChoice::Outcome::Cancelled, {}};
    return {FileChoice::Outcome::Chosen, path};
}

// Goes by the last extension in any letter case: "README.MD" passes, "LICENSE" without one does
// not.
bool isOpenableDocument(const std::string& path) {
    static const std::array<const char*, 7> kTypes{".txt", ".md", ".markdown", ".pdf", ".html", ".htm", ".text"};
    const std::string ext = lower(fs::path(path).extension().string());
    return std::find(kTypes.begin(), kTypes.end(), ext) != kTypes.end();
}

bool openPathInShell(const std::string& path, std::string& error, const std::string& opener) {
    if (path.empty()) {
        error = "No path to open.";
        return false;
    }
    std::error_code ec;
    // Absolute, so the opener never reads the path as one of its options.
    fs::path target = fs::absolute(path, ec);
    if (ec) target = path;
    // Follows symbolic links, so a link to a folder is opened as a folder.
    const auto status = fs::status(target, ec);
    if (ec || !fs::exists(status)) {
        error = "Not found: " + path;
        return false;
    }
    if (!fs::is_directory(status) && !(fs::is_regular_file(status) && isOpenableDocument(target.string()))) {
        // Anything else could be a program; show where it lies instead of running it.
        target = target.parent_path();
    }
    return orvane::platform::startDetached({opener, {opener, target.string()}}, error);
}

bool startNewInstance(std::string& error) {
    const auto self = orvane::platform::ownExecutable();
    if (self.empty()) {
        error = "The program's own executable is unknown.";
        return false;
    }
    return orvane::platform::startDetached({self.string(), {self.filename().string()}}, error);
}

}  // namespace orvane::gui
