// The GUI thread never calls into a plugin: with the plugin's setting
// definition slots or its plugin setter stuck for good, the Plugins window's
// settings and a controller's settings keep drawing from what was read
// before, an apply shows "applying..." while its task waits, and a change
// that needs the plugin's lock is refused with a message.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugins_window.hpp"
#include "gui_fixture.hpp"
#include "plugin/live_settings.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/plugin/plugin_test_env.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;

namespace {

constexpr const char* kId = "com.example.stuckcalls";
constexpr const char* kLibrary = "/plugins/stuckcalls/1.0.0/libstuckcalls.so";

const orvane_setting_def kMode{ORVANE_SETTING_DEF_MIN_SIZE,
                               "mode",
                               "Mode setting",
                               "",
                               ORVANE_SETTING_STRING,
                               "a",
                               nullptr,
                               nullptr,
                               nullptr,
                               nullptr,
                               0};
const orvane_setting_def kGain{ORVANE_SETTING_DEF_MIN_SIZE,
                               "gain",
                               "Gain setting",
                               "",
                               ORVANE_SETTING_INTEGER,
                               "5",
                               "0",
                               "10",
                               nullptr,
                               nullptr,
                               0};

// The plugin's calls that stop returning once armed, until the test lets
// them go; then they do what the fake plugin's own slots do.
struct StuckCalls {
    std::mutex mutex;
    std::condition_variable released;
    bool letGo = false;
    std::atomic<int> inside{0};
    orvane_plugin_api original{};
    void block() {
        ++inside;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return letGo; });
    }
    void release() {
        std::lock_guard lock(mutex);
        letGo = true;
        released.notify_all();
    }
};

StuckCalls* gStuck = nullptr;

std::uint32_t stuckSettingCount(std::uint32_t scope) {
    gStuck->block();
    return gStuck->original.get_setting_count(scope);
}
const orvane_setting_def* stuckSettingDefinition(std::uint32_t scope, std::uint32_t index) {
    gStuck->block();
    return gStuck->original.get_setting_definition(scope, index);
}
orvane_status stuckPluginSetter(void* backend, const char* key, const char* value) {
    gStuck->block();
    return gStuck->original.set_plugin_setting(backend, key, value);
}

enum class Stuck { Definitions, PluginSetter };

void PrintTo(Stuck s, std::ostream* os) { *os << (s == Stuck::Definitions ? "Definitions" : "PluginSetter"); }

class PluginCallsStuck : public GuiFrames, public ::testing::WithParamInterface<Stuck> {
protected:
    void SetUp() override {
        gStuck = &stuck_;
        orvane::test::FakePluginOptions options;
        options.pluginId = kId;
        fake_ = std::make_unique<orvane::test::FakePlugin>(options);
        fake_->setSettingDefinitions(ORVANE_SETTING_SCOPE_PLUGIN, {kMode});
        fake_->setSettingDefinitions(ORVANE_SETTING_SCOPE_CONTROLLER, {kGain});
        loaded_ = orvane::test::makeLoadedPlugin(fake_->api(), kLibrary);
        loaded_->active = true;  // a running backend gets plugin settings through its setter
        orvane::plugin::registerLivePlugin(loaded_);
        row_.path = "/plugins/stuckcalls/1.0.0";
        row_.name = "Stuck calls";
        row_.state = orvane::plugin::PluginState::Loaded;
        row_.pluginId = kId;
    }
    void TearDown() override {
        // The stuck tasks finish before their states and the plugin go.
        stuck_.release();
        finishSettingApply(pluginPanel_);
        finishSettingApply(controllerPanel_);
        gStuck = nullptr;
    }
    void arm(Stuck which) {
        stuck_.original = fake_->table();
        if (which == Stuck::Definitions) {
            fake_->table().get_setting_count = stuckSettingCount;
            fake_->table().get_setting_definition = stuckSettingDefinition;
        } else {
            fake_->table().set_plugin_setting = stuckPluginSetter;
        }
    }
    // The plugin's row (opened) and one controller's settings, as the two windows draw them.
    void draw() {
        clearItemRects();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(700, 800));
        ImGui::Begin("plugin calls");
        drawPluginRow(row_, pluginPanel_, PluginPanelCallbacks{}, PluginPanelOptions{});
        drawControllerSettingsSection(kId, "dev-1", controllerPanel_);
        if (!controllerPanel_.message.empty()) ImGui::TextUnformatted(controllerPanel_.message.c_str());
        ImGui::End();
    }
    // Frames off the test thread, so a frame that waits for the plugin fails
    // the test at the deadline instead of hanging it; the text of the last frame.
    std::string framesWithin(const std::function<void()>& before = {}) {
        auto drawing = std::async(std::launch::async, [&] {
            if (before) before();
            for (int i = 0; i < 5; ++i) imgui_.frame([&] { draw(); });
            return imgui_.frameText([&] { draw(); });
        });
        if (drawing.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "a frame waited for the plugin's stuck call";
            stuck_.release();
        }
        return drawing.get();
    }

    StuckCalls stuck_;
    orvane::test::TempDir dir_;
    orvane::test::ScopedSettingsFile settings_{(dir_.path() / "settings.json").string()};
    std::unique_ptr<orvane::test::FakePlugin> fake_;
    std::shared_ptr<orvane::plugin::LoadedPlugin> loaded_;
    orvane::plugin::PluginListEntry row_;
    PluginPanelState pluginPanel_;
    PluginPanelState controllerPanel_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_P(PluginCallsStuck, FramesDrawAndChangesNeverWaitForTheStuckCall) {
    imgui_.frame([&] { draw(); });
    imgui_.clickAt(itemRect("plugin-row:" + row_.path)->centre(), [&] { draw(); });
    arm(GetParam());
    std::string text = framesWithin();
    ASSERT_TRUE(contains(text, "State:")) << "the row did not open\n" << text;
    EXPECT_TRUE(contains(text, "Mode setting")) << text;
    EXPECT_TRUE(contains(text, "Gain setting")) << text;

    // The plugin setting's apply runs into the stuck call on its task.
    framesWithin([&] {
        pluginPanel_.drafts[makeSettingKey(kId, "", "mode")] = "b";
        imgui_.frame([&] { draw(); });
        imgui_.clickAt(itemRect(std::string("settings-apply:") + kId + ":")->centre(), [&] { draw(); });
    });
    ASSERT_TRUE(orvane::test::waitUntil([&] { return stuck_.inside.load() > 0; }));
    text = framesWithin();
    EXPECT_TRUE(itemRect(std::string("settings-applying:") + kId + ":"));
    EXPECT_TRUE(contains(text, "Mode setting")) << text;

    if (GetParam() == Stuck::PluginSetter) {
        // The setter holds the plugin's lock: a controller change is refused, not queued behind it.
        framesWithin([&] {
            controllerPanel_.drafts[makeSettingKey(kId, "dev-1", "gain")] = "7";
            imgui_.frame([&] { draw(); });
            imgui_.clickAt(itemRect(std::string("settings-apply:") + kId + ":dev-1")->centre(), [&] { draw(); });
        });
        ASSERT_TRUE(orvane::test::waitUntil([&] {
            imgui_.frame([&] { draw(); });
            return !controllerPanel_.applying;
        }));
        EXPECT_EQ(controllerPanel_.message, "Gain setting: " + std::string(orvane::plugin::kSettingRefusedBusy));
        EXPECT_TRUE(controllerPanel_.messageIsError);
    }

    stuck_.release();
    ASSERT_TRUE(finishSettingApply(pluginPanel_));
    EXPECT_EQ(pluginPanel_.message, "Setting applied");
}

INSTANTIATE_TEST_SUITE_P(Slots, PluginCallsStuck, ::testing::Values(Stuck::Definitions, Stuck::PluginSetter),
                         [](const ::testing::TestParamInfo<Stuck>& param) {
                             return std::string(param.param == Stuck::Definitions ? "Definitions" : "PluginSetter");
                         });
