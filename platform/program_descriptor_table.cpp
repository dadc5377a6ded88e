#include "platform/program_descriptor_table.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#endif

#include "platform/forked_child.hpp"

namespace orvane::platform {

#ifndef _WIN32
namespace {

// One number's entry, written as a sequence lock: odd while a writer is
// inside; a reader reads again when it changed under it.
struct alignas(32) Entry {
    std::atomic<std::uint32_t> sequence{0};
    std::atomic<std::uint32_t> flags{0};
    std::atomic<std::uint64_t> device{0};
    std::atomic<std::uint64_t> inode{0};
};

constexpr std::uint32_t kUsed = 1;
constexpr std::uint32_t kSwapped = 2;  // swapped in a forked child; else only kept from a plugin's close

constexpr int kChunkBits = 12;
constexpr int kChunkLength = 1 << kChunkBits;
constexpr int kChunks = kProgramDescriptorBound / kChunkLength;
// A writer or reader that finds the entry busy this many times in a row
// (another thread stopped inside it) gives up: the number is not kept.
constexpr int kTries = 1000;

std::atomic<Entry*> chunks[kChunks];
// The highest number ever noted: the end of every scan.
std::atomic<int> highest{-1};

// The entry of `fd`; null past the bound, or when its chunk is not there
// and `grow` is false (or no memory could be mapped).
Entry* entryOf(int fd, bool grow) noexcept {
    if (fd < 0 || fd >= kProgramDescriptorBound) return nullptr;
    std::atomic<Entry*>& slot = chunks[fd >> kChunkBits];
    Entry* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr && grow) {
        // Mapped, not allocated: a hook may run where the allocator's lock is held.
        void* memory = ::mmap(nullptr, sizeof(Entry) * kChunkLength, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return nullptr;
        auto* fresh = new (memory) Entry[kChunkLength];
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
            chunk = fresh;
        } else {
            ::munmap(memory, sizeof(Entry) * kChunkLength);
        }
    }
    return chunk != nullptr ? &chunk[fd & (kChunkLength - 1)] : nullptr;
}

struct Seen {
    std::uint32_t flags = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The entry as one writer left it; flags 0 when it stayed busy.
Seen read(const Entry& entry) noexcept {
    for (int tries = 0; tries < kTries; ++tries) {
        const std::uint32_t before = entry.sequence.load(std::memory_order_acquire);
        if ((before & 1U) != 0) continue;
        Seen seen{entry.flags.load(std::memory_order_relaxed), entry.device.load(std::memory_order_relaxed),
                  entry.inode.load(std::memory_order_relaxed)};
        std::atomic_thread_fence(std::memory_order_acquire);
        if (entry.sequence.load(std::memory_order_relaxed) == before) return seen;
    }
    return {};
}

bool write(Entry& entry, const Seen& seen) noexcept {
    for (int tries = 0; tries < kTries; ++tries) {
        std::uint32_t before = entry.sequence.load(std::memory_order_relaxed);
        if ((before & 1U) != 0) continue;
        if (!entry.sequence.compare_exchange_weak(before, before + 1, std::memory_order_acquire,
                                                  std::memory_order_relaxed))
            continue;
        std::atomic_thread_fence(std::memory_order_release);
        entry.flags.store(seen.flags, std::memory_order_relaxed);
        entry.device.store(seen.device, std::memory_order_relaxed);
        entry.inode.store(seen.inode, std::memory_order_relaxed);
        entry.sequence.store(before + 2, std::memory_order_release);
        return true;
    }
    return false;
}

bool sameFile(int fd, const Seen& seen) noexcept {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == seen.device && now.st_ino == seen.inode;
}

// Whether the entry of `fd` names the file `fd` names now.
bool stillHeld(int fd) noexcept {
    const Entry* entry = entryOf(fd, false);
    if (entry == nullptr) return false;
    const Seen seen = read(*entry);
    return (seen.flags & kUsed) != 0 && sameFile(fd, seen);
}

bool note(int fd, std::uint32_t flags) noexcept {
    struct stat what {};
    if (::fstat(fd, &what) != 0) return false;
    Entry* entry = entryOf(fd, true);
    if (entry == nullptr || !write(*entry, {kUsed | flags, what.st_dev, what.st_ino})) return false;
    int seenHighest = highest.load(std::memory_order_relaxed);
    while (seenHighest < fd && !highest.compare_exchange_weak(seenHighest, fd, std::memory_order_release)) {
    }
    return true;
}

}  // namespace

void noteOpenDescriptorsAsProgramsOwn() {
    if (inForkedChild()) return;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own || fd < 0 || fd > INT_MAX) continue;
        // One noted already (to be swapped in a child) stays so.
        if (!stillHeld(static_cast<int>(fd))) (void)note(static_cast<int>(fd), 0);
    }
    ::closedir(folder);
}

void noteProgramDescriptor(int fd) noexcept {
    if (fd < 0 || inForkedChild() || stillHeld(fd)) return;
    (void)note(fd, 0);
}

bool noteSwappedProgramDescriptor(int fd) noexcept { return fd >= 0 && note(fd, kSwapped); }

void forgetHeldDescriptor(int fd) noexcept {
    // A forked child's table is no one's.
    if (inForkedChild()) return;
    Entry* entry = entryOf(fd, false);
    if (entry == nullptr || (read(*entry).flags & kUsed) == 0) return;
    (void)write(*entry, {});
}

bool programOwnsDescriptor(int fd) noexcept { return fd >= 0 && !inForkedChild() && stillHeld(fd); }

int nextProgramDescriptor(int from) noexcept {
    if (inForkedChild()) return -1;
    const int last = highest.load(std::memory_order_acquire);
    for (int fd = std::max(from, 0); fd <= last; ++fd) {
        if (stillHeld(fd)) return fd;
    }
    return -1;
}

std::vector<int> letGoOfLostProgramDescriptors() {
    std::vector<int> lost;
    if (inForkedChild()) return lost;
    const int last = highest.load(std::memory_order_acquire);
    for (int fd = 0; fd <= last; ++fd) {
        Entry* entry = entryOf(fd, false);
        if (entry == nullptr) {
            fd |= kChunkLength - 1;  // a whole chunk never noted
            continue;
        }
        const Seen seen = read(*entry);
        if ((seen.flags & kUsed) == 0 || sameFile(fd, seen)) continue;
        (void)write(*entry, {});
        // Only a socket or lock is closed by the program through its own
        // close alone: any other may go by the C library's inner calls.
        if ((seen.flags & kSwapped) == 0) continue;
        try {
            lost.push_back(fd);
        } catch (const std::bad_alloc&) {
            break;  // the rest are let go at the next look
        }
    }
    return lost;
}

void swapProgramDescriptorsInChild(void (*swap)(int fd)) noexcept {
    const int last = highest.load(std::memory_order_acquire);
    for (int fd = 0; fd <= last; ++fd) {
        Entry* entry = entryOf(fd, false);
        if (entry == nullptr) {
            fd |= kChunkLength - 1;
            continue;
        }
        // An entry a thread of the parent's was writing at the fork is a
        // plain note (those to swap are noted under the fork's gate).
        const Seen seen = read(*entry);
        entry->sequence.store(0, std::memory_order_relaxed);
        entry->flags.store(0, std::memory_order_relaxed);
        if ((seen.flags & kSwapped) != 0 && sameFile(fd, seen)) swap(fd);
    }
}
#else
void noteOpenDescriptorsAsProgramsOwn() {}
void noteProgramDescriptor(int) noexcept {}
bool noteSwappedProgramDescriptor(int) noexcept { return false; }
void forgetHeldDescriptor(int) noexcept {}
bool programOwnsDescriptor(int) noexcept { return false; }
int nextProgramDescriptor(int) noexcept { return -1; }
std::vector<int> letGoOfLostProgramDescriptors() { return {}; }
void swapProgramDescriptorsInChild(void (*)(int)) noexcept {}
#endif

namespace {
struct LostLine {
    std::mutex mutex;
    std::string line;
};
// Never destroyed: a plugin's call may end after main.
LostLine& lostLine() {
    static auto* lost = new LostLine;
    return *lost;
}
}  // namespace

void reportProgramDescriptorsLost(const std::string& line) {
    LostLine& lost = lostLine();
    const std::lock_guard lock(lost.mutex);
    if (lost.line.empty()) lost.line = line;
}

std::string programDescriptorsLostLine() {
    LostLine& lost = lostLine();
    const std::lock_guard lock(lost.mutex);
    return lost.line;
}

}  // namespace orvane::platform
