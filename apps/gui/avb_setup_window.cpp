#include "apps/gui/avb_setup_window.hpp"

#include <imgui.h>

#include "apps/gui/app_window.hpp"
#include "apps/gui/imgui_compat.hpp"
#include "apps/gui/item_rects.hpp"
#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "link/data_folder_claim.hpp"
#include "platform/clock.hpp"

namespace orvane::gui {

namespace {

constexpr std::int64_t kRefreshNs = 1'000'000'000;
const ImVec4 kErrorColour(1.0f, 0.35f, 0.35f, 1.0f);

void save(AvbSetupState& state) {
    // A second program on the data folder says so in the main window and saves nothing.
    if (orvane_link::claimDataFolder() == orvane_link::DataFolderUse::Shared) return;
    bool refused = false;
    orvane::avb::saveAvbSettings(orvane::avb::avbSettingsPath(), state.errorText, &refused);
    if (refused) state.loadFailed = true;
}

// Reads the settings file again; true when it loaded (the selections may have changed).
bool reload(AvbSetupState& state) {
    state.loadFailed = !orvane::avb::loadAvbSettings(orvane::avb::avbSettingsPath(), state.errorText, true);
    state.lastRefresh = 0;
    return !state.loadFailed;
}

// After a change: save it and read the interface lists again on the next frame.
void saveAndRefresh(AvbSetupState& state) {
    save(state);
    state.lastRefresh = 0;
}

std::string ppsLabel(std::uint32_t rate) { return std::to_string(rate) + " pps"; }

// The point rate and bank lines of one selected interface.
bool drawSelectedInterface(AvbSetupState& state, const orvane::avb::AvbInterface& device, std::uint32_t rate) {
    bool changed = false;
    ImGui::Indent();
    if (device.rateSelectable && !device.supportedRates.empty()) {
        ImGui::SetNextItemWidth(180);
        if (ImGui::BeginCombo("Point rate", ppsLabel(rate).c_str())) {
            for (const auto r : device.supportedRates) {
                const bool selected = r == rate;
                if (ImGui::Selectable(ppsLabel(r).c_str(), selected)) {
                    if (orvane::avb::setInterfacePointRate(device.id, r)) {
                        saveAndRefresh(state);
                        changed = true;
                    } else {
                        state.errorText = "The point rate could not be changed. Refresh the interface list.";
                    }
                }
                noteLastItem("avb-rate:" + device.id + ":" + std::to_string(r));
                if (selected) ImGui::SetItemDefaultFocus();
            }
            ImGui::EndCombo();
        }
        noteLastItem("avb-rate:" + device.id);
    } else {
        ImGui::Text("Point rate: %u pps", rate);
    }
    for (const auto& bank : state.banks) {
        if (bank.deviceId != device.id) continue;
        ImGui::PushID(bank.id.c_str());
        ImGui::Text("Channels %u-%u", bank.firstChannel + 1, bank.firstChannel + bank.channelCount);
        bool half = orvane::avb::isHalfXyBank(bank.id);
        if (ImGui::Checkbox("Half X/Y Output", &half)) {
            if (orvane::avb::setHalfXyBank(bank.id, half)) {
                saveAndRefresh(state);
            } else {
                state.errorText = "The bank output setting could not be changed.";
            }
        }
        noteLastItem("avb-halfxy:" + bank.id);
        compat::setItemTooltip(
            "Halves the scan size for AVB-to-ILDA adapters that ground one side of each differential X/Y signal.");
        ImGui::PopID();
    }
    ImGui::Unindent();
    return changed;
}

// Saved interfaces that are not connected now, each with a way to forget it.
bool drawDisconnectedSelections(AvbSetupState& state,
                                const std::vector<orvane::avb::AvbInterfaceSelection>& selections) {
    bool result = false;
    for (const auto& s : selections) {
        bool present = false;
        for (const auto& device : state.interfaces) present = present || device.id == s.deviceId;
        if (present) continue;
        ImGui::PushID(s.deviceId.c_str());
        ImGui::TextWrapped("Saved interface (disconnected): %s", s.deviceId.c_str());
        if (ImGui::Button("Forget Interface")) {
            orvane::avb::setInterfaceSelected(s.deviceId, false);
            saveAndRefresh(state);
            result = true;
        }
        noteLastItem("avb-forget:" + s.deviceId);
        ImGui::PopID();
    }
    return result;
}

// The interface and bank lists, read again once a second or when asked.
void refreshIfDue(AvbSetupState& state) {
    const std::int64_t now = orvane::platform::steadyClock().nowNs();
    if (!state.loaded || now - state.lastRefresh >= kRefreshNs) {
        const auto host = orvane::avb::detail::audioHostFactoryStorage()();
        state.audioBackEnd = host != nullptr &&
                             dynamic_cast<orvane::avb::detail::NullAudioHost*>(host.get()) == nullptr;
        state.interfaces = orvane::avb::listAudioInterfaces();
        state.banks = orvane::avb::listBanks();
        state.lastRefresh = now;
    }
    state.loaded = true;
}

// What the window is for, why it may be paused, and the refresh button.
void drawIntroduction(AvbSetupState& state, bool busy, bool avbEnabled) {
    ImGui::TextWrapped(
        "Select the AVB audio interfaces to use as laser outputs. Each eight-channel bank appears as a controller "
        "in Orvane Link.");
    ImGui::TextWrapped("All banks on an interface share its point rate.");
    if (!avbEnabled) {
        ImGui::TextWrapped("Enable AVB in Settings > Controller Discovery to discover the selected interfaces.");
    }
    if (busy) {
        ImGui::TextDisabled("Setup is paused during scans and while AVB controllers are linked.");
        ImGui::TextWrapped("Turn off the linked AVB controllers in the main window to change their setup.");
    }
    if (ImGui::Button("Refresh Interfaces")) state.lastRefresh = 0;
    noteLastItem("avb-refresh");
    ImGui::Separator();
    if (!state.audioBackEnd) {
        // Asking for hardware that this build cannot see would send the
        // operator looking for a fault that is not there.
        ImGui::TextWrapped(
            "This build of Orvane Link has no audio back end, so it cannot find any audio interface and no AVB "
            "controller appears. Saved selections are kept.");
    } else if (state.interfaces.empty()) {
        ImGui::TextWrapped(
            "No suitable audio interfaces found. Connect an AVB or audio interface with at least eight output "
            "channels and make it available to the operating system.");
    }
}

// One connected interface: its selection box and, when selected, its rate and banks.
bool drawInterface(AvbSetupState& state, const orvane::avb::AvbInterface& device,
                   const std::vector<orvane::avb::AvbInterfaceSelection>& selections) {
    bool result = false;
    ImGui::PushID(device.id.c_str());
    const orvane::avb::AvbInterfaceSelection* sel = nullptr;
    for (const auto& s : selections) {
        if (s.deviceId == device.id) sel = &s;
    }
    bool checked = sel != nullptr;
    if (ImGui::Checkbox(device.name.c_str(), &checked)) {
        if (orvane::avb::setInterfaceSelected(device.id, checked)) {
            saveAndRefresh(state);
            result = true;
        } else {
            state.errorText = "This interface is no longer available. Refresh the interface list.";
        }
    }
    noteLastItem("avb-interface:" + device.id);
    ImGui::SameLine();
    ImGui::TextDisabled("(%u channels, %u banks)", device.outputChannels,
                        device.outputChannels / orvane::avb::kBankChannelCount);
    if (checked) {
        const std::uint32_t rate = sel != nullptr ? sel->pointRate : device.defaultRate;
        if (drawSelectedInterface(state, device, rate)) result = true;
    }
    ImGui::Spacing();
    ImGui::PopID();
    return result;
}

// The last error with a way on: a failed save can be tried again; a settings
// file that did not load is never saved over, only read again. True when a
// reload changed the settings. A reload changes the setup, so it waits while busy.
bool drawError(AvbSetupState& state, bool busy) {
    if (state.errorText.empty() && !state.loadFailed) return false;
    ImGui::Separator();
    ImGui::PushStyleColor(ImGuiCol_Text, kErrorColour);
    ImGui::TextWrapped("%s", state.errorText.c_str());
    if (state.loadFailed) {
        ImGui::TextWrapped(
            "The AVB settings file did not load, so nothing is saved over it. Fix or remove the file, then reload "
            "it.");
    }
    ImGui::PopStyleColor();
    bool reloaded = false;
    if (state.loadFailed) {
        ImGui::BeginDisabled(busy);
        if (ImGui::Button("Reload Settings")) reloaded = reload(state);
        noteLastItem("avb-reload");
        ImGui::EndDisabled();
    } else {
        if (ImGui::Button("Retry Save")) saveAndRefresh(state);
        noteLastItem("avb-retry-save");
    }
    return reloaded;
}

}  // namespace

bool showAvbSetupWindow(bool& open, AvbSetupState& state, bool busy, bool avbEnabled) {
    if (!open) {
        state.loaded = false;
        return false;
    }
    fitNextWindow("AVB Setup", ImVec2(650, 480));
    if (!ImGui::Begin("AVB Setup", &open, ImGuiWindowFlags_NoCollapse)) {
        ImGui::End();
        return false;
    }
    refreshIfDue(state);
    drawIntroduction(state, busy, avbEnabled);

    bool result = false;
    const auto selections = orvane::avb::selectedInterfaces();
    ImGui::BeginDisabled(busy || state.loadFailed);
    for (const auto& device : state.interfaces) {
        if (drawInterface(state, device, selections)) result = true;
    }
    if (drawDisconnectedSelections(state, selections)) result = true;
    ImGui::EndDisabled();

    if (drawError(state, busy)) result = true;
    ImGui::End();
    return result;
}

void loadAvbSetup(AvbSetupState& state) {
    state.loadFailed = !orvane::avb::loadAvbSettings(orvane::avb::avbSettingsPath(), state.errorText, true);
}

}  // namespace orvane::gui
