// Feeds arbitrary bytes to the manifest parser: it must never throw or crash,
// and every accepted manifest must satisfy the rules its users rely on.

#include "plugin/package_archive.hpp"
#include "plugin/package_manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::plugin;
    PluginManifest manifest;
    std::string message;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!parseManifest(text, manifest, &message)) {
        if (message.empty()) std::abort();
        return 0;
    }
    if (manifest.schemaVersion != 1 || manifest.abiVersion != 1 || manifest.entrypoints.empty()) std::abort();
    if (manifest.id.empty() || manifest.id.size() > 128 || manifest.version.size() > 64) std::abort();
    for (const auto& ep : manifest.entrypoints)
        if (!checkPackagePath(ep.path, false, nullptr)) std::abort();
    for (const auto* doc : {&manifest.readme, &manifest.license})
        if (doc->has_value() && !checkPackagePath(**doc, false, nullptr)) std::abort();
    (void)selectEntrypoint(manifest);
    return 0;
}
