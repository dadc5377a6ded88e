// The blocking socket calls on loopback:
// - UdpRoundTrip: one datagram sent and received (two blocking calls), by one
//   caller and by eight callers at once, each with its own socket pair;
// - TcpRoundTrip: a command written and a 22-byte reply read back from an
//   echoing peer thread, the Ether Dream exchange;
// - UdpReceiveTimeout: a 1 ms receive with no traffic, the read that ends
//   every LaserCube pass;
// - DeadlineHandOff: with_deadline alone, an operation that completes as soon
//   as it starts.
// Reports operations per second, the p50 and p99 latency of one call in
// microseconds and the CPU time of the whole process per call (proc_cpu_us),
// which counts the network I/O thread too.

#include "core/net/net_service.hpp"
#include "core/net/tcp_client.hpp"
#include "core/net/udp_socket.hpp"

#include <benchmark/benchmark.h>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using orvane::net::TcpClient;
using orvane::net::UdpSocket;

double percentile(std::vector<double>& samples, double q) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1));
    return samples[index];
}

double processCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

void reportLatency(benchmark::State& state, std::vector<double>& micros) {
    state.counters["p50_us"] = benchmark::Counter(percentile(micros, 0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(percentile(micros, 0.99), benchmark::Counter::kAvgThreads);
    state.SetItemsProcessed(state.iterations());
}

// Process CPU per call over a single-threaded run.
class ProcessCpu {
public:
    ProcessCpu() : start_(processCpuUs()) {}
    void report(benchmark::State& state) const {
        if (state.iterations() == 0) return;
        state.counters["proc_cpu_us"] = (processCpuUs() - start_) / static_cast<double>(state.iterations());
    }

private:
    double start_;
};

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
    const ProcessCpu cpu;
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
    if (state.threads() == 1) cpu.report(state);
}
BENCHMARK(BM_UdpRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

void BM_TcpRoundTrip(benchmark::State& state) {
    constexpr std::size_t kCommand = 8;
    constexpr std::size_t kReply = 22;
    asio::io_context peerContext;
    asio::ip::tcp::acceptor acceptor(peerContext, {asio::ip::make_address("127.0.0.1"), 0});
    TcpClient client;
    if (client.connect_one(acceptor.local_endpoint(), std::chrono::milliseconds(1000))) {
        state.SkipWithError("cannot connect on loopback");
        return;
    }
    asio::ip::tcp::socket session = acceptor.accept();
    session.set_option(asio::ip::tcp::no_delay(true));
    client.socket().set_option(asio::ip::tcp::no_delay(true));
    // Answers every command with a reply until the client goes away.
    std::thread peer([&session] {
        std::array<std::uint8_t, kCommand> command{};
        const std::array<std::uint8_t, kReply> reply{};
        std::error_code ec;
        while (!ec) {
            asio::read(session, asio::buffer(command), ec);
            if (!ec) asio::write(session, asio::buffer(reply), ec);
        }
    });
    std::array<std::uint8_t, kCommand> command{};
    std::array<std::uint8_t, kReply> reply{};
    std::vector<double> micros;
    micros.reserve(1 << 16);
    const ProcessCpu cpu;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto ec = client.write_all(command.data(), command.size(), std::chrono::milliseconds(1000));
        if (!ec) ec = client.read_exact(reply.data(), reply.size(), std::chrono::milliseconds(1000), nullptr);
        const auto end = std::chrono::steady_clock::now();
        if (ec) {
            state.SkipWithError(ec.message().c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    cpu.report(state);
    client.close();
    peer.join();
    reportLatency(state, micros);
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

void BM_UdpReceiveTimeout(benchmark::State& state) {
    UdpSocket socket;
    if (socket.open_v4(false) || socket.bind({asio::ip::make_address("127.0.0.1"), 0}, false)) {
        state.SkipWithError("cannot open a loopback socket");
        return;
    }
    std::array<std::uint8_t, 64> in{};
    std::vector<double> micros;
    micros.reserve(1 << 14);
    const ProcessCpu cpu;
    for (auto _ : state) {
        asio::ip::udp::endpoint from;
        std::size_t received = 0;
        const auto start = std::chrono::steady_clock::now();
        const auto ec = socket.recv_from(in.data(), in.size(), from, received, 1, false);
        const auto end = std::chrono::steady_clock::now();
        if (!ec) {
            state.SkipWithError("unexpected datagram");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    cpu.report(state);
    reportLatency(state, micros);
}
BENCHMARK(BM_UdpReceiveTimeout)->UseRealTime();

// The mechanism alone: an operation that completes as soon as it starts.
void BM_DeadlineHandOff(benchmark::State& state) {
    auto io = orvane::net::shared_io_context();
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto ec = orvane::net::with_deadline(
            io->get_executor(), std::chrono::milliseconds(1000),
            [](const orvane::net::DeadlineCompletion& done) { done({}); }, [] {}, "bench", false);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ec);
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    reportLatency(state, micros);
}
BENCHMARK(BM_DeadlineHandOff)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
