#include "platform/alt_signal_stack.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/mman.h>
#endif

namespace orvane::platform {

#ifndef _WIN32
namespace {

// Enough for the crash hook (a few open/write/close calls) and for the
// handler a plugin set, which the hook calls on this stack (a crash
// reporter's own work). Pages are taken only as they are used.
constexpr std::size_t kAltStackBytes = 256 * 1024;

bool hasAltStack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0) return false;
    return (current.ss_flags & SS_DISABLE) == 0;
}

void* setAltStack(std::size_t size) {
    if (hasAltStack()) return nullptr;
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return nullptr;
    }
    return memory;
}

}  // namespace

AltSignalStack::AltSignalStack() {
    memory_ = setAltStack(kAltStackBytes);
    if (memory_ != nullptr) size_ = kAltStackBytes;
}

AltSignalStack::~AltSignalStack() {
    if (memory_ == nullptr) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory_, size_);
}

void keepAltSignalStackForThisThread() { (void)setAltStack(kAltStackBytes); }
#else
AltSignalStack::AltSignalStack() = default;
AltSignalStack::~AltSignalStack() = default;
void keepAltSignalStackForThisThread() {}
#endif

}  // namespace orvane::platform
