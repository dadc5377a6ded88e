#pragma once
// glibc keeps the folder list of a locale looked up through LOCPATH (the
// tests' own locale folder) where the leak checker cannot see it, and
// reports it as lost at exit: a lookup made in this scope is not reported.
// The leak checker's calls are weak, so this does nothing without it.

extern "C" void __lsan_disable() __attribute__((weak));  // NOLINT(bugprone-reserved-identifier)
extern "C" void __lsan_enable() __attribute__((weak));   // NOLINT(bugprone-reserved-identifier)

namespace orvane::test {

class LocalePathUnreported {
public:
    LocalePathUnreported() {
        if (__lsan_disable != nullptr) __lsan_disable();
    }
    ~LocalePathUnreported() {
        if (__lsan_enable != nullptr) __lsan_enable();
    }
    LocalePathUnreported(const LocalePathUnreported&) = delete;
    LocalePathUnreported& operator=(const LocalePathUnreported&) = delete;
};

}  // namespace orvane::test
