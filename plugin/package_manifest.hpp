#pragma once
// The manifest of a plugin package ("manifest.json"): strict JSON, every
// member checked in a fixed order, the first failure reported as one sentence.
// Also the choice of the entrypoint that this build can load.
//
// Threads: no shared mutable state (the word sets are built once,
// thread-safely). Locks: none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::plugin {

struct PackageEntrypoint {
    std::string os;
    std::string arch;
    std::string path;  // relative, "/" separated, case as stored

    friend bool operator==(const PackageEntrypoint&, const PackageEntrypoint&) = default;
};

struct PluginManifest {
    std::uint32_t schemaVersion = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string vendor;
    std::string description;
    std::string controllerType;
    std::uint32_t abiVersion = 0;
    std::vector<PackageEntrypoint> entrypoints;
    std::optional<std::string> readme;
    std::optional<std::string> license;

    friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

inline constexpr std::size_t kMaxManifestBytes = 1048576;

// Parses and checks `manifestText`; on false `message` holds the failure.
bool parseManifest(std::string_view manifestText, PluginManifest& manifest, std::string* message);

// The id, version and controller-type rules, written out as matchers of
// their regular expressions (no backtracking, no recursion):
//   id       ^[a-z0-9]+([.-][a-z0-9]+)*$
//   version  Semantic Versioning 2.0.0
//   type     ^[A-Za-z0-9][A-Za-z0-9_.-]*$
bool matchesPluginId(std::string_view id);
bool matchesSemanticVersion(std::string_view version);
bool matchesControllerType(std::string_view type);

// The OS and architecture words of this build ("linux", "x86_64" here).
std::string_view hostPluginOs();
std::string_view hostPluginArch();

// The entrypoint for `os`/`arch`: the first exact match, else the first
// "universal" one of that OS.
std::optional<std::string> selectEntrypoint(const PluginManifest& manifest, std::string_view os = hostPluginOs(),
                                            std::string_view arch = hostPluginArch());

}  // namespace orvane::plugin
