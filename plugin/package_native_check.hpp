#pragma once
// Whether the native libraries a package holds can run on this machine: every
// ELF shared object in it (found by its header, whatever its name) must be
// built for this machine's processor, word size and byte order. Executables
// are not libraries, PIE or not: the loader never loads one. Libraries of the
// package's entrypoints for other architectures, and everything in their
// folders, are theirs and are not looked at. Reads the package, writes nothing.
//
// Threads: any; each call opens its own reader.

#include "plugin/package_inspection.hpp"

#include <optional>
#include <string>

namespace orvane::plugin {

// The reason a package that passed inspection cannot run here ("its library
// bin/linux/libx.so is built for AArch64 (64-bit ARM); this machine runs
// x86-64. Nothing was installed."), or none when every library it holds can.
std::optional<std::string> foreignNativeLibrary(const std::string& packagePath, const PackageInspection& inspection);

}  // namespace orvane::plugin
