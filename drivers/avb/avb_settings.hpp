#pragma once
// "avb-settings.txt" in the per-user data folder: the AVB selections and Half
// X/Y banks kept between runs. Both programs load it once at start, before
// the link runtime exists; only the GUI saves it. A file that cannot be read,
// or is not text, is not loaded at all; a damaged one is read by the data folder's rule
// (core/damaged_file.hpp): the settings on its whole lines are used and the
// damage said, and the GUI, while it holds the folder, sets it aside and
// saves them anew. Runs on the caller's thread; the AVB runtime's own locks guard
// the settings it reads and replaces.

#include <filesystem>
#include <string>

namespace orvane::avb {

// The data folder (created on first use) joined with "avb-settings.txt".
std::filesystem::path avbSettingsPath();

// Replaces the selections and Half X/Y banks with the file's. True also when
// there is no file (nothing changes then), and for a damaged one (its whole
// lines are used; `setAsideDamaged`: the writer sets it aside). `error` is
// cleared first and set only when the result is false.
bool loadAvbSettings(const std::filesystem::path& path, std::string& error, bool setAsideDamaged = false);

// Rewrites the file from the current selections and Half X/Y banks, through
// a temporary sibling so that a failed save leaves the old file whole. A file
// that exists but does not load (unreadable, too large, not a regular file,
// an invalid line) is the user's and is never written over: the save is
// refused and `refused`, when given, set.
bool saveAvbSettings(const std::filesystem::path& path, std::string& error, bool* refused = nullptr);

}  // namespace orvane::avb
