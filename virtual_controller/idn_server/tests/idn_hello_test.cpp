// IDN-Hello requests and their replies, byte for byte, on a server driven
// without a socket.

#include <gtest/gtest.h>

#include "virtual_controller/idn_server/tests/server_fixture.hpp"

namespace {

using idn_test::Bytes;
using idn_test::ServerHarness;
namespace enc = orvane::test::idn;

// Builds a fixed field of 20 bytes, padded with zeros. A text of 20 or more characters fills it
// without a terminator.
Bytes name20(const char* text) {
    Bytes out(20, 0);
    for (std::size_t k = 0; k < 20 && text[k] != '\0'; ++k) out[k] = static_cast<std::uint8_t>(text[k]);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A valid real-time message: a void chunk that opens channel 0 on the default service.
Bytes voidRouting() {
    // The service ID is left at its default, so the message goes to the default service. It
    // carries no samples, which makes it the smallest message that still opens a channel.
    enc::ChannelConfig config;
    config.serviceMode = enc::kModeVoid;
    return enc::voidChunk(0, 0, &config);
}

TEST(IdnHello, RequestReplyTable) {
    // The reply echoes sequence 0x1234. The value 40 counts the bytes after the four-byte packet
    // header: 4 fixed bytes, 16 for the unit ID and 20 for the host name.
    const Bytes scanReply = concat({{0x11, 0x00, 0x12, 0x34, 40, 0x01, 0x01, 0x00},
                                    {7, 1, 0x24, 0x51, 0x4d, 0x84, 0x48, 0xa2, 0, 0, 0, 0, 0, 0, 0, 0},
                                    name20("lab")});
    // After the packet header come the sizes of the map header, 4, and of one entry, 24, and in
    // the last byte the number of entries, 2. An entry is 4 bytes plus a name field of 20.
    const Bytes mapReply = concat({{0x13, 0x00, 0x00, 0x07, 4, 24, 0, 2},
                                   {1, 0x80, 1, 0},
                                   name20("OL Beam"),
                                   {2, 0x80, 0, 0},
                                   name20("OL Cube")});
    struct Row {
        const char* what;
        Bytes request;
        // Without a value the server must stay silent, which is a different expectation from any
        // reply content.
        std::optional<Bytes> reply;
        const char* logLine;  // expected in the log, or null
    };
    // In the 0x47 replies, 12 is the length after the packet header, followed by the result, the
    // input events and the pipeline events, both high byte first, and the status. So 00, 00 01, 00
    // 01, 01 reads as accepted, connection created, channel opened, a channel is open. The flags
    // byte loses its upper four bits on the way back: 0xF3 returns as 0x03.
    const Row rows[] = {
        {"ping header only", {0x08, 0x00, 0xAB, 0xCD}, Bytes{0x09, 0x00, 0xAB, 0xCD}, nullptr},
        {"ping of 12 bytes keeps payload, clears upper flag bits",
         {0x08, 0xF3, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8},
         Bytes{0x09, 0x03, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8},
         nullptr},
        {"group without payload",
         {0x0C, 0x00, 0x00, 0x02},
         Bytes{0x0D, 0x00, 0x00, 0x02, 4, 0xFF, 0xFF, 0xFF},
         nullptr},
        {"group, 16-byte structure, operation 1", enc::groupRequest(3, 16, 1),
         Bytes{0x0D, 0x00, 0x00, 0x03, 4, 0x00, 0xFF, 0xFF}, nullptr},
        {"group, other operation", enc::groupRequest(4, 16, 2), Bytes{0x0D, 0x00, 0x00, 0x04, 4, 0xFE, 0xFF, 0xFF},
         nullptr},
        {"group, structure size 8", enc::groupRequest(5, 8, 1), Bytes{0x0D, 0x00, 0x00, 0x05, 4, 0xFF, 0xFF, 0xFF},
         nullptr},
        {"group, structure shorter than announced",
         {0x0C, 0x00, 0x00, 0x06, 16, 1, 0, 0},
         Bytes{0x0D, 0x00, 0x00, 0x06, 4, 0xFF, 0xFF, 0xFF},
         nullptr},
        {"scan: unit ID from the host name, host name", {0x10, 0x00, 0x12, 0x34}, scanReply, nullptr},
        {"service map: one entry per service, only ID 1 default", {0x12, 0x00, 0x00, 0x07}, mapReply, nullptr},
        {"real-time with ack, valid message", enc::rtPacket(0x41, 0, 9, voidRouting()),
         Bytes{0x47, 0x00, 0x00, 0x09, 12, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00, 0, 0, 0, 0}, nullptr},
        {"real-time without ack", enc::rtPacket(0x40, 0, 9, voidRouting()), std::nullopt,
         "|Link: Connection open, session="},
        {"real-time with ack, header only",
         {0x41, 0x02, 0x00, 0x0A},
         Bytes{0x47, 0x02, 0x00, 0x0A, 12, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0},
         nullptr},
        {"real-time with ack, message size beyond the packet",
         concat({{0x41, 0x00, 0x00, 0x0B}, {0x00, 0x20, 0x80, 0x00, 0, 0, 0, 0}}),
         Bytes{0x47, 0x00, 0x00, 0x0B, 12, 0xEE, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
        {"close with ack from a peer without connection",
         {0x45, 0x00, 0x00, 0x0C},
         Bytes{0x47, 0x00, 0x00, 0x0C, 12, 0xEB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         nullptr},
        {"abort without connection: no reply", {0x46, 0x00, 0x00, 0x0D}, std::nullopt, nullptr},
        {"unknown command",
         {0x30, 0x00, 0x00, 0x0E},
         std::nullopt,
         "127.0.0.1:40000,cg<0>|IDN-Hello: Unknown command 30"},
        {"three bytes", {0x08, 0x00, 0x00}, std::nullopt, "127.0.0.1:40000|cmd: Invalid packet size 3"},
        {"empty datagram", {}, std::nullopt, "|cmd: Invalid packet size 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new server for each row keeps connections and sequence numbers from leaking into the
        // next one; the real-time rows rely on this to see the connection created bit.
        ServerHarness h;
        const auto reply = h.send(row.request);
        // Must be an ASSERT: it leaves the test before the reply below is compared with an
        // expectation that has no value.
        ASSERT_EQ(reply.has_value(), row.reply.has_value());
        if (reply) {
            EXPECT_EQ(*reply, *row.reply);
        }
        if (row.logLine != nullptr) {
            EXPECT_TRUE(h.env.logged(row.logLine)) << h.env.all();
        }
    }
}

TEST(IdnHello, MalformedRealTimePacketsOf5To11BytesAreInvalid) {
    // Four bytes are a packet header with no message and are accepted. From 5 to 11 bytes, 1 to 7
    // bytes follow, too few for the 8-byte message header.
    for (std::size_t size = 5; size <= 11; ++size) {
        SCOPED_TRACE(size);
        ServerHarness h;
        Bytes packet{0x41, 0x00, 0x00, 0x05};
        packet.resize(size, 0x80);
        const auto ack = h.sendAck(packet);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->result, 0xEE);
        EXPECT_EQ(ack->inputEvents, 0x0001);  // connection created
        EXPECT_EQ(ack->pipelineEvents, 0);
        // Only the sequence was counted: the next packet in sequence is clean.
        const auto next = h.sendAck(enc::rtPacket(0x41, 0, 6, voidRouting()));
        ASSERT_TRUE(next);
        EXPECT_EQ(next->result, 0x00);
        EXPECT_EQ(next->inputEvents, 0x0000);
    }
}

TEST(IdnHello, SequenceGapsAreLoggedAndFlagged) {
    ServerHarness h;
    // The first packet on a connection sets the starting number, whatever it is; 5 draws no
    // complaint, as the count of two log lines below confirms.
    ASSERT_TRUE(h.sendAck(enc::rtPacket(0x41, 0, 5)));
    const auto lost = h.sendAck(enc::rtPacket(0x41, 0, 7));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->inputEvents, 0x0010);
    EXPECT_TRUE(h.env.logged("127.0.0.1:40000,cg<0>|IDN-RT: Out of sequence (1 lost), expected 0006, got 0007"))
        << h.env.all();
    // After 7 the server expects 8, not the skipped 6. The late packet is thus 8 - 6 = 2 early,
    // and it is flagged with the same bit as a loss.
    const auto early = h.sendAck(enc::rtPacket(0x41, 0, 6));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->inputEvents, 0x0010);
    EXPECT_TRUE(h.env.logged("|IDN-RT: Out of sequence (2 early), expected 0008, got 0006")) << h.env.all();
    EXPECT_EQ(h.env.count("Out of sequence"), 2u);
    // Wraps at 16 bits without a complaint.
    ServerHarness w;
    ASSERT_TRUE(w.sendAck(enc::rtPacket(0x41, 0, 0xFFFF)));
    const auto wrapped = w.sendAck(enc::rtPacket(0x41, 0, 0x0000));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->inputEvents, 0);
}

TEST(IdnHello, ClientGroupsAndPeersGetSeparateConnections) {
    ServerHarness h;
    // A connection is identified by address, port and client group: 40000 with group 0, 40000 with
    // group 3 and 40001 with group 0 make three. The fourth packet finds the first connection
    // again.
    h.send(enc::rtPacket(0x40, 0, 1), 1000, 40000);
    h.send(enc::rtPacket(0x40, 3, 1), 1000, 40000);
    h.send(enc::rtPacket(0x40, 0, 1), 1000, 40001);
    h.send(enc::rtPacket(0x40, 0, 2), 1000, 40000);
    EXPECT_EQ(h.server.connectionCount(), 3u);
    EXPECT_EQ(h.server.sessionCount(), 3u);
    // Abort ends only the connection of that peer and group.
    EXPECT_FALSE(h.send(enc::abortRequest(3, 9), 1000, 40000));
    EXPECT_EQ(h.server.connectionCount(), 2u);
    EXPECT_TRUE(h.env.logged("127.0.0.1:40000,cg<3>|Link: Connection stop"));
    h.server.tick(&h.env, 2000);  // the cancelled session goes at the next tick
    EXPECT_EQ(h.server.sessionCount(), 2u);
}

TEST(IdnHello, CloseEndsTheConnectionAfterItsMessage) {
    ServerHarness h;
    enc::StreamWriter writer(0, enc::layoutXY16RGB8());
    ASSERT_TRUE(h.sendAck(enc::rtPacket(0x41, 0, 0, voidRouting())));
    EXPECT_EQ(h.server.connectionCount(), 1u);
    const auto ack = h.sendAck(writer.close(true));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, 0x00);
    // The connection is gone as soon as the closing packet has been handled, but its session lives
    // on until the tick below removes it.
    EXPECT_EQ(h.server.connectionCount(), 0u);
    EXPECT_TRUE(h.env.logged("|Link: Connection close"));
    EXPECT_TRUE(h.env.logged("|Session: Regular close"));
    h.server.tick(&h.env, 2000);
    EXPECT_EQ(h.server.sessionCount(), 0u);
}

TEST(IdnHello, SilentClientTimesOutAfterOneSecondOfServerTime) {
    ServerHarness h;
    enc::StreamWriter writer(0, enc::layoutXY16RGB8());
    std::vector<enc::TestSample> samples(100);
    h.send(writer.wave(samples, 10000), 5000);
    ASSERT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Wave);
    // The client was last heard at 5000. A silence of exactly 1000000 us is still allowed; one
    // microsecond more ends the connection.
    h.server.tick(&h.env, 5000 + 1000000);
    EXPECT_EQ(h.server.connectionCount(), 1u);
    h.server.tick(&h.env, 5000 + 1000001);
    EXPECT_EQ(h.server.connectionCount(), 0u);
    EXPECT_EQ(h.server.sessionCount(), 0u);  // destroyed at the same tick
    EXPECT_TRUE(h.env.logged("127.0.0.1:40000,cg<0>|Link: Connection timeout, dt=1000001"));
    EXPECT_TRUE(h.env.logged("|Session: Immediate close"));
    // The channel was released and the output closes once the feeder drained it.
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Flushing);
    int mode = 0;
    // Plays the feeder's part. The output stays in Flushing while its buffers are unread and can
    // close only at a tick after they are consumed.
    h.drain(*h.beamAdapter, mode);
    h.server.tick(&h.env, 5000 + 1000002);
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Closed);
    // Time wraps at 32 bits; differences are signed.
    ServerHarness w;
    w.send(enc::rtPacket(0x40, 0, 1), 0xFFFFFF00u);
    // From 0xFFFFFF00 to 0x00000100 only 512 us pass across the wrap. Comparing the raw values
    // instead of their difference would misjudge the silence.
    w.server.tick(&w.env, 0x00000100u);
    EXPECT_EQ(w.server.connectionCount(), 1u);
    // The unsigned sum wraps to 999745, a small number that is nevertheless 1000001 us after the
    // last packet.
    w.server.tick(&w.env, 0xFFFFFF00u + 1000001u);
    EXPECT_EQ(w.server.connectionCount(), 0u);
}

TEST(IdnHello, SessionWithoutChannelMessagesReleasesItsChannelsButKeepsTheConnection) {
    ServerHarness h;
    enc::StreamWriter writer(0, enc::layoutXY16RGB8());
    h.send(writer.wave(std::vector<enc::TestSample>(100), 10000), 5000);
    ASSERT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Wave);
    // Header-only packets keep the connection alive but carry no message.
    for (std::uint32_t t = 5000 + 500000; t <= 5000 + 1500000; t += 500000) {
        h.send(enc::rtPacket(0x40, 0, writer.nextSequence()), t);
        // The packet built here is thrown away. The send above used the next number without
        // consuming it, and without this call the following packet would repeat it and be logged
        // as out of sequence.
        writer.packet({});  // count the sequence number
        h.server.tick(&h.env, t);
    }
    EXPECT_TRUE(h.env.logged("127.0.0.1:40000,cg<0>|Session: Inactivity timeout")) << h.env.all();
    EXPECT_EQ(h.server.connectionCount(), 1u);
    EXPECT_EQ(h.server.sessionCount(), 1u);
    EXPECT_EQ(h.server.firstConnection()->session->openChannelCount(), 0u);
    EXPECT_NE(h.beamOutput.state(), STDLaproGraphicOutput::Wave);
    EXPECT_EQ(h.env.count("Out of sequence"), 0u);
    // Streaming again with a configuration reattaches the channel.
    writer.resendConfig();
    h.send(writer.wave(std::vector<enc::TestSample>(100), 10000), 5000 + 1600000);
    EXPECT_EQ(h.beamOutput.state(), STDLaproGraphicOutput::Wave);
}

TEST(IdnHello, ServiceMapSkipsDisabledServicesAndCutsLongNames) {
    ServerHarness h;
    // Service settings are changed after the server is set up, so the map must be built from their
    // values at the time of the request.
    h.cube.enabled = 0;
    h.beam.name = "OL A name of more than twenty characters";
    const auto reply = h.send(enc::serviceMapRequest(1));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 8u + 24u);
    EXPECT_EQ((*reply)[7], 1);
    // The single entry starts at byte 8 and its name at byte 12, after 4 bytes of entry data. A
    // cut name uses all 20 bytes and has no terminator.
    EXPECT_EQ(Bytes(reply->begin() + 12, reply->end()), Bytes(h.beam.name.begin(), h.beam.name.begin() + 20));
}

TEST(IdnHello, HostNameThatDoesNotFitIsReplaced) {
    char field[20];
    // The longest name that is kept has 18 characters. With 19 characters, or with a null pointer,
    // the whole name is replaced by the fallback and not shortened.
    SockIDNServer::makeHostNameField("exactly-18-chars-x", field);
    EXPECT_STREQ(field, "exactly-18-chars-x");
    SockIDNServer::makeHostNameField("nineteen-characters", field);
    EXPECT_STREQ(field, "orvane-link");
    SockIDNServer::makeHostNameField(nullptr, field);
    EXPECT_STREQ(field, "orvane-link");
}

}  // namespace
