#include "platform/forked_child.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#ifndef _WIN32
// The C library's: runs what was registered under an object's handle.
extern "C" void __cxa_finalize(void* handle);
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

std::atomic<pid_t> programPid{0};

// Held from the making of a descriptor that carries a lock or a port to its
// note, and across each fork: a child never inherits one not yet noted.
pthread_mutex_t openGate = PTHREAD_MUTEX_INITIALIZER;

void lockGate() { pthread_mutex_lock(&openGate); }
void unlockGate() { pthread_mutex_unlock(&openGate); }

void beforeFork() { lockGate(); }
void afterForkInParent() { unlockGate(); }

// The number stays open (code in the child may still close or unlock it)
// but names nothing that carries the lock or the port.
int blankInChild = -1;
void swapInChild(int fd) {
    if (blankInChild < 0)
        blankInChild = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC));
    if (blankInChild < 0 || ::syscall(SYS_dup3, blankInChild, fd, O_CLOEXEC) != fd) ::syscall(SYS_close, fd);
}

void afterForkInChild() {
    blankInChild = -1;
    swapProgramDescriptorsInChild(swapInChild);
    if (blankInChild >= 0) ::syscall(SYS_close, blankInChild);
    unlockGate();
}

void watchForks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

// Runs `make` under the gate and notes what it made; -1 with errno as `make`
// left it, or ENOMEM when it could not be noted (then closed: a child would
// keep it).
template <class Make>
int madeAndNoted(Make make) {
    watchForks();
    lockGate();
    int fd = make();
    int error = errno;
    if (fd >= 0 && !noteSwappedProgramDescriptor(fd)) {
        ::syscall(SYS_close, fd);
        fd = -1;
        error = ENOMEM;
    }
    unlockGate();
    errno = error;
    return fd;
}

using Finalizer = void (*)();

// What an object's unload runs: its finalizer array from the last entry
// down, then its DT_FINI. One entry of the array (crtbegin's) runs what the
// object's code registered with atexit and as statics' destructors: it calls
// __cxa_finalize with the object's handle.
struct Finalizers {
    const Finalizer* array = nullptr;
    std::size_t count = 0;
    Finalizer fini = nullptr;
};

Finalizers finalizersOf(const link_map& object) {
    Finalizers found;
    if (object.l_ld == nullptr) return found;
    for (const ElfW(Dyn)* entry = object.l_ld; entry->d_tag != DT_NULL; ++entry) {
        // Not relocated in place by the loader: each is an offset from the load address.
        const std::uintptr_t at = object.l_addr + entry->d_un.d_ptr;
        if (entry->d_tag == DT_FINI_ARRAY) {
            found.array = reinterpret_cast<const Finalizer*>(at);  // NOLINT(performance-no-int-to-ptr)
        } else if (entry->d_tag == DT_FINI_ARRAYSZ) {
            found.count = entry->d_un.d_val / sizeof(Finalizer);
        } else if (entry->d_tag == DT_FINI) {
            found.fini = reinterpret_cast<Finalizer>(at);  // NOLINT(performance-no-int-to-ptr)
        }
    }
    if (found.array == nullptr) found.count = 0;
    return found;
}

// Runs the exit handlers and statics' destructors an object's code
// registered, as a plain exit runs them before any destructor function.
// They are registered under the object's handle, crtbegin's __dso_handle: a
// word of its data that holds its own address. Any other such word of the
// object is no handle anything was registered under: finalized, it runs
// nothing. An object whose headers are not where they are looked for keeps
// them for its finalizer array.
void runExitHandlersOf(link_map& object) {
    constexpr std::size_t kHeaderPage = 4096;
    dl_find_object found{};
    if (::_dl_find_object(object.l_ld, &found) != 0 || found.dlfo_link_map != &object ||
        reinterpret_cast<std::uintptr_t>(found.dlfo_map_start) != object.l_addr)
        return;
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(object.l_addr);  // NOLINT(performance-no-int-to-ptr)
    if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_phentsize != sizeof(ElfW(Phdr)) ||
        header->e_phoff + std::size_t{header->e_phnum} * sizeof(ElfW(Phdr)) > kHeaderPage)
        return;
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    const auto* segments = reinterpret_cast<const ElfW(Phdr)*>(object.l_addr + header->e_phoff);
    for (std::size_t k = 0; k < header->e_phnum; ++k) {
        const ElfW(Phdr)& segment = segments[k];
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) == 0) continue;
        const std::uintptr_t begin = object.l_addr + segment.p_vaddr;
        const std::uintptr_t end = begin + segment.p_filesz;
        for (std::uintptr_t word = (begin + sizeof(void*) - 1) & ~(sizeof(void*) - 1); word + sizeof(void*) <= end;
             word += sizeof(void*)) {
            void* const handle = *reinterpret_cast<void* const*>(word);  // NOLINT(performance-no-int-to-ptr)
            if (reinterpret_cast<std::uintptr_t>(handle) == word) ::__cxa_finalize(handle);
        }
    }
}

// How far a forked child's end has come: an exit called by a handler or a
// finalizer goes on from there. The child has only the thread that forked.
struct ChildEnd {
    bool begun = false;
    link_map* handlersOf = nullptr;  // the object whose exit handlers run now
    bool handlersDone = false;
    const link_map* object = nullptr;  // the object whose finalizers run now
    std::size_t arrayLeft = 0;         // entries of its array not run yet
    bool finiLeft = false;
};
ChildEnd childEnd;

using Accepts = bool (*)(std::uintptr_t);

link_map* nextAccepted(link_map* from, Accepts runsAtEnd) {
    while (from != nullptr && !runsAtEnd(from->l_addr)) from = from->l_next;
    return from;
}

void finalizeNext(link_map* from, Accepts runsAtEnd) {
    childEnd.object = nextAccepted(from, runsAtEnd);
    const Finalizers finalizers = childEnd.object != nullptr ? finalizersOf(*childEnd.object) : Finalizers{};
    childEnd.arrayLeft = finalizers.count;
    childEnd.finiLeft = finalizers.fini != nullptr;
}

}  // namespace

void endForkedChild(int status, bool (*runsAtEnd)(std::uintptr_t loadAddress)) {
    // The loader's own list, walked without its lock: no other thread of the
    // parent's is here to change it, and one that held a lock at the fork
    // would hold it for ever. First every accepted object's exit handlers
    // (an exit called by one goes on with those not run yet), then their
    // finalizers, one object after another.
    if (!childEnd.begun) {
        childEnd.begun = true;
        childEnd.handlersOf = nextAccepted(_r_debug.r_map, runsAtEnd);
    }
    for (; !childEnd.handlersDone && childEnd.handlersOf != nullptr;
         childEnd.handlersOf = nextAccepted(childEnd.handlersOf->l_next, runsAtEnd)) {
        runExitHandlersOf(*childEnd.handlersOf);
    }
    if (!childEnd.handlersDone) {
        childEnd.handlersDone = true;
        finalizeNext(_r_debug.r_map, runsAtEnd);
    }
    while (childEnd.object != nullptr) {
        const Finalizers finalizers = finalizersOf(*childEnd.object);
        if (childEnd.arrayLeft > 0) {
            finalizers.array[--childEnd.arrayLeft]();
        } else if (childEnd.finiLeft) {
            childEnd.finiLeft = false;
            finalizers.fini();
        } else {
            finalizeNext(childEnd.object->l_next, runsAtEnd);
        }
    }
    std::fflush(nullptr);
    std::_Exit(status);
}

void markProgramProcess() {
    watchForks();
    programPid.store(::getpid(), std::memory_order_release);
}

bool inForkedChild() noexcept {
    const pid_t program = programPid.load(std::memory_order_acquire);
    return program != 0 && program != ::getpid();
}

int openHeldFromForkedChildren(const char* path, int flags, int mode) {
    return madeAndNoted([&] { return ::open(path, flags | O_CLOEXEC, mode); });
}

int openSocketHeldFromForkedChildren(int domain, int type, int protocol) {
    return madeAndNoted([&] { return ::socket(domain, type | SOCK_CLOEXEC, protocol); });
}

int acceptHeldFromForkedChildren(int listener, int flags) {
    const int status = ::fcntl(listener, F_GETFL);
    if (status < 0) return -1;
    if ((status & O_NONBLOCK) == 0) {
        errno = EINVAL;
        return -1;
    }
    return madeAndNoted([&] {
        int fd = -1;
        do {
            fd = ::accept4(listener, nullptr, nullptr, flags | SOCK_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return fd;
    });
}
#else
void endForkedChild(int status, bool (*)(std::uintptr_t)) { std::_Exit(status); }
void markProgramProcess() {}
bool inForkedChild() noexcept { return false; }
int openHeldFromForkedChildren(const char*, int, int) { return -1; }
int openSocketHeldFromForkedChildren(int, int, int) { return -1; }
int acceptHeldFromForkedChildren(int, int) { return -1; }
#endif

}  // namespace orvane::platform
