#pragma once
// Inspection of one plugin package file: file checks, the archive rules, the
// manifest and what it references, the entrypoint for this build and the
// package SHA-256. Writes nothing, logs nothing, keeps no state.
//
// Threads: any, concurrently; each call opens its own handles. Locks: none.

#include "plugin/package_manifest.hpp"

#include <cstdint>
#include <string>

namespace orvane::plugin {

inline constexpr std::uint64_t kMaxPackageFileBytes = 1073741824;  // 1 GiB

struct PackageInspection {
    bool valid = false;
    PluginManifest manifest;
    std::string entrypoint;  // path of the chosen entrypoint inside the package
    std::string sha256;      // 64 lowercase hex digits
    std::string message;     // "OK: <name> <version>" or the first failure

    friend bool operator==(const PackageInspection&, const PackageInspection&) = default;
};

// `packagePath` is UTF-8.
PackageInspection inspectPackage(const std::string& packagePath);

// SHA-256 of the whole file as lowercase hex; empty on failure with `message`.
std::string hashPackageFile(const std::string& path, std::string* message);

// "orvaneplugin": the package extension without its dot.
std::string pluginPackageExtension();

}  // namespace orvane::plugin
