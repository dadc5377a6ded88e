// The device layer against miniature IDN controllers on loopback: discovery
// with stable indices, names, firmware, and the wave stream as a receiver
// reads it (layout, contiguous timestamps, datagram size, pacing, keepalive,
// close).

#include "drivers/idn/idn_dac_layer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "drivers/idn/idn_wire.hpp"
#include "platform/clock.hpp"
#include "test_support/idnnet/idn_net_emulator.hpp"
#include "test_support/wait.hpp"

namespace orvane::idn {
namespace {

using test::IdnNetEmulator;
using test::IdnNetEmulatorOptions;
using test::served;

// Runs IdnDacLayer through its public calls and compares both the return values and the datagrams
// and messages that the emulators recorded. The scan destinations are replaced by the bound ports
// of the emulators passed in, so a layer finds no other controllers. Scans that should find
// devices run inside served together with those emulators. The stream tests share a fixture that
// opens the device first and installs a manual clock afterwards, which makes pacing, timestamps
// and keepalives depend on explicit clock steps. Streamed data arrives asynchronously, so those
// tests wait for a sample or message count before they inspect what was received.
IdnDacLayerOptions optionsFor(std::initializer_list<const IdnNetEmulator*> emulators) {
    IdnDacLayerOptions options;
    options.scanDestinations.clear();
    for (const auto* e : emulators) options.scanDestinations.push_back({e->options().bindAddress, e->port()});
    options.deviceScanTimeMs = 150;
    options.firmwareTimeoutMs = 150;
    return options;
}

// The buffer is filled with 'x' beforehand, so the check of its last byte only passes if GetName
// wrote a terminator there itself. This holds for short names too: GetName has to set the final
// byte whatever the length.
std::string nameOf(HeliosDac& dac, unsigned index) {
    char name[kHeliosNameBytes];
    std::memset(name, 'x', sizeof(name));
    EXPECT_EQ(dac.GetName(index, name), 1);
    EXPECT_EQ(name[kHeliosNameBytes - 1], '\0');
    return name;
}

// Makes points that can be told apart after transport. With start 0, point 2 is x 194, y 65341, r
// 97, b 2. The 16-bit cast lets x wrap: with start 40000, point 299 would be 69003 and becomes
// 3467. The index in b still separates the points after a wrap.
std::vector<HeliosFramePoint> ramp(std::size_t count, std::uint16_t start = 0) {
    std::vector<HeliosFramePoint> points(count);
    for (std::size_t k = 0; k < count; ++k) {
        const auto v = static_cast<std::uint16_t>(start + k * 97);
        points[k] = {.x = v,
                     .y = static_cast<std::uint16_t>(65535 - v),
                     .r = static_cast<std::uint16_t>(v / 2),
                     .g = 0x1234,
                     .b = static_cast<std::uint16_t>(k),
                     .i = 0xFFFF};
    }
    return points;
}

// Of the three services only the two marked 0x80 become devices, so the DMX entry takes no index
// and service 3 ends up at index 1.
TEST(IdnDacLayer, ScanRequestOnTheWireAndDevicesPerLaserService) {
    IdnNetEmulatorOptions o;
    o.hostName = "projector-room-west";
    o.services = {{1, 0x80, "OL Beam"}, {2, 0x01, "DMX"}, {3, 0x80, "OL Laser Cube 2"}};
    IdnNetEmulator emulator(o);
    ASSERT_TRUE(emulator.start());
    IdnDacLayer dac(optionsFor({&emulator}));

    ASSERT_EQ(served({&emulator}, [&] { return dac.OpenDevices(); }), 2);
    const auto sent = emulator.datagrams();
    // Only the first two datagrams are examined, because the layer may send more while it scans.
    ASSERT_GE(sent.size(), 2u);
    // The scan request is exactly the 4-byte header of command 0x10, group 0.
    ASSERT_EQ(sent[0].size(), 4u);
    EXPECT_EQ(sent[0][0], 0x10);
    EXPECT_EQ(sent[0][1], 0x00);
    ASSERT_EQ(sent[1].size(), 4u);
    EXPECT_EQ(sent[1][0], 0x12);

    EXPECT_EQ(nameOf(dac, 0), "projector-room-west - OL Beam");
    // 19 characters of host, 3 of separator and the first 9 of the service fill the 31, so the
    // name ends in the space after "Laser".
    EXPECT_EQ(nameOf(dac, 1), "projector-room-west - OL Laser ");  // 31 characters
    EXPECT_EQ(dac.IsClosed(0), 0);
    EXPECT_EQ(dac.IsUsb(0), 0);
    // Index 2 is one past the last device and must give the index error, not a closed state.
    EXPECT_EQ(dac.IsClosed(2), kHeliosErrorInvalidDeviceIndex);

    // A second OpenDevices does not scan again.
    const int scans = emulator.scanRequests();
    EXPECT_EQ(served({&emulator}, [&] { return dac.OpenDevices(); }), 2);
    EXPECT_EQ(emulator.scanRequests(), scans);
}

TEST(IdnDacLayer, RawServerListCarriesUnitHostAddressAndServices) {
    IdnNetEmulatorOptions o;
    o.hostName = "rack";
    o.services = {{1, 0x80, "OL A"}, {5, 0x80, "OL B"}};
    IdnNetEmulator emulator(o);
    ASSERT_TRUE(emulator.start());
    IdnDacLayer dac(optionsFor({&emulator}));
    std::vector<IDN_SERVER_INFO> servers;
    ASSERT_EQ(served({&emulator}, [&] { return dac.getIDNServerList(servers, 0, 150); }), 0);
    ASSERT_EQ(servers.size(), 1u);
    // The id prints as 32 hex digits: the emulator's 8 bytes followed by zeros up to 16 bytes.
    EXPECT_EQ(unitIdHex(servers[0].unitID), "0701a1b2c3d4e5f60000000000000000");
    EXPECT_EQ(servers[0].hostName, "rack");
    ASSERT_EQ(servers[0].addressTable.size(), 1u);
    EXPECT_EQ(servers[0].addressTable[0].address, 0x7F000001u);
    EXPECT_EQ(servers[0].addressTable[0].port, emulator.port());
    ASSERT_EQ(servers[0].serviceTable.size(), 2u);
    EXPECT_EQ(servers[0].serviceTable[1].serviceID, 5);
    EXPECT_EQ(servers[0].serviceTable[1].serviceName, "OL B");

    // No destination it can send to: a failed scan.
    IdnDacLayerOptions none;
    none.scanDestinations = {{"not-an-address", 7255}};
    IdnDacLayer nowhere(none);
    // The list still holds the result of the earlier scan here, so only the return code is
    // checked.
    EXPECT_NE(nowhere.getIDNServerList(servers, 0, 10), 0);
}

TEST(IdnDacLayer, LargeServiceMapsAreReadWhole) {
    IdnNetEmulatorOptions o;
    o.services.clear();
    // Service ids are cast to 8 bits, so the count has to stay at 255 or below for the ids to
    // remain distinct.
    for (int k = 1; k <= 200; ++k) {
        std::string name = "S";
        name += std::to_string(k);
        o.services.push_back({static_cast<std::uint8_t>(k), 0x80, name});
    }
    IdnNetEmulator emulator(o);
    ASSERT_TRUE(emulator.start());
    IdnDacLayer dac(optionsFor({&emulator}));
    // 200 entries of 24 bytes plus 8 bytes of headers make the 4808. That is more than one usual
    // 1500-byte network frame holds, so a receive buffer of that size would cut the service map
    // short.
    ASSERT_EQ(served({&emulator}, [&] { return dac.OpenDevices(); }), 200);  // a 4808-byte reply
    EXPECT_EQ(nameOf(dac, 199), "emu-host - S200");
}

// The three emulators differ in unit id as well as host name, which is what makes them separate
// devices that a rescan can recognise.
TEST(IdnDacLayer, RescanKeepsIndicesClosesMissingDevicesAndAppendsNewOnes) {
    IdnNetEmulatorOptions a;
    a.unitId = {7, 1, 0xAA};
    a.hostName = "a";
    IdnNetEmulatorOptions b;
    b.unitId = {7, 1, 0xBB};
    b.hostName = "b";
    IdnNetEmulator emuA(a), emuB(b);
    ASSERT_TRUE(emuA.start());
    ASSERT_TRUE(emuB.start());
    IdnNetEmulatorOptions c;
    c.unitId = {7, 1, 0xCC};
    c.hostName = "c";
    IdnNetEmulator emuC(c);
    ASSERT_TRUE(emuC.start());
    // C runs from the start but ignores scans, so it counts as a new device once it begins to
    // answer.
    emuC.setAnswerScans(false);

    IdnDacLayer dac(optionsFor({&emuA, &emuB, &emuC}));
    ASSERT_EQ(served({&emuA, &emuB, &emuC}, [&] { return dac.OpenDevices(); }), 2);
    // nameA is the name at index 0, which may belong to either emulator, because the order in
    // which the two answer is not fixed.
    const std::string nameA = nameOf(dac, 0);
    const std::string nameB = nameOf(dac, 1);
    EXPECT_NE(nameA, nameB);

    emuA.setAnswerScans(false);
    // The count stays at 2 although one controller is silent: its device keeps its slot and is
    // only marked closed.
    EXPECT_EQ(served({&emuA, &emuB, &emuC}, [&] { return dac.RescanDevices(); }), 2);
    // Finds the slot that emulator A really got. As there are two devices, 1 - indexA is then the
    // slot of B.
    const unsigned indexA = nameA == "a - Laser A" ? 0 : 1;
    EXPECT_GT(dac.IsClosed(indexA), 0);
    EXPECT_EQ(dac.IsClosed(1 - indexA), 0);
    EXPECT_EQ(dac.GetStatus(indexA), kHeliosErrorDeviceClosed);

    emuA.setAnswerScans(true);
    emuC.setAnswerScans(true);
    // A returns to its old slot and C is appended behind the existing ones, giving 3 without
    // moving any index.
    EXPECT_EQ(served({&emuA, &emuB, &emuC}, [&] { return dac.RescanDevices(); }), 3);
    EXPECT_EQ(dac.IsClosed(indexA), 0);
    EXPECT_EQ(nameOf(dac, 0), nameA);
    EXPECT_EQ(nameOf(dac, 1), nameB);
    EXPECT_EQ(nameOf(dac, 2), "c - Laser A");

    dac.CloseDevices();
    // Closing drops the device list itself, so even index 0 is now invalid and not just closed.
    EXPECT_EQ(dac.IsClosed(0), kHeliosErrorInvalidDeviceIndex);
}

TEST(IdnDacLayer, FirmwareQueryIsParsedAndKept) {
    IdnNetEmulatorOptions o;
    o.firmwareReply = std::vector<std::uint8_t>{0xE6, 0x02, '1', '.', '4', '.', '2'};
    IdnNetEmulator emulator(o);
    ASSERT_TRUE(emulator.start());
    auto options = optionsFor({&emulator});
    // Firmware queries go to a port of their own, so the scan destination alone would not lead
    // them to the emulator.
    options.managementPort = emulator.managementPort();
    IdnDacLayer dac(options);
    ASSERT_EQ(served({&emulator}, [&] { return dac.OpenDevices(); }), 1);
    // The version text is packed as major * 10000 + minor * 100 + patch, so 1.4.2 gives 10402.
    EXPECT_EQ(served({&emulator}, [&] { return dac.GetFirmwareVersion(0); }), 10402);
    // This call runs outside served and must return the stored value. The query counter below
    // proves that no second request went out.
    EXPECT_EQ(dac.GetFirmwareVersion(0), 10402);
    EXPECT_EQ(emulator.firmwareQueries(), 1);
}

TEST(IdnDacLayer, FirmwareFailuresAreNegativeAndRetried) {
    IdnNetEmulatorOptions bad;
    // The reply text is "1.4" with no third part, which makes the version incomplete and the reply
    // an error.
    bad.firmwareReply = std::vector<std::uint8_t>{0xE6, 0x02, '1', '.', '4'};
    IdnNetEmulator emulator(bad);
    ASSERT_TRUE(emulator.start());
    auto options = optionsFor({&emulator});
    options.managementPort = emulator.managementPort();
    IdnDacLayer dac(options);
    ASSERT_EQ(served({&emulator}, [&] { return dac.OpenDevices(); }), 1);
    EXPECT_EQ(served({&emulator}, [&] { return dac.GetFirmwareVersion(0); }), kHeliosErrorFirmwareReply);
    EXPECT_EQ(served({&emulator}, [&] { return dac.GetFirmwareVersion(0); }), kHeliosErrorFirmwareReply);
    // Two calls, two queries: a failed result is not stored, so a later call can still succeed.
    EXPECT_EQ(emulator.firmwareQueries(), 2);

    // No firmware reply is configured here, so the query has to run into its timeout.
    IdnNetEmulator silent;
    ASSERT_TRUE(silent.start());
    auto silentOptions = optionsFor({&silent});
    silentOptions.managementPort = silent.managementPort();
    IdnDacLayer quiet(silentOptions);
    ASSERT_EQ(served({&silent}, [&] { return quiet.OpenDevices(); }), 1);
    // The clock is swapped after the scan has finished. As it advances by itself, the 150 ms
    // timeout can expire without anyone stepping it.
    platform::ManualClock clock(1'000'000'000'000LL, /*autoAdvance*/ true);
    platform::ScopedClockOverride useClock(clock);
    EXPECT_EQ(quiet.GetFirmwareVersion(0), kHeliosErrorTimeout);
    EXPECT_EQ(quiet.GetFirmwareVersion(9), kHeliosErrorInvalidDeviceIndex);
}

TEST(IdnDacLayer, WriteArgumentChecks) {
    IdnNetEmulator emulator;
    ASSERT_TRUE(emulator.start());
    IdnDacLayer dac(optionsFor({&emulator}));
    ASSERT_EQ(served({&emulator}, [&] { return dac.OpenDevices(); }), 1);
    const auto points = ramp(4096);
    struct Case {
        unsigned device, pps;
        const HeliosFramePoint* points;
        unsigned count;
        int expected;
    };
    // Each failing row breaks one rule and keeps the other arguments valid, so the expected code
    // can be tied to that rule. The last row has zero points, which counts as success.
    const Case cases[] = {
        {0, 30000, nullptr, 10, kHeliosErrorNullPoints},
        {0, 30000, points.data(), 4096, kHeliosErrorTooManyPoints},
        {0, 100001, points.data(), 10, kHeliosErrorPpsTooHigh},
        {0, 0, points.data(), 10, kHeliosErrorPpsTooLow},
        {1, 30000, points.data(), 10, kHeliosErrorInvalidDeviceIndex},
        {0, 30000, points.data(), 0, kHeliosSuccess},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dac.WriteFrameExtended(c.device, c.pps, 2, c.points, c.count), c.expected) << c.expected;
    }
    // Neither the rejected calls nor the empty frame may put a message on the wire.
    EXPECT_EQ(emulator.messages().size(), 0u);
}

class IdnDacLayerStream : public ::testing::Test {
protected:
    void SetUp() override {
        IdnNetEmulatorOptions o;
        o.services = {{4, 0x80, "OL Stream"}};
        emulator = std::make_unique<IdnNetEmulator>(o);
        ASSERT_TRUE(emulator->start());
        auto options = optionsFor({emulator.get()});
        options.maxDatagramBytes = 1000;
        dac = std::make_unique<IdnDacLayer>(options);
        ASSERT_EQ(served({emulator.get()}, [&] { return dac->OpenDevices(); }), 1);
        // The manual clock takes over only once the device is open. From here the layer's time
        // moves only when a test advances it.
        useClock.emplace(clock);
    }
    // The real clock is restored before the layer is destroyed, and the layer goes while the
    // emulator it is connected to still exists.
    void TearDown() override {
        useClock.reset();
        dac.reset();
    }
    // Keeps only messages that carry samples. Keepalives have chunk type 0x00 and would upset the
    // checks on order and duration.
    std::vector<test::IdnEmulatedMessage> waveMessages() {
        std::vector<test::IdnEmulatedMessage> out;
        for (const auto& m : emulator->messages()) {
            if (m.chunkType == 0x01) out.push_back(m);
        }
        return out;
    }

    std::unique_ptr<IdnNetEmulator> emulator;
    std::unique_ptr<IdnDacLayer> dac;
    platform::ManualClock clock;
    // Optional because the override must begin partway through SetUp and end before the layer is
    // torn down.
    std::optional<platform::ScopedClockOverride> useClock;
};

TEST_F(IdnDacLayerStream, FramesArriveInOrderAsContiguousWaveChunks) {
    const auto first = ramp(300, 0);
    const auto second = ramp(300, 40000);
    EXPECT_EQ(dac->GetStatus(0), 1);
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, first.data(), 300), kHeliosSuccess);
    EXPECT_EQ(dac->GetStatus(0), 1);  // 10 ms queued, below 20 ms
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, second.data(), 300), kHeliosSuccess);
    ASSERT_TRUE(test::waitUntil([&] { return emulator->sampleCount() == 600; }));

    const auto samples = emulator->samples();
    for (std::size_t k = 0; k < 600; ++k) {
        const auto& p = k < 300 ? first[k] : second[k - 300];
        ASSERT_EQ(samples[k], (test::IdnEmulatedSample{p.x, p.y, p.r, p.g, p.b, p.i})) << k;
    }
    const auto messages = waveMessages();
    // A point takes 12 bytes, so one frame is 3600 bytes of samples and must be split over several
    // datagrams.
    ASSERT_GE(messages.size(), 6u);  // 300 points do not fit one 1000-byte datagram
    std::uint32_t total = 0;
    std::uint16_t sequence = messages[0].packetSequence;
    for (std::size_t k = 0; k < messages.size(); ++k) {
        const auto& m = messages[k];
        EXPECT_FALSE(m.malformed);
        EXPECT_LE(m.datagramBytes, 1000u);
        EXPECT_EQ(m.command, 0x40);
        // The cast makes the expected number wrap at 65536 as the 16-bit packet counter does.
        EXPECT_EQ(m.packetSequence, static_cast<std::uint16_t>(sequence + k));
        EXPECT_EQ(m.channel, 0);
        if (m.hasConfig) {
            EXPECT_EQ(m.serviceId, 4);
            EXPECT_EQ(m.serviceMode, 1);
            EXPECT_EQ(m.configFlags & 0x03, 0x01);
        }
        total += m.durationUs;
    }
    // The first message of each frame carries the configuration.
    EXPECT_TRUE(messages.front().hasConfig);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const auto& m) { return m.hasConfig; }), 2);
    // 600 points at 30000 pps last 20000 us. A single point is 33.33 us, so the chunk durations
    // must be rounded in a way that loses nothing over a whole frame.
    EXPECT_EQ(total, 20000u);
    EXPECT_EQ(emulator->timestampDiscontinuities(), 0);
    // The clock has not moved since the first write, so the stream must start exactly at the
    // current time.
    EXPECT_EQ(messages.front().timestampUs, static_cast<std::uint32_t>(clock.nowNs() / 1000));
}

TEST_F(IdnDacLayerStream, FirstDatagramOnTheWire) {
    const auto points = ramp(30);
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, points.data(), 30), kHeliosSuccess);
    ASSERT_TRUE(test::waitUntil([&] { return emulator->sampleCount() == 30; }));
    std::vector<std::uint8_t> first;
    // The emulator also recorded the scan requests, so the search skips ahead to the first
    // real-time message.
    for (const auto& d : emulator->datagrams()) {
        if (!d.empty() && d[0] == 0x40) {
            first = d;
            break;
        }
    }
    // 4 bytes of packet header, then a 400-byte chunk: 40 bytes of headers, configuration and
    // descriptors, and 30 points of 12 bytes.
    ASSERT_EQ(first.size(), 4u + 400u);
    const auto t = static_cast<std::uint32_t>(clock.nowNs() / 1000);
    const std::vector<std::uint8_t> head = {
        // clang-format off
        0x40, 0x00, 0x00, 0x00,  // real-time message, group 0, the connection's first packet
        0x01, 0x90, 0xC0, 0x01,  // 400 bytes; channel message with configuration, channel 0, wave
        static_cast<std::uint8_t>(t >> 24), static_cast<std::uint8_t>(t >> 16), static_cast<std::uint8_t>(t >> 8),
        static_cast<std::uint8_t>(t),
        0x06, 0x01, 0x04, 0x01,  // 6 words, routing, service 4 from the service map, continuous
        0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10, 0x52, 0x7E, 0x40, 0x10,
        0x52, 0x14, 0x40, 0x10, 0x51, 0xCC, 0x40, 0x10, 0x5C, 0x10, 0x40, 0x10,
        0x00, 0x00, 0x03, 0xE8,  // 30 points at 30000 pps: 1000 us
        0x80, 0x00, 0x7F, 0xFF,  // first sample: x 0 (left) and y 65535 (top) as signed values
        // clang-format on
    };
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + head.size()), head);
}

TEST_F(IdnDacLayerStream, ReadinessIsPacedByTime) {
    const auto frame = ramp(300);
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 300), kHeliosSuccess);
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 300), kHeliosSuccess);
    EXPECT_EQ(dac->GetStatus(0), 0);  // 20 ms queued
    clock.advanceNs(1);
    // The limit is strict: exactly 20 ms queued is not ready, one nanosecond less is.
    EXPECT_EQ(dac->GetStatus(0), 1);
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 300), kHeliosSuccess);
    EXPECT_EQ(dac->GetStatus(0), 0);
    clock.advanceMs(9);
    // The third frame raised the queue to 30 ms less 1 ns. After 9 ms almost 21 ms remain, still
    // too much; one more millisecond brings it just below 20 ms.
    EXPECT_EQ(dac->GetStatus(0), 0);
    clock.advanceMs(1);
    EXPECT_EQ(dac->GetStatus(0), 1);
}

TEST_F(IdnDacLayerStream, AnUnderrunResumesWithTheGapInTheTimestamps) {
    const auto frame = ramp(300);
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 300), kHeliosSuccess);
    clock.advanceMs(50);  // 10 ms played, then 40 ms of nothing
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 300), kHeliosSuccess);
    ASSERT_TRUE(test::waitUntil([&] { return emulator->sampleCount() == 600; }));
    const auto messages = waveMessages();
    // The search starts behind the first message, which has a configuration too. The next one that
    // has it opens the second frame.
    const auto second = std::find_if(messages.begin() + 1, messages.end(), [](const auto& m) { return m.hasConfig; });
    ASSERT_NE(second, messages.end());
    // The second frame is stamped with the time it was written, 50000 us after the first, and not
    // with the 10000 us at which the first one ended.
    EXPECT_EQ(second->timestampUs - messages.front().timestampUs, 50000u);
    EXPECT_EQ(emulator->timestampDiscontinuities(), 1);
}

TEST_F(IdnDacLayerStream, IdleConnectionGetsKeepalivesAndStopClosesIt) {
    const auto frame = ramp(30);
    EXPECT_EQ(dac->GetStatus(0), 1);
    clock.advanceMs(1000);
    EXPECT_EQ(dac->GetStatus(0), 1);  // no connection yet: nothing to keep alive
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 30), kHeliosSuccess);
    clock.advanceMs(249);
    dac->GetStatus(0);
    // Completes 250 ms since the write and so triggers one keepalive from GetStatus. The repeated
    // call directly after it must not send another.
    clock.advanceMs(1);
    dac->GetStatus(0);
    dac->GetStatus(0);
    clock.advanceMs(250);
    dac->GetStatus(0);
    EXPECT_EQ(dac->Stop(0), kHeliosSuccess);
    EXPECT_EQ(dac->Stop(0), kHeliosSuccess);  // nothing left to close

    // The four are the wave message, two keepalives and one close. A keepalive at 249 ms or a
    // message from the second Stop would make it five.
    ASSERT_TRUE(test::waitUntil([&] { return emulator->messages().size() == 4; }));
    const auto messages = emulator->messages();
    EXPECT_EQ(messages[0].chunkType, 0x01);
    for (int k : {1, 2}) {
        EXPECT_EQ(messages[k].command, 0x40);
        EXPECT_EQ(messages[k].chunkType, 0x00);
        // A keepalive repeats the full configuration and descriptors but carries no samples.
        EXPECT_TRUE(messages[k].hasConfig);
        EXPECT_EQ(messages[k].configFlags, 0x01);
        EXPECT_EQ(messages[k].descriptors.size(), kWaveDescriptors.size());
    }
    EXPECT_EQ(messages[3].command, 0x44);
    EXPECT_TRUE(messages[3].hasConfig);
    EXPECT_EQ(messages[3].configFlags, 0x02);
    EXPECT_EQ(messages[3].serviceId, 4);

    // After a stop the next frame opens a fresh stream, configuration first.
    ASSERT_EQ(dac->WriteFrameExtended(0, 30000, 2, frame.data(), 30), kHeliosSuccess);
    ASSERT_TRUE(test::waitUntil([&] { return emulator->messages().size() == 5; }));
    EXPECT_TRUE(emulator->messages()[4].hasConfig);
}

}  // namespace
}  // namespace orvane::idn
