#pragma once
// What the programs say of a store file or an active package they cannot
// use, with the way out. The console, the GUI's log and the Plugins window
// take their words from here, so they say the same.
//
// Threads: any.

#include <optional>
#include <string>

namespace orvane::plugin {

// The way out for an active package that cannot be used or does not load.
inline constexpr const char* kReinstallWayOut = "Install its package again to repair it, or remove it.";

// `reason` (the loader's own text, which names the real cause) ended as a
// sentence, then the way out.
std::string withReinstallWayOut(const std::string& reason);

// The store's state file cannot be read or parsed: its path, that it is left
// as it is, and the way out.
std::string unusableStoreStateText(const std::string& storeDirectory);

// That text while the store's state file exists and cannot be used; none
// when it is good or missing (a new store).
std::optional<std::string> unusableStoreStateNotice(const std::string& storeDirectory);

}  // namespace orvane::plugin
