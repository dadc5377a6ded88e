#include "platform/thread_priority.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <cerrno>
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#include <unistd.h>
#endif

namespace orvane::platform {

#if defined(_WIN32)

namespace {
using SetCharacteristicsFn = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
using SetMmPriorityFn = BOOL(WINAPI*)(HANDLE, int);
using RevertFn = BOOL(WINAPI*)(HANDLE);
constexpr int kAvrtPriorityHigh = 2;
}  // namespace

ThreadPriorityBoost::ThreadPriorityBoost() {
    if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) {
        raised_ = true;
    } else {
        failures_.push_back({"SetThreadPriority", static_cast<long>(GetLastError())});
    }
    HMODULE lib = LoadLibraryW(L"avrt.dll");
    if (lib == nullptr) {
        failures_.push_back({"LoadLibraryW(avrt.dll)", static_cast<long>(GetLastError())});
        return;
    }
    auto setChar = reinterpret_cast<SetCharacteristicsFn>(GetProcAddress(lib, "AvSetMmThreadCharacteristicsW"));
    auto setPrio = reinterpret_cast<SetMmPriorityFn>(GetProcAddress(lib, "AvSetMmThreadPriority"));
    auto revert = reinterpret_cast<RevertFn>(GetProcAddress(lib, "AvRevertMmThreadCharacteristics"));
    if (!setChar || !setPrio || !revert) {
        failures_.push_back({"avrt.dll MMCSS entry point lookup", 0});
        FreeLibrary(lib);
        return;
    }
    library_ = lib;
    revertFn_ = reinterpret_cast<void*>(revert);
    DWORD taskIndex = 0;
    HANDLE task = setChar(L"Pro Audio", &taskIndex);
    if (task == nullptr) {
        failures_.push_back({"AvSetMmThreadCharacteristicsW", static_cast<long>(GetLastError())});
        return;
    }
    task_ = task;
    raised_ = true;
    if (!setPrio(task, kAvrtPriorityHigh)) {
        failures_.push_back({"AvSetMmThreadPriority", static_cast<long>(GetLastError())});
    }
}

void ThreadPriorityBoost::revert() {
    if (reverted_) return;
    reverted_ = true;
    if (task_ != nullptr) {
        auto revert = reinterpret_cast<RevertFn>(revertFn_);
        if (!revert(static_cast<HANDLE>(task_))) {
            revertFailures_.push_back({"AvRevertMmThreadCharacteristics", static_cast<long>(GetLastError())});
        }
        task_ = nullptr;
    }
    if (library_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(library_));
        library_ = nullptr;
    }
}

#else

namespace {
// Nice value asked for when the real-time class is not permitted.
constexpr int kBoostNice = -10;
}  // namespace

ThreadPriorityBoost::ThreadPriorityBoost() {
    // The real-time class only where the administrator granted a real-time
    // priority limit (as audio setups do): a busy real-time thread could
    // otherwise starve the rest of the machine. The lowest real-time priority
    // already runs ahead of every normal thread.
    rlimit rtLimit{};
    const int rtPriority = sched_get_priority_min(SCHED_RR);
    if (rtPriority > 0 && getrlimit(RLIMIT_RTPRIO, &rtLimit) == 0 &&
        (rtLimit.rlim_cur == RLIM_INFINITY || rtLimit.rlim_cur >= static_cast<rlim_t>(rtPriority))) {
        sched_param param{};
        param.sched_priority = rtPriority;
        const int rc = pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        if (rc == 0) {
            raised_ = true;
            return;
        }
        failures_.push_back({"pthread_setschedparam", rc});
    }
#if defined(__linux__)
    // On Linux a thread id addresses one thread's nice value.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && current <= kBoostNice) {
        raised_ = true;
        return;
    }
    if (setpriority(PRIO_PROCESS, tid, kBoostNice) == 0) {
        raised_ = true;
    } else {
        failures_.push_back({"setpriority", errno});
    }
#else
    // Elsewhere a nice value belongs to the whole process: leave it.
    if (failures_.empty()) failures_.push_back({"pthread_setschedparam", EPERM});
#endif
}

void ThreadPriorityBoost::revert() { reverted_ = true; }

#endif

ThreadPriorityBoost::~ThreadPriorityBoost() { revert(); }

}  // namespace orvane::platform
