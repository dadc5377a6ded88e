#include "drivers/avb/avb_settings.hpp"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "core/damaged_file.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/avb_settings_format.hpp"
#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"
#include "platform/file_replace.hpp"

namespace orvane::avb {

namespace fs = std::filesystem;

fs::path avbSettingsPath() { return fs::path(orvane_link::dataDirectory()) / "avb-settings.txt"; }

namespace {

constexpr std::size_t kMaxSettingsBytes = 1024u * 1024u;

// What the program writes is text; a control byte (a NUL, an escape) means
// the file is not one of its own.
bool isText(std::string_view contents) {
    return std::none_of(contents.begin(), contents.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
    });
}

// The settings of the whole lines are used; only the program that writes the
// file, while it holds the data folder, sets it aside and saves them anew.
void dealWithDamage(const fs::path& path, const AvbSettingsParse& parsed, bool setAsideDamaged) {
    const std::string kept = "the settings on its whole lines are used";
    if (!setAsideDamaged || !orvane_link::mayWriteDataFolder()) {
        data_file::reportDamaged("[AVB]", path, parsed.damage.describe(),
                                 kept + "; it is left as it is for the GUI program to set aside.");
        return;
    }
    std::string why;
    const auto aside = data_file::setAside(path, why);
    if (!aside) {
        data_file::reportDamaged("[AVB]", path, parsed.damage.describe(),
                                 kept + "; it could not be set aside (" + why +
                                     "), so it is left as it is and AVB changes are not saved to it.");
        return;
    }
    std::string error;
    const bool saved = saveAvbSettings(path, error);
    data_file::reportDamaged("[AVB]", path, parsed.damage.describe(),
                             "it was set aside as " + aside->string() + "; " + kept +
                                 (saved ? " and saved anew." : " (" + error + ")"));
}

}  // namespace

bool loadAvbSettings(const fs::path& path, std::string& error, bool setAsideDamaged) {
    error.clear();
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        error = "Cannot read AVB settings: " + path.string() + ": " + ec.message();
        return false;
    }
    if (!exists) return true;

    const auto read = platform::readWholeFile(path, kMaxSettingsBytes);
    if (read.status == platform::FileReadStatus::Missing) return true;  // removed since the check
    if (read.status == platform::FileReadStatus::Unreadable) {
        error = (read.midRead ? "Cannot finish reading AVB settings: " : "Cannot open AVB settings: ") + path.string() +
                ": " + read.reason;
        return false;
    }

    const AvbSettingsParse parsed = parseAvbSettings(read.contents);
    if (!parsed.ok && !isText(read.contents)) {
        // Not ours, or damaged past lines: the user's to mend, taken not at all.
        error = "Invalid AVB setting on line " + std::to_string(parsed.badLine) + " of " + path.string() + ".";
        return false;
    }
    setSelectedInterfaces(parsed.settings.selections);
    setHalfXyBanks(parsed.settings.halfXyBanks);
    if (!parsed.ok) dealWithDamage(path, parsed, setAsideDamaged);
    return true;
}

bool saveAvbSettings(const fs::path& path, std::string& error, bool* refused) {
    error.clear();
    if (refused != nullptr) *refused = false;
    // What is on disk now: a file that would not load is the user's to mend.
    const auto existing = platform::readWholeFile(path, kMaxSettingsBytes);
    std::string whyNot;
    if (existing.status == platform::FileReadStatus::Unreadable) {
        whyNot = existing.reason;
    } else if (existing.status == platform::FileReadStatus::Ok) {
        const auto parsed = parseAvbSettings(existing.contents);
        if (!parsed.ok) whyNot = "invalid setting on line " + std::to_string(parsed.badLine);
    }
    if (!whyNot.empty()) {
        error = "AVB settings were not saved: " + path.string() + " could not be loaded (" + whyNot +
                "). Fix or remove the file, then reload it.";
        if (refused != nullptr) *refused = true;
        return false;
    }
    const AvbSettings settings{selectedInterfaces(), halfXyBanks()};
    const auto written = platform::replaceFileContents(path, formatAvbSettings(settings));
    if (!written.ok) {
        error = "AVB settings could not be saved to " + path.string() + " (" + written.error + ").";
        return false;
    }
    return true;
}

}  // namespace orvane::avb
