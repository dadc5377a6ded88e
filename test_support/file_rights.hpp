#pragma once
// Makes file permissions bind for root too, on the calling thread: while it
// lives, the thread's effective capabilities lack the two that let root read
// and search past a file's mode bits. Tests run as root in CI, where a file of
// mode 000 would otherwise still be read. A no-op for other users, whose
// permissions bind anyway.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::test {

class ModeBitsBind {
public:
    ModeBitsBind() {
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        changed_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~ModeBitsBind() {
        if (changed_) ::syscall(SYS_capset, &header_, saved_);
    }
    ModeBitsBind(const ModeBitsBind&) = delete;
    ModeBitsBind& operator=(const ModeBitsBind&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool changed_ = false;
};

}  // namespace orvane::test
