// Sample decoding and slicing throughput of the IDN server.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "bench/idn_alloc_counter.hpp"
#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/idn/test_lapro_adapter.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_lapro_decoder.hpp"

namespace {

namespace enc = orvane::test::idn;

// Splits each 16-bit tag into two bytes, high byte first: 0x1234 becomes 0x12, 0x34. The resulting
// byte string is what configure() takes, together with its length in bytes.
std::vector<std::uint8_t> tagBytes(const std::vector<std::uint16_t>& tags) {
    std::vector<std::uint8_t> out;
    for (auto t : tags) {
        out.push_back(static_cast<std::uint8_t>(t >> 8));
        out.push_back(static_cast<std::uint8_t>(t));
    }
    return out;
}

// The points form a ramp rather than a closed figure. The casts wrap on purpose-sized types: x for
// k = 2520 is 32760, for k = 2521 the product 32773 becomes -32763. With 300 samples nothing
// wraps, as 299 * 13 is 3887. Red reaches 65520 at k = 4095, so it still fits 16 bits.
std::vector<enc::TestSample> circle(std::size_t n) {
    std::vector<enc::TestSample> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        out[k].x = static_cast<std::int16_t>(k * 13);
        out[k].y = static_cast<std::int16_t>(k * 7);
        out[k].red = static_cast<std::uint16_t>(k << 4);
        out[k].green = 0x8000;
        out[k].blue = 0xFFFF;
    }
    return out;
}

// 4096-sample chunks of X16 Y16 R8 G8 B8.
void BM_DecodeXY16RGB8(benchmark::State& state) {
    // Configuring the decoder, packing the input and sizing the output all happen before the loop,
    // so an iteration times decodeSamples() alone. The output must hold kSamples entries, since
    // the decoder gets a bare pointer to it.
    constexpr std::size_t kSamples = 4096;
    const auto layout = enc::layoutXY16RGB8();
    const auto tags = tagBytes(layout.tags);
    IDNLaproDecoder decoder;
    decoder.configure(1, tags.data(), static_cast<std::uint32_t>(tags.size()));
    const auto input = enc::packSamples(layout, circle(kSamples));
    std::vector<LaproSample> out(kSamples);
    for (auto _ : state) {
        decoder.decodeSamples(out.data(), input.data(), kSamples);
        // Nothing reads the decoded samples, so these two calls make the compiler treat them as
        // used and keep the writes.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSamples));
    // Shown in seconds with an SI prefix ("2.1n" = 2.1 ns per sample).
    state.counters["time_per_sample"] = benchmark::Counter(static_cast<double>(state.iterations() * kSamples),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeXY16RGB8);

// getTimeSlices over 1000 queued 300-sample wave chunks (30 kpps, 15 ms slices).
void BM_GetTimeSlices1000Chunks(benchmark::State& state) {
    constexpr std::size_t kChunks = 1000;
    constexpr std::size_t kSamples = 300;
    // Discards console lines so that printing does not disturb the figures; the empty writer after
    // the loop takes this one out again.
    setIdnConsoleWriter([](std::string_view) {});
    const auto layout = enc::layoutXY16RGB8();
    const auto tags = tagBytes(layout.tags);
    // Shared by reference count with the queued chunks, hence new without a delete: each chunk
    // takes a reference before it is pushed and gives it back when it is drained, and the
    // release() after the loop balances the creation.
    auto* decoder = new IDNLaproDecoder;
    decoder->configure(1, tags.data(), static_cast<std::uint32_t>(tags.size()));
    const auto payload = enc::packSamples(layout, circle(kSamples));
    TaxiSource source;
    enc::TestLaproAdapter adapter("bench", 30000);
    adapter.open();
    SliceBuilderState builder(15000);
    int mode = 0;
    std::uint64_t slices = 0;
    std::uint64_t allocations = 0;
    std::uint64_t chunks = 0;
    for (auto _ : state) {
        // Filling the queue is outside both the timed span and the allocation count. A chunk lasts
        // 10000 us because 300 samples at 30000 per second take 10 ms, so 1000 chunks make 10 s of
        // stream, roughly 667 slices of 15 ms.
        for (std::size_t c = 0; c < kChunks; ++c) {
            Taxi* t = source.allocTaxi(static_cast<std::uint16_t>(payload.size()));
            std::memcpy(t->data, payload.data(), payload.size());
            decoder->addRef();
            t->decoder = decoder;
            t->durationUs = 10000;
            t->sampleCount = kSamples;
            t->mode = 1;
            adapter.push(t);
        }
        // Read after the pushes, so that allocations made for the chunks themselves are left out
        // and only those during getTimeSlices() count.
        const std::uint64_t before = idn_bench::allocationCount.load();
        const auto start = std::chrono::steady_clock::now();
        auto out = adapter.getTimeSlices(builder, mode);
        benchmark::DoNotOptimize(out.get());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        allocations += idn_bench::allocationCount.load() - before;
        slices += out->size();
        chunks += kChunks;
        // Freeing the slices comes after the time has been taken, unlike in the benchmark that
        // makes one call per chunk, where it is part of the measured time.
        out.reset();
        // Drains the used chunks until popRecycled() returns null, so they do not pile up from one
        // iteration to the next. The decoder reference goes back first, because the pointer to it
        // lives in the chunk that freeChain() then frees.
        while (Taxi* t = adapter.popRecycled()) {
            t->decoder->release();
            TaxiSource::freeChain(t);
        }
    }
    // With manual time, kIsRate divides by the sum of the times set in the loop, so queue filling
    // and draining do not lower this rate.
    state.counters["slices_per_s"] = benchmark::Counter(static_cast<double>(slices), benchmark::Counter::kIsRate);
    state.counters["allocs_per_chunk"] = static_cast<double>(allocations) / static_cast<double>(chunks);
    state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(chunks * kSamples),
                                                         benchmark::Counter::kIsRate);
    adapter.close(false);
    decoder->release();
    setIdnConsoleWriter({});
}
BENCHMARK(BM_GetTimeSlices1000Chunks)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// The same stream consumed as a feeder does: one call per arriving chunk.
void BM_GetTimeSlicesPerChunk(benchmark::State& state) {
    // One 10 ms chunk goes in before each call, while the builder works with 15 ms slices. The
    // builder therefore lives outside the loop and carries its state from call to call.
    constexpr std::size_t kSamples = 300;
    setIdnConsoleWriter([](std::string_view) {});
    const auto layout = enc::layoutXY16RGB8();
    const auto tags = tagBytes(layout.tags);
    auto* decoder = new IDNLaproDecoder;
    decoder->configure(1, tags.data(), static_cast<std::uint32_t>(tags.size()));
    const auto payload = enc::packSamples(layout, circle(kSamples));
    TaxiSource source;
    enc::TestLaproAdapter adapter("bench", 30000);
    adapter.open();
    SliceBuilderState builder(15000);
    int mode = 0;
    std::uint64_t chunks = 0;
    double seconds = 0;
    for (auto _ : state) {
        Taxi* t = source.allocTaxi(static_cast<std::uint16_t>(payload.size()));
        std::memcpy(t->data, payload.data(), payload.size());
        decoder->addRef();
        t->decoder = decoder;
        t->durationUs = 10000;
        t->sampleCount = kSamples;
        t->mode = 1;
        adapter.push(t);
        const auto start = std::chrono::steady_clock::now();
        auto out = adapter.getTimeSlices(builder, mode);
        benchmark::DoNotOptimize(out.get());
        // Reset before the clock is read, so the cost of freeing the slices is included.
        out.reset();
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(dt);
        seconds += dt;
        ++chunks;
        while (Taxi* r = adapter.popRecycled()) {
            r->decoder->release();
            TaxiSource::freeChain(r);
        }
    }
    // Divides by the summed manual times directly, which gives the same kind of rate as a kIsRate
    // counter.
    state.counters["samples_per_s"] = static_cast<double>(chunks * kSamples) / seconds;
    adapter.close(false);
    decoder->release();
    setIdnConsoleWriter({});
}
BENCHMARK(BM_GetTimeSlicesPerChunk)->UseManualTime();
}  // namespace

// Defines main(), which runs the benchmarks registered in the whole program, including those from
// other linked source files.
BENCHMARK_MAIN();
