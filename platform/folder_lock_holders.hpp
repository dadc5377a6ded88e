#pragma once
// Who holds a flock on a folder, read from /proc (Linux): the processes whose
// descriptors share the locked open file, the one that took the lock, and
// what each runs. Bounded work: each process is looked at in part at most,
// one that cannot be read is skipped. Elsewhere nothing is seen.
//
// Threads: any; nothing is kept between calls.

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace orvane::platform {

// The folder as the kernel names it for our own descriptor, and its identity:
// a descriptor of another process whose link reads the same is looked at.
struct FolderKey {
    std::string link;
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<FolderKey> folderKey(const std::string& folder);

// The process that took the lock, when `pid` holds the folder's lock; none
// when it does not (or cannot be read).
std::optional<int> lockTakerHeldBy(int pid, const FolderKey& key);

// The processes that hold the folder's lock; `takenBy` the one that took it
// (0 when unseen).
std::vector<int> processesHoldingLock(const FolderKey& key, int& takenBy);

// Whether `pid` runs this process's own executable, or a program file of one
// of `fileNames` (also one replaced by an update as it runs).
bool runsProgram(int pid, std::initializer_list<const char*> fileNames);

// A process that has begun to end while a thread of it has not ended yet.
// /proc no longer shows its descriptors, but until that thread has ended it
// may hold its files, a lock among them.
bool isEnding(int pid);

// A process as /proc names it, fit for one line of a log or a notice.
struct SeenProcess {
    int pid = 0;
    std::string name;     // /proc/<pid>/comm
    std::string program;  // /proc/<pid>/exe; empty when it cannot be read
};
SeenProcess describeProcess(int pid);

}  // namespace orvane::platform
