// Feeds arbitrary text to the settings reader: it must not crash, and what it
// takes from the whole lines must come back unchanged through the writer and
// the reader again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "drivers/avb/avb_settings_format.hpp"

using namespace orvane::avb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parseAvbSettings(text);
    if (parsed.ok != (parsed.badLine == 0) || parsed.ok == parsed.damage.any()) std::abort();
    // What the whole lines said comes back whole.
    const auto again = parseAvbSettings(formatAvbSettings(parsed.settings));
    if (!again.ok || !(again.settings == parsed.settings)) std::abort();
    return 0;
}
