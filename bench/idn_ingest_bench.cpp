// IDN host ingest under many peers and under one flooding peer, on loopback:
// one legitimate sender streams 30,000 points per second to service 1 while
// the other peers keep real-time connections busy (header-only packets, flat
// out) or one peer floods service 2 with 1,000-sample wave messages. Reports
// the datagrams sent per second, the legitimate stream's delivered points per
// second, and the resident memory before and after.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_support/idn/idn_test_client.hpp"
#include "test_support/vc/recording_target.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

using namespace orvane_link::virtual_controller;
namespace enc = orvane::test::idn;
using Clock = std::chrono::steady_clock;

// A target that only counts what reaches it.
std::shared_ptr<orvane::test::RecordingTarget> countingTarget(const std::string& id) {
    return std::make_shared<orvane::test::RecordingTarget>(TargetInfo{id, id, "Bench", 1000000},
                                                           orvane::test::RecordingTargetOptions{.countOnly = true});
}

double residentMb() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A thousand client sockets need more than the usual 1,024 descriptors.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// peers: number of peers in all (the legitimate sender included); flood: one
// of them floods service 2 instead of sending header-only packets.
void runIngest(benchmark::State& state, int peers, bool flood, double seconds) {
    raiseDescriptorLimit();
    setIdnConsoleWriter([](std::string_view) {});
    SockIDNServerOptions network;
    network.port = 0;
    network.bindAddress = "127.0.0.1";
    network.hostName = "bench";
    IdnVirtualControllerHost host(15000, network);
    auto legit = countingTarget("legit");
    auto other = countingTarget("flooded");
    std::string error;
    if (!host.start({legit, other}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const double rssBefore = residentMb();
    const auto layout = enc::layoutXY16RGB8();
    enc::IdnTestClient legitClient(host.boundPort());
    enc::StreamWriter legitWriter(0, layout, 1);
    std::vector<std::unique_ptr<enc::IdnTestClient>> crowd;
    for (int k = 1; k < peers; ++k) crowd.push_back(std::make_unique<enc::IdnTestClient>(host.boundPort()));

    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> sent{0};
    const auto start = Clock::now();
    // The legitimate sender: 300 samples every 10 ms.
    std::thread legitThread([&] {
        const std::vector<enc::TestSample> samples(300);
        auto due = start;
        while (running.load()) {
            legitClient.send(legitWriter.wave(samples, 10000));
            ++sent;
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
        }
    });
    std::thread crowdThread([&] {
        if (crowd.empty()) return;
        enc::StreamWriter floodWriter(0, layout, 2);
        const std::vector<enc::TestSample> big(1000);
        std::uint16_t sequence = 0;
        while (running.load()) {
            if (flood) {
                crowd[0]->send(floodWriter.wave(big, 1000));
                ++sent;
                continue;
            }
            for (auto& c : crowd) {
                c->send(enc::rtPacket(0x40, 0, sequence));
                ++sent;
            }
            ++sequence;
        }
    });
    const auto warm = start + std::chrono::milliseconds(500);
    std::this_thread::sleep_until(warm);
    const std::uint64_t legitAtWarm = legit->continuousPoints();
    const std::uint64_t sentAtWarm = sent.load();
    const auto end = warm + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::this_thread::sleep_until(end);
    const double elapsed = std::chrono::duration<double>(Clock::now() - warm).count();
    const std::uint64_t legitPoints = legit->continuousPoints() - legitAtWarm;
    const std::uint64_t sentInWindow = sent.load() - sentAtWarm;
    const double rssAfter = residentMb();
    running = false;
    legitThread.join();
    crowdThread.join();
    host.stop();
    setIdnConsoleWriter({});

    state.SetIterationTime(elapsed);
    state.counters["peers"] = peers;
    state.counters["sent_dgrams_per_s"] = static_cast<double>(sentInWindow) / elapsed;
    state.counters["legit_points_per_s"] = static_cast<double>(legitPoints) / elapsed;
    state.counters["flooded_service_points_per_s"] = static_cast<double>(other->continuousPoints()) / (elapsed + 0.5);
    state.counters["rss_before_mb"] = rssBefore;
    state.counters["rss_after_mb"] = rssAfter;
}

void BM_IdnIngestPeers(benchmark::State& state) {
    for (auto _ : state) runIngest(state, static_cast<int>(state.range(0)), false, 2.0);
}
BENCHMARK(BM_IdnIngestPeers)->Arg(1)->Arg(64)->Arg(1000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IdnIngestOneFloodingPeer(benchmark::State& state) {
    for (auto _ : state) runIngest(state, 2, true, 2.0);
}
BENCHMARK(BM_IdnIngestOneFloodingPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
