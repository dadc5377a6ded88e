#pragma once
// The text of "avb-settings.txt": a heading comment, one "device" line per
// selected interface (quoted id, rate) and one "half-xy" line per Half X/Y
// bank (quoted id). Pure text in, text out: no files, no locks, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/damaged_file.hpp"
#include "drivers/avb/avb_runtime.hpp"

namespace orvane::avb {

inline constexpr std::string_view kAvbSettingsHeading = "# Orvane Link AVB interfaces and per-bank output settings";

struct AvbSettings {
    std::vector<AvbInterfaceSelection> selections;  // in file order
    std::vector<std::string> halfXyBanks;           // in file order

    friend bool operator==(const AvbSettings&, const AvbSettings&) = default;
};

struct AvbSettingsParse {
    bool ok = false;
    std::size_t badLine = 0;  // 1-based line of the first damaged line; 0 when ok
    AvbSettings settings;     // the items of the whole lines
    orvane::data_file::Damage damage;
};

// Reads the whole text by the data folder's rule: a refused line, or a last
// line without a line end, is damaged and left out; the whole lines are kept.
AvbSettingsParse parseAvbSettings(std::string_view text);

// "\"" + value with every '"' and '\\' escaped + "\"".
std::string quoteAvbValue(std::string_view value);

// The file text. Entries the reader would refuse (a rate of 0, an id holding
// a line feed, an empty id) are left out rather than written, since one
// refused line makes the whole file fail to load.
std::string formatAvbSettings(const AvbSettings& settings);

}  // namespace orvane::avb
