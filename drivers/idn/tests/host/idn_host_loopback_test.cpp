// Both sides ours, on loopback: this system's IDN virtual controller host
// serves a recording target; the IDN family discovers it through its device
// layer, links it and streams a ramp at 30,000 points per second; the target
// receives the same points in order at that rate, and the host answers the
// health pings.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>

#include "drivers/idn/idn_dac_layer.hpp"
#include "drivers/idn/idn_manager.hpp"
#include "drivers/idn/idn_udp.hpp"
#include "drivers/idn/tests/ramp_stream.hpp"
#include "test_support/vc/recording_target.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"

namespace orvane::idn {
namespace {

using orvane_link::virtual_controller::IdnVirtualControllerHost;
using orvane_link::virtual_controller::TargetSink;

constexpr std::uint32_t kRate = 30000;
constexpr std::uint64_t kRampPeriod = 3000;

// The unit id a server derives from its host name: length 7, category 1, six
// bytes of an FNV-1a hash of the name, eight zero bytes; as hex.
std::string unitIdForHostName(const std::string& name) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
    const std::uint8_t bytes[8] = {7,
                                   1,
                                   static_cast<std::uint8_t>((h >> 40) & 0xFE),
                                   static_cast<std::uint8_t>(h >> 32),
                                   static_cast<std::uint8_t>(h >> 24),
                                   static_cast<std::uint8_t>(h >> 16),
                                   static_cast<std::uint8_t>(h >> 8),
                                   static_cast<std::uint8_t>(h)};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
    }
    return text + std::string(16, '0');
}

TEST(IdnHostLoopback, TheFamilyStreamsIntoThisSystemsIdnHost) {
    // The target takes up to 100,000 points per second, so the host passes
    // every point on (it thins streams faster than the target's rate).
    auto target = std::make_shared<orvane::test::RecordingTarget>(
        orvane_link::virtual_controller::TargetInfo{"ramp-target", "Ramp", "Fake", 100000},
        orvane::test::RecordingTargetOptions{.stampTimes = true});
    IdnVirtualControllerHost host(10000, {.port = 0, .bindAddress = "127.0.0.1", .hostName = "lab-host"});
    std::string error;
    ASSERT_TRUE(host.start({target}, error)) << error;
    const std::uint16_t port = host.boundPort();
    ASSERT_NE(port, 0);

    // Nothing answers the firmware query here: a bound socket that stays silent.
    UdpDatagramSocket silentManagement;
    ASSERT_TRUE(silentManagement.open(false, 0x7F000001));
    IdnDacLayerOptions layer;
    layer.scanDestinations = {{"127.0.0.1", port}};
    layer.deviceScanTimeMs = 100;
    layer.managementPort = silentManagement.localEndpoint()->port;
    layer.firmwareTimeoutMs = 50;
    IdnManagerOptions options;
    options.makeDac = [layer] { return std::make_shared<IdnDacLayer>(layer); };
    options.rawScanTimeMs = 100;
    IdnManager manager(options);

    const auto infos = manager.discover();
    ASSERT_EQ(infos.size(), 1u);
    const auto& info = dynamic_cast<const IdnControllerInfo&>(*infos[0]);
    EXPECT_EQ(info.id, "idn-" + unitIdForHostName("lab-host") + "-service-1");
    EXPECT_EQ(info.displayName, "lab-host - OL Ramp");
    EXPECT_EQ(info.hostName, "lab-host");
    EXPECT_EQ(info.serviceName, "OL Ramp");
    EXPECT_EQ(info.endpoint, (core::NetworkEndpoint{"127.0.0.1", port}));
    EXPECT_LT(info.firmwareVersion, 0);

    auto controller = std::dynamic_pointer_cast<IdnController>(manager.getController(info));
    ASSERT_TRUE(controller);
    const auto started = std::chrono::steady_clock::now();
    test_ramp::streamRamp(*controller, kRate, kRampPeriod);

    constexpr std::uint64_t kWanted = 9000;  // 0.3 s
    ASSERT_TRUE(orvane::test::waitUntil([&] { return target->continuousPoints() >= kWanted; }));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->everAnswered(); }));

    // Every ramp point arrives once and in order. A sender thread held up past
    // its lead underruns for real: its next message comes with a gap in the
    // timestamps, which the host bridges with dark points in front of it.
    // Those are the only other points allowed. The bridging points count
    // towards the rate the host measures, so from the first bridge on the
    // declared rate may only be higher.
    constexpr float kStep = 1.5f / 65535.0f;
    const auto startedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
    std::uint64_t k = 0;  // ramp points matched
    std::uint64_t bridged = 0;
    std::optional<std::uint64_t> firstBridge;  // at this ramp point
    std::size_t declared = 0;
    for (const auto& record : target->chunks()) {
        const std::uint64_t chunkStart = k;
        bool hasBridge = false;
        for (const auto& point : record.chunk.points) {
            const auto expected = test_ramp::rampPoint(k, kRampPeriod);
            const bool lit = std::abs(point.r) > kStep || std::abs(point.g) > kStep || std::abs(point.b) > kStep;
            const bool onRamp = std::abs(point.x - expected.x) <= kStep && std::abs(point.y - expected.y) <= kStep;
            // After start blanking and the colour delay, ramp points are lit.
            const bool colours = k < 36 ||
                                 (std::abs(point.r - expected.r) <= kStep && std::abs(point.g - expected.g) <= kStep &&
                                  std::abs(point.b - expected.b) <= kStep);
            if (onRamp && colours) {
                ++k;
                continue;
            }
            ASSERT_FALSE(lit) << "ramp point " << k << " x " << point.x << " expected " << expected.x;
            ASSERT_GE(k, 1u) << "a bridge before the first point";
            hasBridge = true;
            ++bridged;
        }
        if (hasBridge && !firstBridge) firstBridge = chunkStart;
        // Paced, never ahead (bridges stand for time the sender was away).
        EXPECT_LE(static_cast<double>(k), static_cast<double>(record.atNs - startedNs) / 1e9 * kRate + 1200);
        ASSERT_TRUE(record.chunk.pointRate);
        // Every slice declares a rate: its own until 100 ms of the stream
        // settled it. A short slice's own rate rounds coarsely.
        if (record.chunk.points.size() < 30) continue;
        if (firstBridge) {
            EXPECT_GE(*record.chunk.pointRate, kRate * 0.99);
        } else {
            EXPECT_NEAR(*record.chunk.pointRate, kRate, kRate * 0.01);
            ++declared;
        }
    }
    // The rate settles within 100 ms (3000 points): shown unless a bridge came first.
    if (!firstBridge || *firstBridge > 6000) {
        EXPECT_GT(declared, 0u) << (firstBridge ? *firstBridge : 0);
    }
    EXPECT_GE(k + bridged, kWanted);
    EXPECT_GT(k, kWanted / 2) << bridged << " bridging points";
    for (const auto& [code, count] : controller->eventCounts()) {
        EXPECT_FALSE(code.starts_with("idn.")) << code << " " << count;
    }

    EXPECT_TRUE(manager.releaseController(info.id));
    host.stop();
}

}  // namespace
}  // namespace orvane::idn
