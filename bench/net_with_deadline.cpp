// Round trips through with_deadline: one datagram sent and received on
// loopback (two blocking calls), by one caller and by eight callers at once,
// each with its own socket pair. Reports operations per second and the p50 and
// p99 latency of one round trip in microseconds.

#include "core/net/net_service.hpp"
#include "core/net/udp_socket.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>

namespace {

using orvane::net::UdpSocket;

double percentile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index];
}

void reportLatency(benchmark::State& state, std::vector<double>& micros) {
    state.counters["p50_us"] = benchmark::Counter(percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

void BM_UdpRoundTrip(benchmark::State& state) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    UdpSocket sender;
    UdpSocket receiver;
    if (sender.open_v4(false) || receiver.open_v4(false) || sender.bind({loopback, 0}, false) ||
        receiver.bind({loopback, 0}, false)) {
        state.SkipWithError("cannot open loopback sockets");
        return;
    }
    const asio::ip::udp::endpoint to(loopback, receiver.local_port());
    std::array<std::uint8_t, 64> out{};
    std::array<std::uint8_t, 64> in{};
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto ec = sender.send_to(out.data(), out.size(), to, 1000, false);
        asio::ip::udp::endpoint from;
        std::size_t received = 0;
        if (!ec) ec = receiver.recv_from(in.data(), in.size(), from, received, 1000, false);
        const auto end = std::chrono::steady_clock::now();
        if (ec) {
            state.SkipWithError(ec.message().c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    reportLatency(state, micros);
}
BENCHMARK(BM_UdpRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

// The mechanism alone: an operation that completes as soon as it starts.
void BM_DeadlineHandOff(benchmark::State& state) {
    auto io = orvane::net::shared_io_context();
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto ec = orvane::net::with_deadline(
            io->get_executor(), std::chrono::milliseconds(1000),
            [](orvane::net::DeadlineCompletion done) { done({}); }, [] {}, "bench", false);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ec);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    reportLatency(state, micros);
}
BENCHMARK(BM_DeadlineHandOff)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
