// Feeds arbitrary text through the reader of the plugin store's driver
// choices. No input may crash, throw or hang; whatever it returns holds only
// non-empty family keys and type ids.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/registry/controller_drivers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto choices = orvane::core::parseControllerDrivers(text);
    for (const auto& [family, typeId] : choices) {
        if (family.empty() || typeId.empty()) __builtin_trap();
    }
    return 0;
}
