// The AVB family end to end in one process: a settings file selects a
// 16-channel interface of the fake audio host, the link runtime links its two
// banks to targets, and the audio stream, pumped from the test's own thread,
// carries the targets' points in channels 0-7 and, Half X/Y, in 8-15.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/avb/avb_registration.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "drivers/avb/tests/avb_test_fixture.hpp"
#include "link/link_runtime.hpp"
#include "platform/clock.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/vc/fake_host.hpp"
#include "virtual_controller/host.hpp"

namespace vc = orvane_link::virtual_controller;
using orvane::core::LaserPoint;
using orvane::platform::ManualClock;
using orvane::platform::ScopedClockOverride;
using orvane::test::fakeAudioDevice;

namespace {

// A fake host that also hands the test the targets it was started with.
struct Captured {
    std::mutex mutex;
    // Weak, so this record does not keep a target alive after its owner lets go.
    std::vector<std::weak_ptr<vc::TargetSink>> targets;
};

// Stores the targets and then passes the call on, so the fake host's own start behaviour is
// unchanged.
class CapturingHost : public orvane::test::FakeHost {
public:
    CapturingHost(std::shared_ptr<Captured> captured, vc::VirtualControllerHostConfig config)
        : FakeHost("avb-capture", "Capture", std::make_shared<orvane::test::FakeHostJournal>(), std::move(config)),
          captured_(std::move(captured)) {}
    bool start(const std::vector<std::shared_ptr<vc::TargetSink>>& targets, std::string& error) override {
        {
            // The lock covers only the copy and is released before the base class runs. A later
            // start replaces the earlier targets instead of adding to them.
            std::lock_guard lock(captured_->mutex);
            captured_->targets.assign(targets.begin(), targets.end());
        }
        return FakeHost::start(targets, error);
    }

private:
    std::shared_ptr<Captured> captured_;
};

// The static initialiser registers the host once per process, however many tests call this. The
// factory holds the same record that is returned, so each host it makes reports to the one the
// test reads.
std::shared_ptr<Captured> capturingHost() {
    static const std::shared_ptr<Captured> captured = [] {
        auto c = std::make_shared<Captured>();
        vc::VirtualControllerHostRegistration reg;
        reg.id = "avb-capture";
        reg.displayName = "Capture";
        reg.factory = [c](const vc::VirtualControllerHostConfig& config) {
            return std::make_unique<CapturingHost>(c, config);
        };
        vc::registerVirtualControllerHost(std::move(reg), nullptr);
        return c;
    }();
    return captured;
}

// Binary mode keeps line ends as they are, so the comparison is byte for byte. A file that cannot
// be opened gives an empty string.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Samples are interleaved, 16 to a frame: frame 2 with first channel 8 copies indexes 40 to 47.
// There is no bounds check, so the caller must check the block's size beforehand.
std::vector<float> frameChannels(const std::vector<float>& samples, std::size_t frame, std::size_t first) {
    const auto* at = samples.data() + frame * 16 + first;
    return std::vector<float>(at, at + 8);
}

class AvbLinkTest : public orvane::test::AvbRuntimeFixture {
protected:
    // The registry belongs to the fixture and its callbacks return empty values or drop what they
    // are given, so no stored choices reach the test.
    AvbLinkTest()
        : registry_({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                     [] { return orvane::core::ControllerDriverChoices{}; }}) {
        orvane::test::processUserFolders();
        registry_.registerControllerType(orvane::avb::avbRegistration());
    }
    // The file goes after each test, so its selections cannot be loaded by the next one. Removing
    // a file that does not exist is not an error.
    void TearDown() override {
        std::filesystem::remove(orvane::avb::avbSettingsPath());
        AvbRuntimeFixture::TearDown();
    }

    // The clock is declared before the override that refers to it, so it is built first and
    // destroyed last.
    ManualClock clock_{1'000'000'000'000LL, false};
    ScopedClockOverride useClock_{clock_};
    orvane::core::ControllerTypeRegistry registry_;
};

TEST_F(AvbLinkTest, SettingsFileSelectsTwoBanksThatStreamTheTargetsPoints) {
    const auto captured = capturingHost();
    host_->setDevices({fakeAudioDevice("desk-16", "Desk", 16, 44100, {44100, 48000, 96000})});
    // The saved file is compared with this text at the end, so the heading, quoting, order and
    // line feeds must be just what the writer produces.
    const std::string file =
        "# Orvane Link AVB interfaces and per-bank output settings\n"
        "device \"desk-16\" 48000\n"
        "half-xy \"desk-16::ch-8\"\n";
    { std::ofstream(orvane::avb::avbSettingsPath(), std::ios::binary) << file; }
    std::string error;
    ASSERT_TRUE(orvane::avb::loadAvbSettings(orvane::avb::avbSettingsPath(), error)) << error;

    orvane_link::LinkOptions options;
    options.virtualControllerId = "avb-capture";
    options.disabledControllerTypes.clear();
    {
        // The inner scope destroys the runtime before the check that the stream is closed.
        orvane_link::LinkRuntime runtime(registry_);
        // The clock moves by itself only during the scan; it stands still again before the links
        // start and audio is pumped.
        clock_.setAutoAdvance(true);
        ASSERT_TRUE(runtime.scan(options));
        clock_.setAutoAdvance(false);
        auto snapshot = runtime.snapshot();
        // Sixteen channels in banks of eight give two banks. The second starts at channel 8, so
        // its name counts from 8 + 1 to 8 + 8.
        ASSERT_EQ(snapshot.controllers.size(), 2u);
        EXPECT_EQ(snapshot.controllers[0].id, "desk-16::ch-0");
        EXPECT_EQ(snapshot.controllers[1].name, "Desk 9-16");

        ASSERT_TRUE(runtime.start(options, {}));
        snapshot = runtime.snapshot();
        EXPECT_EQ(snapshot.state, orvane_link::LinkState::Running);
        ASSERT_EQ(snapshot.links.size(), 2u);
        // The file's 48000 must win over the interface's default of 44100.
        EXPECT_EQ(host_->runningRate("desk-16"), 48000u);

        std::vector<std::shared_ptr<vc::TargetSink>> targets;
        {
            std::lock_guard lock(captured->mutex);
            // An expired target becomes a null pointer here and is caught by the assertion in the
            // loop below, before it is used.
            for (const auto& t : captured->targets) targets.push_back(t.lock());
        }
        ASSERT_EQ(targets.size(), 2u);
        // The first two values differ in size and sign, so swapped axes or a lost sign would show
        // in the channels.
        const LaserPoint point{0.8f, -0.6f, 1.0f, 0.5f, 0.25f, 1.0f, 0.0f, 0.0f};
        for (const auto& target : targets) {
            ASSERT_TRUE(target);
            EXPECT_EQ(target->stats().pointRate, 48000u) << "the bank's rate is its stream's";
            vc::PointChunk chunk;
            // At one point per frame the two pumped blocks need 512 points, so 4800 keeps the
            // stream supplied throughout.
            chunk.points.assign(4800, point);
            chunk.pointRate = 48000;
            ASSERT_TRUE(target->submitContinuous(std::move(chunk)).accepted);
        }

        // The first block carries the start blanking and the colour delay.
        std::vector<float> settled;
        // The first block is thrown away and only the second is kept. Joining the thread before
        // the samples are read makes a lock unnecessary.
        std::thread audio([&] {
            host_->pump("desk-16", 256, 2'000'000);
            settled = host_->pump("desk-16", 256, 2'000'000);
        });
        audio.join();
        // This must hold before the loop, because frameChannels reads straight from the buffer.
        ASSERT_EQ(settled.size(), 256u * 16u);
        for (std::size_t f = 0; f < 256; ++f) {
            ASSERT_EQ(frameChannels(settled, f, 0), (std::vector<float>{0.8f, -0.6f, 1.0f, 0.5f, 0.25f, 1.0f, 0, 0}))
                << "frame " << f;
            // Only the first two channels are halved: 0.8 to 0.4 and -0.6 to -0.3. Halving these
            // floats is exact, so plain equality works.
            ASSERT_EQ(frameChannels(settled, f, 8), (std::vector<float>{0.4f, -0.3f, 1.0f, 0.5f, 0.25f, 1.0f, 0, 0}))
                << "frame " << f;
        }
        // The test gives up its strong references first, so it does not keep the targets alive
        // while the runtime stops.
        targets.clear();
        runtime.stop();
    }
    EXPECT_FALSE(host_->running("desk-16")) << "the family's manager closes the stream when the runtime goes";

    // Saving writes back what was loaded; loading that gives the same settings.
    const auto selections = orvane::avb::selectedInterfaces();
    const auto halfXy = orvane::avb::halfXyBanks();
    ASSERT_TRUE(orvane::avb::saveAvbSettings(orvane::avb::avbSettingsPath(), error)) << error;
    // With one interface and one bank, the order in which the lists are returned cannot change the
    // text.
    EXPECT_EQ(readFile(orvane::avb::avbSettingsPath()), file);
    // Both settings are emptied first, so the equality below can come only from what the load put
    // back.
    orvane::avb::setSelectedInterfaces({});
    orvane::avb::setHalfXyBanks({});
    ASSERT_TRUE(orvane::avb::loadAvbSettings(orvane::avb::avbSettingsPath(), error)) << error;
    EXPECT_EQ(orvane::avb::selectedInterfaces(), selections);
    EXPECT_EQ(orvane::avb::halfXyBanks(), halfXy);
}

}  // namespace
