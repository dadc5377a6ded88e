#include "platform/forked_child.hpp"

#include <atomic>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

std::atomic<pid_t> programPid{0};

// Descriptors whose lock is the program's, each as its number + 1 (0: a free
// slot). More than these are still opened, only not swapped in a child.
constexpr int kSlots = 64;
std::atomic<int> held[kSlots];

// Held from an open to its descriptor's slot, and across each fork: a child
// never inherits a descriptor that is not yet in a slot.
pthread_mutex_t openGate = PTHREAD_MUTEX_INITIALIZER;

void beforeFork() { pthread_mutex_lock(&openGate); }
void afterForkInParent() { pthread_mutex_unlock(&openGate); }

void afterForkInChild() {
    for (auto& slot : held) {
        const int fd = slot.exchange(0, std::memory_order_acq_rel) - 1;
        if (fd < 0) continue;
        // The number stays open (code in the child may still close or unlock
        // it) but names nothing that carries the lock.
        const int blank = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (blank >= 0 && ::dup3(blank, fd, O_CLOEXEC) == fd) {
            ::close(blank);
        } else {
            if (blank >= 0) ::close(blank);
            ::close(fd);
        }
    }
    pthread_mutex_unlock(&openGate);
}

void watchForks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); });
}

}  // namespace

void markProgramProcess() {
    watchForks();
    programPid.store(::getpid(), std::memory_order_release);
}

bool inForkedChild() noexcept {
    const pid_t program = programPid.load(std::memory_order_acquire);
    return program != 0 && program != ::getpid();
}

int openHeldFromForkedChildren(const char* path, int flags, int mode) {
    watchForks();
    pthread_mutex_lock(&openGate);
    const int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
        for (auto& slot : held) {
            int free = 0;
            if (slot.compare_exchange_strong(free, fd + 1, std::memory_order_acq_rel)) break;
        }
    }
    pthread_mutex_unlock(&openGate);
    return fd;
}

void forgetHeldDescriptor(int fd) noexcept {
    if (fd < 0) return;
    for (auto& slot : held) {
        int mine = fd + 1;
        if (slot.compare_exchange_strong(mine, 0, std::memory_order_acq_rel)) return;
    }
}
#else
void markProgramProcess() {}
bool inForkedChild() noexcept { return false; }
int openHeldFromForkedChildren(const char*, int, int) { return -1; }
void forgetHeldDescriptor(int) noexcept {}
#endif

}  // namespace orvane::platform
