#include "apps/gui/setting_editor.hpp"

#include <gtest/gtest.h>

#include <set>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "headless_imgui.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/setting_definitions.hpp"

using namespace orvane::gui;
using orvane::gui::test::HeadlessImGui;
using orvane::plugin::SettingType;
using orvane::plugin::SettingView;

namespace {

SettingView view(std::string key, SettingType type, std::string value, std::string label = "") {
    SettingView v;
    v.key = key;
    v.label = label.empty() ? key : label;
    v.type = type;
    v.value = std::move(value);
    return v;
}

struct Sent {
    std::string pluginId, controllerId, key, value;
    friend bool operator==(const Sent&, const Sent&) = default;
    friend void PrintTo(const Sent& s, std::ostream* os) { *os << s.key << "=" << s.value; }
};

class SettingEditor : public ::testing::Test {
protected:
    SettingEditor() {
        setSettingSenderForTesting(
            [this](const std::string& p, const std::string& c, const std::string& k, const std::string& v) {
                sent_.push_back({p, c, k, v});
                if (refused_.count(k) != 0) return SettingOutcome{false, "out of range"};
                if (later_.count(k) != 0)
                    return SettingOutcome{true, std::string(orvane::plugin::kSettingAppliedLater)};
                return SettingOutcome{true, ""};
            });
    }
    ~SettingEditor() override { setSettingSenderForTesting({}); }

    std::string frame() {
        return imgui_.frameText([&] { draw(); });
    }
    void draw() {
        clearItemRects();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 600));
        ImGui::Begin("editor");
        drawSettingsEditor(views_, "com.example", controllerId_, state_);
        ImGui::End();
    }
    void click(const std::string& name) {
        frame();
        const auto rect = itemRect(name);
        ASSERT_TRUE(rect) << name;
        imgui_.clickAt(rect->centre(), [&] { draw(); });
    }
    void type(const std::string& text) {
        for (char c : text) ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        imgui_.frame([&] { draw(); });
    }
    bool applyEnabled() {
        frame();
        return hasPendingSettingChanges(views_, "com.example", controllerId_, state_);
    }

    HeadlessImGui imgui_;
    PluginPanelState state_;
    SettingViews views_;
    std::string controllerId_;
    std::vector<Sent> sent_;
    std::set<std::string> refused_;
    std::set<std::string> later_;  // saved while the controller was inside a plugin call
};

}  // namespace

// A number is stored and handed to the plugin as the shortest text that reads
// back as the same double.
TEST(SettingText, KeysAndDoubles) {
    EXPECT_EQ(makeSettingKey("p", "c", "k"), "p\nc\nk");
    EXPECT_EQ(makeSettingKey("p", "", "k"), "p\n\nk");
    const struct {
        double value;
        const char* text;
    } cases[] = {{0.35, "0.35"},
                 {0.1, "0.1"},
                 {0.1 + 0.2, "0.30000000000000004"},
                 {-5, "-5"},
                 {1e300, "1e+300"},
                 {-0.0, "-0"},
                 {1.7976931348623157e308, "1.7976931348623157e+308"}};
    for (const auto& c : cases) {
        EXPECT_EQ(formatSettingDouble(c.value), c.text);
        double back = 1.0;
        ASSERT_TRUE(orvane::plugin::parseFiniteDouble(formatSettingDouble(c.value), back)) << c.text;
        EXPECT_EQ(back, c.value) << c.text;
    }
}

// First sight takes the value; an outside change replaces an untouched draft
// and leaves an edited one.
TEST(SettingDraft, FollowsOutsideChangesUnlessEdited) {
    PluginPanelState state;
    auto v = view("gain", SettingType::Integer, "3");
    EXPECT_EQ(syncSettingDraft(v, "k", state), "3");
    v.value = "4";
    EXPECT_EQ(syncSettingDraft(v, "k", state), "4");
    state.drafts["k"] = "9";
    v.value = "5";
    EXPECT_EQ(syncSettingDraft(v, "k", state), "9");
    EXPECT_EQ(state.baselines["k"], "5");
}

// Typing 0.35 into a float field sends "0.35", not the 17 digits of its double.
TEST_F(SettingEditor, FloatTypedIsSentAsItsShortestText) {
    views_ = {view("scale", SettingType::Float, "1"), view("offset", SettingType::Integer, "0")};
    controllerId_ = "dev-1";
    EXPECT_FALSE(applyEnabled());
    click("setting:scale");
    type("0.35");
    click("setting:offset");
    type("-5");
    imgui_.frame([&] { draw(); });
    EXPECT_TRUE(applyEnabled());
    click("settings-apply:com.example:dev-1");
    ASSERT_TRUE(finishSettingApply(state_));
    EXPECT_EQ(sent_,
              (std::vector<Sent>{{"com.example", "dev-1", "scale", "0.35"}, {"com.example", "dev-1", "offset", "-5"}}));
    EXPECT_EQ(state_.message, "Settings applied");
    EXPECT_FALSE(state_.messageIsError);
}

// A refusal stops the apply with the label and the reason; the accepted one
// before it stays applied and is not sent again.
TEST_F(SettingEditor, RefusalStopsTheApplyAndKeepsTheRest) {
    views_ = {view("a", SettingType::String, "x", "First"), view("b", SettingType::String, "y", "Second")};
    state_.drafts[makeSettingKey("com.example", "", "a")] = "x2";
    state_.drafts[makeSettingKey("com.example", "", "b")] = "y2";
    state_.baselines[makeSettingKey("com.example", "", "a")] = "x";
    state_.baselines[makeSettingKey("com.example", "", "b")] = "y";
    refused_ = {"b"};
    applySettingDrafts(views_, "com.example", "", state_);
    ASSERT_TRUE(finishSettingApply(state_));
    EXPECT_EQ(state_.message, "Second: out of range");
    EXPECT_TRUE(state_.messageIsError);
    EXPECT_EQ(state_.baselines[makeSettingKey("com.example", "", "a")], "x2");
    sent_.clear();
    applySettingDrafts(views_, "com.example", "", state_);
    ASSERT_TRUE(finishSettingApply(state_));
    ASSERT_EQ(sent_.size(), 1u);
    EXPECT_EQ(sent_[0].key, "b");

    refused_.clear();
    applySettingDrafts(views_, "com.example", "", state_);
    ASSERT_TRUE(finishSettingApply(state_));
    EXPECT_EQ(state_.message, "Setting applied");
}

// A value the controller gets once its current plugin call returns is applied
// as far as the editor goes, and the message says when it takes effect.
TEST_F(SettingEditor, AValueAppliedLaterSaysSo) {
    controllerId_ = "dev-1";
    views_ = {view("a", SettingType::String, "x", "First"), view("b", SettingType::String, "y", "Second")};
    for (const char* key : {"a", "b"}) {
        state_.baselines[makeSettingKey("com.example", "dev-1", key)] = key[0] == 'a' ? "x" : "y";
        state_.drafts[makeSettingKey("com.example", "dev-1", key)] = "changed";
    }
    later_ = {"b"};
    applySettingDrafts(views_, "com.example", "dev-1", state_);
    ASSERT_TRUE(finishSettingApply(state_));
    EXPECT_EQ(state_.message, "Second: " + std::string(orvane::plugin::kSettingAppliedLater));
    EXPECT_FALSE(state_.messageIsError);
    EXPECT_FALSE(applyEnabled());
}

// Ticking and unticking a boolean leaves nothing to apply; an enum value that is
// not among the choices is its own preview.
TEST_F(SettingEditor, BoolRoundTripAndUnknownEnumValue) {
    auto mode = view("mode", SettingType::Enum, "legacy");
    mode.choices = {{"fast", "Fast"}, {"safe", "Safe"}};
    views_ = {view("on", SettingType::Bool, "false"), mode};
    const auto text = frame();
    EXPECT_NE(text.find("legacy"), std::string::npos) << text;
    click("setting:on");
    EXPECT_TRUE(applyEnabled());
    click("setting:on");
    EXPECT_FALSE(applyEnabled());
    click("setting:mode");
    click("setting-choice:mode:safe");
    EXPECT_EQ(state_.drafts[makeSettingKey("com.example", "", "mode")], "safe");
}

// A decimal comma reads as the point whether it is typed or pasted.
TEST_F(SettingEditor, DecimalCommaTypedOrPasted) {
    for (const std::string how : {"typed", "pasted"}) {
        SCOPED_TRACE(how);
        // A field of its own each time: clicking one that is being edited
        // would not select its text, and the comma would land inside it.
        views_ = {view(how, SettingType::Float, "1")};
        click("setting:" + how);
        if (how == "pasted") {
            ImGui::SetClipboardText("0,75");
            imgui_.pressWithCtrl(ImGuiKey_V, [&] { draw(); });
        } else {
            type("0,75");
        }
        frame();
        EXPECT_EQ(state_.drafts[makeSettingKey("com.example", "", how)], "0.75");
    }
}

// The text a number field shows is noted for whole-program tests only when
// they ask for it: a production frame does not format it.
TEST_F(SettingEditor, ShownTextOnlyWhenAskedFor) {
    views_ = {view("gain", SettingType::Float, "0.5")};
    frame();
    ASSERT_TRUE(itemRect("setting:gain"));
    EXPECT_EQ(itemRect("setting:gain")->shown, "");
    setShownTextsWanted(true);
    frame();
    setShownTextsWanted(false);
    EXPECT_EQ(itemRect("setting:gain")->shown, "0.500000");
}
