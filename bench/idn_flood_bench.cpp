// Loopback flood into the IDN host: clients stream 1400-byte wave messages
// to their own services; the benchmark counts what the targets receive, the
// sequence gaps the server reports, and the time from sendto to the
// submitContinuous that carries a message's last sample.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support/idn/idn_test_client.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

using namespace orvane_link::virtual_controller;
namespace enc = orvane::test::idn;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessageBytes = 1400;
// Has to stay below 65536: message numbers are 16 bits wide and are carried in the 16-bit x, so a
// higher limit would make numbers repeat.
constexpr std::size_t kMaxMessages = 60000;  // per stream and run

// Sample x carries the message number, so a submitted slice tells which
// messages it completes.
class LatencySink : public TargetSink {
public:
    explicit LatencySink(const std::string& id) : info_{id, id, "Bench", 1000000} {
        // One send time per message number, written by a sender thread and read in
        // submitContinuous(), hence atomic. Zero marks a message that has not been sent.
        sent.reset(new std::atomic<std::int64_t>[kMaxMessages]);
        for (std::size_t k = 0; k < kMaxMessages; ++k) sent[k] = 0;
    }
    const TargetInfo& info() const override { return info_; }
    SubmitResult submitContinuous(PointChunk chunk) override {
        // Taken before the lock and the bookkeeping, so that neither adds to the latency.
        const std::int64_t now = Clock::now().time_since_epoch().count();
        points += chunk.points.size();
        if (chunk.points.empty()) return {};
        const float x = chunk.points.back().x;
        // Undoes the coding of messageSamples() by mapping -1..1 back to 0..65535. Message 1000 is
        // sent as x = -31768, arrives as about -0.9695 and gives 1000 again; rounding absorbs the
        // float error.
        const long last = std::lround((x + 1.0) / 2.0 * 65535.0);  // message number
        std::lock_guard lock(mutex);
        // A slice may cover several messages, and each gets its own latency. If lastMessage is 4
        // and the slice ends in message 7, then 5, 6 and 7 are recorded here, but only 7 in
        // sliceEndLatencies. Later slices that still end in 7 add nothing. The upper bound keeps
        // the index inside sent.
        for (long m = lastMessage + 1; m <= last && m < static_cast<long>(kMaxMessages); ++m) {
            const std::int64_t t = sent[static_cast<std::size_t>(m)].load();
            if (t != 0) latencies.push_back(now - t);
        }
        if (last > lastMessage && last < static_cast<long>(kMaxMessages)) {
            const std::int64_t t = sent[static_cast<std::size_t>(last)].load();
            if (t != 0) sliceEndLatencies.push_back(now - t);
            lastMessage = last;
        }
        // Reports the whole chunk as taken, so the sink itself never holds the stream back.
        SubmitResult r;
        r.accepted = true;
        r.submitted = r.queued = chunk.points.size();
        return r;
    }
    SubmitResult replaceFrame(FrameSubmission) override { return {}; }
    SubmitResult submitFrame(FrameSubmission) override { return {}; }
    void applyScannerSync(std::int64_t, bool) override {}
    TargetStats stats() const override { return {}; }
    void reset() override {}

    TargetInfo info_;
    std::unique_ptr<std::atomic<std::int64_t>[]> sent;
    // Atomic because runFlood() polls it while the host is still submitting.
    std::atomic<std::uint64_t> points{0};
    // Guards lastMessage and both latency vectors during submission.
    std::mutex mutex;
    long lastMessage = -1;
    std::vector<std::int64_t> latencies;
    std::vector<std::int64_t> sliceEndLatencies;
};

// One client with its own service and sink. Only one sender thread touches a given stream's
// client, writer and next, so they need no lock.
struct Stream {
    std::unique_ptr<enc::IdnTestClient> client;
    std::unique_ptr<enc::StreamWriter> writer;
    std::shared_ptr<LatencySink> sink;
    std::size_t samplesPerMessage = 0;
    std::uint16_t next = 0;
};

// Takes a copy, so sorting leaves the caller's order alone. The index is rounded down: of 5
// values, p = 0.99 gives 3.96 and picks index 3, not the largest. Clock ticks are taken as
// nanoseconds. Empty input gives 0.
double percentile(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1)));
    return static_cast<double>(v[i]) / 1e6;  // ms
}

// Every sample carries the same x, so whichever sample ends a slice identifies its message.
// Flipping the top bit turns 0..65535 into -32768..32767 in rising order: message 0 becomes
// -32768.
std::vector<enc::TestSample> messageSamples(std::size_t count, std::uint16_t message) {
    std::vector<enc::TestSample> samples(count);
    for (auto& s : samples) {
        s.x = static_cast<std::int16_t>(static_cast<std::uint16_t>(message) ^ 0x8000);
        s.green = 0xFF00;
    }
    return samples;
}

// streams x pointRate, paced (pointRate > 0) or flat out (0), for `seconds`.
void runFlood(benchmark::State& state, int streams, std::uint32_t pointRate, double seconds) {
    std::atomic<std::uint64_t> lost{0}, sequenceLines{0};
    setIdnConsoleWriter([&](std::string_view line) {
        const auto at = line.find("|IDN-RT: Out of sequence (");
        if (at == std::string_view::npos) return;
        ++sequenceLines;
        // The search text is 26 characters long, so this starts right behind its bracket. "3
        // lost)" adds 3 to lost; a line without " lost)" only counts as a sequence line.
        const auto number = line.substr(at + 26);
        if (number.find(" lost)") != std::string_view::npos)
            lost += std::strtoul(std::string(number).c_str(), nullptr, 10);
    });
    SockIDNServerOptions network;
    // Port 0 lets the system choose a free port, so the clients can only be created after start(),
    // from boundPort().
    network.port = 0;
    network.bindAddress = "127.0.0.1";
    network.hostName = "bench";
    IdnVirtualControllerHost host(15000, network);
    std::vector<Stream> all(static_cast<std::size_t>(streams));
    std::vector<std::shared_ptr<TargetSink>> targets;
    for (int k = 0; k < streams; ++k) {
        all[k].sink = std::make_shared<LatencySink>("s" + std::to_string(k));
        targets.push_back(all[k].sink);
    }
    std::string error;
    if (!host.start(targets, error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const auto layout = enc::layoutXY16RGB8();
    // Sample bytes of a 1400-byte message without configuration.
    const std::size_t samples = (kMessageBytes - 4 - 8 - 4) / layout.sampleBytes();
    for (int k = 0; k < streams; ++k) {
        all[k].client = std::make_unique<enc::IdnTestClient>(host.boundPort());
        all[k].writer = std::make_unique<enc::StreamWriter>(0, layout, static_cast<std::uint8_t>(k + 1));
        all[k].samplesPerMessage = samples;
    }
    // With 7-byte samples a message holds 1384 / 7 = 197 of them, and at 100000 points per second
    // it lasts 1970 us. Without pacing the messages still declare a duration, fixed at 1000 us.
    const std::uint32_t durationUs = pointRate != 0 ? static_cast<std::uint32_t>(samples * 1'000'000ull / pointRate)
                                                    : 1000;

    std::atomic<std::uint64_t> sentMessages{0};
    // At most four threads share the streams, and never more threads than streams. Thread t serves
    // t, t + senders and so on: with 64 streams, thread 1 has 1, 5, 9 up to 61.
    const unsigned senders = std::min<unsigned>(static_cast<unsigned>(streams), 4);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
            auto due = start;
            while (Clock::now() < end) {
                for (std::size_t k = t; k < all.size(); k += senders) {
                    Stream& s = all[k];
                    // A stream that has used up its numbers stays silent for the rest of the run,
                    // which keeps m inside sent.
                    if (s.next >= kMaxMessages) continue;
                    const std::uint16_t m = s.next++;
                    const auto packet = s.writer->wave(messageSamples(s.samplesPerMessage, m), durationUs);
                    // Stored before the send, as the sink could otherwise receive the message
                    // while its time is still zero and skip it.
                    s.sink->sent[m] = Clock::now().time_since_epoch().count();
                    s.client->send(packet);
                    ++sentMessages;
                }
                if (pointRate != 0) {
                    // Advances from the previous due time, not from now, so delays do not add up:
                    // a late thread sends its next rounds without sleeping until it has caught up.
                    due += std::chrono::microseconds(durationUs);
                    std::this_thread::sleep_until(due);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // Taken before the settling loop, so the wait does not count as sending time, although points
    // that arrive during it do count in the rates.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Let the server and feeders finish what is in flight.
    std::uint64_t previous = ~0ull;
    // Ends once the total has not changed over 20 ms, or after about 4 s. The starting value of
    // previous cannot match a real total, so at least one wait takes place.
    for (int settle = 0; settle < 200; ++settle) {
        std::uint64_t points = 0;
        for (auto& s : all) points += s.sink->points.load();
        if (points == previous) break;
        previous = points;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Must come before the latency vectors are gathered, since they are read below without the
    // sinks' mutex.
    host.stop();
    setIdnConsoleWriter({});

    std::uint64_t points = 0;
    std::vector<std::int64_t> latencies, sliceEnd;
    for (auto& s : all) {
        points += s.sink->points.load();
        latencies.insert(latencies.end(), s.sink->latencies.begin(), s.sink->latencies.end());
        sliceEnd.insert(sliceEnd.end(), s.sink->sliceEndLatencies.begin(), s.sink->sliceEndLatencies.end());
    }
    // Derived from points, so it can be fractional: 1970 points at 197 per message count as 10
    // messages.
    const double decodedMessages = static_cast<double>(points) / static_cast<double>(samples);
    state.SetIterationTime(elapsed);
    state.counters["streams"] = streams;
    state.counters["sent_msgs_per_s"] = static_cast<double>(sentMessages.load()) / elapsed;
    state.counters["decoded_msgs_per_s"] = decodedMessages / elapsed;
    state.counters["points_per_s"] = static_cast<double>(points) / elapsed;
    state.counters["lost_msgs"] = static_cast<double>(lost.load());
    state.counters["seq_gap_lines"] = static_cast<double>(sequenceLines.load());
    state.counters["p50_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["slice_end_p50_ms"] = percentile(sliceEnd, 0.5);
    state.counters["slice_end_p99_ms"] = percentile(sliceEnd, 0.99);
}

// The goal: 64 streams of 100,000 points per second at once, no sequence loss.
void BM_IdnLoopback64x100kpps(benchmark::State& state) {
    for (auto _ : state) runFlood(state, static_cast<int>(state.range(0)), 100000, 3.0);
}
// The argument is the number of streams; 64 of them offer 6.4 million points per second, about
// 32,500 messages. A single iteration suffices, as each run already lasts 3 s.
BENCHMARK(BM_IdnLoopback64x100kpps)->Arg(16)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// As fast as the senders can go: what the server accepts and decodes.
void BM_IdnLoopbackFlood(benchmark::State& state) {
    // A point rate of 0 skips the sleep between rounds.
    for (auto _ : state) runFlood(state, static_cast<int>(state.range(0)), 0, 1.0);
}
BENCHMARK(BM_IdnLoopbackFlood)->Arg(4)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
