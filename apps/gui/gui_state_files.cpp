#include "apps/gui/gui_state_files.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include "core/damaged_file.hpp"
#include "core/log.hpp"
#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"
#include "link/state_file_saves.hpp"
#include "platform/file_replace.hpp"

namespace orvane::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxStateFileBytes = 16u * 1024u * 1024u;

// A state file that could not be used at its last reading: the writers
// leave it alone while it exists.
struct HeldStateFile {
    fs::path path;
    std::string reason;
};

// Files that could not be read, by path, with the reason.
std::vector<HeldStateFile>& held() {
    static std::vector<HeldStateFile> files;
    return files;
}

const HeldStateFile* findHeld(const fs::path& path) {
    for (const auto& h : held()) {
        if (h.path == path) return &h;
    }
    return nullptr;
}

void release(const fs::path& path) {
    auto& files = held();
    files.erase(std::remove_if(files.begin(), files.end(), [&](const auto& h) { return h.path == path; }), files.end());
}

const orvane_link::StateFileWords& choiceWords() {
    static const orvane_link::StateFileWords words{"[GuiState]", "the last choice holds", "the last choice is kept",
                                                   "the last choice is lost; make it again at the next start."};
    return words;
}

// What the program writes is text: ids, tabs and line ends. A control byte
// (a NUL, an escape) means the file is damaged or is not ours; reading it as
// lines would take the damage for choices and a later save would drop it.
std::string notTextReason(std::string_view contents) {
    for (std::size_t k = 0; k < contents.size(); ++k) {
        const auto c = static_cast<unsigned char>(contents[k]);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", c);
            return std::string("not a text file (byte ") + hex + " at offset " + std::to_string(k) + ")";
        }
    }
    return {};
}

fs::path inDataFolder(const char* name) { return fs::path(orvane_link::dataDirectory()) / name; }

// The whole lines of a file and what was damaged; none when it is missing.
// One that exists but cannot be read is reported and held, so that no save
// replaces what it holds.
struct FileLines {
    std::vector<std::string> lines;  // whole lines, from line 1 on
    std::size_t cut = 0;             // a last line without a line end
    orvane::data_file::Damage damage() const {
        orvane::data_file::Damage damage;
        if (cut != 0) damage.add(cut, "has no line end: it was cut short");
        return damage;
    }
};

std::optional<FileLines> readLines(const fs::path& path, bool* missing = nullptr) {
    const auto file = platform::readWholeFile(path, kMaxStateFileBytes);
    if (missing != nullptr) *missing = file.status == platform::FileReadStatus::Missing;
    std::string reason = file.status == platform::FileReadStatus::Unreadable ? file.reason
                                                                             : notTextReason(file.contents);
    if (!reason.empty()) {
        release(path);
        held().push_back({path, reason});
        orvane::log::logError("[GuiState] Cannot read " + path.string() + ": " + reason +
                              "; the defaults are used and the file is left as it is until it is fixed or removed");
        return std::nullopt;
    }
    release(path);
    FileLines out;
    const auto lines = orvane::data_file::splitLines(file.contents);
    for (const auto& line : lines.whole) out.lines.emplace_back(line.text);
    out.cut = lines.cut;
    return out;
}

// Trimmed lines that are neither empty nor comments.
std::optional<FileLines> contentLines(const fs::path& path, bool* missing = nullptr) {
    auto file = readLines(path, missing);
    if (!file) return std::nullopt;
    std::vector<std::string> kept;
    for (const auto& raw : file->lines) {
        std::string line = trimWhitespace(raw);
        if (line.empty() || line.front() == '#') continue;
        kept.push_back(std::move(line));
    }
    file->lines = std::move(kept);
    return file;
}

void writeFile(const fs::path& path, const std::string& text) {
    // A second program keeps its choices for this run only.
    if (!orvane_link::mayWriteDataFolder()) return;
    if (const auto* h = findHeld(path)) {
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
            orvane::log::logError("[GuiState] Not saving " + path.string() + ": it could not be read (" + h->reason +
                                  "); fix it and restart, or remove it");
            return;
        }
        release(path);  // removed by the user: a new file loses nothing
    }
    orvane_link::saveStateFile(path, text, choiceWords());
}

void writeSet(const fs::path& path, const IdSet& items) {
    std::string text;
    for (const auto& item : items) text += item + "\n";
    writeFile(path, text);
}

// A damaged file: said, and, by the program that holds the data folder, set
// aside and written anew by `save` from what its whole lines said. One that
// cannot be set aside is held as one that cannot be read.
template <typename Save>
void dealWithDamage(const fs::path& path, const orvane::data_file::Damage& damage, Save save) {
    if (!damage.any()) return;
    const std::string kept = "the choices on its whole lines are kept";
    if (!orvane_link::mayWriteDataFolder()) {
        orvane::data_file::reportDamaged("[GuiState]", path, damage.describe(),
                                         kept + "; it is left as it is for the program that holds the data folder.");
        return;
    }
    std::string why;
    const auto aside = orvane::data_file::setAside(path, why);
    if (!aside) {
        held().push_back({path, "damaged, and it could not be set aside: " + why});
        orvane::data_file::reportDamaged("[GuiState]", path, damage.describe(),
                                         kept + "; it could not be set aside (" + why +
                                             "), so it is left as it is and choices are not saved to it.");
        return;
    }
    orvane::data_file::reportDamaged("[GuiState]", path, damage.describe(),
                                     "it was set aside as " + aside->string() + "; " + kept + " and saved anew.");
    save();
}

}  // namespace

fs::path enabledControllersFilePath() { return inDataFolder("enabled-controllers.txt"); }
fs::path disabledTypesFilePath() { return inDataFolder("disabled-controller-types.txt"); }
fs::path defaultHostFilePath() { return inDataFolder("default-virtual-controller-host.txt"); }
fs::path routesFilePath() { return inDataFolder("controller-host-routes.txt"); }

std::string trimWhitespace(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    return std::string(text.substr(b, e - b));
}

IdSet loadEnabledControllers() {
    const auto file = contentLines(enabledControllersFilePath());
    if (!file) return IdSet();
    IdSet ids(file->lines.begin(), file->lines.end());
    dealWithDamage(enabledControllersFilePath(), file->damage(), [&] { saveEnabledControllers(ids); });
    return ids;
}

IdSet loadDisabledControllerTypes(const IdSet& defaults) {
    // Missing or unreadable: the defaults. Only a file that was read can
    // enable a family that is off by default.
    bool missing = false;
    const auto file = contentLines(disabledTypesFilePath(), &missing);
    if (!file || missing) return defaults;
    IdSet families(file->lines.begin(), file->lines.end());
    dealWithDamage(disabledTypesFilePath(), file->damage(), [&] { saveDisabledControllerTypes(families); });
    return families;
}

std::string loadDefaultHost() {
    const auto file = readLines(defaultHostFilePath());
    if (!file) return std::string();
    std::string id = file->lines.empty() ? std::string() : trimWhitespace(file->lines.front());
    // Only the first line is read: a cut one after it costs nothing.
    orvane::data_file::Damage damage;
    if (file->lines.empty()) damage = file->damage();
    dealWithDamage(defaultHostFilePath(), damage, [&] { saveDefaultHost(id); });
    return id;
}

HostRoutes loadHostRoutes() {
    HostRoutes routes;
    const auto file = readLines(routesFilePath());
    if (!file) return routes;
    orvane::data_file::Damage damage;
    for (std::size_t k = 0; k < file->lines.size(); ++k) {
        const std::string line = trimWhitespace(file->lines[k]);
        if (line.empty() || line.front() == '#') continue;
        const auto tab = line.find('\t');
        std::string key = trimWhitespace(std::string_view(line).substr(0, std::min(tab, line.size())));
        std::string value = tab == std::string::npos ? std::string()
                                                     : trimWhitespace(std::string_view(line).substr(tab + 1));
        if (key.empty() || value.empty()) {
            damage.add(k + 1, "is not a controller id, a tab and a host");
            continue;
        }
        routes[std::move(key)] = std::move(value);
    }
    if (file->cut != 0) damage.add(file->cut, "has no line end: it was cut short");
    dealWithDamage(routesFilePath(), damage, [&] { saveHostRoutes(routes); });
    return routes;
}

void saveEnabledControllers(const IdSet& ids) { writeSet(enabledControllersFilePath(), ids); }

void saveDisabledControllerTypes(const IdSet& families) { writeSet(disabledTypesFilePath(), families); }

void saveDefaultHost(const std::string& id) {
    writeFile(defaultHostFilePath(), id.empty() ? std::string() : id + "\n");
}

void saveHostRoutes(const HostRoutes& routes) {
    std::vector<std::pair<std::string, std::string>> sorted(routes.begin(), routes.end());
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    for (const auto& [controller, host] : sorted) {
        if (!controller.empty() && !host.empty()) text.append(controller).append("\t").append(host).append("\n");
    }
    writeFile(routesFilePath(), text);
}

std::string dataFolderTakenOverText() {
    std::string text = orvane_link::dataFolderTakenText();
    // The claim's sentence ends with what follows the time; the path may hold "; " too.
    const auto end = text.rfind("; ");
    if (end == std::string::npos) return text;
    text.resize(end);
    return text + "; this program now shows the choices that program left and saves changes made from then on.";
}

std::vector<std::string> stateFileNotices() {
    std::vector<std::string> notices;
    if (orvane_link::claimDataFolder() == orvane_link::DataFolderUse::Shared)
        notices.push_back(orvane_link::sharedDataFolderText());
    // A held file the operator removed is no longer in the way.
    std::error_code ec;
    auto& files = held();
    files.erase(std::remove_if(files.begin(), files.end(),
                               [&](const auto& h) {
                                   return fs::symlink_status(h.path, ec).type() == fs::file_type::not_found;
                               }),
                files.end());
    notices.reserve(files.size());
    for (const auto& h : files) {
        notices.push_back(h.path.filename().string() + " cannot be used (" + h.reason +
                          "): choices are not saved to it. Fix or remove " + h.path.string() + ", then restart.");
    }
    for (auto& d : orvane::data_file::damagedFileNotices()) notices.push_back(std::move(d.text));
    for (auto& u : orvane_link::unsavedStateFileNotices()) {
        if (findHeld(u.path) == nullptr) notices.push_back(std::move(u.text));
    }
    return notices;
}

std::vector<std::string> stateFileSavedNotices() {
    std::vector<std::string> notices;
    if (auto taken = dataFolderTakenOverText(); !taken.empty()) notices.push_back(std::move(taken));
    for (auto& saved : orvane_link::savedStateFileNotices()) notices.push_back(std::move(saved.text));
    return notices;
}

}  // namespace orvane::gui
