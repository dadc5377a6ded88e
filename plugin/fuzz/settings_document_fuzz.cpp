// Feeds arbitrary bytes to the settings document reader: it may refuse them
// but must not crash, and whatever it accepts must come back unchanged
// through the writer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>
#include <tuple>

#include "plugin/settings_file.hpp"

using namespace orvane::plugin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto entries = parseSettingsDocument(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!entries) return 0;
    // Later duplicates win, as when the file is loaded.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> merged;
    for (const auto& e : *entries) merged[{e.pluginId, e.controllerId, e.key}] = e.value;
    std::vector<StoredSetting> rows;
    for (const auto& [k, v] : merged) rows.push_back({std::get<0>(k), std::get<1>(k), std::get<2>(k), v});
    const auto again = parseSettingsDocument(formatSettingsDocument(rows));
    if (!again || *again != rows) std::abort();
    return 0;
}
