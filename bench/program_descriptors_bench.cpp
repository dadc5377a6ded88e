// What the program's own open and close cost with its descriptor hooks
// linked in (plugin/containment/descriptor_system_calls.c) and kept from plugins,
// as the programs run once a plugin library was loaded: each open is noted
// as the program's and each close looks the number up and lets it go.
// Arguments: how many plugins' code is known (0, 1, 20: each lookup of a
// caller walks it) and how many threads open and close at once (1, 8).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/program_descriptors.hpp"

namespace {

// `count` plugins' code, at addresses no code of this process holds.
void knowPlugins(int count) {
    static std::mutex mutex;
    static int known = 0;
    const std::lock_guard lock(mutex);
    orvane::plugin::keepProgramDescriptorsFromPlugins();
    for (; known < count; ++known) {
        const std::uintptr_t base = (std::uintptr_t{1} << 46) + static_cast<std::uintptr_t>(known) * 0x100000;
        orvane::plugin::rememberPluginCode("", "com.example.bench" + std::to_string(known),
                                           "/nowhere/bench" + std::to_string(known) + ".so", base,
                                           {{base, base + 0x10000}});
    }
}

void BM_ProgramOpenClose(benchmark::State& state) {
    if (state.thread_index() == 0) knowPlugins(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        if (fd >= 0) ::close(fd);
    }
    state.SetItemsProcessed(state.iterations());
}
// The system calls alone, past every hook: what the kernel's own descriptor table costs.
void BM_SystemOpenClose(benchmark::State& state) {
    for (auto _ : state) {
        long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(fd);
        if (fd >= 0) ::syscall(SYS_close, fd);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SystemOpenClose)->Threads(1)->Threads(8)->UseRealTime();

// The plugins counted from 0 up: known code stays known for the process.
BENCHMARK(BM_ProgramOpenClose)->Arg(0)->Arg(1)->Arg(20)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
