#pragma once
// A process forked from the program without exec (by a plugin, a library or
// the host itself) is not the program. Whatever it does, it ends as a plain
// child would: no record names a plugin for it and nothing is held for the
// program, and it does not keep what the program holds. A lock taken with
// flock belongs to the open file, and a socket's port to the socket, which a
// forked child shares through the descriptor it inherits: each descriptor
// that carries a lock or is a socket of the program's is made here and, in
// the child, at the fork, swapped for one that holds nothing (the child's copy
// closed; the program's lock and ports stay the program's).
//
// Each such descriptor is known by its number and the file it names (device
// and inode), so a number that was closed and reused for something else (a
// plugin's own socket) is left alone: asio closes its sockets itself. Nothing
// caps how many are known; the table is as long as the highest number held.
//
// A forked child that calls exit runs the end-time work of the code that is
// not the program's (endForkedChild), none of the program's.
//
// Threads: any. inForkedChild() and what runs in the child at the fork are
// async-signal-safe. Lock order: the gate (held while a descriptor is made and
// noted, and across each fork) is taken under no lock but the plugin layer's
// watch of lost descriptors (plugin/containment/lost_descriptors.hpp); under it only the
// allocator's lock is taken, when the table grows (as fork itself takes it
// after the gate).

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::platform {

// The program's process: first thing in main. Until then no process counts
// as a forked child (a test that forks plays the program in either process).
void markProgramProcess();
// True in a process forked from the marked one (not the marked one itself).
bool inForkedChild() noexcept;

// The exit of a forked child: each loaded object that `runsAtEnd` accepts
// (by its load address) is finalized as its unload would finalize it (its
// destructor functions, and the exit handlers and static destructors
// registered from its code), one after another in the loader's list order
// (an object before those it loaded); no other object's end-time work runs.
// Then stdio is flushed and the process ends with `status`. An exit called
// by one of those finalizers goes on with the next and ends with its own
// status. Only in a forked child.
[[noreturn]] void endForkedChild(int status, bool (*runsAtEnd)(std::uintptr_t loadAddress));

// open(2) for a descriptor that will carry a lock of the program's (O_CLOEXEC
// is added). A fork never sees it half made: a child gets it swapped or not
// at all.
int openHeldFromForkedChildren(const char* path, int flags, int mode = 0);
// Before closing such a descriptor, after its lock is let go (LOCK_UN): its
// number may be reused after. The program's close does it for every
// descriptor the program closes (plugin/containment/descriptor_close.c).
void forgetHeldDescriptor(int fd) noexcept;

// socket(2) for a socket of the program's (SOCK_CLOEXEC is added), the same
// way. Closed by whoever holds it; nothing needs to be told.
int openSocketHeldFromForkedChildren(int domain, int type, int protocol);
// accept4(2) the same way (SOCK_CLOEXEC is added). The listener must be
// non-blocking (EINVAL otherwise): forks wait while it runs.
int acceptHeldFromForkedChildren(int listener, int flags);

// The program's own descriptors, kept from a plugin's close (the program's
// close, dup2 and their kin, plugin/containment/descriptor_close.c): each one
// made above, each one open when noteOpenDescriptorsAsProgramsOwn runs
// (just before the first plugin library is loaded: the X connection, the
// log), and each one noted as made by the program after, by number and
// file. A forked child's copies are its own.
void noteOpenDescriptorsAsProgramsOwn();
// `fd`, just made by the program, the same way (one noted above stays so).
void noteProgramDescriptor(int fd) noexcept;
// Whether `fd` is the program's: noted, and naming the same file still.
bool programOwnsDescriptor(int fd) noexcept;
// The lowest descriptor from `from` on that is the program's; -1 when none is.
int nextProgramDescriptor(int from) noexcept;
// The program's descriptors that are closed or name another file now are let
// go; those of its sockets and locks (made above, which the program closes
// only through its own close) are returned: closed unseen, by the system call
// made directly.
std::vector<int> letGoOfLostProgramDescriptors();
// Code that lost the program one of its descriptors says so once, in `line`
// (the first one kept); what the program starts after must not report
// success over it. Empty while none was lost.
void reportProgramDescriptorsLost(const std::string& line);
std::string programDescriptorsLostLine();

}  // namespace orvane::platform
