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
// and inode) in the table of the program's descriptors
// (program_descriptor_table.hpp), so a number that was closed and reused for
// something else (a plugin's own socket) is left alone: asio closes its
// sockets itself.
//
// A forked child that calls exit runs the end-time work of the code that is
// not the program's (endForkedChild), none of the program's.
//
// Threads: any. inForkedChild() and what runs in the child at the fork are
// async-signal-safe. Lock order: the gate (held while a descriptor that
// carries a lock or a port is made and noted, and across each fork) is taken
// under no lock but the plugin layer's watch of lost descriptors
// (plugin/containment/lost_descriptors.hpp), and nothing is taken under it;
// the table itself takes none.

#include <cstdint>

#include "platform/program_descriptor_table.hpp"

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
// Before closing such a descriptor, after its lock is let go (LOCK_UN):
// forgetHeldDescriptor (program_descriptor_table.hpp), as the program's close
// does for every descriptor the program closes.

// socket(2) for a socket of the program's (SOCK_CLOEXEC is added), the same
// way. Closed by whoever holds it; nothing needs to be told.
int openSocketHeldFromForkedChildren(int domain, int type, int protocol);
// accept4(2) the same way (SOCK_CLOEXEC is added). The listener must be
// non-blocking (EINVAL otherwise): forks wait while it runs.
int acceptHeldFromForkedChildren(int listener, int flags);

}  // namespace orvane::platform
