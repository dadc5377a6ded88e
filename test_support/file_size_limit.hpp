#pragma once
// A file size limit for the process while it lives, so that a write fails
// as on a full disk, even for root. SIGXFSZ is ignored meanwhile, so the
// write returns EFBIG instead of ending the test.

#include <sys/resource.h>

#include <csignal>

namespace orvane::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tiny = old_;
        tiny.rlim_cur = bytes;
        set_ = ::setrlimit(RLIMIT_FSIZE, &tiny) == 0;
        if (!set_) std::signal(SIGXFSZ, previousHandler_);
    }
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // False when the limit could not be set (the test should fail).
    bool set() const { return set_; }
    // Puts the old limit back before the end of the scope.
    void lift() {
        if (!set_) return;
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, previousHandler_);
        set_ = false;
    }

private:
    struct rlimit old_ {};
    void (*previousHandler_)(int) = SIG_DFL;
    bool set_ = false;
};

}  // namespace orvane::test
