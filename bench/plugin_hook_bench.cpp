// What keeping the crash hook first costs per plugin call, with the hook
// installed as the programs install it and the program's own sigaction
// (fatal_signal_actions.c) linked in:
// - a streaming call (send_points): nothing changed, so no system call; one
//   clock read (no system call) tells when a second has passed on the
//   thread, and then the kernel is asked once (a handler set past sigaction);
// - a call that sets a plugin up (create_backend): the kernel is asked too,
//   five sigaction calls, which every call made before;
// - a streaming call whose plugin sets its fault handler again each time:
//   kept in the list as one entry, still no system call.
// `--calls N <slot>` makes N calls and ends, for strace -c.

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdint>
#include <string>

#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_end_hooks.hpp"

namespace {

std::int32_t sendNothing(void*, std::uint64_t) { return 0; }

void onFault(int) {}

std::int32_t setHandlerAndSend(void*, std::uint64_t) {
    struct sigaction action {};
    action.sa_handler = onFault;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGSEGV, &action, nullptr);
    return 0;
}

void callEach(benchmark::State& state, const char* slot, std::int32_t (*send)(void*, std::uint64_t)) {
    orvane::plugin::installPluginEndHooks();
    std::uint64_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(orvane::plugin::callPluginSlot(slot, send, nullptr, ++n));
    state.SetItemsProcessed(state.iterations());
}

void BM_StreamingCall(benchmark::State& state) { callEach(state, "send_points", sendNothing); }
void BM_CallThatAsksTheKernel(benchmark::State& state) { callEach(state, "create_backend", sendNothing); }
void BM_StreamingCallSettingItsHandlerAgain(benchmark::State& state) {
    callEach(state, "send_points", setHandlerAndSend);
}
BENCHMARK(BM_StreamingCall);
BENCHMARK(BM_CallThatAsksTheKernel);
BENCHMARK(BM_StreamingCallSettingItsHandlerAgain);

}  // namespace

// `plugin_hook_bench --calls N <slot>` makes N calls of that slot and ends,
// for counting the system calls they make (strace -c).
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--calls") {
        orvane::plugin::installPluginEndHooks();
        const std::uint64_t calls = std::stoull(argv[2]);
        std::int64_t sum = 0;
        for (std::uint64_t n = 0; n < calls; ++n)
            sum += orvane::plugin::callPluginSlot(argv[3], sendNothing, nullptr, n);
        return sum == 0 ? 0 : 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
