// An IDN host with no client: what its threads cost while nothing arrives.
// Counts the context switches (wake-ups) of every thread but the caller's
// from /proc and the process CPU time over a quiet interval.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/vc/null_target.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"

namespace {

using namespace orvane_link::virtual_controller;

// Totals at one moment, not rates: the benchmark takes one snapshot on each side of the quiet
// interval and subtracts them field by field. The sums cover the threads alive at that moment, so
// the differences are meaningful only while the set of threads stays the same.
struct Switches {
    std::uint64_t feeders = 0;  // threads named "idn-feed ..."
    std::uint64_t others = 0;   // every other thread but the caller's
};

// Adds both kinds of switch, so 150 voluntary and 7 nonvoluntary give 157. A status file that
// cannot be opened gives 0, because the loop never runs.
std::uint64_t switchesOf(const std::string& task) {
    std::ifstream status(task + "/status");
    std::string line;
    std::uint64_t total = 0;
    while (std::getline(status, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string key = line.substr(0, colon);
        if (key == "voluntary_ctxt_switches" || key == "nonvoluntary_ctxt_switches")
            total += std::stoull(line.substr(colon + 1));
    }
    return total;
}

Switches countSwitches() {
    Switches out;
    // The entries under /proc/self/task are kernel thread ids, so the caller has to be matched by
    // gettid, not by a pthread handle.
    const std::string self = std::to_string(::gettid());
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == ".." || tid == self) continue;
        const std::string task = "/proc/self/task/" + tid;
        std::string name;
        // A thread that has ended leaves the name empty, which counts as "other". The rfind from
        // position 0 below is a prefix test.
        std::getline(std::ifstream(task + "/comm"), name);
        (name.rfind("idn-feed", 0) == 0 ? out.feeders : out.others) += switchesOf(task);
    }
    ::closedir(dir);
    return out;
}

// Covers all threads of the process, the caller included.
double processCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `services` linked targets, nothing sent, for two seconds.
void BM_IdnIdleHost(benchmark::State& state) {
    const int services = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SockIDNServerOptions network;
        network.port = 0;
        network.bindAddress = "127.0.0.1";
        network.hostName = "bench";
        IdnVirtualControllerHost host(15000, network);
        std::vector<std::shared_ptr<TargetSink>> targets;
        for (int k = 0; k < services; ++k)
            targets.push_back(std::make_shared<orvane::test::NullTargetSink>(
                TargetInfo{std::to_string(k), std::to_string(k), "Bench", 100000}));
        std::string error;
        if (!host.start(targets, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        // Past the start-up of every thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The two CPU readings sit inside the two switch counts, so the caller's walk through
        // /proc is not charged to the host's CPU time.
        const Switches before = countSwitches();
        const double cpuBefore = processCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double cpu = processCpuSeconds() - cpuBefore;
        const Switches after = countSwitches();
        // Stopping comes after the second snapshot, which keeps the wake-ups of the shutdown out
        // of the result.
        host.stop();

        const auto feeders = static_cast<double>(after.feeders - before.feeders);
        const auto others = static_cast<double>(after.others - before.others);
        // Only the quiet interval is reported as time, without start-up and the 200 ms of
        // settling.
        state.SetIterationTime(elapsed);
        state.counters["services"] = services;
        // Before the threads had names every switch counts as "other".
        state.counters["feeder_wakeups_per_s_each"] = feeders / elapsed / services;
        state.counters["other_wakeups_per_s"] = others / elapsed;
        state.counters["all_wakeups_per_s_per_service"] = (feeders + others) / elapsed / services;
        state.counters["cpu_pct_of_core"] = 100.0 * cpu / elapsed;
        // With 0.02 s of CPU over 2 s and 64 services, the host uses 1% of a core, or 0.125% per 8
        // services.
        state.counters["cpu_pct_per_8_services"] = 100.0 * cpu / elapsed * 8.0 / services;
    }
}
// One iteration already lasts over two seconds, so the count is fixed instead of letting the
// library repeat it.
BENCHMARK(BM_IdnIdleHost)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
