#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/gui/avb_setup_window.hpp"
#include "apps/gui/item_rects.hpp"
#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "headless_imgui.hpp"
#include "platform/clock.hpp"
#include "test_support/avb/fake_audio_host.hpp"
#include "test_support/file_size_limit.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::gui;
using orvane::gui::test::HeadlessImGui;

namespace {

// The AVB runtime asks for its audio host once, so the fake goes in first.
const auto gHost = orvane::test::installFakeAudioHost();

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AvbSetupWindow : public ::testing::Test {
protected:
    AvbSetupWindow() {
        orvane::test::processUserFolders();
        gHost->reset();
        orvane::avb::setSelectedInterfaces({});
        orvane::avb::setHalfXyBanks({});
        std::filesystem::remove_all(orvane::avb::avbSettingsPath());
    }

    // One frame; its rendered text.
    std::string frame() {
        return imgui_.frameText([&] {
            clearItemRects();
            result_ = showAvbSetupWindow(open_, state_, busy_, avbEnabled_);
        });
    }
    // Clicks the widget noted as `name`; true when the window reported a selection change in any of the frames.
    bool click(const std::string& name) {
        frame();  // the layout as it is now
        const auto rect = itemRect(name);
        EXPECT_TRUE(rect) << name;
        if (!rect) return false;
        bool any = false;
        imgui_.clickAt(rect->centre(), [&] {
            clearItemRects();
            any = showAvbSetupWindow(open_, state_, busy_, avbEnabled_) || any;
        });
        return any;
    }

    orvane::platform::ManualClock clock_{1'000'000'000'000LL};
    orvane::platform::ScopedClockOverride useClock_{clock_};
    HeadlessImGui imgui_;
    AvbSetupState state_;
    bool open_ = true, busy_ = false, avbEnabled_ = true, result_ = false;
};

const std::string kHalfXyLine = "half-xy \"desk::ch-8\"\n";

}  // namespace

// A 16-channel interface: two banks once selected; selecting it is a discovery
// change, Half X/Y only saves.
TEST_F(AvbSetupWindow, SixteenChannelInterfaceShowsTwoBanksWithHalfXy) {
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 16, 48000)});
    auto text = frame();
    EXPECT_TRUE(contains(text, "(16 channels, 2 banks)")) << text;
    EXPECT_FALSE(contains(text, "Channels 1-8"));

    EXPECT_TRUE(click("avb-interface:desk"));
    EXPECT_EQ(orvane::avb::selectedInterfaces(), (std::vector<orvane::avb::AvbInterfaceSelection>{{"desk", 48000}}));
    EXPECT_TRUE(contains(slurp(orvane::avb::avbSettingsPath()), "device \"desk\" 48000\n"));

    text = frame();
    EXPECT_TRUE(contains(text, "Point rate: 48000 pps")) << text;
    EXPECT_TRUE(contains(text, "Channels 1-8")) << text;
    EXPECT_TRUE(contains(text, "Channels 9-16")) << text;
    ASSERT_TRUE(itemRect("avb-halfxy:desk::ch-0"));
    ASSERT_TRUE(itemRect("avb-halfxy:desk::ch-8"));

    EXPECT_FALSE(click("avb-halfxy:desk::ch-8"));
    EXPECT_TRUE(orvane::avb::isHalfXyBank("desk::ch-8"));
    EXPECT_FALSE(orvane::avb::isHalfXyBank("desk::ch-0"));
    EXPECT_TRUE(contains(slurp(orvane::avb::avbSettingsPath()), kHalfXyLine));
    EXPECT_TRUE(state_.errorText.empty());
}

// A selectable rate is a combo; choosing another rate changes the selection.
// With no interface found the window asks for one only where the build has an
// audio back end that could find it; otherwise it says there is none.
TEST_F(AvbSetupWindow, NoInterfaceWordingFollowsTheAudioBackEnd) {
    const auto saved = orvane::avb::detail::audioHostFactoryStorage();
    const struct {
        const char* label;
        orvane::avb::detail::AudioHostFactory factory;
        bool asksToConnect;
    } cases[] = {
        {"back_end", saved, true},
        {"none_built_in", [] { return std::make_shared<orvane::avb::detail::NullAudioHost>(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        orvane::avb::detail::audioHostFactoryStorage() = c.factory;
        state_.lastRefresh = 0;
        const std::string text = frame();
        EXPECT_EQ(contains(text, "Connect an AVB or audio interface"), c.asksToConnect) << text;
        EXPECT_EQ(contains(text, "This build of Orvane Link has no audio back end"), !c.asksToConnect) << text;
    }
    orvane::avb::detail::audioHostFactoryStorage() = saved;
}

TEST_F(AvbSetupWindow, ChoosingAPointRate) {
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000, {48000, 96000})});
    orvane::avb::setInterfaceSelected("desk", true);
    frame();
    ASSERT_TRUE(itemRect("avb-rate:desk"));
    EXPECT_FALSE(click("avb-rate:desk"));  // opens the list
    EXPECT_TRUE(click("avb-rate:desk:96000"));
    EXPECT_EQ(orvane::avb::selectedInterfaces(), (std::vector<orvane::avb::AvbInterfaceSelection>{{"desk", 96000}}));
    EXPECT_TRUE(contains(frame(), "96000 pps"));
}

// While busy nothing changes the setup; a saved interface that is not
// connected can be forgotten once idle.
TEST_F(AvbSetupWindow, BusyDisablesChangesAndDisconnectedSelectionsCanBeForgotten) {
    orvane::avb::setSelectedInterfaces({{"gone", 44100}});
    busy_ = true;
    avbEnabled_ = false;
    auto text = frame();
    EXPECT_TRUE(contains(text, "No suitable audio interfaces found.")) << text;
    EXPECT_TRUE(contains(text, "Saved interface (disconnected): gone")) << text;
    EXPECT_TRUE(contains(text, "Setup is paused during scans and while AVB controllers are linked.")) << text;
    EXPECT_TRUE(contains(text, "Enable AVB in Settings > Controller Discovery")) << text;
    EXPECT_FALSE(click("avb-forget:gone"));
    EXPECT_EQ(orvane::avb::selectedInterfaces().size(), 1u);

    busy_ = false;
    EXPECT_TRUE(click("avb-forget:gone"));
    EXPECT_TRUE(orvane::avb::selectedInterfaces().empty());
    EXPECT_FALSE(contains(frame(), "Saved interface"));
}

// A failed save (a full disk) shows the file's message and "Retry Save"; a
// later good save clears it.
TEST_F(AvbSetupWindow, FailedSaveOffersRetry) {
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000)});
    frame();
    // A file size limit makes the write itself fail, even for root.
    orvane::test::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.set());
    const bool changed = click("avb-interface:desk");
    limit.lift();
    EXPECT_TRUE(changed);
    EXPECT_FALSE(state_.errorText.empty());
    EXPECT_FALSE(state_.loadFailed);
    const auto text = frame();
    EXPECT_TRUE(contains(text, "AVB settings could not be saved to " + orvane::avb::avbSettingsPath().string() +
                                   " (cannot write "))
        << text;
    EXPECT_TRUE(contains(text, ": File too large).")) << text;
    ASSERT_TRUE(itemRect("avb-retry-save"));
    EXPECT_FALSE(std::filesystem::exists(orvane::avb::avbSettingsPath()));

    click("avb-retry-save");
    EXPECT_TRUE(state_.errorText.empty());
    EXPECT_TRUE(contains(slurp(orvane::avb::avbSettingsPath()), "device \"desk\" 48000\n"));
    frame();
    EXPECT_FALSE(itemRect("avb-retry-save"));
}

// An interface that went away between the listing and the click.
TEST_F(AvbSetupWindow, SelectingAVanishedInterfaceShowsTheError) {
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000)});
    frame();
    gHost->setDevices({});
    clock_.advanceMs(500);  // not yet time to read the list again
    EXPECT_FALSE(click("avb-interface:desk"));
    EXPECT_EQ(state_.errorText, "This interface is no longer available. Refresh the interface list.");
}

// Closing forgets the lists; the window then reads them again on opening.
TEST_F(AvbSetupWindow, ListsAreReadOnOpeningAndOncePerSecond) {
    frame();
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000)});
    EXPECT_FALSE(contains(frame(), "Desk"));
    clock_.advanceMs(1000);
    EXPECT_TRUE(contains(frame(), "Desk"));
    gHost->setDevices({});
    open_ = false;
    frame();
    EXPECT_FALSE(state_.loaded);
    open_ = true;
    EXPECT_FALSE(contains(frame(), "Desk"));
}

// While busy nothing that changes the setup reacts; "Refresh Interfaces" and
// "Retry Save" stay usable.
TEST_F(AvbSetupWindow, BusyRules) {
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000, {48000, 96000})});
    orvane::avb::setSelectedInterfaces({{"desk", 48000}, {"gone", 44100}});
    state_.errorText = "AVB settings could not be saved to somewhere.";
    busy_ = true;
    const auto selections = orvane::avb::selectedInterfaces();
    for (const char* control : {"avb-interface:desk", "avb-rate:desk", "avb-halfxy:desk::ch-0", "avb-forget:gone"}) {
        SCOPED_TRACE(control);
        EXPECT_FALSE(click(control));
        EXPECT_EQ(orvane::avb::selectedInterfaces(), selections);
        EXPECT_FALSE(orvane::avb::isHalfXyBank("desk::ch-0"));
        EXPECT_FALSE(itemRect("avb-rate:desk:96000")) << "the rate list did not open";
    }
    EXPECT_FALSE(std::filesystem::exists(orvane::avb::avbSettingsPath())) << "nothing saved";

    const auto refreshedAt = state_.lastRefresh;
    ASSERT_NE(refreshedAt, 0);
    clock_.advanceMs(10);  // well before the next reading is due
    click("avb-refresh");
    EXPECT_NE(state_.lastRefresh, refreshedAt) << "the lists were read again";
    click("avb-retry-save");
    EXPECT_TRUE(state_.errorText.empty()) << state_.errorText;
    EXPECT_TRUE(contains(slurp(orvane::avb::avbSettingsPath()), "device \"desk\" 48000\n"));
}

// A settings file that did not load is the user's: the window says so, offers
// to reload instead of to save, and changes nothing until the file loads.
TEST_F(AvbSetupWindow, AFileThatDidNotLoadIsNeverSavedOverAndCanBeReloaded) {
    gHost->setDevices({orvane::test::fakeAudioDevice("desk", "Desk", 8, 48000)});
    const auto path = orvane::avb::avbSettingsPath();
    const std::string mine = "# mine\ndevice \"desk\" 0\x01\n";
    std::ofstream(path, std::ios::binary) << mine;
    loadAvbSetup(state_);
    EXPECT_TRUE(state_.loadFailed);
    const std::string message = "Invalid AVB setting on line 2 of " + path.string() + ".";
    EXPECT_EQ(state_.errorText, message);
    auto text = frame();
    EXPECT_TRUE(contains(text, message)) << text;
    EXPECT_TRUE(contains(text, "nothing is saved over it")) << text;
    EXPECT_FALSE(itemRect("avb-retry-save"));
    ASSERT_TRUE(itemRect("avb-reload"));

    EXPECT_FALSE(click("avb-interface:desk"));
    EXPECT_TRUE(orvane::avb::selectedInterfaces().empty());
    EXPECT_FALSE(click("avb-reload")) << "still invalid";
    EXPECT_EQ(state_.errorText, message);
    EXPECT_EQ(slurp(path), mine);

    std::ofstream(path, std::ios::binary | std::ios::trunc) << "device \"desk\" 48000\n";
    EXPECT_TRUE(click("avb-reload")) << "a reload that changes the selections is a discovery change";
    EXPECT_FALSE(state_.loadFailed);
    EXPECT_TRUE(state_.errorText.empty());
    EXPECT_EQ(orvane::avb::selectedInterfaces(), (std::vector<orvane::avb::AvbInterfaceSelection>{{"desk", 48000}}));
    frame();
    EXPECT_FALSE(itemRect("avb-reload"));

    // Spoilt again while the window is open: the next change is not saved over it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << mine;
    click("avb-interface:desk");
    EXPECT_TRUE(state_.loadFailed);
    EXPECT_EQ(state_.errorText, "AVB settings were not saved: " + path.string() +
                                    " could not be loaded (invalid setting on line 2). Fix or remove the file, then "
                                    "reload it.");
    EXPECT_EQ(slurp(path), mine);
    frame();
    EXPECT_TRUE(itemRect("avb-reload"));
}
