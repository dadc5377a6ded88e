// What one fast, careless or malicious peer can make the IDN server keep or
// do: queued buffers, fragments, connections, work per feeder call and log
// lines all have a bound, and a well-behaved sender beside it is still served.

#include <gtest/gtest.h>

#include "platform/clock.hpp"
#include "virtual_controller/idn_server/tests/adapter_fixture.hpp"
#include "virtual_controller/idn_server/tests/server_fixture.hpp"

namespace {

using idn_test::AdapterFixture;
using idn_test::Bytes;
using idn_test::ServerHarness;
namespace enc = orvane::test::idn;

const std::vector<std::uint16_t> kXY16 = {0x4200, 0x4010, 0x4210, 0x4010};

Bytes xySamples(std::size_t count) {
    Bytes out;
    for (std::size_t k = 0; k < count; ++k) {
        const auto v = static_cast<std::uint16_t>(k);
        out.insert(out.end(), {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 0x12, 0x34});
    }
    return out;
}

enc::ChannelConfig route(std::uint8_t mode, std::uint8_t serviceId) {
    enc::ChannelConfig c;
    c.serviceId = serviceId;
    c.serviceMode = mode;
    c.tags = kXY16;
    return c;
}

std::size_t queuedBuffers(enc::TestLaproAdapter& adapter) {
    std::size_t n = 0;
    while (adapter.peekCaret() != nullptr) {
        adapter.readCaret();
        ++n;
    }
    return n;
}

// Time stands still unless a test moves it, so "one line a second" is exact.
class HostilePeer : public ::testing::Test {
protected:
    HostilePeer() { h.env.throttleLines = true; }
    // Whether a connection of 127.0.0.1:`port` (client group 0) is open.
    bool hasPeer(std::uint16_t port) const {
        const std::string name = "127.0.0.1:" + std::to_string(port) + ",cg<0>";
        for (auto* c = h.server.firstConnection(); c != nullptr; c = static_cast<IDNHelloConnection*>(c->llNext))
            if (name == c->name) return true;
        return false;
    }
    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride useClock{clock};
    ServerHarness h;
};

TEST(AdapterQueue, HeldBytesAreBoundedAndFreedByTheRecycler) {
    AdapterFixture f;
    f.adapter.setHeldBytesLimit(64 * 1024);
    int accepted = 0;
    int result = 0;
    while ((result = f.pushChunk(idn_test::line(300), 10000, 1)) == 0) ++accepted;
    EXPECT_EQ(result, AdapterBase::kPushFull);
    EXPECT_EQ(accepted, 64 * 1024 / static_cast<int>(kTaxiHeaderBytes + 1200));
    EXPECT_LE(f.adapter.heldBytes(), 64u * 1024);
    // Consumed and recycled buffers make room again.
    SliceBuilderState state(15000);
    int mode = 0;
    while (!f.adapter.getTimeSlices(state, mode)->empty()) {
    }
    EXPECT_EQ(f.recycle(), static_cast<std::size_t>(accepted));
    EXPECT_EQ(f.adapter.heldBytes(), 0u);
    EXPECT_EQ(f.pushChunk(idn_test::line(300), 10000, 1), 0);
}

TEST(AdapterQueue, OneCallDecodesABudgetAndLeavesTheRestSignalled) {
    AdapterFixture f(1'000'000);
    const std::size_t perChunk = 4000;
    const std::size_t chunks = 3 * DACHWInterface::kSamplesPerCall / perChunk;
    for (std::size_t k = 0; k < chunks; ++k) ASSERT_EQ(f.pushChunk(idn_test::line(perChunk), 4000, 1), 0);
    SliceBuilderState state(15000);
    int mode = 0;
    std::size_t calls = 0;
    std::size_t samples = 0;
    for (;;) {
        f.adapter.wakeSignal().clear();
        const auto slices = f.adapter.getTimeSlices(state, mode);
        std::size_t got = 0;
        for (const auto& s : *slices) got += s->samples.size() / kLaproSampleSize;
        if (got == 0 && f.adapter.peekCaret() == nullptr) break;
        ++calls;
        samples += got;
        // Samples carried over from the previous call's last slice come too.
        EXPECT_LE(got, DACHWInterface::kSamplesPerCall + 2 * perChunk);
        if (f.adapter.peekCaret() != nullptr) {
            EXPECT_TRUE(f.adapter.wakeSignal().raised());  // stopped early: the feeder must come back at once
        }
        ASSERT_LT(calls, chunks);
    }
    EXPECT_GE(calls, 3u);
    EXPECT_GE(samples + perChunk, chunks * perChunk);  // the last partial slice may still be pending
}

TEST_F(HostilePeer, FloodOnOneServiceStaysBoundedAndTheOtherServiceIsServed) {
    const auto floodRoute = route(enc::kModeContinuous, 1);
    const auto calmRoute = route(enc::kModeContinuous, 2);
    std::uint32_t t = 1000;
    std::uint32_t calmT = 1000;
    std::uint16_t floodSequence = 0;
    std::uint16_t calmSequence = 0;
    std::size_t calmSent = 0;
    // 4,000 datagrams of 300 samples, never consumed: more than the queue takes.
    for (int k = 0; k < 4000; ++k) {
        const Bytes message = enc::waveChunk(0, t, 1000, xySamples(300), k == 0 ? &floodRoute : nullptr);
        h.send(enc::rtPacket(0x40, 0, floodSequence++, message), t, 40000);
        if (k % 100 == 0) {
            const Bytes calm = enc::waveChunk(0, calmT, 1000, xySamples(10), calmSent == 0 ? &calmRoute : nullptr);
            calmT += 1000;
            h.send(enc::rtPacket(0x40, 0, calmSequence++, calm), t, 40001);
            ++calmSent;
        }
        t += 1000;
        EXPECT_LE(h.beamAdapter->heldBytes(), AdapterBase::kDefaultHeldBytesLimit);
    }
    EXPECT_GE(h.beamAdapter->heldBytes(), AdapterBase::kDefaultHeldBytesLimit - 2000);  // full, not lost
    EXPECT_EQ(queuedBuffers(*h.cubeAdapter), calmSent);
    EXPECT_EQ(h.env.count("LaproGraphicOutput: Adapter push error -2"), 1u) << h.env.all();
    // A second later the next refusal is written with what was left out.
    clock.advanceMs(1000);
    h.send(enc::rtPacket(0x40, 0, floodSequence++, enc::waveChunk(0, t, 1000, xySamples(300))), t, 40000);
    ASSERT_EQ(h.env.count("LaproGraphicOutput: Adapter push error -2"), 2u);
    EXPECT_NE(h.env.lines.back().text.find("similar lines left out)"), std::string::npos) << h.env.all();
}

TEST_F(HostilePeer, EmptyFragmentsCountTowardTheFrameLimit) {
    const auto config = route(enc::kModeDiscrete, 1);
    std::uint16_t sequence = 0;
    Bytes first = enc::sampleChunkHeader(0, 30000);
    const Bytes samples = xySamples(100);
    first.insert(first.end(), samples.begin(), samples.end());
    h.send(
        enc::rtPacket(0x41, 0, sequence++, enc::channelMessage(0, enc::kChunkFrameFirstFragment, 7, &config, first)));
    std::optional<enc::RtAck> ack;
    std::uint32_t fragment = 8;
    for (std::size_t k = 0; k < kMaxFrameFragments + 10; ++k) {
        ack = h.sendAck(enc::rtPacket(0x41, 0, sequence++, enc::frameSequel(0, fragment++, {}, false)));
        ASSERT_TRUE(ack);
        if (ack->pipelineEvents & 0x0040) break;
    }
    EXPECT_EQ(ack->pipelineEvents & 0x0040, 0x0040);  // the frame was dropped
    EXPECT_EQ(fragment - 8, kMaxFrameFragments);
    EXPECT_EQ(h.env.taxiSource.liveCount(), 0u);  // nothing held for it
}

TEST_F(HostilePeer, ConnectionsAreCappedAndFoundDirectly) {
    const std::size_t cap = IDNServer::kMaxConnections;
    for (std::size_t k = 0; k < cap; ++k) {
        ASSERT_EQ(h.sendAck(enc::rtPacket(0x41, 0, 1), 1000, static_cast<std::uint16_t>(20000 + k))->result, 0x00);
    }
    EXPECT_EQ(h.server.connectionCount(), cap);
    // Full of peers that never streamed: each new peer takes the place of the
    // oldest of them; the table stays at its cap and known peers go on.
    for (std::uint16_t port : {std::uint16_t{50000}, std::uint16_t{50001}, std::uint16_t{50002}}) {
        const auto ack = h.sendAck(enc::rtPacket(0x41, 0, 1), 2000, port);
        EXPECT_EQ(ack->result, 0x00);
        EXPECT_EQ(ack->inputEvents, 0x0001);  // a new connection
    }
    EXPECT_EQ(h.server.connectionCount(), cap);
    EXPECT_FALSE(hasPeer(20000));
    EXPECT_FALSE(hasPeer(20002));
    EXPECT_TRUE(hasPeer(20003));
    const auto known = h.sendAck(enc::rtPacket(0x41, 0, 2), 2000, 20005);
    EXPECT_EQ(known->result, 0x00);
    EXPECT_EQ(known->inputEvents, 0x0000);  // still the same connection
    EXPECT_EQ(h.env.count("127.0.0.1:20000,cg<0>|Link: Connection gives way to 127.0.0.1:50000,cg<0>, no stream data"),
              1u)
        << h.env.all();
    EXPECT_EQ(h.env.count("|Link: Connection gives way"), 1u);  // one a second, however many peers
    EXPECT_EQ(h.env.count("|Link: Connection open"), 1u);
    EXPECT_EQ(h.env.count("|Link: No room for another connection"), 0u);
    // An abort from one of them finds it among all the others.
    h.send(enc::abortRequest(0, 3), 2000, 20500);
    EXPECT_EQ(h.server.connectionCount(), cap - 1);
    EXPECT_FALSE(hasPeer(20500));
    // Timeouts empty the table again.
    h.server.tick(&h.env, 2'100'000);
    EXPECT_EQ(h.server.connectionCount(), 0u);
}

// A full table: a new peer takes the place of the connection silent longest
// (a peer that never sent valid stream data counts as silent, one that did
// only after a second without it); when every place streams it is refused.
TEST_F(HostilePeer, AFullTableGivesTheLongestSilentPlaceToANewPeer) {
    h.env.throttleLines = false;  // every line is checked
    h.server.setMaxConnections(3);
    const auto beam = route(enc::kModeContinuous, 1);
    const auto cube = route(enc::kModeContinuous, 2);
    std::uint16_t sequence = 0;
    // Valid wave data from `port` at `now` (its first chunk routes the channel).
    const auto stream = [&](std::uint16_t port, std::uint32_t now, const enc::ChannelConfig* config) {
        const Bytes wave = enc::waveChunk(0, now, 1000, xySamples(10), config);
        return h.sendAck(enc::rtPacket(0x41, 0, sequence++, wave), now, port)->result;
    };
    const auto idle = [&](std::uint16_t port, std::uint32_t now) {
        return h.sendAck(enc::rtPacket(0x41, 0, sequence++), now, port)->result;
    };
    ASSERT_EQ(stream(41000, 1000, &beam), 0x00);
    ASSERT_EQ(stream(41001, 1000, &cube), 0x00);
    ASSERT_EQ(idle(41002, 500'000), 0x00);
    ASSERT_EQ(stream(41000, 900'000, nullptr), 0x00);
    ASSERT_EQ(idle(41002, 900'000), 0x00);  // a packet without stream data protects nothing

    // 41001 has been silent 999 ms: the never-streaming 41002 gives way.
    EXPECT_EQ(idle(41003, 1'000'000), 0x00);
    EXPECT_FALSE(hasPeer(41002));
    EXPECT_TRUE(hasPeer(41000) && hasPeer(41001) && hasPeer(41003));
    EXPECT_TRUE(
        h.env.logged("127.0.0.1:41002,cg<0>|Link: Connection gives way to 127.0.0.1:41003,cg<0>, no stream data"))
        << h.env.all();

    // 1,099 ms without stream data is longer than the 100 ms of 41003.
    ASSERT_EQ(stream(41000, 1'100'000, nullptr), 0x00);
    EXPECT_EQ(idle(41004, 1'100'000), 0x00);
    EXPECT_FALSE(hasPeer(41001));
    EXPECT_TRUE(hasPeer(41000) && hasPeer(41003) && hasPeer(41004));
    EXPECT_TRUE(
        h.env.logged("127.0.0.1:41001,cg<0>|Link: Connection gives way to 127.0.0.1:41004,cg<0>, silent for "
                     "1099 ms"))
        << h.env.all();
    EXPECT_FALSE(h.env.logged("No room")) << h.env.all();
}

TEST_F(HostilePeer, AFullTableOfStreamingPeersRefusesANewPeer) {
    h.env.throttleLines = false;
    h.server.setMaxConnections(2);
    const auto beam = route(enc::kModeContinuous, 1);
    const auto cube = route(enc::kModeContinuous, 2);
    std::uint16_t sequence = 0;
    const auto stream = [&](std::uint16_t port, std::uint32_t now, const enc::ChannelConfig* config) {
        const Bytes wave = enc::waveChunk(0, now, 1000, xySamples(10), config);
        return h.sendAck(enc::rtPacket(0x41, 0, sequence++, wave), now, port)->result;
    };
    ASSERT_EQ(stream(41000, 1000, &beam), 0x00);
    ASSERT_EQ(stream(41001, 1000, &cube), 0x00);
    // Both streamed within the last second: the newcomer gets no place.
    EXPECT_EQ(h.sendAck(enc::rtPacket(0x41, 0, 1), 1'000'999, 41002)->result, 0xEC);
    EXPECT_TRUE(h.env.logged("127.0.0.1:41002,cg<0>|Link: No room for another connection (2 open)")) << h.env.all();
    EXPECT_TRUE(hasPeer(41000) && hasPeer(41001));
    // A second of silence later the place is free for it.
    EXPECT_EQ(h.sendAck(enc::rtPacket(0x41, 0, 2), 1'001'000, 41002)->result, 0x00);
    EXPECT_TRUE(hasPeer(41002));
    EXPECT_FALSE(hasPeer(41000));
}

TEST_F(HostilePeer, PerPacketLinesAreThrottledPerKind) {
    struct Case {
        const char* name;
        Bytes (*packet)(std::uint16_t sequence);
        const char* line;
    };
    const Case cases[] = {
        {"unknown command", [](std::uint16_t s) { return enc::helloHeader(0x77, 0, s); }, "Unknown command 77"},
        {"out of sequence", [](std::uint16_t s) { return enc::rtPacket(0x40, 0, static_cast<std::uint16_t>(s * 2)); },
         "|IDN-RT: Out of sequence"},
        {"short packet",
         [](std::uint16_t) {
             return Bytes{0x40, 0};
         },
         "|cmd: Invalid packet size 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerHarness s;
        s.env.throttleLines = true;
        for (std::uint16_t k = 0; k < 500; ++k) s.send(c.packet(k), 1000);
        EXPECT_EQ(s.env.count(c.line), 1u) << s.env.all();
        clock.advanceMs(1000);
        s.send(c.packet(600), 1000);
        ASSERT_EQ(s.env.count(c.line), 2u) << s.env.all();
        EXPECT_NE(s.env.lines.back().text.find(" similar lines left out)"), std::string::npos);
    }
}

}  // namespace
