// The whole family on loopback: the manager discovers a miniature IDN
// controller through the real device layer, the controller streams a ramp at
// 30,000 points per second, and the receiver gets the same points in order,
// stamped at that rate and never ahead of real time by more than the layer's
// buffer; pings are answered and raise nothing.

#include <gtest/gtest.h>

#include <chrono>

#include "drivers/helios_common/helios_points.hpp"
#include "drivers/idn/idn_dac_layer.hpp"
#include "drivers/idn/idn_manager.hpp"
#include "drivers/idn/tests/ramp_stream.hpp"
#include "test_support/idnnet/idn_net_emulator.hpp"
#include "test_support/wait.hpp"

namespace orvane::idn {
namespace {

constexpr std::uint32_t kRate = 30000;
constexpr std::uint64_t kRampPeriod = 2000;

TEST(IdnLoopback, DiscoversStreamsARampAndAnswersPings) {
    test::IdnNetEmulatorOptions o;
    o.hostName = "emu-host";
    o.services = {{1, 0x80, "OL Ramp"}};
    o.firmwareReply = std::vector<std::uint8_t>{0xE6, 0x02, '1', '.', '0', '.', '0'};
    test::IdnNetEmulator emulator(o);
    ASSERT_TRUE(emulator.start());

    IdnDacLayerOptions layer;
    layer.scanDestinations = {{"127.0.0.1", emulator.port()}};
    layer.deviceScanTimeMs = 100;
    layer.managementPort = emulator.managementPort();
    IdnManagerOptions options;
    options.makeDac = [layer] { return std::make_shared<IdnDacLayer>(layer); };
    options.rawScanTimeMs = 100;
    IdnManager manager(options);

    // The scan windows and the firmware wait stand still while the emulator
    // still has a request to answer.
    const auto infos = test::served({&emulator}, [&] { return manager.discover(); });
    ASSERT_EQ(infos.size(), 1u);
    const auto& info = dynamic_cast<const IdnControllerInfo&>(*infos[0]);
    EXPECT_EQ(info.id, "idn-0701a1b2c3d4e5f60000000000000000-service-1");
    EXPECT_EQ(info.displayName, "emu-host - OL Ramp");
    EXPECT_EQ(info.endpoint, (core::NetworkEndpoint{"127.0.0.1", emulator.port()}));
    EXPECT_EQ(info.firmwareVersion, 10000);

    auto controller = std::dynamic_pointer_cast<IdnController>(manager.getController(info));
    ASSERT_TRUE(controller);
    const auto started = std::chrono::steady_clock::now();
    test_ramp::streamRamp(*controller, kRate, kRampPeriod);

    // A third of a second of output.
    constexpr std::size_t kWanted = 10000;
    ASSERT_TRUE(test::waitUntil([&] {
        const std::size_t received = emulator.sampleCount();
        // Never ahead of real time by more than the buffer and one frame.
        const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_LE(static_cast<double>(received), elapsed * kRate + 600 + 300 + 300);
        return received >= kWanted;
    }));
    ASSERT_TRUE(test::waitUntil([&] { return controller->everAnswered(); }));

    const auto samples = emulator.samples();
    std::vector<helios::HeliosFramePoint> expected;
    std::vector<core::LaserPoint> ramp;
    for (std::size_t k = 0; k < samples.size(); ++k) ramp.push_back(test_ramp::rampPoint(k, kRampPeriod));
    helios::convertToHeliosPoints(ramp, expected);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        ASSERT_EQ(samples[k].x, expected[k].x) << k;
        ASSERT_EQ(samples[k].y, expected[k].y) << k;
        if (k >= 36) {  // after start blanking and the colour delay
            ASSERT_EQ(samples[k].r, expected[k].r) << k;
            ASSERT_EQ(samples[k].g, expected[k].g) << k;
            ASSERT_EQ(samples[k].b, expected[k].b) << k;
        }
    }
    // The stream time of the chunks is the point rate exactly.
    std::uint64_t durationUs = 0;
    std::size_t counted = 0;
    for (const auto& m : emulator.messages()) {
        if (m.chunkType != 0x01) continue;
        durationUs += m.durationUs;
        counted += m.sampleCount;
    }
    EXPECT_NEAR(static_cast<double>(durationUs), counted * 1e6 / kRate, 1.0);

    for (const auto& [code, count] : controller->eventCounts()) {
        EXPECT_FALSE(code.starts_with("idn.")) << code << " " << count;
    }
    EXPECT_GE(emulator.pingRequests(), 1);

    // Releasing the controller closes the stream.
    EXPECT_TRUE(manager.releaseController(info.id));
    ASSERT_TRUE(test::waitUntil([&] {
        const auto messages = emulator.messages();
        return !messages.empty() && messages.back().command == 0x44;
    }));
}

}  // namespace
}  // namespace orvane::idn
