// What an idle "orvane" host costs: wake-ups per second of its threads and
// the CPU they burn while nobody sends. Threads are told apart from the rest
// of the process by the task ids that appear when the host starts (endpoints)
// or when a sender connects (session).

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <asio.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/ports.hpp"
#include "test_support/vc/recording_target.hpp"
#include "virtual_controller/orvane/protocol_host.hpp"

using namespace orvane_link::virtual_controller;

namespace {

// With a clock of 100 ticks per second, one tick in these two seconds is a CPU share of 0.005, so
// the share moves in steps of that size.
constexpr auto kIdleWindow = std::chrono::seconds(2);

// The kernel lists each thread of the process as a numbered folder, the caller's own thread
// included. The set is empty if the folder can't be opened.
std::set<int> taskIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            // Skips "." and "..", which atoi would turn into a task id of 0.
            if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

// Counts whatever thread appeared since the snapshot, whoever started it, so the snapshot belongs
// right before the step being measured. Threads that ended since are not reported.
std::vector<int> newTaskIds(const std::set<int>& before) {
    std::vector<int> out;
    for (int id : taskIds())
        if (!before.contains(id)) out.push_back(id);
    return out;
}

// Voluntary plus involuntary context switches of one thread: each is a wake-up.
std::uint64_t contextSwitches(int tid) {
    // For a thread that has ended the file doesn't open, the loop never runs and the result is 0.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    std::uint64_t total = 0;
    while (std::getline(status, line)) {
        // Both names are matched from the start of the line, so the shorter one doesn't also match
        // inside "nonvoluntary_ctxt_switches:".
        if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
            total += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

// Callers subtract two of these unsigned sums, and an ended thread adds 0, so the threads must
// live until the second reading.
std::uint64_t contextSwitches(const std::vector<int>& tids) {
    std::uint64_t total = 0;
    for (int tid : tids) total += contextSwitches(tid);
    return total;
}

// User plus system time, summed over the threads, in steps of one clock tick.
double threadsCpuSeconds(const std::vector<int>& tids) {
    double total = 0.0;
    for (int tid : tids) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread's name stands in parentheses and may itself hold spaces or a ')', so only the
        // last ')' marks where the plain fields begin.
        const auto close = text.rfind(')');
        // An ended thread gives empty text and is left out of the sum.
        if (close == std::string::npos) continue;
        // Skips the ')' and the space after it, so the first field read is the state.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        std::uint64_t utime = 0;
        std::uint64_t stime = 0;
        // Fields after the name: state is 3rd overall; utime and stime are 14th and 15th.
        for (int n = 3; n <= 15 && fields >> field; ++n) {
            if (n == 14) utime = std::stoull(field);
            if (n == 15) stime = std::stoull(field);
        }
        // At 100 ticks per second, 150 user and 100 system ticks make 2.5 seconds.
        total += static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return total;
}

struct IdleSample {
    double wakeupsPerSecond = 0.0;
    double cpuShare = 0.0;
};

// Takes both counters before and after one sleep and turns the differences into rates. The threads
// in the list have to stay alive throughout.
IdleSample sampleIdle(const std::vector<int>& tids) {
    const std::uint64_t switches0 = contextSwitches(tids);
    const double cpu0 = threadsCpuSeconds(tids);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const auto t1 = std::chrono::steady_clock::now();
    // The sleep may run longer than asked, so rates use the measured time: 50 switches in 2.5 s
    // are 20 per second, not 25.
    const double wall = std::chrono::duration<double>(t1 - t0).count();
    IdleSample s;
    s.wakeupsPerSecond = static_cast<double>(contextSwitches(tids) - switches0) / wall;
    s.cpuShare = (threadsCpuSeconds(tids) - cpu0) / wall;
    return s;
}

// N endpoints, no sender: the accept threads alone.
void BM_IdleEndpoints(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    // The host is told only the first port, but the search covers one port per endpoint.
    const std::uint16_t base = orvane::test::freeTcpPortRange(count);
    VirtualControllerHostConfig config;
    config.options = {{"listen_address", "127.0.0.1"}, {"tcp_port", std::to_string(base)}, {"discovery", "off"}};
    std::vector<std::shared_ptr<TargetSink>> targets;
    for (std::size_t n = 0; n < count; ++n) {
        targets.push_back(
            std::make_shared<orvane::test::RecordingTarget>(TargetInfo{"idle-" + std::to_string(n), "Idle", "Test", 0},
                                                            orvane::test::RecordingTargetOptions{.countOnly = true}));
    }
    for (auto _ : state) {
        // Taken before the host is built, so threads started by its constructor or by start() both
        // count.
        const auto before = taskIds();
        OrvaneProtocolVirtualControllerHost host(config);
        std::string error;
        if (!host.start(targets, error)) {
            // SkipWithError doesn't leave the loop by itself, hence the break.
            state.SkipWithError(error.c_str());
            break;
        }
        const auto tids = newTaskIds(before);
        const IdleSample s = sampleIdle(tids);
        // Stopping comes after the sample, whose second reading needs the threads alive.
        host.stop();
        // Manual timing needs a time for each iteration; the nominal window keeps start and stop
        // of the host out of it.
        state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
        state.counters["threads"] = static_cast<double>(tids.size());
        // Divided by the endpoint count so that runs with 8 and 64 compare directly: 16 wake-ups
        // per second over 8 endpoints give 2. The CPU share below stays the total of all
        // endpoints.
        state.counters["wakeups_per_s_per_endpoint"] = s.wakeupsPerSecond / static_cast<double>(count);
        state.counters["cpu_share_of_core"] = s.cpuShare;
    }
}
BENCHMARK(BM_IdleEndpoints)->Arg(8)->Arg(64)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One streaming session whose sender has gone quiet (the timeout is far off).
void BM_IdleSession(benchmark::State& state) {
    const std::uint16_t port = orvane::test::freeTcpPortRange(1);
    VirtualControllerHostConfig config;
    // 600,000 ms is ten minutes against a window of two seconds, so the session can't time out
    // while it is sampled.
    config.options = {{"listen_address", "127.0.0.1"},
                      {"tcp_port", std::to_string(port)},
                      {"discovery", "off"},
                      {"session_timeout_ms", "600000"}};
    auto target = std::make_shared<orvane::test::RecordingTarget>(
        TargetInfo{"idle", "Idle", "Test", 0}, orvane::test::RecordingTargetOptions{.countOnly = true});
    // Started outside the loop, so the endpoint's threads are already in the snapshot and only
    // those that come with the connection are counted.
    OrvaneProtocolVirtualControllerHost host(config);
    std::string error;
    if (!host.start({target}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) {
        const auto before = taskIds();
        orvane::test::OrvaneSender sender;
        // The steps run in this order and stop at the first failure. The probe's answer shows that
        // the session is serving before its threads are listed.
        if (!sender.connect(port) || !sender.handshake() || !sender.clockProbe(1)) {
            state.SkipWithError("handshake failed");
            break;
        }
        const auto tids = newTaskIds(before);
        const IdleSample s = sampleIdle(tids);
        sender.close();
        state.SetIterationTime(std::chrono::duration<double>(kIdleWindow).count());
        state.counters["threads"] = static_cast<double>(tids.size());
        state.counters["wakeups_per_s"] = s.wakeupsPerSecond;
        state.counters["cpu_share_of_core"] = s.cpuShare;
    }
    host.stop();
}
BENCHMARK(BM_IdleSession)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
