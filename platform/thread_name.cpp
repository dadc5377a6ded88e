/*
 * Keeps a per-thread flag beside the platform's thread name. Setting a name sets the flag first,
 * so the thread counts as the host's even where the name is refused or unsupported.
 */
#include "platform/thread_name.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace orvane::platform {

namespace {
constexpr std::size_t kMaxNameLength = 15;
// In the program's own image: read by a signal handler without allocating.
thread_local bool startedByHost = false;
}  // namespace

void markHostThread() { startedByHost = true; }

bool onHostThread() { return startedByHost; }

void setCurrentThreadName(std::string_view name) {
    markHostThread();
    // Linux refuses a longer name outright instead of cutting it. The copy also supplies the
    // terminating null that a string_view may lack.
    std::string cut(name.substr(0, kMaxNameLength));
#if defined(__linux__)
    pthread_setname_np(pthread_self(), cut.c_str());
#elif defined(__APPLE__)
    pthread_setname_np(cut.c_str());
#else
    (void)cut;
#endif
}

std::string currentThreadName() {
#if defined(__linux__) || defined(__APPLE__)
    char buffer[kMaxNameLength + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) return buffer;
#endif
    return {};
}

}  // namespace orvane::platform
