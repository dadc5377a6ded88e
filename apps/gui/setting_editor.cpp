/*
 * Turns setting views into ImGui widgets whose edits stay as text drafts in the panel state until
 * they are applied. In a frame the editor first polls a running apply, then syncs each draft with
 * its view, draws the widgets and enables the button when a draft differs from its baseline.
 * Applying copies the changed values into a background task, which sends them in order and stops
 * at the first refusal. A later poll moves the baselines of the sent values and sets the message,
 * so the task itself never touches the panel state.
 */
#include "apps/gui/setting_editor.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include <imgui.h>

#include "apps/gui/imgui_compat.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugin_bridge.hpp"
#include "plugin/live_settings.hpp"

namespace orvane::gui {

using orvane::plugin::SettingType;
using orvane::plugin::SettingView;

namespace {

// Counts the terminating zero, so a String widget holds at most 2047 bytes; a longer draft is
// shown cut, and an edit then stores the cut text.
constexpr std::size_t kStringBuffer = 2048;

// As std::stoll and std::stod read: leading blanks and a sign, then as far as
// the number goes; no number or out of range gives nothing.
bool readInteger(const std::string& text, std::int64_t& out) {
    // std::stoll throws when there is no number and when it does not fit 64 bits; `out` then keeps
    // its old value. Text after the number is ignored: "12ab" gives 12.
    try {
        out = std::stoll(text, nullptr, 10);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Locale-free: std::stod would follow a locale a plugin set and read "0.75" as 0.
bool readDouble(const std::string& text, double& out) {
    const char* first = text.data();
    const char* last = first + text.size();
    while (first != last && (*first == ' ' || (*first >= '\t' && *first <= '\r'))) ++first;
    // from_chars takes no plus sign, so one is skipped, except before a minus: "+-5" keeps its
    // plus and is refused instead of being read as -5.
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-') ++first;
    double value = 0.0;
    const auto read = std::from_chars(first, last, value, std::chars_format::general);
    if (read.ec != std::errc()) return false;
    out = value;
    return true;
}

// The new draft when the widget changed this frame; `shown` gets the text a
// number field shows.
std::optional<std::string> drawTypedWidget(const SettingView& view, const std::string& draft, std::string& shown) {
    const char* label = view.label.c_str();
    switch (view.type) {
        case SettingType::Bool: {
            // Only the exact text "true" is shown as checked; the draft is rewritten only when the
            // user clicks.
            bool checked = draft == "true";
            if (ImGui::Checkbox(label, &checked)) return std::string(checked ? "true" : "false");
            return std::nullopt;
        }
        case SettingType::Integer: {
            std::int64_t value = 0, step = 1;
            // The value may already be read when the step turns out unreadable, so both are reset
            // together: draft "7" with step "x" shows 0 with a step of 1. The stored draft stays
            // until the user edits the field.
            if (!readInteger(draft, value) || (view.step && !readInteger(*view.step, step))) {
                value = 0;
                step = 1;
            }
            if (ImGui::InputScalar(label, ImGuiDataType_S64, &value, &step)) return std::to_string(value);
            return std::nullopt;
        }
        case SettingType::Float: {
            double value = 0.0, step = 0.0;
            if (!readDouble(draft, value) || (view.step && !readDouble(*view.step, step))) {
                value = 0.0;
                step = 0.0;
            }
            bool changed = false;
            {
                const compat::DecimalCommaAsPoint comma(label);
                // ImGui draws the plus and minus buttons only for a step above zero, so a missing
                // or negative step leaves a plain field.
                changed = ImGui::InputDouble(label, &value, step > 0.0 ? step : 0.0, 0.0, "%.6f");
            }
            // Only whole-program tests read the shown text: no formatting per frame otherwise.
            if (shownTextsWanted()) {
                std::array<char, 64> text{};
                ImGui::DataTypeFormatString(text.data(), static_cast<int>(text.size()), ImGuiDataType_Double, &value,
                                            "%.6f");
                shown = text.data();
            }
            // The field shows six decimals, but the draft gets the shortest text: 0.350000 on
            // screen is stored as "0.35".
            if (changed) return formatSettingDouble(value);
            return std::nullopt;
        }
        case SettingType::String: {
            std::array<char, kStringBuffer> buffer{};
            // The buffer starts zeroed and its last byte is never written, so the text stays
            // terminated at any draft length.
            std::memcpy(buffer.data(), draft.data(), std::min(draft.size(), kStringBuffer - 1));
            if (ImGui::InputText(label, buffer.data(), buffer.size())) return std::string(buffer.data());
            return std::nullopt;
        }
        case SettingType::Enum: {
            // A draft that matches no choice is shown as its raw value, so the user still sees
            // what is set.
            const std::string* preview = &draft;
            for (const auto& c : view.choices) {
                if (c.value == draft) preview = &c.label;
            }
            std::optional<std::string> chosen;
            if (ImGui::BeginCombo(label, preview->c_str())) {
                for (const auto& c : view.choices) {
                    const bool selected = c.value == draft;
                    if (ImGui::Selectable(c.label.c_str(), selected)) chosen = c.value;
                    noteLastItem("setting-choice:" + view.key + ":" + c.value);
                    if (selected) ImGui::SetItemDefaultFocus();
                }
                ImGui::EndCombo();
            }
            return chosen;
        }
    }
    // Reached for a type that no case handles; the draft then stays as it is.
    return std::nullopt;
}

}  // namespace

// The line feeds keep the parts apart: ids "a" and "bc" give another key than "ab" and "c", as
// long as no id contains a line feed itself.
std::string makeSettingKey(const std::string& id, const std::string& controllerId, const std::string& key) {
    return id + "\n" + controllerId + "\n" + key;
}

std::string formatSettingDouble(double value) {
    // Shortest round trip: 0.35 is "0.35", not the 17 digits of its nearest double.
    std::array<char, 32> text{};
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // 32 always suffice and the error code needs no check.
    const auto written = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), written.ptr);
}

// The first sight of a key records the view's value as baseline and keeps a draft that is already
// there. Later, with baseline "5" and the view now at "7", an untouched draft "5" becomes "7"
// while an edited "6" stays. The baseline becomes "7" in both cases, so the "6" still counts as a
// pending change.
std::string syncSettingDraft(const SettingView& view, const std::string& key, PluginPanelState& state) {
    const auto baseline = state.baselines.find(key);
    if (baseline == state.baselines.end()) {
        state.baselines.emplace(key, view.value);
        return state.drafts.try_emplace(key, view.value).first->second;
    }
    auto draft = state.drafts.try_emplace(key, view.value).first;
    if (baseline->second != view.value) {
        // Must come before the baseline moves: equality with the old baseline is the only sign
        // that the user has not edited the draft.
        if (draft->second == baseline->second) draft->second = view.value;
        baseline->second = view.value;
    }
    return draft->second;
}

void drawSettingWidget(const SettingView& view, const std::string& pluginId, const std::string& controllerId,
                       PluginPanelState& state) {
    const std::string key = makeSettingKey(pluginId, controllerId, view.key);
    const std::string draft = syncSettingDraft(view, key, state);
    ImGui::PushID(view.key.c_str());
    std::string shown;
    if (auto changed = drawTypedWidget(view, draft, shown)) state.drafts[key] = std::move(*changed);
    noteLastItem("setting:" + view.key);
    if (!shown.empty()) noteShownText("setting:" + view.key, std::move(shown));
    if (!view.description.empty()) ImGui::TextDisabled("%s", view.description.c_str());
    ImGui::PopID();
}

// Syncs before comparing, so the baseline exists and an outside change to an untouched draft is
// not taken for an edit. The comparison is by text: "1.0" against "1" is pending, and typing the
// old text back is not.
bool hasPendingSettingChanges(const SettingViews& views, const std::string& pluginId, const std::string& controllerId,
                              PluginPanelState& state) {
    for (const auto& view : views) {
        const std::string key = makeSettingKey(pluginId, controllerId, view.key);
        if (syncSettingDraft(view, key, state) != state.baselines[key]) return true;
    }
    return false;
}

void applySettingDrafts(const SettingViews& views, const std::string& pluginId, const std::string& controllerId,
                        PluginPanelState& state) {
    if (pollSettingApply(state)) return;  // one apply at a time
    struct Change {
        std::string draftKey;
        std::string settingKey;
        std::string label;
        std::string value;
    };
    std::vector<Change> changes;
    for (const auto& view : views) {
        const std::string key = makeSettingKey(pluginId, controllerId, view.key);
        // Looks up without creating: a setting whose widget was never drawn has no draft and is
        // left out.
        const auto draft = state.drafts.find(key);
        const auto baseline = state.baselines.find(key);
        if (draft == state.drafts.end() || baseline == state.baselines.end() || draft->second == baseline->second) {
            continue;
        }
        changes.push_back({key, view.key, view.label, draft->second});
    }
    if (changes.empty()) return;
    state.applyingScope = pluginId + "\n" + controllerId;
    // The ids and changes are captured by value, because the views and the panel state may change
    // while the task runs.
    state.applying = BackgroundTask<SettingApplyOutcome>::start(
        "the setting apply for " + pluginId, [pluginId, controllerId, changes = std::move(changes)] {
            SettingApplyOutcome outcome;
            // With changes A, B and C and B refused, A is reported as applied, B gives the refusal
            // and C is not sent; B and C therefore stay pending in the editor.
            for (const auto& change : changes) {
                const SettingOutcome result = sendSettingValue(pluginId, controllerId, change.settingKey, change.value);
                if (!result.ok) {
                    outcome.refusal = change.label + ": " + result.message;
                    if (result.running)
                        outcome.running = LateSetting{pluginId, controllerId, change.settingKey, change.label};
                    break;
                }
                // A value the controller gets later still counts as applied; when several do, the
                // last one's message is kept.
                if (result.message == orvane::plugin::kSettingAppliedLater)
                    outcome.later = change.label + ": " + result.message;
                outcome.applied.emplace_back(change.draftKey, change.value);
            }
            return outcome;
        });
}

// A late setter's result is taken first, so an apply that finishes in the same poll has the last
// word in the message. take() gives nothing while the task still runs, and the task is dropped
// once its outcome is out.
bool pollSettingApply(PluginPanelState& state) {
    if (state.waitingLate) {
        const LateSetting& late = *state.waitingLate;
        if (auto result = takeLateSettingOutcome(late.pluginId, late.controllerId, late.key)) {
            state.message = late.label + ": " + result->message;
            state.messageIsError = !result->ok;
            state.waitingLate.reset();
        }
    }
    if (!state.applying) return false;
    std::optional<SettingApplyOutcome> outcome = state.applying->take();
    if (!outcome) return true;
    state.applying.reset();
    // The baseline becomes the value that was sent, not the present draft: if "6" was sent and the
    // user has since typed "8", the "8" is still pending.
    for (const auto& [key, value] : outcome->applied) state.baselines[key] = value;
    state.waitingLate = outcome->running;
    // A refusal outranks the other messages even when earlier changes went through, and a delayed
    // value outranks plain success.
    if (outcome->refusal) {
        state.message = *outcome->refusal;
        state.messageIsError = true;
    } else if (outcome->later) {
        state.message = *outcome->later;
        state.messageIsError = false;
    } else if (!outcome->applied.empty()) {
        state.message = outcome->applied.size() == 1 ? "Setting applied" : "Settings applied";
        state.messageIsError = false;
    }
    return false;
}

// On a timeout the task stays in the state and false is returned, so a later poll can still take
// its outcome. True only means that no apply is running; waitingLate may still be set.
bool finishSettingApply(PluginPanelState& state, std::chrono::milliseconds timeout) {
    if (state.applying) state.applying->waitFor(timeout);
    return !pollSettingApply(state);
}

void drawSettingsEditor(const SettingViews& views, const std::string& pluginId, const std::string& controllerId,
                        PluginPanelState& state) {
    const bool applying = pollSettingApply(state);
    for (const auto& view : views) drawSettingWidget(view, pluginId, controllerId, state);
    // Computed after the widgets, so an edit made in this frame enables the button in the same
    // frame.
    const bool pending = hasPendingSettingChanges(views, pluginId, controllerId, state);
    ImGui::Spacing();
    ImGui::BeginDisabled(!pending || applying);
    if (ImGui::Button("Apply settings")) applySettingDrafts(views, pluginId, controllerId, state);
    noteLastItem("settings-apply:" + pluginId + ":" + controllerId);
    ImGui::EndDisabled();
    // An apply disables the button in every editor sharing this state, but only the editor whose
    // scope started it shows the note. `applying` was read before the button, so the note appears
    // in the frame after the click.
    if (applying && state.applyingScope == pluginId + "\n" + controllerId) {
        ImGui::SameLine();
        ImGui::TextDisabled("applying...");
        noteLastItem("settings-applying:" + pluginId + ":" + controllerId);
    }
}

void drawControllerSettingsSection(const std::string& registrationId, const std::string& controllerId,
                                   PluginPanelState& state) {
    // Both ids go on ImGui's stack so that equal setting keys of two controllers or registrations
    // do not share one widget id; each push needs its pop.
    ImGui::PushID(registrationId.c_str());
    ImGui::PushID(controllerId.c_str());
    drawSettingsEditor(listControllerSettingViews(registrationId, controllerId), registrationId, controllerId, state);
    ImGui::PopID();
    ImGui::PopID();
}

}  // namespace orvane::gui
