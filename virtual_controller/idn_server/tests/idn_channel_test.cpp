// IDN-Stream channels, inlets and outputs: what reaches a service's adapter
// and what the acknowledgements report.

#include <gtest/gtest.h>

#include "virtual_controller/idn_server/tests/server_fixture.hpp"

namespace {

using idn_test::Bytes;
using idn_test::ServerHarness;
namespace enc = orvane::test::idn;

// With these tags the server counts four bytes as one sample, so the 80 bytes from xySamples(20)
// arrive as sampleCount 20. Another tag list would need different sample data.
const std::vector<std::uint16_t> kXY16 = {0x4200, 0x4010, 0x4210, 0x4010};

// Each sample is four bytes: a 16-bit counter, high byte first, then the constant 0x12 0x34.
// Sample 258 with base 0 gives 01 02 12 34. The cast lets the counter wrap above 65535 instead of
// growing the sample.
Bytes xySamples(std::size_t count, std::uint16_t base = 0) {
    Bytes out;
    for (std::size_t k = 0; k < count; ++k) {
        const auto v = static_cast<std::uint16_t>(base + k);
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 0x12, 0x34});
    }
    return out;
}

// Sets only the ID, the mode and the tags; other fields keep the defaults of ChannelConfig. Tests
// that close a channel copy the result and set closeChannel on the copy.
enc::ChannelConfig route(std::uint8_t mode, std::uint8_t serviceId = 0, std::vector<std::uint16_t> tags = kXY16) {
    enc::ChannelConfig c;
    c.serviceId = serviceId;
    c.serviceMode = mode;
    c.tags = std::move(tags);
    return c;
}

// Everything queued in an adapter, taken as the feeder would.
struct Queued {
    std::uint8_t mode;
    std::uint8_t gap;
    std::uint32_t durationUs;
    std::uint32_t sampleCount;
    std::uint8_t streamStart;
};
// Draining is destructive, so a second call returns just what was queued since the first. The
// fields are copied before readCaret() moves on, because the buffer belongs to the adapter's
// queue. Passed buffers still count as live until a server tick recycles them, which is why tests
// tick before checking liveCount() after a drain.
std::vector<Queued> takeQueued(enc::TestLaproAdapter& adapter) {
    std::vector<Queued> out;
    while (Taxi* t = adapter.peekCaret()) {
        out.push_back({t->mode, t->gap, t->durationUs, t->sampleCount, t->streamStart});
        adapter.readCaret();
    }
    return out;
}

class IdnChannel : public ::testing::Test {
protected:
    // Sends one real-time message with an acknowledgement.
    enc::RtAck send(const Bytes& message, std::uint32_t now = 1000) {
        // The shared counter gives each packet the next sequence number, so no sequence error
        // mixes into the input events a test checks.
        auto ack = h.sendAck(enc::rtPacket(0x41, 0, sequence++, message), now);
        // An ASSERT cannot be used in a function that returns a value. A missing reply is
        // therefore recorded as a failure and a default acknowledgement is returned, which keeps
        // the caller from reading an empty optional.
        EXPECT_TRUE(ack);
        return ack.value_or(enc::RtAck{});
    }
    // Needs a connection, so call it only after a first send(); the pointer is not checked here.
    ODFSession* session() { return h.server.firstConnection()->session; }

    ServerHarness h;
    std::uint16_t sequence = 0;
};

TEST_F(IdnChannel, WaveChunksReachTheDefaultServiceAdapter) {
    const auto config = route(enc::kModeContinuous);
    auto ack = send(enc::waveChunk(0, 1000, 500, xySamples(20), &config));
    EXPECT_EQ(ack.result, 0);
    EXPECT_EQ(ack.pipelineEvents, 0x0001);  // opened
    EXPECT_EQ(ack.status, 0x01);            // a channel is open
    // No configuration is passed: the channel keeps the one from the first chunk. The time stamp
    // continues exactly where that chunk ended, 1000 + 500 = 1500, so no gap is flagged below.
    ack = send(enc::waveChunk(0, 1500, 500, xySamples(30)));
    EXPECT_EQ(ack.pipelineEvents, 0);
    const auto queued = takeQueued(*h.beamAdapter);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].mode, 1);
    EXPECT_EQ(queued[0].sampleCount, 20u);
    EXPECT_EQ(queued[0].durationUs, 500u);
    EXPECT_EQ(queued[1].sampleCount, 30u);
    EXPECT_EQ(queued[1].gap, 0);
    EXPECT_TRUE(h.env.logged("LaproGraphicOutput: Open in wave mode"));
    EXPECT_TRUE(takeQueued(*h.cubeAdapter).empty());
}

TEST_F(IdnChannel, ConfigurationOfOnlyNopTagsFailsUntilAValidOneArrives) {
    const auto bad = route(enc::kModeContinuous, 0, {0x0000, 0x0000});
    auto ack = send(enc::waveChunk(0, 1000, 500, xySamples(20), &bad));
    EXPECT_EQ(ack.pipelineEvents, 0x0001 | 0x0080);  // opened, not configured
    // The channel stays open after the failed configuration, so the opened bit 0x0001 does not
    // come back, but chunks are refused with 0x0080 until a usable configuration arrives.
    ack = send(enc::waveChunk(0, 1500, 500, xySamples(20)));
    EXPECT_EQ(ack.pipelineEvents, 0x0080);
    EXPECT_TRUE(takeQueued(*h.beamAdapter).empty());
    const auto good = route(enc::kModeContinuous);
    ack = send(enc::waveChunk(0, 2000, 500, xySamples(20), &good));
    EXPECT_EQ(ack.pipelineEvents, 0);
    EXPECT_EQ(takeQueued(*h.beamAdapter).size(), 1u);
}

TEST_F(IdnChannel, MessageOnAClosedChannelIsDropped) {
    // No configuration was ever sent for channel 5, so nothing has opened it. The live count is
    // checked without a tick, which means the buffer must be freed while the message is handled.
    send(enc::waveChunk(5, 1000, 500, xySamples(20)));
    EXPECT_TRUE(h.env.logged("127.0.0.1:40000,cg<0>|Session: Message on closed channel, channelID=5")) << h.env.all();
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

TEST_F(IdnChannel, RoutingToAMissingServiceMutesTheChannel) {
    const auto config = route(enc::kModeContinuous, 9);
    auto ack = send(enc::waveChunk(0, 1000, 500, xySamples(20), &config));
    EXPECT_TRUE(h.env.logged("|Attach<0>: Muted, no service, serviceID=9, serviceMode=1")) << h.env.all();
    // The mask 0x30 isolates the two attach failure bits: 0x10 when the service does not exist, as
    // here, and 0x20 when the service refuses an inlet, as in the next test.
    EXPECT_EQ(session()->channel(0).flags & 0x30, 0x10);
    EXPECT_EQ(ack.pipelineEvents, 0x0001 | 0x0010);
    ack = send(enc::waveChunk(0, 1500, 500, xySamples(20)));
    EXPECT_EQ(ack.pipelineEvents, 0);  // reported once
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

TEST_F(IdnChannel, SecondChannelOnTheSameServiceGetsNoInlet) {
    const auto config = route(enc::kModeContinuous, 1);
    send(enc::waveChunk(0, 1000, 500, xySamples(20), &config));
    // Channel 0 already holds the inlet of service 1. Channel 1 still opens, hence 0x0001, but it
    // reports 0x0020 because its attach failed.
    const auto ack = send(enc::waveChunk(1, 1000, 500, xySamples(20), &config));
    EXPECT_TRUE(h.env.logged("|Attach<1>: Failed to request inlet, serviceMode=1")) << h.env.all();
    EXPECT_EQ(ack.pipelineEvents, 0x0001 | 0x0020);
    EXPECT_EQ(session()->channel(1).flags & 0x30, 0x20);
    // Service 2 by ID still works on a third channel.
    const auto cube = route(enc::kModeDiscrete, 2);
    send(enc::frameChunk(2, 1000, 500, xySamples(20), &cube));
    EXPECT_EQ(takeQueued(*h.cubeAdapter).size(), 1u);
}

TEST_F(IdnChannel, WaveTimestampsFlagGapsDropLateChunksAndResetAfterElevenErrors) {
    const auto config = route(enc::kModeContinuous);
    send(enc::waveChunk(0, 1000, 500, xySamples(10), &config));
    send(enc::waveChunk(0, 1500, 500, xySamples(10)));
    // The previous chunk ended at 1500 + 500 = 2000, so 2100 leaves a hole of 100 us. The chunk is
    // still delivered, with its gap flag set, and the next expected time becomes 2100 + 500 =
    // 2600.
    auto ack = send(enc::waveChunk(0, 2100, 500, xySamples(10)));  // 100 us late: gap
    EXPECT_EQ(ack.pipelineEvents, 0x0400);
    ack = send(enc::waveChunk(0, 2000, 500, xySamples(10)));  // before the expected 2600: dropped
    EXPECT_EQ(ack.pipelineEvents, 0x0400);
    auto queued = takeQueued(*h.beamAdapter);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[0].gap, 0);
    EXPECT_EQ(queued[1].gap, 0);
    EXPECT_EQ(queued[2].gap, 1);
    // Two errors so far; nine more gaps make eleven and the configuration goes.
    std::uint32_t t = 2500;
    // Each step of 600 us exceeds the 500 us duration by 100, so each chunk is one more error:
    // 3100 against the expected 2600, then 3700 against 3600, and so on up to 7900. The ninth
    // chunk is the eleventh error and is still delivered, which is why nine buffers are queued.
    for (int k = 0; k < 9; ++k) {
        t += 600;
        send(enc::waveChunk(0, t, 500, xySamples(10)));
    }
    EXPECT_EQ(takeQueued(*h.beamAdapter).size(), 9u);
    // This time stamp is exactly the expected one. The refusal comes from the discarded
    // configuration and not from the timing.
    ack = send(enc::waveChunk(0, t + 500, 500, xySamples(10)));
    EXPECT_EQ(ack.pipelineEvents, 0x0080);  // must configure again
    EXPECT_TRUE(takeQueued(*h.beamAdapter).empty());
    send(enc::waveChunk(0, t + 1000, 500, xySamples(10), &config));
    EXPECT_EQ(takeQueued(*h.beamAdapter).size(), 1u);
}

// A sender closes its channel and the next one attaches: its time stamps owe
// nothing to where the last sender stopped, later or earlier, and its first
// chunk marks a new stream (as does every first chunk after an attach).
TEST_F(IdnChannel, AReattachedWaveChannelStartsWithFreshTimestamps) {
    const auto config = route(enc::kModeContinuous);
    auto closing = config;
    // A chunk that carries the closing configuration is still played: the four buffers counted
    // below include both closing chunks.
    closing.closeChannel = true;
    struct Case {
        const char* what;
        std::uint32_t firstTimestamp;
    };
    // The first sender stops at 1500 + 500 = 2000, so 900000 would look like a gap and 10 like a
    // late chunk if the old expectation survived the reattach. The second pass also starts again
    // at 1000 after the first one ended beyond 900000.
    for (const Case c : {Case{"later", 900000}, Case{"earlier", 10}}) {
        SCOPED_TRACE(c.what);
        send(enc::waveChunk(0, 1000, 500, xySamples(10), &config));
        send(enc::waveChunk(0, 1500, 500, xySamples(10), &closing));
        auto ack = send(enc::waveChunk(0, c.firstTimestamp, 500, xySamples(10), &config));
        EXPECT_EQ(ack.pipelineEvents & 0x0400, 0);  // no time stamp error
        send(enc::waveChunk(0, c.firstTimestamp + 500, 500, xySamples(10), &closing));
        const auto queued = takeQueued(*h.beamAdapter);
        ASSERT_EQ(queued.size(), 4u);
        // Entries 0 and 2 are the first chunks after an attach and must mark a stream start;
        // entries 1 and 3 continue their stream.
        for (std::size_t k = 0; k < queued.size(); ++k) {
            EXPECT_EQ(queued[k].gap, 0) << k;
            EXPECT_EQ(queued[k].streamStart, k % 2 == 0 ? 1 : 0) << k;
        }
        h.server.tick(&h.env, 2000);
    }
}

TEST_F(IdnChannel, FragmentedFrameIsDeliveredWholeOrNotAtAll) {
    const auto config = route(enc::kModeDiscrete);
    // 300 samples make 1200 bytes, sent as three fragments of 400. Only the first fragment carries
    // the sample chunk header. The numbers 7, 8 and 9 must be consecutive, and the adapter gets
    // one buffer chain once the last fragment is in.
    const Bytes samples = xySamples(300);
    {
        Bytes first = enc::sampleChunkHeader(0, 30000);
        first.insert(first.end(), samples.begin(), samples.begin() + 400);
        EXPECT_EQ(send(enc::channelMessage(0, enc::kChunkFrameFirstFragment, 7, &config, first)).pipelineEvents,
                  0x0001);
        send(enc::frameSequel(0, 8, Bytes(samples.begin() + 400, samples.begin() + 800), false));
        const auto ack = send(enc::frameSequel(0, 9, Bytes(samples.begin() + 800, samples.end()), true));
        EXPECT_EQ(ack.pipelineEvents, 0);
    }
    auto queued = takeQueued(*h.beamAdapter);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].mode, 2);
    EXPECT_EQ(queued[0].sampleCount, 300u);
    EXPECT_EQ(queued[0].durationUs, 30000u);

    // A gap in the sequel numbers drops the frame.
    Bytes first = enc::sampleChunkHeader(0, 30000);
    first.insert(first.end(), samples.begin(), samples.begin() + 400);
    // No configuration is needed, as the channel is still open from the first frame. Number 22 is
    // left out below, so the last fragment finds 23 where 22 is due and the whole frame is
    // discarded.
    send(enc::channelMessage(0, enc::kChunkFrameFirstFragment, 20, nullptr, first));
    send(enc::frameSequel(0, 21, Bytes(samples.begin() + 400, samples.begin() + 800), false));
    const auto ack = send(enc::frameSequel(0, 23, Bytes(samples.begin() + 800, samples.end()), true));
    EXPECT_EQ(ack.pipelineEvents, 0x0040);  // fragment sequence broken
    EXPECT_TRUE(takeQueued(*h.beamAdapter).empty());
    h.server.tick(&h.env, 2000);
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

TEST_F(IdnChannel, FrameChainLimit) {
    const auto config = route(enc::kModeDiscrete);
    // The two sizes lie on either side of the limit: 150000 bytes pass as one frame of 37500
    // samples, 210000 bytes are dropped. The test does not pin the exact limit.
    for (std::size_t bytes : {150000u, 210000u}) {
        SCOPED_TRACE(bytes);
        const auto messages = enc::fragmentedFrame(0, 100, 500000, xySamples(bytes / 4), 1400, &config);
        enc::RtAck ack;
        // Each fragment travels in its own packet and only the last acknowledgement is kept, so
        // the check for 0x0040 looks at the fragment that ends the frame.
        for (const auto& m : messages) ack = send(m);
        const auto queued = takeQueued(*h.beamAdapter);
        if (bytes < 200000) {
            ASSERT_EQ(queued.size(), 1u);
            EXPECT_EQ(queued[0].sampleCount, bytes / 4);
        } else {
            EXPECT_TRUE(queued.empty());
            EXPECT_EQ(ack.pipelineEvents & 0x0040, 0x0040);
        }
        h.server.tick(&h.env, 2000);  // recycles what the "feeder" passed
    }
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

TEST_F(IdnChannel, ClosingWhileBuffersArePendingFlushesThenClosesOnALaterTick) {
    const auto config = route(enc::kModeContinuous);
    send(enc::waveChunk(0, 1000, 500, xySamples(10), &config));
    auto closing = config;
    closing.closeChannel = true;
    send(enc::waveChunk(0, 1500, 500, xySamples(10), &closing));
    EXPECT_TRUE(h.env.logged("LaproGraphicOutput: Closed (flushing), recycleCnt=0")) << h.env.all();
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Flushing);
    // Nothing has read the two queued wave chunks yet, so a tick alone must not close the output.
    h.server.tick(&h.env, 2000);
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Flushing);

    // A new attach while flushing switches mode without opening the adapter again.
    const auto frames = route(enc::kModeDiscrete);
    send(enc::frameChunk(0, 3000, 500, xySamples(10), &frames));
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Frame);
    EXPECT_EQ(h.beamAdapter->openCount(), 1);
    auto frameClose = frames;
    frameClose.closeChannel = true;
    // A void chunk closes the channel without adding sample data, so the queue still holds two
    // wave chunks and one frame, the three buffers drained below.
    send(enc::voidChunk(0, 3500, &frameClose));
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Flushing);

    // Remembers the log length, so that closing after the flush can be shown to add no line.
    const auto lines = h.env.lines.size();
    EXPECT_EQ(takeQueued(*h.beamAdapter).size(), 3u);  // the feeder drains
    h.server.tick(&h.env, 4000);
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Closed);
    EXPECT_EQ(h.env.lines.size(), lines);  // silently
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

// Messages that end before their sample chunk header: nothing beyond the
// buffer is read, the chunk is refused as too short and freed.
TEST_F(IdnChannel, MessagesWithoutASampleChunkHeaderAreRefused) {
    const auto config = route(enc::kModeContinuous);
    // A valid chunk opens and configures the channel first. The cases below can then expect
    // exactly 0x0800, without the opened or not configured bits.
    send(enc::waveChunk(0, 1000, 500, xySamples(10), &config));
    ASSERT_EQ(takeQueued(*h.beamAdapter).size(), 1u);
    struct Case {
        const char* what;
        Bytes message;
    };
    const Case cases[] = {
        {"header only", enc::channelMessage(0, enc::kChunkWave, 1500, nullptr, {})},
        {"ends after its configuration", enc::channelMessage(0, enc::kChunkWave, 1500, &config, {})},
        {"two bytes of chunk header", enc::channelMessage(0, enc::kChunkWave, 1500, nullptr, {0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ack = send(c.message);
        EXPECT_EQ(ack.result, 0);
        EXPECT_EQ(ack.pipelineEvents, 0x0800);
        EXPECT_TRUE(takeQueued(*h.beamAdapter).empty());
    }
    // The same for a frame whose first fragment ends right after its configuration.
    const auto frames = route(enc::kModeDiscrete, 2);
    // Number 51 follows 50, so the sequence is intact and the refusal is due to the missing header
    // alone. The check reads the acknowledgement of the last fragment.
    send(enc::channelMessage(1, enc::kChunkFrameFirstFragment, 50, &frames, {}));
    const auto ack = send(enc::frameSequel(1, 51, xySamples(10), true));
    EXPECT_EQ(ack.pipelineEvents & 0x0800, 0x0800);
    h.server.tick(&h.env, 2000);
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

TEST_F(IdnChannel, StreamMessageChecks) {
    // Size field disagrees with the message.
    Bytes message = enc::waveChunk(0, 1000, 500, xySamples(4));
    // Byte 1 is the low byte of the size field. The message has 8 bytes of header, 4 of chunk
    // header and 4 x 4 of samples, 28 in all, and now announces 27.
    message[1] = static_cast<std::uint8_t>(message[1] - 1);
    auto ack = send(message);
    // Masked because the first packet also creates the connection, which sets a further input
    // event bit. The later checks can compare the whole value.
    EXPECT_EQ(ack.inputEvents & 0x0100, 0x0100);
    EXPECT_TRUE(h.env.logged("|IDN-Stream: Payload length (28) / message size mismatch (27)")) << h.env.all();
    // Not a channel message.
    message = enc::waveChunk(0, 1000, 500, xySamples(4));
    // Clearing the top bit of byte 2 is enough to make it no channel message. The message was
    // rebuilt first so that its size field is right again.
    message[2] &= 0x7F;
    ack = send(message);
    EXPECT_EQ(ack.inputEvents, 0x0100);
    EXPECT_TRUE(h.env.logged("|IDN-Stream: Message type mismatch (expected channel message)"));
    // A configuration announcing more words than the message holds.
    const auto config = route(enc::kModeContinuous);
    message = enc::waveChunk(0, 1000, 500, {}, &config);
    // The size field is set to the new length of 14 so that the size check passes and the
    // configuration check is reached. Byte 8, the first after the message header, then announces
    // 200 words, far more than the 6 bytes left.
    message.resize(14);
    message[0] = 0;
    message[1] = 14;
    message[8] = 200;
    ack = send(message);
    EXPECT_EQ(ack.inputEvents, 0x8000);
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);
}

}  // namespace
