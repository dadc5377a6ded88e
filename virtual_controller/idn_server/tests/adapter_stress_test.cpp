// Two threads on one adapter, as the network thread and a feeder use it.
// Run under the thread sanitizer to check the queue's ordering.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "virtual_controller/idn_server/tests/adapter_fixture.hpp"

namespace {

std::uint32_t tagOf(const Taxi* t) {
    std::uint32_t v;
    std::memcpy(&v, t->data, 4);
    return v;
}

TEST(AdapterStress, SequencedBuffersArriveInOrderAndAllAreRecycled) {
    constexpr std::uint32_t kBuffers = 200000;
    TaxiSource source;
    LaproAdapter queue;
    // The producer runs far ahead on purpose, so segments grow and link on.
    queue.setHeldBytesLimit(SIZE_MAX);
    std::atomic<bool> consumerFailed{false};
    std::atomic<std::uint32_t> consumed{0};

    std::thread consumer([&] {
        std::uint32_t expect = 0;
        while (expect < kBuffers) {
            // A buffer is the consumer's from peek to read; after that the
            // recycler may free it.
            Taxi* t = queue.peekCaret();
            if (t == nullptr) {
                std::this_thread::yield();
                continue;
            }
            // The payload was written before the push published it.
            if (tagOf(t) != expect || t->length != 4) consumerFailed = true;
            if (queue.readCaret() != t) consumerFailed = true;
            ++expect;
            consumed.store(expect, std::memory_order_relaxed);
            if ((expect & 0x3FFF) == 0) {
                // Let the producer run ahead so segments grow and link on.
                for (int k = 0; k < 2000; ++k) std::this_thread::yield();
            }
        }
    });

    std::uint32_t recycledExpect = 0;
    bool recycleOrderOk = true;
    auto recycle = [&] {
        while (Taxi* t = queue.popRecycled()) {
            if (tagOf(t) != recycledExpect) recycleOrderOk = false;
            ++recycledExpect;
            source.freeTaxi(t);
        }
    };
    for (std::uint32_t k = 0; k < kBuffers; ++k) {
        Taxi* t = source.allocTaxi(4);
        std::memcpy(t->data, &k, 4);
        ASSERT_EQ(queue.push(t), 0);
        if ((k & 7) == 0) recycle();
    }
    consumer.join();
    recycle();
    EXPECT_FALSE(consumerFailed.load());
    EXPECT_TRUE(recycleOrderOk);
    EXPECT_EQ(recycledExpect, kBuffers);
    EXPECT_EQ(source.liveCount(), 0u);
}

// The feeder decodes while the network thread pushes, recycles and now and
// then closes forcibly and reopens (a client going away mid-stream).
TEST(AdapterStress, ForcedClosesWhileTheFeederDecodes) {
    idn_test::ConsoleCapture console;  // keeps decoder warnings off the test output
    idn_test::AdapterFixture f(1000000);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> slicedSamples{0};
    bool feederSawBadSample = false;

    std::thread feeder([&] {
        SliceBuilderState state(2000);
        int mode = 0;
        while (!stop.load()) {
            auto slices = f.adapter.getTimeSlices(state, mode);
            for (const auto& s : *slices) {
                for (const LaproSample& p : orvane::test::idn::sliceSamples(*s))
                    if (p.y != 7 || p.intensity != 65535) feederSawBadSample = true;
                slicedSamples += s->samples.size() / 22;
            }
            if (slices->empty()) std::this_thread::yield();
        }
    });

    std::vector<idn_test::XY> chunk(64, idn_test::XY{1, 7});
    for (int k = 0; k < 20000; ++k) {
        chunk.front().x = static_cast<std::uint16_t>(k);
        f.pushChunk(chunk, 640, 1);
        f.recycle();
        if (k % 997 == 0) {
            f.adapter.close(false);
            f.recycle();
            f.adapter.open();
        }
    }
    // Let the feeder drain what is left, then stop it.
    const bool drained = orvane::test::waitUntil([&] { return f.adapter.close(true) == 1; });
    stop = true;
    feeder.join();
    EXPECT_TRUE(drained);
    EXPECT_FALSE(feederSawBadSample);
    EXPECT_GT(slicedSamples.load(), 0u);
    f.recycle();
    EXPECT_EQ(f.source.liveCount(), 0u);
}

}  // namespace
