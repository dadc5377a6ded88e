// Feeds arbitrary bytes to the manifest parser: it must never throw or crash,
// and every accepted manifest must satisfy the rules its users rely on.

// std::regex under gcc's sanitizer builds trips a false -Wmaybe-uninitialized
// inside libstdc++; the regex serves only as the reference here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "plugin/package_archive.hpp"
#include "plugin/package_manifest.hpp"

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

namespace {

// The rules as regular expressions: the hand-written matchers must agree.
void crossCheck(const std::string& text) {
    using namespace orvane::plugin;
    static const std::regex id("^[a-z0-9]+([.-][a-z0-9]+)*$");
    static const std::regex version(
        "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"
        "(?:-(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*)?"
        "(?:\\+[0-9A-Za-z-]+(?:\\.[0-9A-Za-z-]+)*)?$");
    static const std::regex type("^[A-Za-z0-9][A-Za-z0-9_.-]*$");
    if (text.size() > 128) return;
    if (matchesPluginId(text) != std::regex_match(text, id)) std::abort();
    if (matchesControllerType(text) != std::regex_match(text, type)) std::abort();
    if (matchesSemanticVersion(text) != std::regex_match(text, version)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvane::plugin;
    PluginManifest manifest;
    std::string message;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    crossCheck(std::string(text));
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
