/*
 * Checks the buffer queue between the IDN receiver and the feeder, and the conversion of queued
 * chunks into time slices. The queue tests push tagged taxis, read them at the caret and collect
 * them again as recycled, which shows order, reuse and closing. The adapter tests push chunks
 * through AdapterFixture and call getTimeSlices, with a SliceBuilderState carrying pending
 * samples, remaining time and decimation phase from call to call. In those calls mode 1 is wave
 * data, mode 2 is a frame and mode 0 reports a closed adapter with nothing left to deliver.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "virtual_controller/idn_server/tests/adapter_fixture.hpp"

namespace {

using idn_test::AdapterFixture;
using idn_test::line;
using idn_test::XY;
using orvane::test::idn::sliceSamples;

// ---------------------------------------------------------------- queue

class QueueTest : public ::testing::Test {
protected:
    // Stores the tag in the taxi's payload, so a test can tell which buffer came back after it has
    // passed through the queue.
    Taxi* make(std::uint32_t tag) {
        Taxi* t = source.allocTaxi(4);
        std::memcpy(t->data, &tag, 4);
        return t;
    }
    static std::uint32_t tagOf(const Taxi* t) {
        std::uint32_t v;
        std::memcpy(&v, t->data, 4);
        return v;
    }
    // Frees each taxi after reading its tag, so a liveCount of 0 afterwards shows that no buffer
    // was lost on the way. Just the taxis already consumed or dropped come out here, oldest first.
    std::vector<std::uint32_t> drainRecycled() {
        std::vector<std::uint32_t> out;
        while (Taxi* t = queue.popRecycled()) {
            out.push_back(tagOf(t));
            source.freeTaxi(t);
        }
        return out;
    }
    // Declared before the queue, and therefore destroyed after it, so the source outlives the
    // queue that holds its taxis.
    TaxiSource source;
    LaproAdapter queue;
};

// The same queue serves all three totals in turn, so the later rounds start from the segments and
// positions the earlier ones left behind.
TEST_F(QueueTest, KeepsOrderAcrossGrowingSegmentsAndRecyclesEverything) {
    // 14 fit the first segment, the 15th links on; 100 cross several links.
    for (std::uint32_t total : {14u, 15u, 100u}) {
        SCOPED_TRACE(total);
        for (std::uint32_t k = 0; k < total; ++k) ASSERT_EQ(queue.push(make(k)), 0);
        EXPECT_TRUE(drainRecycled().empty());  // nothing consumed yet
        for (std::uint32_t k = 0; k < total; ++k) {
            // Peeking must not advance the caret: the read that follows has to return the same
            // taxi.
            Taxi* peeked = queue.peekCaret();
            Taxi* read = queue.readCaret();
            ASSERT_NE(read, nullptr);
            EXPECT_EQ(peeked, read);
            EXPECT_EQ(tagOf(read), k);
        }
        EXPECT_EQ(queue.readCaret(), nullptr);
        std::vector<std::uint32_t> expected(total);
        for (std::uint32_t k = 0; k < total; ++k) expected[k] = k;
        EXPECT_EQ(drainRecycled(), expected);
    }
    EXPECT_EQ(source.liveCount(), 0u);
}

// Each round pushes 9 and reads 7, so the backlog grows by 2 while consumed entries are recycled
// at once. After 50 rounds 450 were pushed and 350 read, and the final loop reads the remaining
// 100.
TEST_F(QueueTest, WrapsAroundWhenTheRecyclerKeepsUp) {
    std::uint32_t next = 0, expectRead = 0, expectRecycled = 0;
    for (int round = 0; round < 50; ++round) {
        for (int k = 0; k < 9; ++k) ASSERT_EQ(queue.push(make(next++)), 0);
        for (int k = 0; k < 7; ++k) {
            Taxi* t = queue.readCaret();
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(tagOf(t), expectRead++);
        }
        for (std::uint32_t v : drainRecycled()) ASSERT_EQ(v, expectRecycled++);
    }
    while (Taxi* t = queue.readCaret()) ASSERT_EQ(tagOf(t), expectRead++);
    for (std::uint32_t v : drainRecycled()) ASSERT_EQ(v, expectRecycled++);
    EXPECT_EQ(expectRecycled, next);
}

TEST_F(QueueTest, RefusesNullAndOddAddresses) {
    EXPECT_EQ(queue.push(nullptr), -1);
    // The alignment makes storage + 1 certain to be an odd address, whatever the stack layout is.
    alignas(8) unsigned char storage[16];
    EXPECT_EQ(queue.push(reinterpret_cast<Taxi*>(storage + 1)), -1);
    EXPECT_EQ(queue.peekCaret(), nullptr);
}

TEST_F(QueueTest, GracefulCloseWaitsForTheConsumerForcedCloseDropsAll) {
    ASSERT_EQ(queue.push(make(1)), 0);
    // A graceful close returns 0 while a taxi still waits and leaves it readable. Once the
    // consumer has read it, the same call returns 1.
    EXPECT_EQ(queue.close(true), 0);
    EXPECT_EQ(tagOf(queue.peekCaret()), 1u);
    ASSERT_NE(queue.readCaret(), nullptr);
    EXPECT_EQ(queue.close(true), 1);
    EXPECT_EQ(drainRecycled(), std::vector<std::uint32_t>{1});

    // The bare queue takes new taxis after the close without a call to open(); the refusal while
    // closed is tested on the adapter below.
    for (std::uint32_t k = 10; k < 50; ++k) ASSERT_EQ(queue.push(make(k)), 0);
    ASSERT_NE(queue.readCaret(), nullptr);  // 10 consumed, 11..49 pending
    // A forced close finishes at once. It moves the pending 11 to 49 behind the consumed 10 for
    // recycling, so the producer gets all 40 taxis back in push order.
    EXPECT_EQ(queue.close(false), 1);
    EXPECT_EQ(queue.peekCaret(), nullptr);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t k = 10; k < 50; ++k) expected.push_back(k);
    EXPECT_EQ(drainRecycled(), expected);
    EXPECT_EQ(source.liveCount(), 0u);
}

TEST(DacHwInterface, PushRefusedWhileClosedAndClosedAdapterReportsNoData) {
    AdapterFixture f;
    f.adapter.close(false);
    EXPECT_EQ(f.pushChunk(line(10), 1000, 1), -1);
    f.adapter.open();
    ASSERT_EQ(f.pushChunk(line(10), 1000, 1), 0);
    SliceBuilderState state(15000);
    int mode = 0;
    // Ten points of 1000 us in total do not fill a 15000 us slice, so nothing is returned and the
    // points wait in the state.
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(state.pending.size(), 10u);
    ASSERT_EQ(f.pushChunk(line(10), 1000, 1), 0);
    EXPECT_EQ(f.adapter.close(true), 0);  // one buffer pending
    EXPECT_EQ(f.adapter.close(false), 1);
    // One buffer was consumed by getTimeSlices and the other dropped by the forced close; both
    // come back for recycling.
    EXPECT_EQ(f.recycle(), 2u);
    // Seeing the close also resets the builder: the ten pending samples are discarded and the time
    // budget returns to the full 15000 us, so a later stream does not begin with old points.
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    EXPECT_EQ(mode, 0);
    EXPECT_TRUE(state.pending.empty());
    EXPECT_EQ(state.remainingUs, 15000.0);
}

// A sender that closes right after its last frame, the close landing while
// the feeder decodes that frame (here: closed before the call, the frame
// still queued): the frame comes out as a frame, whole, and the close with
// the next call.
TEST(DacHwInterface, TheLastFrameBeforeACloseIsStillAFrame) {
    AdapterFixture f;
    ASSERT_EQ(f.pushChunk(line(200, 9000, 100), 20000, 2), 0);
    f.adapter.onClose();
    SliceBuilderState state(15000);
    int mode = 0;
    const auto slices = f.adapter.getTimeSlices(state, mode);
    EXPECT_EQ(mode, 2);
    std::size_t samples = 0;
    // Sums over the slices, because the test asks for the whole frame and not for a certain number
    // of slices.
    for (const auto& slice : *slices) samples += sliceSamples(*slice).size();
    EXPECT_EQ(samples, 200u);
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(f.adapter.close(false), 1);
    EXPECT_EQ(f.recycle(), 1u);
}

TEST(DacHwInterface, WakeSignalFollowsWhatTheConsumerHasToSee) {
    // The feeder sleeps on this signal: a missed raise stalls it, a raise
    // for nothing wakes it in vain.
    AdapterFixture f;
    auto& signal = f.adapter.wakeSignal();
    // Clears the signal first, so the result tells whether this one action raised it and not an
    // earlier step.
    auto raisedBy = [&](auto&& action) {
        signal.clear();
        action();
        return signal.raised();
    };
    SliceBuilderState state(15000);
    int mode = 0;
    // Pushes are announced together, on the producer's next wakeConsumer.
    EXPECT_FALSE(raisedBy([&] {
        EXPECT_EQ(f.pushChunk(line(10), 1000, 1), 0);
        EXPECT_EQ(f.pushChunk(line(10), 1000, 1), 0);
    }));
    EXPECT_TRUE(raisedBy([&] { f.adapter.wakeConsumer(); }));
    EXPECT_FALSE(raisedBy([&] { f.adapter.wakeConsumer(); }));             // nothing new
    EXPECT_FALSE(raisedBy([&] { EXPECT_EQ(f.adapter.close(true), 0); }));  // still pending
    // Taking the data empties the queue, which lets the next graceful close complete. That close
    // must raise the signal, since the feeder has yet to learn of it.
    EXPECT_FALSE(raisedBy([&] { f.adapter.getTimeSlices(state, mode); }));
    EXPECT_TRUE(raisedBy([&] { EXPECT_EQ(f.adapter.close(true), 1); }));
    EXPECT_FALSE(raisedBy([&] {
        EXPECT_EQ(f.pushChunk(line(10), 1000, 1), -1);  // closed
        f.adapter.wakeConsumer();
    }));
    f.adapter.open();
    ASSERT_EQ(f.pushChunk(line(10), 1000, 2), 0);
    EXPECT_TRUE(raisedBy([&] { EXPECT_EQ(f.adapter.close(false), 1); }));
    // Two buffers were consumed and one was dropped by the forced close. The push refused while
    // closed is not among them.
    EXPECT_EQ(f.recycle(), 3u);
}

// ---------------------------------------------------------------- slicing

struct Chunk {
    std::size_t count;
    std::uint32_t durationUs;
    std::uint8_t mode;
};
struct Slice {
    std::size_t samples;
    std::uint32_t durationUs;
};

// The worked examples: chunks queued before one call, the slices that come
// out and the samples left pending.
TEST(DacHwInterface, SlicingTable) {
    // Wave chunks are cut by time and carry their remainder over, while a frame is delivered whole
    // within the call. At 300 points per 10000 us a point lasts 33.3 us: 450 points just use up
    // 15000 us and the 451st ends the slice at 15033 us, leaving 600 - 451 = 149 pending. Frames
    // are not cut at the slice length: 10000 samples over 500000 us become three slices of about
    // 166700 us, each under the 4096-sample cap.
    struct Case {
        const char* what;
        std::uint32_t pointRate;
        double sliceUs;
        std::vector<Chunk> chunks;
        std::vector<Slice> slices;
        int mode;
        std::size_t pending;
    };
    // clang-format off
    const Case cases[] = {
        {"300-sample chunks at 30 kpps: one 10000 us chunk stays pending",
         30000, 15000, {{300, 10000, 1}}, {}, 1, 300},
        {"the first slice ends at the 151st point of the second chunk",
         30000, 15000, {{300, 10000, 1}, {300, 10000, 1}}, {{451, 15033}}, 1, 149},
        {"four chunks give two slices",
         30000, 15000, {{300, 10000, 1}, {300, 10000, 1}, {300, 10000, 1}, {300, 10000, 1}},
         {{451, 15033}, {451, 15033}}, 1, 298},
        {"decimation at 15 kpps keeps every other point but counts all the time",
         15000, 15000, {{300, 10000, 1}, {300, 10000, 1}}, {{226, 15033}}, 1, 74},
        {"a 10000-sample frame is cut into three near-equal slices",
         30000, 15000, {{10000, 500000, 2}}, {{3334, 166700}, {3334, 166700}, {3332, 166600}}, 2, 0},
        {"a frame's duration spans the intervals after its start point: at the output's rate it keeps every sample",
         100000, 15000, {{301, 3000, 2}}, {{301, 3000}}, 2, 0},
        {"a frame just below the output's rate keeps every sample",
         100000, 15000, {{301, 3006, 2}}, {{301, 3006}}, 2, 0},
        {"a frame at twice the output's rate is thinned to every other sample",
         100000, 15000, {{301, 1500, 2}}, {{151, 1500}}, 2, 0},
        {"two queued frames yield only the second",
         30000, 15000, {{100, 10000, 2}, {200, 10000, 2}}, {{200, 10000}}, 2, 0},
        {"a wave chunk is capped at 4096 samples per slice",
         1000000, 1e9, {{5000, 5000, 1}}, {{4096, 4096}}, 1, 904},
        {"wave after a frame starts a fresh slice",
         30000, 15000, {{100, 10000, 2}, {300, 10000, 1}}, {{100, 10000}}, 1, 300},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterFixture f(c.pointRate);
        // Each chunk starts where the one before it ended, so the path has no jump between chunks.
        std::uint16_t x = 1;
        for (const Chunk& ch : c.chunks) {
            ASSERT_EQ(f.pushChunk(line(ch.count, x, x), ch.durationUs, ch.mode), 0);
            x = static_cast<std::uint16_t>(x + ch.count);
        }
        SliceBuilderState state(c.sliceUs);
        int mode = 0;
        auto slices = f.adapter.getTimeSlices(state, mode);
        ASSERT_EQ(slices->size(), c.slices.size());
        for (std::size_t k = 0; k < c.slices.size(); ++k) {
            // The slice stores packed bytes, 22 for each sample, so the count is scaled before
            // comparing.
            EXPECT_EQ((*slices)[k]->samples.size(), c.slices[k].samples * 22) << "slice " << k;
            EXPECT_EQ((*slices)[k]->durationUs, c.slices[k].durationUs) << "slice " << k;
        }
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(state.pending.size(), c.pending);
        // Every chunk is handed back, including a frame that a later one replaced and chunks whose
        // samples are still pending, since pending samples live in the state and not in the taxi.
        EXPECT_EQ(f.recycle(), c.chunks.size());
    }
}

TEST(DacHwInterface, DecimationTakesEveryOtherPointInOrder) {
    AdapterFixture f(15000);
    ASSERT_EQ(f.pushChunk(line(300, 0, 0), 10000, 1), 0);
    ASSERT_EQ(f.pushChunk(line(300, 300, 300), 10000, 1), 0);
    SliceBuilderState state(15000);
    int mode = 0;
    auto slices = f.adapter.getTimeSlices(state, mode);
    ASSERT_EQ(slices->size(), 1u);
    const auto samples = sliceSamples(*slices->front());
    ASSERT_EQ(samples.size(), 226u);
    // At 15 kpps points 33.3 us apart come twice as fast as the output takes them, so the even
    // ones are kept: points 0 to 450 give 226 samples.
    for (std::size_t k = 0; k < samples.size(); ++k) ASSERT_EQ(samples[k].x, 2 * k);
    // Carried over to the next call: pending samples and the decimation phase.
    ASSERT_EQ(f.pushChunk(line(300, 600, 600), 10000, 1), 0);
    ASSERT_EQ(f.pushChunk(line(300, 900, 900), 10000, 1), 0);
    slices = f.adapter.getTimeSlices(state, mode);
    ASSERT_EQ(slices->size(), 1u);
    // Point 901 (odd, dropped) uses up the slice; point 902 ends it 66 us late.
    const auto next = sliceSamples(*slices->front());
    // The first slice ended at point 450. Points 451 to 902 are 452 intervals of 33.3 us, or 15066
    // us, and the even ones from 452 to 902 again make 226 samples. Restarting the phase with each
    // slice would keep the odd points instead.
    ASSERT_EQ(next.size(), 226u);
    EXPECT_EQ(next.front().x, 452);
    EXPECT_EQ(next[1].x, 454);
    EXPECT_EQ(next.back().x, 902);
    EXPECT_EQ(slices->front()->durationUs, 15066u);
}

TEST(DacHwInterface, FrameSliceKeepsSampleValuesAndSecondFrameReplacesFirst) {
    AdapterFixture f;
    ASSERT_EQ(f.pushChunk(line(100, 5000, 5000), 10000, 2), 0);
    // Mode 3 is reported as mode 2 and replaces the frame queued before it, so the 100 samples of
    // the first do not appear.
    ASSERT_EQ(f.pushChunk(line(200, 9000, 100), 20000, 3), 0);  // "once" is a frame too
    SliceBuilderState state(15000);
    int mode = 0;
    auto slices = f.adapter.getTimeSlices(state, mode);
    ASSERT_EQ(slices->size(), 1u);
    const auto samples = sliceSamples(*slices->front());
    ASSERT_EQ(samples.size(), 200u);
    EXPECT_EQ(samples.front().x, 9000);
    EXPECT_EQ(samples.front().y, 100);
    EXPECT_EQ(samples.back().x, 9199);
    EXPECT_EQ(samples.front().intensity, 65535);
    EXPECT_EQ(mode, 2);
}

TEST(DacHwInterface, GapFlaggedChunkGetsInterpolatedFillers) {
    idn_test::ConsoleCapture console;
    AdapterFixture f(1000000);
    // Ends at (1000, 5000).
    std::vector<XY> before(100, XY{0, 0});
    before.back() = {1000, 5000};
    ASSERT_EQ(f.pushChunk(before, 1000, 1), 0);
    // Follows a timestamp gap and starts at (10000, 4000).
    std::vector<XY> after(100, XY{10000, 4000});
    ASSERT_EQ(f.pushChunk(after, 1000, 1, true), 0);
    // A budget of 1e7 us is far more than the chunks last, so nothing is cut and the fillers can
    // be inspected in the pending list.
    SliceBuilderState state(1e7);
    int mode = 0;
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    // The jump of 9000 in x is split into 90 steps of 100. The 90th step would land on the first
    // point of the new chunk, which is already there, so 89 fillers are added.
    ASSERT_EQ(state.pending.size(), 100u + 89u + 100u);
    for (int i = 1; i <= 89; ++i) {
        // Index 99 is the last point before the gap, so filler i sits at 99 + i. Filler 1 is at x
        // = 1100, y = floor(5000 - 11.1) = 4988. Fillers are dark, so the beam crosses the gap
        // unseen.
        const LaproSample& s = state.pending[99 + i];
        ASSERT_EQ(s.x, 1000 + 100 * i) << i;
        ASSERT_EQ(s.y, static_cast<int>(std::floor(5000.0 - 1000.0 * i / 90))) << i;
        ASSERT_EQ(s.red, 0);
        ASSERT_EQ(s.intensity, 0);
    }
    EXPECT_EQ(state.pending[189].x, 10000);
    EXPECT_NE(console.text().find("[WAR] wave timestamp mismatch. inserting 90 points, 900 us\n"), std::string::npos);
    // The fillers last as long as the chunk's own points (10 us each): the
    // stream keeps its rate.
    EXPECT_NEAR(state.remainingUs, 1e7 - 2000.0 - 890.0, 1e-3);
}

// A new sender's first chunk, queued behind what the last one left: the call
// before it ends with the last sender's pending samples as a slice of their
// own, and the next call marks the new stream.
TEST(DacHwInterface, ANewStreamStartsInACallOfItsOwn) {
    AdapterFixture f(30000);
    ASSERT_EQ(f.pushChunk(line(300, 0, 0), 10000, 1), 0);
    Taxi* first = f.makeChain(packXY(line(300, 1000, 1000)));
    // Marks this taxi as the start of a new sender's stream. It is set by hand before the push,
    // which is why the chain is built here and not through pushChunk.
    first->streamStart = 1;
    ASSERT_EQ(f.pushTaxi(first, 10000, 300, 1, false), 0);
    SliceBuilderState state(15000);
    int mode = 0;
    auto slices = f.adapter.getTimeSlices(state, mode);
    ASSERT_EQ(slices->size(), 1u);
    EXPECT_EQ(sliceSamples(*slices->front()).size(), 300u);
    // The slice is cut short at 10000 us instead of waiting for 15000, because points of two
    // senders must not share a slice.
    EXPECT_EQ(slices->front()->durationUs, 10000u);
    EXPECT_FALSE(state.streamStarted);
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    // The flag belongs to the call that takes in the new stream's samples, so the caller can tell
    // the old output from the new.
    EXPECT_TRUE(state.streamStarted);
    ASSERT_EQ(state.pending.size(), 300u);
    EXPECT_EQ(state.pending.front().x, 1000);
}

TEST(DacHwInterface, GapFillSkippedWhenXOrYRepeats) {
    AdapterFixture f(1000000);
    // The order matters, as each chunk is compared with the end of the one before it. The count of
    // 40 pending samples, four chunks of ten, shows that no filler was added at any of the three
    // marked gaps.
    ASSERT_EQ(f.pushChunk(std::vector<XY>(10, XY{700, 800}), 1000, 1), 0);
    ASSERT_EQ(f.pushChunk(std::vector<XY>(10, XY{700, 9000}), 1000, 1, true), 0);  // same x
    ASSERT_EQ(f.pushChunk(std::vector<XY>(10, XY{50, 9000}), 1000, 1, true), 0);   // same y
    ASSERT_EQ(f.pushChunk(std::vector<XY>(10, XY{1, 2}), 10, 1, true), 0);         // d = 9 < 11
    SliceBuilderState state(1e7);
    int mode = 0;
    f.adapter.getTimeSlices(state, mode);
    EXPECT_EQ(state.pending.size(), 40u);
}

TEST(DacHwInterface, SamplesStraddlingTaxisAreAssembled) {
    AdapterFixture f;
    // 4-byte samples over taxis of 7 bytes: most samples straddle a boundary.
    const auto points = line(50, 100, 2000);
    // With 7-byte taxis the second sample has three bytes in the first taxi and its last byte in
    // the next, so a reader that took each taxi alone would garble it.
    ASSERT_EQ(f.pushChunk(points, 100000, 2, false, 7), 0);
    SliceBuilderState state(15000);
    int mode = 0;
    auto slices = f.adapter.getTimeSlices(state, mode);
    ASSERT_EQ(slices->size(), 1u);
    const auto samples = sliceSamples(*slices->front());
    ASSERT_EQ(samples.size(), 50u);
    for (std::size_t k = 0; k < 50; ++k) {
        ASSERT_EQ(samples[k].x, 100 + k);
        ASSERT_EQ(samples[k].y, 2000 + k);
    }
}

TEST(DacHwInterface, CountMismatchDropsTheBufferAndTheCallReturns) {
    idn_test::ConsoleCapture console;
    AdapterFixture f;
    // The last argument overrides the sample count claimed for the chunk; the two bad chunks cover
    // a claim that is too high and one that is too low.
    ASSERT_EQ(f.pushChunk(line(10), 1000, 2, false, 65535, 12), 0);  // claims 12, holds 10
    ASSERT_EQ(f.pushChunk(line(10), 1000, 2, false, 65535, 8), 0);   // claims 8, holds 10
    ASSERT_EQ(f.pushChunk(line(20), 1000, 2), 0);
    SliceBuilderState state(15000);
    int mode = 0;
    // A second apart, so the line throttle lets both through.
    orvane::platform::ManualClock clock;
    // Declared after the clock it refers to, so the override is undone before that clock is
    // destroyed.
    orvane::platform::ScopedClockOverride use(clock);
    // Each bad buffer ends its own call with an empty result, so the good frame arrives in the
    // third call and not in the first.
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    clock.advanceMs(1000);
    EXPECT_TRUE(f.adapter.getTimeSlices(state, mode)->empty());
    auto slices = f.adapter.getTimeSlices(state, mode);
    ASSERT_EQ(slices->size(), 1u);
    EXPECT_EQ(slices->front()->samples.size(), 20u * 22);
    const std::string text = console.text();
    EXPECT_EQ(text, std::string("Short data: Buffer length / sample count mismatch\n") +
                        "Short data: Buffer length / sample count mismatch\n");
}

}  // namespace
