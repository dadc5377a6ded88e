#include "drivers/avb/avb_settings.hpp"

#include <system_error>

#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/avb_settings_format.hpp"
#include "link/runtime_logger.hpp"
#include "platform/file_replace.hpp"

namespace orvane::avb {

namespace fs = std::filesystem;

fs::path avbSettingsPath() { return fs::path(orvane_link::dataDirectory()) / "avb-settings.txt"; }

bool loadAvbSettings(const fs::path& path, std::string& error) {
    error.clear();
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        error = "Cannot read AVB settings: " + ec.message();
        return false;
    }
    if (!exists) return true;

    const auto read = platform::readWholeFile(path);
    if (read.status == platform::FileReadStatus::Missing) return true;  // removed since the check
    if (read.status == platform::FileReadStatus::Unreadable) {
        // Opened but failed part-way is a read error; anything else never opened.
        const bool midRead = read.error.rfind("cannot read", 0) == 0;
        error = (midRead ? "Cannot finish reading AVB settings: " : "Cannot open AVB settings: ") + path.string();
        return false;
    }

    const AvbSettingsParse parsed = parseAvbSettings(read.contents);
    if (!parsed.ok) {
        error = "Invalid AVB setting on line " + std::to_string(parsed.badLine) + ".";
        return false;
    }
    setSelectedInterfaces(parsed.settings.selections);
    setHalfXyBanks(parsed.settings.halfXyBanks);
    return true;
}

bool saveAvbSettings(const fs::path& path, std::string& error) {
    error.clear();
    const AvbSettings settings{selectedInterfaces(), halfXyBanks()};
    const auto written = platform::replaceFileContents(path, formatAvbSettings(settings));
    if (!written.ok) {
        error = "AVB settings could not be saved to " + path.string() + ".";
        return false;
    }
    return true;
}

}  // namespace orvane::avb
