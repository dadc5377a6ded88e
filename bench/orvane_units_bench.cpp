// What many linked units cost one "orvane" host: threads and descriptors for
// 100 and 400 endpoints (one per unit), and what happens when descriptors run
// out (the endpoints beyond them fail, the rest serve). Run inside a private
// network namespace; the counts are bounded.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "test_support/ports.hpp"
#include "test_support/vc/recording_target.hpp"
#include "virtual_controller/orvane/protocol_host.hpp"

using namespace orvane_link::virtual_controller;

namespace {

int countEntries(const char* path) {
    int n = 0;
    if (DIR* dir = opendir(path)) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ++n;
        }
        closedir(dir);
    }
    return n;
}

void runUnits(benchmark::State& state, int units, int descriptorLimit) {
    orvane::log::setSinks([](std::string_view) {}, [](std::string_view) {});
    // A range for every unit may not be free; the endpoints then take what follows.
    const std::uint16_t base = orvane::test::freeTcpPortRange(static_cast<std::size_t>(units));
    std::unordered_map<std::string, std::string> options{
        {"listen_address", "127.0.0.1"}, {"tcp_port", std::to_string(base)}, {"discovery", "off"}};
    VirtualControllerHostConfig config;
    config.options = options;
    OrvaneProtocolVirtualControllerHost host(config);
    std::vector<std::shared_ptr<TargetSink>> targets;
    for (int k = 0; k < units; ++k) {
        TargetInfo info;
        info.id = "unit-" + std::to_string(k);
        info.name = "Unit " + std::to_string(k);
        info.controllerType = "Bench";
        targets.push_back(std::make_shared<orvane::test::RecordingTarget>(info));
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    if (descriptorLimit > 0) {
        rlimit limit = saved;
        limit.rlim_cur = static_cast<rlim_t>(descriptorLimit);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const int threadsBefore = countEntries("/proc/self/task");
    const int fdsBefore = countEntries("/proc/self/fd");
    std::string error;
    const bool started = host.start(targets, error);
    const int threads = countEntries("/proc/self/task") - threadsBefore;
    const int fds = countEntries("/proc/self/fd") - fdsBefore;
    const auto endpoints = host.endpoints().size();
    host.stop();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    orvane::log::resetSinks();
    for (auto _ : state) {
    }
    state.counters["units"] = units;
    state.counters["started"] = started ? 1 : 0;
    state.counters["endpoints"] = static_cast<double>(endpoints);
    state.counters["threads"] = threads;
    state.counters["fds"] = fds;
    state.counters["fds_per_endpoint"] = endpoints > 0 ? static_cast<double>(fds) / static_cast<double>(endpoints) : 0;
}

void BM_OrvaneUnits(benchmark::State& state) { runUnits(state, static_cast<int>(state.range(0)), 0); }
BENCHMARK(BM_OrvaneUnits)->Arg(100)->Arg(400)->Iterations(1);

// 400 units under the common limit of 1,024 open files.
void BM_OrvaneUnitsAt1024Files(benchmark::State& state) { runUnits(state, 400, 1024); }
BENCHMARK(BM_OrvaneUnitsAt1024Files)->Iterations(1);

}  // namespace
