// The IDN host restarting in the middle of a lit wave stream, feeding a
// link target on a device that keeps pulling points at its rate (the colour
// delay on, as every unit has it by default): the host resets the target as
// it stops and as it starts, and the blank fill that follows, at the centre,
// is dark. Every lit point the device got is one the sender drew.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/orvane_target.hpp"
#include "link/tests/link_test_env.hpp"
#include "platform/clock.hpp"
#include "test_support/core/fake_laser_controller.hpp"
#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

using namespace orvane_link;
using orvane::core::LaserPoint;
using orvane::test::FakeLaserController;
namespace enc = orvane::test::idn;

namespace {

using namespace std::chrono_literals;

// The sender draws along one horizontal line, at x from kFirstX on, never
// near the centre.
constexpr std::int16_t kLineY = 16000;
constexpr std::int16_t kFirstX = 8000;
constexpr std::size_t kPerChunk = 300;  // 10 ms at 30,000 points/s

// Where a lit point the device got lies: on the sender's line (as the IDN
// host converts it), or elsewhere.
bool onTheLine(const LaserPoint& p) {
    const float y = (static_cast<float>(kLineY) + 32768.0f) / 65535.0f * 2.0f - 1.0f;
    const float x0 = (static_cast<float>(kFirstX) + 32768.0f) / 65535.0f * 2.0f - 1.0f;
    return std::abs(p.y - y) < 1e-4f && p.x > x0 - 1e-4f;
}

bool lit(const LaserPoint& p) { return p.r != 0.0f || p.g != 0.0f || p.b != 0.0f; }

// Lit chunks to service 1 of the host, 10 ms apart, `chunks` of them, and
// the channel's close.
bool sendLitWave(std::uint16_t port, int chunks) {
    enc::IdnTestClient client(port);
    if (!client.ok()) return false;
    enc::StreamWriter wave(0, enc::layoutXY16RGB8(), 1);
    auto& clock = orvane::platform::steadyClock();
    const std::int64_t start = clock.nowNs();
    for (int c = 0; c < chunks; ++c) {
        std::vector<enc::TestSample> samples(kPerChunk);
        for (std::size_t k = 0; k < kPerChunk; ++k) {
            samples[k].x = static_cast<std::int16_t>(kFirstX + static_cast<int>(k) * 20);
            samples[k].y = kLineY;
            samples[k].red = 0xFF00;
            samples[k].blue = 0x8000;
        }
        if (!client.send(wave.wave(samples, 10000, false))) return false;
        clock.sleepUntil(start + static_cast<std::int64_t>(c + 1) * 10'000'000);
    }
    // Closed, so the next sender finds the service free.
    return client.send(wave.close());
}

// Keeps the IDN server's console lines out of the test output.
class QuietConsole {
public:
    QuietConsole() : previous_(setIdnConsoleWriter([](std::string_view) {})) {}
    ~QuietConsole() { setIdnConsoleWriter(previous_); }
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;

private:
    IdnConsoleWriter previous_;
};

TEST(IdnHostRestart, NoLitPointWhereTheSenderDrewNothing) {
    orvane::test::linkTestFolders();
    const QuietConsole quiet;
    FakeLaserController::Options options;
    options.needMin = options.needMax = 300;  // 10 ms a request, paced at the rate
    auto controller = std::make_shared<FakeLaserController>(options);
    orvane::core::ControllerInfo info("EtherDream", "dac-1", "Bench DAC", 30000);
    auto target = makeOrvaneTarget(controller, info, LinkOptions{}, std::make_shared<RuntimeLogger>());
    controller->startThread();

    SockIDNServerOptions network;
    network.port = 0;
    network.bindAddress = "127.0.0.1";
    virtual_controller::IdnVirtualControllerHost host(15000, network);
    std::string error;
    ASSERT_TRUE(host.start({target}, error)) << error;
    const auto litSoFar = [&] {
        const auto points = controller->outputPoints();
        return static_cast<std::size_t>(std::count_if(points.begin(), points.end(), lit));
    };
    ASSERT_TRUE(sendLitWave(host.boundPort(), 30));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return litSoFar() > 0; }, 5s));

    // The restart comes while the next stream is lit: the host goes and
    // comes back, and a stream plays after it.
    const std::size_t litBefore = litSoFar();
    const std::uint16_t port = host.boundPort();
    std::thread sender([port] { sendLitWave(port, 30); });
    const bool drawing = orvane::test::waitUntil([&] { return litSoFar() > litBefore + 3000; }, 5s);
    host.stop();
    sender.join();
    ASSERT_TRUE(drawing);
    ASSERT_TRUE(host.start({target}, error)) << error;
    const std::size_t before = controller->outputPoints().size();
    ASSERT_TRUE(sendLitWave(host.boundPort(), 30));
    // A quarter of a second of output after that stream.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return controller->outputPoints().size() > before + 9000 + 7500; }, 10s));
    host.stop();
    target.reset();
    controller->stopThread();

    std::size_t onLine = 0;
    std::size_t elsewhere = 0;
    for (const auto& p : controller->outputPoints()) {
        if (!lit(p)) continue;
        ++(onTheLine(p) ? onLine : elsewhere);
    }
    EXPECT_GT(onLine, 0u);
    EXPECT_EQ(elsewhere, 0u);
}

}  // namespace
