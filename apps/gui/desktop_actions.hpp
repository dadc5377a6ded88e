#pragma once
// What the Plugins window asks of the desktop: an open-file dialog (zenity),
// opening a folder or a document in the user's programs (xdg-open), and
// starting this program again. Programs are started directly, never through a
// shell, so no path is ever interpreted.
//
// Threads: any; the Plugins window runs the dialog as a background task.

#include <string>
#include <vector>

namespace orvane::platform {
class RunCancel;
}

namespace orvane::gui {

struct FileChoice {
    enum class Outcome { Chosen, Cancelled, Unavailable };
    Outcome outcome = Outcome::Cancelled;
    std::string path;  // when Chosen
};

// zenity's arguments for an open-file dialog: the patterns (such as
// "*.orvaneplugin") as the first filter, then every file.
std::vector<std::string> fileDialogArguments(const std::string& title, const std::vector<std::string>& patterns);

// Runs `program` (zenity) as the dialog. Unavailable when it cannot be
// started or fails, so the caller can offer a path field instead. `cancel`,
// when given, ends the dialog from another thread (the choice is Cancelled).
FileChoice openFileDialog(const std::string& title, const std::vector<std::string>& patterns,
                          const std::string& program = "zenity", orvane::platform::RunCancel* cancel = nullptr);

// True for the document types a package's README or License may be opened as:
// text, Markdown, PDF and HTML.
bool isOpenableDocument(const std::string& path);

// Opens a folder in the file manager, a document (as above) in its viewer;
// any other file shows the folder that holds it. False with `error` when the
// path is missing or the opener cannot be started.
bool openPathInShell(const std::string& path, std::string& error, const std::string& opener = "xdg-open");

// Starts this program's own executable again as a fresh process; true when it
// started. The caller ends this one only then.
bool startNewInstance(std::string& error);

}  // namespace orvane::gui
