#pragma once
// The one way the system rewrites a file: write a temporary sibling, flush it
// to disk, rename it over the old file and flush the folder, so a crash or a
// full disk leaves either the old file or the new one, never a cut one.
// Threads: any; two writers of one path must serialise themselves (the last
// rename wins).

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane::platform {

struct FileReplaceResult {
    bool ok = false;
    std::string error;  // empty when ok; names the step and the system's reason
};

// Replaces `target` with `contents`. The folder must exist. On failure the old
// file is untouched and no temporary sibling is left behind.
FileReplaceResult replaceFileContents(const std::filesystem::path& target, std::string_view contents);

// How reading an existing file went: only a file that does not exist is empty;
// any other failure to open or read it must not be taken as "no content".
enum class FileReadStatus { Ok, Missing, Unreadable };

struct FileReadResult {
    FileReadStatus status = FileReadStatus::Missing;
    std::string contents;
    std::string error;  // set when Unreadable
};

// Reads a whole file, refusing files larger than `maxBytes` as Unreadable.
FileReadResult readWholeFile(const std::filesystem::path& path, std::size_t maxBytes = 64u * 1024u * 1024u);

}  // namespace orvane::platform
