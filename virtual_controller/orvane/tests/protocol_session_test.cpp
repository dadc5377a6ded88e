// Sessions over loopback TCP. The process clock is a ManualClock, so no
// timeout fires unless a test moves time on; the welcome's clock base is then
// known exactly.

#include <gtest/gtest.h>

#include <limits>

#include "host_fixture.hpp"
#include "platform/clock.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "virtual_controller/orvane/protocol_codec.hpp"
#include "virtual_controller/orvane/protocol_endpoint.hpp"
#include "virtual_controller/peer_text.hpp"

using namespace orvane_link::virtual_controller;
using namespace orvane_link::virtual_controller::orvane_protocol;
using namespace orvane::test;
using orvane::platform::ManualClock;
using orvane::platform::ScopedClockOverride;

namespace {

// This is 1000 s in nanoseconds. WelcomeNegotiatesModeChannelsAndRate does not move the clock, so
// it can compare the Welcome's clock base with this exact value.
constexpr std::int64_t kStartNs = 1'000'000'000'000LL;

// The members are declared in the order they depend on each other, and C++ destroys them in
// reverse. The host therefore goes first, while the log capture and the manual clock it runs under
// still exist. Moving host above them would let its threads outlive the clock override. Each test
// must call startHost before it uses target() or host, because the fixture does not start one
// itself.
class OrvaneSessionTest : public ::testing::Test {
protected:
    ManualClock clock{kStartNs};
    ScopedClockOverride clockOverride{clock};
    LogCapture logs;

    std::unique_ptr<RunningHost> host;

    // ASSERT_TRUE needs a function that returns void, so this cannot hand the host back. A failed
    // assertion leaves only startHost, not the calling test. The new RunningHost is constructed
    // before the assignment destroys an old one, so a test that starts several hosts resets host
    // first.
    void startHost(const Options& extra = {}, TargetInfo info = targetInfo("dac-1", "Stage left")) {
        host = std::make_unique<RunningHost>(extra, std::move(info));
        ASSERT_TRUE(host->started);
    }
    RecordingTarget& target() { return *host->target; }

    // Returns the Welcome, or nullopt when either the connection or the handshake fails. Unlike a
    // bare sender.hello(), this also gets the session past StartStream, so points may be sent
    // right after it. A bare hello() followed by points ends with "expected StartStream".
    std::optional<Welcome> connectAndHandshake(OrvaneSender& sender,
                                               const Hello& hello = OrvaneSender::defaultHello()) {
        if (!sender.connect(host->port)) return std::nullopt;
        return sender.handshake(hello);
    }

    // The reason of the n-th ended line (1-based), once it is written.
    std::string endReason(std::size_t n = 1) {
        const std::string tag = "[OrvaneProtocolHost] session ended";
        // The session writes its ended line from its own thread, so the helper polls for it.
        // EXPECT is used because ASSERT cannot appear in a function that returns a string, and so
        // the size check below must still guard the index.
        EXPECT_TRUE(waitUntil([&] { return logs.infoContaining(tag).size() >= n; })) << "no ended line " << n;
        const auto lines = logs.infoContaining(tag);
        if (lines.size() < n) return {};
        const std::string& line = lines[n - 1];
        const auto at = line.find(" reason ");
        // The marker " reason " is 8 characters long with both spaces, so at + 8 is the first
        // character of the reason, which runs to the end of the line. A line without the marker
        // gives an empty string, which fails the caller's comparison.
        return at == std::string::npos ? std::string() : line.substr(at + 8);
    }

    // Availability changes on the session's thread some time after the sender sees its connection
    // close. A test that connects again must wait for this first, or the next Hello may be
    // rejected as busy.
    bool endpointReleased() {
        return waitUntil([&] { return host->availability() == "available"; });
    }
};

// Starts from the default Hello so that only the three negotiated fields differ, and the rest
// stays valid for the decoder.
Hello helloWith(std::uint16_t mode, std::uint8_t channels, std::uint32_t rate) {
    Hello h = OrvaneSender::defaultHello();
    h.streamMode = mode;
    h.userChannels = channels;
    h.pointRate = rate;
    return h;
}

// ---- handshake ----------------------------------------------------------------

TEST_F(OrvaneSessionTest, WelcomeNegotiatesModeChannelsAndRate) {
    struct Case {
        const char* name;
        std::uint32_t targetMax;
        Hello hello;
        std::uint16_t mode;
        std::uint8_t channels;
        std::uint32_t rate;
        std::uint32_t maxRate;
    };
    // Each row gives the target's maximum rate, the Hello, and then the mode, channels, rate and
    // maximum rate expected in the Welcome. A target maximum of 0 leaves the endpoint's own
    // 100000. A requested rate of 0 becomes 30000, 200000 is lowered to the target's 40000, and 10
    // is raised to 1000. Mode 2 is answered as 3, mode 1 as 0, and 5 channels are cut to 2.
    const Case cases[] = {
        {"mode 2, 5 channels, rate 0", 0, helloWith(2, 5, 0), 3, 2, 30000, 100000},
        {"mode 3", 0, helloWith(3, 1, 45000), 3, 1, 45000, 100000},
        {"mode 1 is raw", 0, helloWith(1, 0, 45000), 0, 0, 45000, 100000},
        {"rate above the target", 40000, helloWith(0, 2, 200000), 0, 2, 40000, 40000},
        {"rate below the minimum", 40000, helloWith(0, 2, 10), 0, 2, 1000, 40000},
    };
    for (const auto& c : cases) {
        startHost({}, targetInfo("dac", "Dac", c.targetMax));
        OrvaneSender sender;
        ASSERT_TRUE(sender.connect(host->port)) << c.name;
        const auto reply = sender.hello(c.hello);
        ASSERT_TRUE(reply.welcome.has_value()) << c.name;
        const Welcome& w = *reply.welcome;
        // The host numbers its own records from 1, and the Welcome is the first one it sends on a
        // connection.
        EXPECT_EQ(reply.sequence, 1u) << c.name;
        EXPECT_EQ(w.streamMode, c.mode) << c.name;
        EXPECT_EQ(w.userChannels, c.channels) << c.name;
        EXPECT_EQ(w.pointRate, c.rate) << c.name;
        EXPECT_EQ(w.maxPointRate, c.maxRate) << c.name;
        EXPECT_EQ(w.maxFramePoints, 300000u) << c.name;
        EXPECT_EQ(w.maxRecordPayloadBytes, 4194304u) << c.name;
        EXPECT_EQ(w.clockBaseNs, static_cast<std::uint64_t>(kStartNs)) << c.name;
        EXPECT_EQ(w.trailer, 5u) << c.name;
        sender.disconnect();
        // The host must be gone before the next round, since startHost builds the new one before
        // it releases the old one.
        host.reset();
    }
}

TEST_F(OrvaneSessionTest, InvalidHelloGetsRejectCodeThreeWithTheDecoderText) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host->port));
    Bytes payload = encodeHelloPayload(OrvaneSender::defaultHello());
    // One byte is damaged in an otherwise valid payload, so the size checks pass and the decoder's
    // magic check is what fails. The record goes out through sendRecord because hello() would
    // encode a good payload.
    payload[3] = 'X';
    ASSERT_TRUE(sender.sendRecord(record_type::Hello, payload));
    const auto reply = sender.readRecord();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, record_type::Reject);
    EXPECT_EQ(reply->sequence, 1u);
    Reject reject;
    ASSERT_TRUE(decodeRejectPayload(reply->payload, reject));
    EXPECT_EQ(reject.code, 3);
    EXPECT_EQ(reject.text, "invalid protocol magic");
    EXPECT_TRUE(sender.waitPeerClosed());
    // Not accepted: no log line, the target untouched.
    EXPECT_TRUE(logs.infoContaining("[OrvaneProtocolHost]").empty());
    EXPECT_EQ(target().resets(), 0);
}

TEST_F(OrvaneSessionTest, FirstRecordOtherThanHelloClosesSilently) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host->port));
    ASSERT_TRUE(sender.startStream());
    EXPECT_TRUE(sender.waitPeerClosed());
    // With a zero wait this only looks for a record that has already arrived. None may be there:
    // the host closes without sending a Reject, unlike the answer to a malformed Hello.
    EXPECT_FALSE(sender.readRecord(std::chrono::milliseconds(0)).has_value());
    EXPECT_EQ(target().resets(), 0);
    EXPECT_TRUE(logs.infoContaining("[OrvaneProtocolHost]").empty());
}

TEST_F(OrvaneSessionTest, SilentConnectionIsClosedAfterTheHandshakeTimeout) {
    // The 100 ms are measured on the manual clock, while the waits given to waitPeerClosed are
    // real time. That is why 20 ms of looking can prove that nothing happens as long as the clock
    // is not moved.
    startHost({{"handshake_timeout_ms", "100"}});
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host->port));
    // Time stands still: the connection stays open however long we look.
    EXPECT_FALSE(sender.waitPeerClosed(std::chrono::milliseconds(20)));
    // The clock is moved on repeatedly, because the session thread may read its starting time only
    // after the first step. A single advance could then be lost and the test would hang until its
    // wait ran out.
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceMs(100);
        return sender.waitPeerClosed(std::chrono::milliseconds(5));
    }));
    EXPECT_EQ(target().resets(), 0);
}

TEST_F(OrvaneSessionTest, PointsBeforeStartStreamEndTheSessionWithOneEndedLine) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host->port));
    ASSERT_TRUE(sender.hello(OrvaneSender::defaultHello()).welcome.has_value());
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(10, 2)));
    EXPECT_TRUE(sender.waitPeerClosed());
    // The target is reset once when a session claims the endpoint and once when that session ends,
    // so a count of 2 means the claim was fully undone. The claim happens at the Hello, which is
    // why the count reaches 2 here although the stream was not started.
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.resets() == 2; }));
    EXPECT_TRUE(endpointReleased());
    EXPECT_EQ(logs.infoContaining("session accepted").size(), 1u);
    EXPECT_EQ(endReason(), "expected StartStream");
    EXPECT_EQ(logs.infoContaining("session ended").size(), 1u);
    EXPECT_EQ(target().continuousChunks(), 0u);
}

TEST_F(OrvaneSessionTest, SecondSenderIsRejectedAndBusyLinesAreRateLimited) {
    startHost({{"session_timeout_ms", "60000"}});  // the first session outlives the clock moves below
    OrvaneSender first;
    ASSERT_TRUE(connectAndHandshake(first));
    EXPECT_TRUE(logs.waitForInfo("session accepted Stage left remote 127.0.0.1:"));

    // Connects one more sender under its own name while the first still holds the endpoint. The
    // name appears in the log line, which shows which attempt was logged. The EXPECTs do not stop
    // the lambda, so the reject is tested again before it is read.
    auto rejectOnce = [&](const std::string& name) {
        OrvaneSender other;
        EXPECT_TRUE(other.connect(host->port));
        Hello h = OrvaneSender::defaultHello();
        h.name = name;
        const auto reply = other.hello(h);
        EXPECT_TRUE(reply.reject.has_value());
        if (reply.reject) {
            EXPECT_EQ(reply.reject->code, 2);
            EXPECT_EQ(reply.reject->text, "Endpoint already has an active session.");
            EXPECT_EQ(reply.sequence, 1u);
        }
        EXPECT_TRUE(other.waitPeerClosed());
    };
    const std::string busy = "[OrvaneProtocolHost] rejected busy session";
    rejectOnce("second");
    // The log is read without waiting, so the test relies on the busy line being written before
    // the rejected connection is closed.
    EXPECT_EQ(logs.infoContaining(busy), std::vector<std::string>{busy + " Stage left sender second rejections 1"});
    clock.advanceMs(300);
    rejectOnce("third");
    clock.advanceMs(300);
    rejectOnce("fourth");
    EXPECT_EQ(logs.infoContaining(busy).size(), 1u);
    // The rejections fall at 0, 300, 600 and 1500 ms. The first is logged with a count of 1, and
    // the next two come within a second of it and are only counted. The fourth is logged with 3,
    // which covers "third", "fourth" and "fifth".
    clock.advanceMs(900);  // 1.5 s after the first rejection
    rejectOnce("fifth");
    const auto lines = logs.infoContaining(busy);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], busy + " Stage left sender fifth rejections 3");

    // The first session was never disturbed.
    ASSERT_TRUE(first.sendPoints(makeTestPoints(5, 2)));
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 5; }));
}

// ---- raw streaming --------------------------------------------------------------

TEST_F(OrvaneSessionTest, RawPointsArriveAsOneChunkPerRecord) {
    startHost();
    OrvaneSender sender;
    const auto welcome = connectAndHandshake(sender);
    ASSERT_TRUE(welcome.has_value());
    EXPECT_EQ(target().resets(), 1);
    EXPECT_EQ(host->availability(), "busy");

    const auto points = makeTestPoints(300, 2, 7);
    ASSERT_TRUE(sender.sendPoints(points));
    ASSERT_TRUE(sender.sendPointPayload({}));  // an empty record is accepted and hands over nothing
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(1, 2)));
    // Records are handled in order, so a count of exactly 2 after three records shows that the
    // empty one in the middle produced no chunk.
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousChunks() == 2; }));
    const auto chunks = target().chunks();
    EXPECT_EQ(chunks[0].chunk.points, protocolPointsToLaserPoints(points));
    // 300 points at 30000 per second last 10 ms, which is 10000 us.
    EXPECT_EQ(chunks[0].chunk.durationUs, 10000u);
    EXPECT_EQ(chunks[0].chunk.pointRate, std::optional<std::uint32_t>(30000));
    EXPECT_EQ(chunks[1].chunk.points.size(), 1u);
    EXPECT_EQ(chunks[1].chunk.durationUs, 33u);  // 33.3 us rounded

    ASSERT_TRUE(sender.close());
    // A Close record gives this reason. Dropping the connection without one gives "End of file"
    // instead, as SenderClosingBetweenRecordsEndsWithEndOfFile shows.
    EXPECT_EQ(endReason(), "orderly close");
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.resets() == 2; }));
    EXPECT_TRUE(endpointReleased());
    EXPECT_NE(logs.infoContaining("session ended Stage left remote 127.0.0.1:").size(), 0u);
}

TEST_F(OrvaneSessionTest, RecordsArriveWholeHoweverTheStreamIsCut) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender).has_value());
    const std::uint8_t channels = sender.userChannels();

    // Twenty small records and one larger than the session's read buffer,
    // all in one write; then one record a byte at a time.
    std::vector<std::vector<ProtocolPoint>> sent;
    Bytes burst;
    sent.reserve(21);
    // The records hold 3 to 22 points, so their boundaries fall at irregular places in the read
    // buffer. Many records may then arrive in one read, and one record may be split over two.
    for (int k = 0; k < 20; ++k) sent.push_back(makeTestPoints(3 + k, channels, static_cast<std::uint32_t>(k)));
    sent.push_back(makeTestPoints(12000, channels, 99));
    for (const auto& points : sent) {
        const Bytes record = encodeRecord(record_type::PointData, 0, 0, encodePointDataPayload(points, channels));
        burst.insert(burst.end(), record.begin(), record.end());
    }
    // Checks the test's own premise. If the buffer grew past half the burst, the large record
    // might no longer need several reads, and the test would pass without covering that path.
    ASSERT_GT(burst.size(), 2 * SocketReader::kBufferSize);
    ASSERT_TRUE(sender.sendBytes(burst));
    // This 22nd entry goes past the reserved 21 and may move the vector's storage. That is
    // harmless here because the loop holding references into it is over, and sent.back() is taken
    // only afterwards.
    sent.push_back(makeTestPoints(5, channels, 7));
    const Bytes last = encodeRecord(record_type::PointData, 0, 0, encodePointDataPayload(sent.back(), channels));
    for (const std::uint8_t byte : last) ASSERT_TRUE(sender.sendBytes(Bytes{byte}));

    const std::size_t expected = sent.size();
    ASSERT_TRUE(target().waitFor([&](const RecordingTarget& t) { return t.continuousChunks() == expected; }));
    const auto chunks = target().chunks();
    ASSERT_EQ(chunks.size(), expected);
    for (std::size_t k = 0; k < expected; ++k) {
        SCOPED_TRACE(k);
        // Chunks are compared by index, so this checks the order and the boundaries as well as the
        // content. Merged or split records would shift every later chunk.
        EXPECT_EQ(chunks[k].chunk.points, protocolPointsToLaserPoints(sent[k]));
    }
}

TEST_F(OrvaneSessionTest, ChunkDurationRoundsAndClamps) {
    struct Case {
        std::uint64_t points;
        std::uint32_t rate;
        std::uint32_t expected;
    };
    // The duration is points * 1000000 / rate, rounded to the nearest microsecond and clamped to
    // 32 bits. One point at 7 per second gives 142857.14 and so 142857. At 1 point per second,
    // 4294 points give 4294000000, which still fits, while 4295 points give 4295000000, which
    // exceeds 4294967295 and is clamped. A rate of 0 gives 0 instead of a division by zero.
    const Case cases[] = {
        {300, 30000, 10000},
        {1, 7, 142857},
        {1, 2'000'000, 1},  // 0.5 rounds away from zero
        {1, 3'000'000, 0},
        {0, 30000, 0},
        {10, 0, 0},
        {4294967295u, 1, std::numeric_limits<std::uint32_t>::max()},  // would not fit in 32 bits
        {4295, 1, std::numeric_limits<std::uint32_t>::max()},
        {4294, 1, 4'294'000'000u},
    };
    for (const auto& c : cases) EXPECT_EQ(chunkDurationUs(c.points, c.rate), c.expected) << c.points << "@" << c.rate;
}

TEST_F(OrvaneSessionTest, SlowRateChunkDuration) {
    // Without this option the requested rate of 7 would be raised to the default minimum of 1000,
    // and the single point would last 1000 us instead of 142857.
    startHost({{"min_point_rate", "1"}});
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender, helloWith(0, 0, 7)));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(1, 0)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousChunks() == 1; }));
    EXPECT_EQ(target().chunks()[0].chunk.durationUs, 142857u);
}

TEST_F(OrvaneSessionTest, StreamConfigChangesRateAndChannels) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    // The arguments are rate, mode and channels. From here on the points must be encoded with one
    // channel, because the session works out the point size from the configured channel count. The
    // config needs no reply: records are handled in order, so it applies to the very next points.
    ASSERT_TRUE(sender.streamConfig(60000, 0, 1));
    const auto one = makeTestPoints(60, 1);
    ASSERT_TRUE(sender.sendPoints(one));
    ASSERT_TRUE(sender.streamConfig(0, 7, 0));  // rate 0 keeps 60000; mode 7 is raw
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(6, 0)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousChunks() == 2; }));
    const auto chunks = target().chunks();
    EXPECT_EQ(chunks[0].chunk.points, protocolPointsToLaserPoints(one));
    EXPECT_EQ(chunks[0].chunk.pointRate, std::optional<std::uint32_t>(60000));
    EXPECT_EQ(chunks[0].chunk.durationUs, 1000u);
    EXPECT_EQ(chunks[1].chunk.pointRate, std::optional<std::uint32_t>(60000));
    // 6 points at the kept rate of 60000 last 100 us. Had the rate of 0 fallen back to 30000, this
    // would be 200.
    EXPECT_EQ(chunks[1].chunk.durationUs, 100u);
}

TEST_F(OrvaneSessionTest, ClockProbesAreEchoedInSequence) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    auto echo = sender.clockProbe(0x0102030405060708ULL);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->type, record_type::ClockEcho);
    // The Welcome took sequence 1, so the echoes are numbered 2 and 3. Records that the sender
    // writes do not advance this counter.
    EXPECT_EQ(echo->sequence, 2u);
    EXPECT_EQ(echo->flags, 0);
    // The probe's value travels with its most significant byte first and comes back byte for byte,
    // so 0x0102030405060708 reads as 1 to 8.
    EXPECT_EQ(echo->payload, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    echo = sender.clockProbe(42);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->sequence, 3u);

    // A probe of 4 bytes is too short for the 64-bit value. A record type that the session does
    // act on must be well formed, and a bad one ends the session instead of being skipped.
    ASSERT_TRUE(sender.sendRecord(record_type::ClockProbe, {1, 2, 3, 4}));
    EXPECT_EQ(endReason(), "invalid protocol record");
    EXPECT_TRUE(sender.waitPeerClosed());
}

TEST_F(OrvaneSessionTest, UnknownRecordTypesAreSkipped) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    // The list mixes an unassigned type with known ones that make no sense from a sender in
    // mid-stream. The first element is written as a uint16_t because the elements of a braced list
    // in a range for must all have the same type.
    for (std::uint16_t type : {std::uint16_t{0x0300}, record_type::Hello, record_type::Welcome, record_type::Reject,
                               record_type::StartStream, record_type::ClockEcho}) {
        // The three bytes are no valid payload for a Hello or a Welcome, so a session that tried
        // to decode them would fail. The points sent afterwards arrive only if each skipped
        // payload was also consumed in full, leaving the reader at the next header.
        ASSERT_TRUE(sender.sendRecord(type, {9, 9, 9}));
    }
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(3, 2)));
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 3; }));
    EXPECT_TRUE(logs.infoContaining("session ended").empty());
}

// A streaming sender that only sends records it skips holds the endpoint no
// longer than a silent one would hold its handshake.
TEST_F(OrvaneSessionTest, OnlySkippedRecordsForTheHandshakeTimeoutEndTheSessionAsAnIdleOne) {
    startHost({{"handshake_timeout_ms", "500"}});
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    // Skipped records between records acted on: 2.4 s and the session lives.
    for (std::uint64_t k = 0; k < 6; ++k) {
        // Waiting for the echo makes sure that the session has acted on the probe before the clock
        // moves. Each gap between probes is then 400 ms, under the limit of 500, although the six
        // rounds add up to 2400 ms.
        ASSERT_TRUE(sender.clockProbe(k).has_value());
        ASSERT_TRUE(sender.sendRecord(0x0300, {9}));
        clock.advanceMs(400);
    }
    ASSERT_TRUE(sender.clockProbe(99).has_value());  // acted on at this instant
    EXPECT_TRUE(logs.infoContaining("session ended").empty());
    // Then only skipped records, one every 100 ms: the session ends once 500 ms
    // have passed since the probe, though bytes keep arriving.
    int steps = 0;
    bool closed = false;
    while (!closed && steps < 20) {
        ASSERT_TRUE(sender.sendRecord(0x0300, {9}));
        // The 50 ms of real time let the session handle the skipped record and check its deadline
        // before the clock moves again. Without this pause the steps could run ahead of the
        // session thread and the count below would mean nothing.
        closed = sender.waitPeerClosed(std::chrono::milliseconds(50));
        if (!closed) {
            clock.advanceMs(100);
            ++steps;
        }
    }
    EXPECT_TRUE(closed);
    // Five steps of 100 ms make exactly the 500 ms allowed, so fewer would mean that the session
    // ended early. A sixth step is tolerated because the session may notice the deadline one
    // record late.
    EXPECT_GE(steps, 5);
    EXPECT_LE(steps, 6);
    EXPECT_EQ(endReason(), "session inactivity timeout");
    EXPECT_TRUE(endpointReleased());
    EXPECT_EQ(target().resets(), 2);
}

TEST_F(OrvaneSessionTest, ScannerSyncReachesTheTarget) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    // A delay of -1 checks that the sign survives encoding and decoding; read as unsigned it would
    // arrive as a huge positive value.
    ASSERT_TRUE(sender.scannerSync(-1, true));
    ASSERT_TRUE(sender.scannerSync(250000, false));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.scannerSyncs().size() == 2; }));
    const auto syncs = target().scannerSyncs();
    EXPECT_EQ(syncs[0].colourDelayNs, -1);
    EXPECT_TRUE(syncs[0].enabled);
    EXPECT_EQ(syncs[1].colourDelayNs, 250000);
    EXPECT_FALSE(syncs[1].enabled);
    ASSERT_TRUE(sender.sendRecord(record_type::ScannerSync, Bytes(8, 0)));
    EXPECT_EQ(endReason(), "invalid protocol record");
}

// ---- counted frames -----------------------------------------------------------------

class OrvaneFrameTest : public OrvaneSessionTest {
protected:
    // This belongs to the derived class, so it is destroyed before the host in the base class, and
    // the connection is dropped while the host is still running.
    OrvaneSender sender;
    Welcome welcome;

    // Leaves every test of this class with a streaming session in frame mode, at 2 channels and
    // 30000 points per second, and with the Welcome kept for its clock base. When an assertion
    // fails here, GoogleTest does not run the test body.
    void SetUp() override {
        startHost({{"max_frame_points", "5000"}});
        auto w = connectAndHandshake(sender, helloWith(3, 2, 30000));
        ASSERT_TRUE(w.has_value());
        ASSERT_EQ(w->streamMode, 3);
        welcome = *w;
    }
};

TEST_F(OrvaneFrameTest, CountedFrameIsSubmittedWhole) {
    const auto a = makeTestPoints(400, 2, 1);
    const auto b = makeTestPoints(400, 2, 2);
    const auto c = makeTestPoints(200, 2, 3);
    // The marker announces the total, and no record marks the end of a frame. The frame is
    // submitted when the count is reached, here by the third record: 400 + 400 + 200 = 1000.
    ASSERT_TRUE(sender.frameMarker(1000));
    ASSERT_TRUE(sender.sendPoints(a));
    ASSERT_TRUE(sender.sendPoints(b));
    ASSERT_TRUE(sender.sendPoints(c));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.frames().size() == 1; }));
    const auto frame = target().frames()[0].frame;
    ASSERT_EQ(frame.slices.size(), 1u);
    std::vector<ProtocolPoint> all = a;
    all.insert(all.end(), b.begin(), b.end());
    all.insert(all.end(), c.begin(), c.end());
    EXPECT_EQ(frame.slices[0].points, protocolPointsToLaserPoints(all));
    // 1000 points at 30000 per second last 33333.3 us, which is rounded down. The duration is
    // taken from the whole frame, not summed from the three records.
    EXPECT_EQ(frame.slices[0].durationUs, 33333u);
    EXPECT_EQ(frame.slices[0].pointRate, std::optional<std::uint32_t>(30000));
    EXPECT_EQ(frame.pointRate, std::optional<std::uint32_t>(30000));
    EXPECT_FALSE(frame.targetTime.has_value());
    EXPECT_FALSE(frame.clearPrefetch);
    EXPECT_EQ(target().continuousChunks(), 0u);

    // Points without a new marker are refused.
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(1, 2)));
    EXPECT_EQ(endReason(), "invalid protocol record");
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.resets() == 2; }));
    EXPECT_EQ(target().frames().size(), 1u);
}

TEST_F(OrvaneFrameTest, TargetTimeAndFrameRate) {
    ASSERT_TRUE(sender.frameMarker(100, 50000, 5'000'000));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(100, 2)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.frames().size() == 1; }));
    const auto frame = target().frames()[0].frame;
    // The marker's time is an offset from the clock base in the Welcome, not an absolute time.
    // With a base of 1000 s, an offset of 5000000 ns gives 1000005000000.
    EXPECT_EQ(frame.targetTime, std::optional<std::uint64_t>(welcome.clockBaseNs + 5'000'000));
    EXPECT_EQ(frame.pointRate, std::optional<std::uint32_t>(50000));
    EXPECT_EQ(frame.slices[0].durationUs, 2000u);

    // The marker's rate, limited to the endpoint's range, became the session's rate.
    ASSERT_TRUE(sender.frameMarker(10, 900000));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(10, 2)));
    ASSERT_TRUE(sender.frameMarker(10));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(10, 2)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.frames().size() == 3; }));
    EXPECT_EQ(target().frames()[1].frame.pointRate, std::optional<std::uint32_t>(100000));
    EXPECT_EQ(target().frames()[2].frame.pointRate, std::optional<std::uint32_t>(100000));
}

TEST_F(OrvaneFrameTest, OverflowingPointsEndTheSessionAndSubmitNothing) {
    ASSERT_TRUE(sender.frameMarker(1000));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(600, 2)));
    // 600 + 600 exceeds the announced 1000. The record is refused as a whole: it is not split at
    // 1000, and the 600 points already held are dropped with the session.
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(600, 2)));
    EXPECT_EQ(endReason(), "invalid protocol record");
    EXPECT_TRUE(target().frames().empty());
}

TEST_F(OrvaneFrameTest, StreamConfigDiscardsThePendingFrame) {
    ASSERT_TRUE(sender.frameMarker(1000));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(400, 2, 1)));
    // A marker sent while a frame is pending ends the session, so the next marker is accepted only
    // because this config dropped the 400 points. It has to name mode 3 again to stay in frame
    // mode, while a rate of 0 keeps the current one.
    ASSERT_TRUE(sender.streamConfig(0, 3, 2));
    ASSERT_TRUE(sender.frameMarker(1000));
    const auto fresh = makeTestPoints(1000, 2, 9);
    ASSERT_TRUE(sender.sendPoints(fresh));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.frames().size() == 1; }));
    EXPECT_EQ(target().frames()[0].frame.slices[0].points, protocolPointsToLaserPoints(fresh));
}

TEST_F(OrvaneSessionTest, HugeAnnouncedFrameDoesNotCommitItsMemoryUpFront) {
    // A marker may announce up to max_frame_points; the points that really
    // arrive decide what is held. Here the sender announces a lot, sends a
    // little and leaves: nothing is submitted and the endpoint is free again.
    startHost({{"max_frame_points", "4294967295"}});
    OrvaneSender big;
    ASSERT_TRUE(connectAndHandshake(big, helloWith(3, 0, 30000)));
    ASSERT_TRUE(big.frameMarker(4294967295u, 1));
    ASSERT_TRUE(big.sendPoints(makeTestPoints(100, 0)));
    ASSERT_TRUE(big.close());
    // Closing with an incomplete frame is still an orderly close. The 100 points held for it are
    // thrown away, not submitted as a shorter frame.
    EXPECT_EQ(endReason(), "orderly close");
    EXPECT_TRUE(target().frames().empty());
    EXPECT_TRUE(endpointReleased());
}

TEST_F(OrvaneSessionTest, LargestFrameDurationIsClamped) {
    // Both options are needed. The higher frame limit lets the large count through, and without
    // the lower minimum rate the marker's 1 would be raised to 1000. The frame would then last 5 s
    // and would not reach the clamp.
    startHost({{"max_frame_points", "4294967295"}, {"min_point_rate", "1"}});
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender, helloWith(3, 0, 1)));
    ASSERT_TRUE(sender.frameMarker(5000, 1));  // 5000 s of points at 1 point per second
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(5000, 0)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.frames().size() == 1; }));
    // 5000 points at 1 per second make 5000000000 us, more than the 4294967295 that fit in 32
    // bits.
    EXPECT_EQ(target().frames()[0].frame.slices[0].durationUs, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(OrvaneSessionTest, RefusedFrameRecordsEndTheSession) {
    struct Case {
        const char* name;
        std::uint16_t mode;
        std::function<void(OrvaneSender&)> send;
    };
    // Each case breaks one rule in a session that is otherwise valid. 5001 is one above the
    // configured 5000, and 17 bytes is one more than a whole point of 16 at two channels. The
    // results of the sends are ignored, since the host may already be closing while the second
    // record of a case goes out.
    const Case cases[] = {
        {"points in frame mode without a marker", 3, [](OrvaneSender& s) { s.sendPoints(makeTestPoints(1, 2)); }},
        {"marker count 0", 3, [](OrvaneSender& s) { s.frameMarker(0); }},
        {"marker count above the limit", 3, [](OrvaneSender& s) { s.frameMarker(5001); }},
        {"marker in raw mode", 0, [](OrvaneSender& s) { s.frameMarker(10); }},
        {"marker while a frame is pending", 3,
         [](OrvaneSender& s) {
             s.frameMarker(10);
             s.frameMarker(10);
         }},
        {"marker of 27 bytes", 3, [](OrvaneSender& s) { s.sendRecord(record_type::FrameMarker, Bytes(27, 0)); }},
        {"stream config of 12 bytes", 0,
         [](OrvaneSender& s) { s.sendRecord(record_type::StreamConfig, Bytes(12, 0)); }},
        {"misaligned points", 0, [](OrvaneSender& s) { s.sendPointPayload(Bytes(17, 0)); }},
    };
    startHost({{"max_frame_points", "5000"}});
    std::size_t n = 0;
    for (const auto& c : cases) {
        OrvaneSender sender;
        ASSERT_TRUE(connectAndHandshake(sender, helloWith(c.mode, 2, 30000))) << c.name;
        c.send(sender);
        // One host serves all the cases and its log keeps growing, so the n-th case looks for the
        // n-th ended line. This works only while each case ends exactly one session.
        EXPECT_EQ(endReason(++n), "invalid protocol record") << c.name;
        EXPECT_TRUE(sender.waitPeerClosed()) << c.name;
        // The next case can complete its handshake only once this session has let go of the
        // endpoint; otherwise it would be rejected as busy.
        EXPECT_TRUE(endpointReleased()) << c.name;
    }
    EXPECT_TRUE(target().frames().empty());
    EXPECT_EQ(target().continuousChunks(), 0u);
}

// ---- limits, timeouts and ends ------------------------------------------------------------

TEST_F(OrvaneSessionTest, PayloadLimitIsCheckedBeforeThePayloadIsRead) {
    startHost({{"max_record_payload_bytes", "1024"}});
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    // Exactly the limit is read: 64 points of 16 bytes.
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(64, 2)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 64; }));
    // One byte more: only the header goes out, and the session ends at once.
    Bytes header;
    // A record header has 12 bytes: type, a 16-bit field, payload length and a 32-bit field.
    // Sending it alone proves the order of the checks. If the session read the payload first, it
    // would wait for bytes that do not come, and with the clock standing still no timeout would
    // end that wait.
    writeU16BE(header, record_type::PointData);
    writeU16BE(header, 0);
    writeU32BE(header, 1025);
    writeU32BE(header, 0);
    ASSERT_TRUE(sender.sendBytes(header));
    EXPECT_EQ(endReason(), "Orvane protocol record payload exceeds configured limit.");
}

TEST_F(OrvaneSessionTest, PauseBetweenRecordsKeepsTheSessionAStallMidRecordEndsIt) {
    startHost({{"session_timeout_ms", "1500"}});
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(2, 2)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 2; }));
    // 1000 ms is within the limit of 1500. The wait for the first two points before this step
    // makes sure that time does not move while that record is still being read.
    clock.advanceMs(1000);
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(3, 2)));
    ASSERT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 5; }));
    EXPECT_TRUE(logs.infoContaining("session ended").empty());

    // Half a record, then silence.
    const Bytes record = encodeRecord(record_type::PointData, 0, 0, encodePointDataPayload(makeTestPoints(4, 2), 2));
    // 20 bytes are the 12-byte header and 8 of the 64 payload bytes, so the session is left
    // waiting in the middle of a payload.
    ASSERT_TRUE(sender.sendBytes(Bytes(record.begin(), record.begin() + 20)));
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceMs(1500);
        return !logs.infoContaining("session ended").empty();
    }));
    EXPECT_EQ(endReason(), "session inactivity timeout");
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.resets() == 2; }));
    // The total is still 2 + 3. The started record of 4 points is dropped as a whole, not handed
    // over in part.
    EXPECT_EQ(target().continuousPoints(), 5u);
}

TEST_F(OrvaneSessionTest, QuietSessionLivesUntilItsDeadlineThenTimesOut) {
    startHost({{"session_timeout_ms", "1500"}});
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    // Time moves only here: a millisecond short of the deadline the session
    // still answers, and each answer starts its wait anew.
    for (std::uint64_t n = 0; n < 3; ++n) {
        // Three rounds of 1499 ms add up to 4497, about three times the timeout, so the session
        // survives only if each probe restarts the wait.
        clock.advanceMs(1499);
        ASSERT_TRUE(sender.clockProbe(n).has_value()) << n;
    }
    EXPECT_TRUE(logs.infoContaining("session ended").empty());
    // The last echo may reach us before the session waits again, and its
    // wait starts at whatever time it sees then: move time on until it ends.
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceMs(1500);
        return !logs.infoContaining("session ended").empty();
    }));
    EXPECT_EQ(endReason(), "session inactivity timeout");
    EXPECT_TRUE(sender.waitPeerClosed());
    EXPECT_TRUE(endpointReleased());
}

TEST_F(OrvaneSessionTest, SenderClosingBetweenRecordsEndsWithEndOfFile) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    sender.disconnect();
    EXPECT_EQ(endReason(), "End of file");
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.resets() == 2; }));
}

TEST_F(OrvaneSessionTest, SenderVanishingMidRecordFreesTheEndpoint) {
    startHost();
    {
        OrvaneSender sender;
        ASSERT_TRUE(connectAndHandshake(sender));
        const Bytes record = encodeRecord(record_type::PointData, 0, 0,
                                          encodePointDataPayload(makeTestPoints(100, 2), 2));
        // 700 bytes are the header and 43 complete points of 16 bytes. None of them may reach the
        // target, because a record counts only once it has arrived in full.
        ASSERT_TRUE(sender.sendBytes(Bytes(record.begin(), record.begin() + 700)));
    }  // gone without a Close
    EXPECT_EQ(endReason(), "End of file");
    EXPECT_TRUE(endpointReleased());
    EXPECT_EQ(target().continuousChunks(), 0u);

    // The next sender gets the endpoint at once.
    OrvaneSender next;
    ASSERT_TRUE(connectAndHandshake(next));
    ASSERT_TRUE(next.sendPoints(makeTestPoints(300, 2)));
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 300; }));
}

TEST_F(OrvaneSessionTest, StoppingTheHostEndsAWaitingSession) {
    startHost();
    OrvaneSender sender;
    ASSERT_TRUE(connectAndHandshake(sender));
    ASSERT_TRUE(sender.clockProbe(1).has_value());  // the session is streaming
    host->host->stop();
    // Waiting inside a read it is "server stopped"; caught between two
    // records, "closed".
    const std::string reason = endReason();
    EXPECT_TRUE(reason == "server stopped" || reason == "closed") << reason;
    // The count is read without waiting, so the reset that ends the session must be done by the
    // time stop() has returned and the ended line is written.
    EXPECT_EQ(target().resets(), 2);
    EXPECT_TRUE(sender.waitPeerClosed());
}

TEST_F(OrvaneSessionTest, ThirtyThirdConnectionIsRefused) {
    startHost();
    std::vector<std::unique_ptr<OrvaneSender>> senders;
    // Each of these connections takes a place without sending anything. The clock stands still, so
    // neither the handshake timeout nor the grace after which they could be replaced runs out.
    for (int n = 0; n < 32; ++n) {
        senders.push_back(std::make_unique<OrvaneSender>());
        ASSERT_TRUE(senders.back()->connect(host->port));
    }
    // The 32 are accepted (each has a session thread waiting for its Hello)
    // before the next one is looked at; the 33rd is closed at once.
    OrvaneSender extra;
    ASSERT_TRUE(extra.connect(host->port));
    EXPECT_TRUE(extra.waitPeerClosed());
    ASSERT_TRUE(waitUntil([&] { return !logs.errorLines().empty(); }));
    EXPECT_EQ(logs.errorLines()[0], "[OrvaneProtocolHost] connection limit reached Stage left 32");

    // Earlier connections are unaffected: one of them streams.
    ASSERT_TRUE(senders[5]->handshake().has_value());
    ASSERT_TRUE(senders[5]->sendPoints(makeTestPoints(10, 2)));
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 10; }));

    // Closed connections free their places: a new sender is served again
    // (and told the endpoint is busy).
    for (int n = 0; n < 5; ++n) senders[n]->disconnect();
    EXPECT_TRUE(waitUntil([&] {
        OrvaneSender probe;
        return probe.connect(host->port) && probe.hello(OrvaneSender::defaultHello()).reject.has_value();
    }));
}

// Every place taken: once past its grace, the oldest connection still before
// its StartStream (also one that has its Welcome) makes room for a new one;
// a streaming session never does.
TEST_F(OrvaneSessionTest, AFullEndpointGivesTheOldestUnstartedPlaceToANewConnection) {
    startHost();
    OrvaneSender claimed;
    ASSERT_TRUE(claimed.connect(host->port));
    // This connection is the oldest and has claimed the endpoint, but without StartStream it still
    // counts as unstarted. Together with the 31 silent ones below it fills the 32 places.
    ASSERT_TRUE(claimed.hello(OrvaneSender::defaultHello()).welcome.has_value());  // no StartStream
    std::vector<std::unique_ptr<OrvaneSender>> idle;
    for (int n = 0; n < 31; ++n) {
        idle.push_back(std::make_unique<OrvaneSender>());
        ASSERT_TRUE(idle.back()->connect(host->port));
    }
    // Within the grace the places stay as they are. (Refused, it also tells
    // that every connection before it was accepted before time moves on.)
    const auto refused = [&] {
        OrvaneSender early;
        return early.connect(host->port) && early.waitPeerClosed() && !early.readRecord(std::chrono::milliseconds(1));
    };
    EXPECT_TRUE(refused());
    EXPECT_FALSE(claimed.waitPeerClosed(std::chrono::milliseconds(20)));

    // 200 ms put all 32 connections past their grace. The newcomer then takes the place of the
    // oldest, which is the one holding the endpoint.
    clock.advanceMs(200);
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host->port));
    EXPECT_TRUE(claimed.waitPeerClosed());
    // The place is freed before the claim on the endpoint is seen to be gone. Without this wait
    // the handshake below could still be answered as busy.
    EXPECT_TRUE(endpointReleased());
    ASSERT_TRUE(sender.handshake().has_value());
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(10, 2)));
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 10; }));
    // One newcomer needs one place, so the next oldest connection stays open although its grace is
    // over too. The count of 1 in the log line below says the same.
    EXPECT_FALSE(idle[0]->waitPeerClosed(std::chrono::milliseconds(20)));
    EXPECT_EQ(logs.infoContaining("connection limit reached, unstarted connections closed"),
              std::vector<std::string>{
                  "[OrvaneProtocolHost] connection limit reached, unstarted connections closed Stage left 1"});

    // The streaming session is now the youngest; make it the oldest.
    for (auto& connection : idle) connection->disconnect();
    idle.clear();
    for (int n = 0; n < 31; ++n) {
        idle.push_back(std::make_unique<OrvaneSender>());
        ASSERT_TRUE(idle.back()->connect(host->port));
    }
    EXPECT_TRUE(refused());
    clock.advanceMs(200);
    // Each newcomer closes the oldest waiting connection, never the streaming one.
    std::vector<std::unique_ptr<OrvaneSender>> newcomers;
    for (std::size_t n = 0; n < 3; ++n) {
        newcomers.push_back(std::make_unique<OrvaneSender>());
        ASSERT_TRUE(newcomers.back()->connect(host->port));
        // Waiting here for idle[n] to close checks the order oldest first. The newcomers
        // themselves are still within their grace, so a later one does not push out an earlier
        // one.
        EXPECT_TRUE(idle[n]->waitPeerClosed());
    }
    EXPECT_FALSE(idle[3]->waitPeerClosed(std::chrono::milliseconds(20)));
    ASSERT_TRUE(sender.sendPoints(makeTestPoints(10, 2)));
    EXPECT_TRUE(target().waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 20; }));
    // Only the session that gave way ended.
    EXPECT_EQ(endReason(), "gave way to a newer connection");
    // The idle connections that were closed had not been accepted as sessions, so they leave no
    // ended line. Only the claimed one had sent its Hello.
    EXPECT_EQ(logs.infoContaining("session ended").size(), 1u);
}

// ---- hostile and careless senders ---------------------------------------------------

Bytes recordHeader(std::uint16_t type, std::uint32_t length) {
    // Builds the 12 bytes of a header by hand, so that a test can announce a payload length
    // without sending any payload, which encodeRecord cannot do.
    Bytes header;
    writeU16BE(header, type);
    writeU16BE(header, 0);
    writeU32BE(header, length);
    writeU32BE(header, 0);
    return header;
}

TEST_F(OrvaneSessionTest, HandshakeDeadlineHoldsHoweverSlowlyBytesTrickleIn) {
    startHost({{"handshake_timeout_ms", "100"}});
    OrvaneSender slow;
    ASSERT_TRUE(slow.connect(host->port));
    Hello hello = OrvaneSender::defaultHello();
    const Bytes record = encodeRecord(record_type::Hello, 0, 0, encodeHelloPayload(hello));
    // One byte every 30 ms restarts no timeout: 100 ms after the accept the
    // connection is closed with most of its Hello unsent.
    std::size_t sent = 0;
    bool closed = false;
    // At 30 ms a byte the limit of 100 ms is passed after the fourth byte. If each byte restarted
    // the wait, the loop would go on to the end of the record and the check on sent below would
    // fail.
    while (sent < record.size() && !closed) {
        ASSERT_TRUE(slow.sendBytes(Bytes{record[sent++]}));
        clock.advanceMs(30);
        closed = slow.waitPeerClosed(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(closed || waitUntil([&] {
                    clock.advanceMs(30);
                    return slow.waitPeerClosed(std::chrono::milliseconds(5));
                }));
    EXPECT_LT(sent, record.size());
    EXPECT_TRUE(logs.infoContaining("session accepted").empty());

    // The same bound covers the wait for StartStream after the Welcome.
    OrvaneSender lingering;
    ASSERT_TRUE(lingering.connect(host->port));
    ASSERT_TRUE(lingering.hello(OrvaneSender::defaultHello()).welcome.has_value());
    EXPECT_TRUE(waitUntil([&] {
        clock.advanceMs(30);
        return lingering.waitPeerClosed(std::chrono::milliseconds(5));
    }));
    EXPECT_TRUE(endpointReleased());
    // This is the first ended line although it is the second connection. The slow one did not
    // complete a Hello, so it was not accepted as a session and was closed without such a line.
    EXPECT_EQ(endReason(), "handshake timeout");
}

TEST_F(OrvaneSessionTest, FirstRecordIsJudgedByItsHeader) {
    startHost();
    {
        // Announces 4 MiB of points and sends none: closed at once, unread.
        OrvaneSender sender;
        ASSERT_TRUE(sender.connect(host->port));
        // 4 MiB is 4194304 bytes, exactly the payload limit that the Welcome reports by default.
        // The length is therefore allowed, and it is the record type that gets the connection
        // closed.
        ASSERT_TRUE(sender.sendBytes(recordHeader(record_type::PointData, 4u << 20)));
        EXPECT_TRUE(sender.waitPeerClosed());
    }
    {
        // A Hello longer than any legal one is refused without being read.
        OrvaneSender sender;
        ASSERT_TRUE(sender.connect(host->port));
        ASSERT_TRUE(sender.sendBytes(recordHeader(record_type::Hello, kMaxHelloPayloadBytes + 1)));
        const auto reply = sender.readRecord();
        ASSERT_TRUE(reply.has_value());
        Reject reject;
        ASSERT_TRUE(decodeRejectPayload(reply->payload, reject));
        EXPECT_EQ(reject.code, kRejectInvalidHello);
        EXPECT_EQ(reject.text, "invalid hello payload size");
        EXPECT_TRUE(sender.waitPeerClosed());
    }
    // The largest legal Hello is still taken.
    OrvaneSender sender;
    ASSERT_TRUE(sender.connect(host->port));
    Hello hello = OrvaneSender::defaultHello();
    // 65535 is the largest length a 16-bit field can hold. Together with the refusal one byte
    // above kMaxHelloPayloadBytes, this checks the limit from both sides.
    hello.name.assign(0xFFFF, 'n');
    ASSERT_TRUE(sender.hello(hello).welcome.has_value());
    // Only the last of the three connections may have touched the target; the two refused ones
    // must leave no reset behind.
    EXPECT_EQ(target().resets(), 1);
}

TEST_F(OrvaneSessionTest, SenderNameIsEscapedAndCutInLogLines) {
    startHost({{"session_timeout_ms", "60000"}});
    OrvaneSender first;
    Hello hello = OrvaneSender::defaultHello();
    // The name tries to start a new log line that looks like a genuine ended line, and adds a
    // terminal escape sequence. The 100 trailing characters make it long enough to be cut.
    hello.name = "Desk\r\n[OrvaneProtocolHost] session ended Stage left reason forged\x1b[2J" + std::string(100, 'x');
    ASSERT_TRUE(connectAndHandshake(first, hello));
    ASSERT_TRUE(logs.waitForInfo("session accepted"));
    const std::string line = logs.infoContaining("session accepted")[0];
    EXPECT_EQ(line.find('\r'), std::string::npos);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    // The expected text comes from escapePeerText itself, so this test checks that the log uses
    // that function and not its exact escapes. The control characters are checked separately
    // above, and the cut by the "..." below.
    const std::string shown = escapePeerText(hello.name);
    EXPECT_NE(line.find("sender " + shown), std::string::npos) << line;
    EXPECT_EQ(shown.substr(shown.size() - 3), "...");

    OrvaneSender second;
    ASSERT_TRUE(second.connect(host->port));
    // The same name now goes through the other log path, the busy line, which has to escape it in
    // the same way.
    ASSERT_TRUE(second.hello(hello).reject.has_value());
    ASSERT_TRUE(logs.waitForInfo("rejected busy session"));
    EXPECT_NE(logs.infoContaining("rejected busy session")[0].find("sender " + shown), std::string::npos);
}

TEST_F(OrvaneSessionTest, RefusedConnectionsMakeOneLineASecond) {
    startHost();
    std::vector<std::unique_ptr<OrvaneSender>> held;
    for (int n = 0; n < 32; ++n) {
        held.push_back(std::make_unique<OrvaneSender>());
        ASSERT_TRUE(held.back()->connect(host->port));
    }
    // The lambda returns nothing, which is what allows ASSERT inside it. A failed assertion leaves
    // only the lambda, and the loop in the test goes on.
    auto refuseOne = [&] {
        OrvaneSender extra;
        ASSERT_TRUE(extra.connect(host->port));
        EXPECT_TRUE(extra.waitPeerClosed());
    };
    for (int n = 0; n < 50; ++n) refuseOne();
    const std::string limit = "[OrvaneProtocolHost] connection limit reached Stage left 32";
    EXPECT_EQ(logs.errorLines(), std::vector<std::string>{limit});
    clock.advanceMs(1000);
    // A second on, the held connections would give way to new ones: fresh
    // ones hold the places again, so the next is refused.
    for (auto& sender : held) {
        sender->disconnect();
        ASSERT_TRUE(sender->connect(host->port));
    }
    refuseOne();
    ASSERT_TRUE(waitUntil([&] { return logs.errorLines().size() == 2; }));
    // The first of the 50 refusals was logged at once without a count. The other 49 fell in the
    // same second and were only counted, and the one after the clock moved makes 50.
    EXPECT_EQ(logs.errorLines()[1], limit + " refused 50");
}

}  // namespace
