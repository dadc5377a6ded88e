#include "drivers/avb/avb_settings.hpp"

#include <system_error>

#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/avb_settings_format.hpp"
#include "link/runtime_logger.hpp"
#include "platform/file_replace.hpp"

namespace orvane::avb {

namespace fs = std::filesystem;

fs::path avbSettingsPath() { return fs::path(orvane_link::dataDirectory()) / "avb-settings.txt"; }

namespace {

constexpr std::size_t kMaxSettingsBytes = 1024u * 1024u;

std::string invalidLine(const fs::path& path, std::size_t line) {
    return "Invalid AVB setting on line " + std::to_string(line) + " of " + path.string() + ".";
}

}  // namespace

bool loadAvbSettings(const fs::path& path, std::string& error) {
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
    if (!parsed.ok) {
        error = invalidLine(path, parsed.badLine);
        return false;
    }
    setSelectedInterfaces(parsed.settings.selections);
    setHalfXyBanks(parsed.settings.halfXyBanks);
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
