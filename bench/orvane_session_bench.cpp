// One loopback session streaming 10 million raw points into a counting
// target: points per second end to end, and the CPU the host spent (process
// CPU minus the sending thread's own).

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <asio.hpp>

#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/vc/recording_target.hpp"
#include "virtual_controller/orvane/protocol_host.hpp"

using namespace orvane_link::virtual_controller;
using namespace orvane_link::virtual_controller::orvane_protocol;

namespace {

// A lower bound, as only whole records are sent: 4096 points per record take 2442 records, or
// 10,002,432 points, and 262144 take 39, or 10,223,616.
constexpr std::uint64_t kTotalPoints = 10'000'000;

// User plus system time of all threads of the process, ended ones included.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Covers the calling thread only, so it has to be called on the thread that sends.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
// leaves the port for the host to bind.
std::uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

void BM_LoopbackSessionRawPoints(benchmark::State& state) {
    const auto pointsPerRecord = static_cast<std::size_t>(state.range(0));
    constexpr std::uint8_t kChannels = 2;
    auto target = std::make_shared<orvane::test::RecordingTarget>(
        TargetInfo{"bench", "Bench", "Test", 0}, orvane::test::RecordingTargetOptions{.countOnly = true});
    const std::uint16_t port = freePort();
    VirtualControllerHostConfig config;
    config.options = {{"listen_address", "127.0.0.1"}, {"tcp_port", std::to_string(port)}, {"discovery", "off"}};
    OrvaneProtocolVirtualControllerHost host(config);
    std::string error;
    if (!host.start({target}, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const Bytes payload = orvane::test::encodePointDataPayload(orvane::test::makeTestPoints(pointsPerRecord, kChannels),
                                                               kChannels);
    // Encoded once before the timed loop and sent again and again, so the cost of building points
    // stays out of the result.
    const Bytes record = encodeRecord(record_type::PointData, 0, 0, payload);

    double hostCpu = 0.0;
    double wall = 0.0;
    std::uint64_t streamed = 0;
    for (auto _ : state) {
        orvane::test::OrvaneSender sender;
        if (!sender.connect(port) || !sender.handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
        // The target lives through all iterations and keeps counting, so each one compares against
        // its own starting count.
        const std::uint64_t before = target->continuousPoints();
        // The process clock is read first here and last at the end, so its span encloses that of
        // the thread clock, and the wall clock sits inside both.
        const double cpu0 = processCpuSeconds();
        const double self0 = threadCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        while (sent < kTotalPoints) {
            // After a failed send, sent holds only the records that went out, and the check below
            // compares with that number.
            if (!sender.sendBytes(record)) break;
            sent += pointsPerRecord;
        }
        // The echo comes back after every earlier record was handled.
        const bool synced = sender.clockProbe(1).has_value();
        const auto t1 = std::chrono::steady_clock::now();
        const double self1 = threadCpuSeconds();
        const double cpu1 = processCpuSeconds();
        // The counts must match exactly, so both lost and doubled points fail the run.
        if (!synced || target->continuousPoints() - before != sent) {
            state.SkipWithError("points lost");
            break;
        }
        sender.close();
        streamed += sent;
        wall += std::chrono::duration<double>(t1 - t0).count();
        // The sender works on this thread, so its share is taken out: 3.0 s for the process less
        // 1.2 s here leaves 1.8 s for the host.
        hostCpu += (cpu1 - cpu0) - (self1 - self0);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    host.stop();
    state.SetItemsProcessed(static_cast<std::int64_t>(streamed));
    state.counters["host_cpu_s"] = hostCpu;
    // Both sums are still 0 if the first iteration broke off, and the checks keep that from
    // dividing by zero.
    state.counters["host_cpu_share"] = wall > 0 ? hostCpu / wall : 0.0;
    state.counters["points_per_host_cpu_s"] = hostCpu > 0 ? static_cast<double>(streamed) / hostCpu : 0.0;
}
// The small record stresses the cost per record, the large one the cost per point.
BENCHMARK(BM_LoopbackSessionRawPoints)
    ->Arg(4096)
    ->Arg(262144)  // one 4 MiB record at two user channels
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so a program can hold it only once; benchmarks registered in other files linked
// with it run from here too.
BENCHMARK_MAIN();
