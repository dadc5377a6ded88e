#pragma once
// Modes of the files and folders the program creates: given explicitly and
// narrowed by the file-creation mask the program started with, never by the
// one in force now, which a plugin may have changed (umask(0) would leave a
// new folder writable by every user).
// Threads: any; startUmask() is taken once before main and only read after.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace orvane::platform {

inline constexpr mode_t kOwnFolderMode = 0755;
inline constexpr mode_t kOwnFileMode = 0644;
inline constexpr mode_t kOwnProgramMode = 0755;  // a file the package ships as a program

// The file-creation mask the process started with.
mode_t startUmask();

// `mode` less the start mask's bits, and never more than rwxr-xr-x.
mode_t ownMode(mode_t mode);

// Gives an open file ownMode(mode), whatever mask it was created under.
// Async-signal-safe.
bool setOwnMode(int fd, mode_t mode);

// Creates `folder` and its missing parents, each new one ownMode(kOwnFolderMode);
// folders already there keep their mode. False with `ec` set when one cannot
// be made or a part of the path is no folder.
bool createOwnFolders(const std::filesystem::path& folder, std::error_code& ec);

// Creates the one folder `folder` (its parent must exist) with
// ownMode(kOwnFolderMode). False with `ec` set when it fails, EEXIST too.
bool createOwnFolder(const std::filesystem::path& folder, std::error_code& ec);

}  // namespace orvane::platform
