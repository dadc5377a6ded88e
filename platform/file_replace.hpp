#pragma once
// The one way the system rewrites a file: write a temporary sibling, flush it
// to disk, rename it over the old file and flush the folder, so a crash or a
// full disk leaves either the old file or the new one, never a cut one.
// Threads: any; two writers of one path must serialise themselves (the last
// rename wins).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

struct FileReplaceResult {
    bool ok = false;
    std::string error;    // empty when ok; names the step and the system's reason
    int errorNumber = 0;  // the system's error number of a failed step, when it gave one
};

// Replaces `target` with `contents`. The folder must exist. On failure the old
// file is untouched and no temporary sibling is left behind. Siblings of the
// routine's own pattern ("NAME.XXXXXX.tmp") that no running write holds, left
// by a writer that was killed, are removed first.
FileReplaceResult replaceFileContents(const std::filesystem::path& target, std::string_view contents);

// True for a name this routine gives the temporary sibling of `targetName`.
bool isTemporarySiblingName(std::string_view name, std::string_view targetName);

struct RemovedSibling {
    std::filesystem::path path;
    std::uintmax_t bytes = 0;
};

// Removes the temporary siblings of `target` that no running write holds,
// left by a writer that was killed, as replaceFileContents does first.
std::vector<RemovedSibling> removeAbandonedSiblings(const std::filesystem::path& target);

// Appends `text` whole or not at all: a write cut short (a full disk) is cut
// back off the file, so the file never ends in part of it. `truncate` empties
// the file first. Opened without blocking, so a FIFO without a reader fails.
FileReplaceResult appendFileContents(const std::filesystem::path& target, std::string_view text, bool truncate = false);

// How reading an existing file went: only a file that does not exist is empty;
// any other failure to open or read it must not be taken as "no content".
enum class FileReadStatus { Ok, Missing, Unreadable };

struct FileReadResult {
    FileReadStatus status = FileReadStatus::Missing;
    std::string contents;
    std::string error;     // set when Unreadable: the step, the path and the reason
    std::string reason;    // set when Unreadable: the reason alone (the system's text, or what the file is)
    bool midRead = false;  // Unreadable after it opened and reading began
};

// Reads a whole file, refusing files larger than `maxBytes` as Unreadable.
// Opened without blocking and read only when it is a regular file: a FIFO, a
// device or a folder is Unreadable, never waited on.
FileReadResult readWholeFile(const std::filesystem::path& path, std::size_t maxBytes = 64u * 1024u * 1024u);

}  // namespace orvane::platform
