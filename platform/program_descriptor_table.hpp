#pragma once
// The program's own descriptors, by number and the file each names (device
// and inode): a number that was closed and reused for another file (a
// plugin's own) is no longer the program's. The descriptor hooks
// (plugin/containment/descriptor_system_calls.c) note what the program makes and
// ask before a plugin's close; a forked child swaps the ones that carry a
// lock or a port (forked_child.hpp).
//
// Threads: any, with no lock: each number's entry is written whole or read
// again, and the table grows by mapped memory, never by the allocator, so
// the hooks (a crash record's open and close among them) neither wait nor
// allocate. Descriptors past kProgramDescriptorBound are not kept.

#include <string>
#include <vector>

namespace orvane::platform {

// The kernel's default ceiling on descriptor numbers (fs.nr_open).
inline constexpr int kProgramDescriptorBound = 1 << 20;

// Each one open now (just before the first plugin library is loaded: the X
// connection, the log) is the program's; one noted already stays as it is.
void noteOpenDescriptorsAsProgramsOwn();
// `fd`, just made by the program (one noted already stays as it is).
void noteProgramDescriptor(int fd) noexcept;
// `fd` carries a lock or a port of the program's: a forked child gets it
// swapped (forked_child.hpp). False when it cannot be noted.
bool noteSwappedProgramDescriptor(int fd) noexcept;
// Before the program closes `fd`: its number may be another's next.
void forgetHeldDescriptor(int fd) noexcept;
// Whether `fd` is the program's: noted, and naming the same file still.
bool programOwnsDescriptor(int fd) noexcept;
// The lowest descriptor from `from` on that is the program's; -1 when none is.
int nextProgramDescriptor(int from) noexcept;
// The program's descriptors that are closed or name another file now are let
// go; those to be swapped in a child (its sockets and locks, which the
// program closes only through its own close) are returned: closed unseen,
// by the system call made directly.
std::vector<int> letGoOfLostProgramDescriptors();
// In a child just forked, on its one thread: `swap` runs for each
// descriptor to be swapped that still names its file; then nothing is the
// program's any more.
void swapProgramDescriptorsInChild(void (*swap)(int fd)) noexcept;

// Code that lost the program one of its descriptors says so once, in `line`
// (the first one kept); what the program starts after must not report
// success over it. Empty while none was lost.
void reportProgramDescriptorsLost(const std::string& line);
std::string programDescriptorsLostLine();

}  // namespace orvane::platform
