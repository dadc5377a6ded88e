#pragma once
// The GUI program's remembered choices, one small text file each in the data
// folder: enabled controllers, disabled families, the default host and the
// per-controller host routes. One item per line; blank and "#" lines are
// ignored on reading. Files are rewritten whole through the platform's
// replacement routine, so a crash never leaves one cut.
//
// A file that exists but cannot be used (no access, too large, not a regular
// file, not text) is reported with its path and reason, the program runs on
// the defaults in memory, and the file is never written over for the rest of
// the run: removing it lets the next save create it anew; a mended one is
// read at the next start, or when this program takes the data folder over
// from another.
//
// A save that fails (a full disk) is tried again about once a second on a
// thread of its own, so a slow disk never holds up a frame, and once more at
// the close; a newer choice of the same file replaces what waits. The window
// says when it was saved after all; a choice still unsaved at the close is
// said to be lost, in the log and on standard error.
//
// Threads: main thread only; a retry's writes run on its own thread from
// copies, and the main thread takes their outcome.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::gui {

using IdSet = std::set<std::string>;
using HostRoutes = std::unordered_map<std::string, std::string>;

std::filesystem::path enabledControllersFilePath();
std::filesystem::path disabledTypesFilePath();
std::filesystem::path defaultHostFilePath();
std::filesystem::path routesFilePath();

// Removes leading and trailing space, tab, CR and LF only.
std::string trimWhitespace(std::string_view text);

IdSet loadEnabledControllers();
// `defaults` when the file does not exist; its lines (possibly none) otherwise.
IdSet loadDisabledControllerTypes(const IdSet& defaults);
std::string loadDefaultHost();
HostRoutes loadHostRoutes();

// Writers report a file that cannot be written, with its path and reason, and
// skip a held file (above); the in-memory choice then holds for this run only.
void saveEnabledControllers(const IdSet& ids);
void saveDisabledControllerTypes(const IdSet& families);
void saveDefaultHost(const std::string& id);
void saveHostRoutes(const HostRoutes& routes);

// From the frame loop: takes the outcome of a retry that has ended and, at
// most once a second, tries the unsaved files again. Never waits on the disk.
// True when it started a try.
bool retryUnsavedStateFiles(std::chrono::steady_clock::time_point now);

// The close, in two steps around the link's stop: begin tries every unsaved
// file once more; end waits for that until `deadline`, and says of each file
// still unsaved that its last choice is lost. End is false when a write still
// runs at the deadline: the process must then end without destructors.
void beginLastStateFileSaves();
bool endLastStateFileSaves(std::chrono::steady_clock::time_point deadline);

// Once this program has taken the data folder over from another: the sentence
// that says when, and that the choices shown are the ones that program left.
// Empty before.
std::string dataFolderTakenOverText();

// One sentence per state file the operator must know about: the data folder
// used by another program (or when this one took it over), each held file
// (what is wrong, that choices are not saved, what to do) and each file whose
// last save failed. Empty when all is well.
std::vector<std::string> stateFileNotices();

// One sentence per file saved after its save had failed, until its next save.
std::vector<std::string> stateFileSavedNotices();

}  // namespace orvane::gui
