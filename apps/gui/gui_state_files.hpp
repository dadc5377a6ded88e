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
// from another. A damaged one (a line cut short, a route without its host)
// is read by the data folder's rule (core/damaged_file.hpp): its whole lines
// are kept, and the holder of the folder sets it aside and saves them anew.
//
// A save that fails (a full disk) is tried again as every file the programs
// keep in the data folder is (link/state_file_saves.hpp): about once a second
// off the frame thread, and once more at the close. The window says when it
// was saved after all; a choice still unsaved at the close is said to be
// lost, in the log and on standard error.
//
// Threads: main thread only.

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "link/state_file_saves.hpp"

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

// The retries and the close's last tries of these files, and of every other
// file kept in the data folder.
using orvane_link::beginLastStateFileSaves;
using orvane_link::endLastStateFileSaves;
using orvane_link::finishLastStateFileSaves;
using orvane_link::retryUnsavedStateFiles;
using orvane_link::sayUnsavedStateFilesLost;

// Once this program has taken the data folder over from another: the sentence
// that says when, and that the choices shown are the ones that program left.
// Empty before.
std::string dataFolderTakenOverText();

// One sentence per state file the operator must know about, for what went
// wrong: the data folder used by another program, each held file (what is
// wrong, that choices are not saved, what to do), each damaged file of the
// data folder found in this run (what it cost) and each file kept in the
// data folder whose last save failed (the IDN service ids too). Empty when
// all is well.
std::vector<std::string> stateFileNotices();

// The good news: when this program took the data folder over, and one
// sentence per file saved after its save had failed, until its next save.
std::vector<std::string> stateFileSavedNotices();

}  // namespace orvane::gui
