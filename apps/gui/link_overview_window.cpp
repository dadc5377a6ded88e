/*
 * Draws the main window afresh each frame from GuiState and turns clicks into changed choices.
 * drawLinkOverviewWindow empties the file-level records, then draws the logo, the command bar, the
 * notices and the rows, in that order. Each row is first boiled down by viewOf into a RowView,
 * from which its words, colours, wire breaks and tooltips are picked, while rowGeometry fixes
 * where its parts lie and where clicks count. A click edits the enabled set or the route map,
 * saves it and sets a pending flag, so the link itself is not relinked here. The records filled
 * while drawing stay readable through the accessors until the next frame clears them.
 */
#include "apps/gui/link_overview_window.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/imgui_compat.hpp"
#include "apps/gui/item_rects.hpp"
#include "apps/gui/settings_window.hpp"
#include "platform/interface_addresses.hpp"

namespace orvane::gui {

using orvane_link::LinkState;

namespace {

constexpr float kPi = 3.14159265358979f;

ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }

// Records of the frame being drawn: drawRow and rowTooltips fill them, and drawLinkOverviewWindow
// empties them before anything is drawn. The accessors hand out references to these very objects,
// so a caller that needs the contents past the next frame must copy them.
std::vector<std::pair<std::string, RowGeometry>> gRows;
// Holds just the ids of rows with moving wires, so an empty set means that nothing in the list is
// animated.
std::set<std::string> gTrafficRows;
std::vector<std::pair<std::string, std::string>> gRowStates;
std::vector<std::pair<std::string, std::string>> gRowHostLines;
std::optional<std::pair<std::string, std::string>> gTooltipServiceId;

// Everything one row shows, from its snapshot row and the GUI state.
struct RowView {
    // Borrowed pointers, so a view is good only while the row it was made from and the link status
    // live; it is built anew for each row in each frame. A null link means that the controller has
    // no link now.
    const orvane_link::DiscoveredController* row = nullptr;
    const orvane_link::LinkStatus* link = nullptr;
    // At most one of online and unitLost is set, since both need a link and a running state and
    // they differ on whether the unit is connected. Starting and failed need the link to be
    // absent, so neither can be set together with those two.
    bool enabled = false, linkable = false, starting = false, online = false, failed = false, traffic = false;
    // Linked, but the unit cannot be reached: its driver is reconnecting.
    bool unitLost = false;
    // Linked, but the driver's worker is inside a call that has not returned.
    bool unitStalled = false;
    bool routeIsDefault = true;
    std::string effectiveHostId, hostLine, nameLine, address, hostWord, controllerWord;
    // The IDN service id laser software addresses the unit by; empty when not served over IDN.
    std::string serviceId;
    // The card's host line: the host, and the service id where there is one.
    std::string cardHostLine;
};

// Gathers a row's facts once, before the row handles its clicks, so everything drawn for it in one
// frame agrees. A choice made by a click therefore shows from the next frame on.
RowView viewOf(const GuiState& gui, const orvane_link::DiscoveredController& row) {
    RowView v;
    v.row = &row;
    const auto it = gui.linkByControllerId.find(row.id);
    v.link = it != gui.linkByControllerId.end() ? it->second : nullptr;
    v.enabled = gui.enabledControllerIds.count(row.id) != 0;
    v.linkable = row.linkable;
    // A held family's unit waits for the operator's click, whatever runs.
    v.starting = v.linkable && v.enabled && v.link == nullptr && gui.heldFromAutoLink.count(row.typeId) == 0 &&
                 (gui.startBusy || gui.stopBusy || gui.applyPending || gui.rescanPending);
    // A link status can still be present while the runtime is starting or stopping; the unit's
    // condition is judged only in the running state.
    const bool served = v.link != nullptr && gui.snapshot.state == LinkState::Running;
    v.unitLost = served && !v.link->unitConnected;
    v.unitStalled = served && v.link->unitStalled;
    v.online = served && !v.unitLost;
    // Failure is known for the runtime as a whole: each enabled row without a link counts as
    // failed while the state is Failed.
    v.failed = v.enabled && v.link == nullptr && gui.snapshot.state == LinkState::Failed;
    // The wire moves while a sender's points go out to the unit.
    v.traffic = v.online && v.link->unitReceiving && v.link->stats.pointsReceived > 0 &&
                v.link->stats.inputPointRate > 0;
    // An empty usable route means that the row follows the default host, and effectiveHostId then
    // names that default.
    v.routeIsDefault = gui.usableRoute(row.id).empty();
    v.effectiveHostId = gui.routeOrDefaultHost(row.id);
    // What the live link reports goes before what is chosen, so after a route change the card
    // keeps naming the host that is still serving until the link is replaced.
    v.hostLine = (v.link != nullptr && !v.link->hostName.empty()) ? v.link->hostName : gui.hostLabel(v.effectiveHostId);
    v.nameLine = (v.link != nullptr && !v.link->endpointName.empty()) ? v.link->endpointName : row.name;
    if (v.link != nullptr) {
        if (const auto id = v.link->properties.find("service_id"); id != v.link->properties.end())
            v.serviceId = id->second;
    }
    v.cardHostLine = v.serviceId.empty() ? v.hostLine : v.hostLine + " \xc2\xb7 Service ID " + v.serviceId;
    if (v.link != nullptr) {
        if (!v.link->hostAddress.empty()) {
            v.address = v.link->hostAddress;
            if (v.link->port != 0) v.address += ":" + std::to_string(v.link->port);
        } else {
            v.address = v.link->address;
        }
    }
    // The order decides, as several flags can hold at once: a served row is normally enabled too,
    // and must read Online or Reconnecting rather than Enabled.
    v.hostWord = v.online     ? "Online"
                 : v.unitLost ? "Reconnecting"
                 : v.failed   ? "Failed"
                 : v.starting ? "Starting"
                 : v.enabled  ? "Enabled"
                              : "Off";
    // Stalled goes before Reconnecting, so a unit that is both shows the stall. This word can
    // differ from hostWord: a link still present while the runtime is stopping reads Linked here,
    // but Enabled or Off for the host.
    v.controllerWord = !v.linkable         ? "Unavailable"
                       : v.unitStalled     ? "Stalled"
                       : v.unitLost        ? "Reconnecting"
                       : v.link != nullptr ? "Linked"
                       : v.starting        ? "Starting"
                       : v.enabled         ? "Enabled"
                                           : "Off";
    return v;
}

// The cards are painted shapes and not ImGui items, so their hit areas are tested by hand. The
// caller passes the window's hover state, which keeps a click on something covering the window
// from reaching a row; the rectangle is also clipped to the visible part of the list.
bool rectHovered(bool windowHovered, ImVec2 min, ImVec2 max) {
    if (!windowHovered || min.x >= max.x || min.y >= max.y) return false;
    return ImGui::IsMouseHoveringRect(min, max, true);
}

// Common end of a power or route click. While a start is busy the runtime is also asked to stop,
// because that start was begun before the choice just made.
void afterChoice(GuiState& gui) {
    gui.applyPending = true;
    if (gui.startBusy) gui.runtime.requestStop();
}

// Paints only; drawRow has already tested the hover and handled the click. The first matching
// colour wins, so a held mouse button shows over starting, and starting over plain enabled.
void drawPowerButton(ImDrawList* dl, ImVec2 c, const RowView& v, bool hovered, bool pressed) {
    const bool on = v.enabled || v.starting;
    ImU32 fill, ring, symbol;
    if (!v.linkable) {
        fill = rgba(42, 47, 54, 150);
        ring = rgba(96, 104, 114, 130);
        symbol = rgba(132, 136, 142, 185);
    } else {
        fill = pressed      ? rgba(218, 145, 65, 255)
               : v.starting ? rgba(142, 103, 28, 255)
               : on         ? rgba(174, 84, 0, 255)
               : hovered    ? rgba(39, 47, 57, 255)
                            : rgba(20, 25, 32, 245);
        ring = on ? rgba(216, 132, 24, 255) : hovered ? rgba(150, 160, 172, 240) : rgba(92, 106, 124, 220);
        symbol = (on || hovered) ? rgba(255, 255, 255, 255) : rgba(150, 166, 185, 235);
    }
    dl->AddCircleFilled(c, 11, fill, 24);
    dl->AddCircle(c, 11, ring, 24, 1.2f);
    // Angles grow clockwise on screen, with 1.5 pi pointing up. The arc runs from 1.75 pi to 3.25
    // pi, which is 270 degrees, and leaves a 90 degree opening centred at the top for the upright
    // stroke drawn next.
    dl->PathArcTo(c, 5.2f, 1.75f * kPi, 3.25f * kPi, 24);
    dl->PathStroke(symbol, 0, 1.8f);
    dl->AddLine(ImVec2(c.x, c.y - 7), ImVec2(c.x, c.y - 1.2f), symbol, 1.8f);
}

}  // namespace

// An exact type id match gives the name; failing that, the first type with the same controllerType
// does; failing that, the row's raw controllerType is returned. Types without a display name are
// passed over, so a nameless exact match does not hide a usable family name.
std::string familyName(const GuiState& gui, const orvane_link::DiscoveredController& row) {
    const orvane::core::ControllerTypeInfo* ofFamily = nullptr;
    for (const auto& type : gui.controllerTypes) {
        if (type.displayName.empty()) continue;
        if (!row.typeId.empty() && type.typeId == row.typeId) return type.displayName;
        // Kept as a fallback without leaving the loop, since a later entry may still match the
        // type id exactly.
        if (ofFamily == nullptr && type.controllerType == row.controllerType) ofFamily = &type;
    }
    return ofFamily != nullptr ? ofFamily->displayName : row.controllerType;
}

namespace {

// Adds to the tooltip that the caller has open. The error belongs to the whole runtime, so it is
// shown only on rows that count as failed.
void lastErrorLines(const GuiState& gui, const RowView& v) {
    if (!gui.snapshot.lastError.empty() && v.failed) {
        ImGui::Separator();
        ImGui::TextWrapped("Last error: %s", gui.snapshot.lastError.c_str());
    }
}

}  // namespace

// Where laser software reaches the row's virtual controller: a host bound to
// every address (or one that advertises none, and so is reached wherever the
// sender finds it) is reached at each of the machine's own, on its port.
std::vector<std::string> hostAddressLines(const orvane_link::LinkStatus* link, const std::string& address) {
    // The fallback: the row's own address as a single line, or no lines at all when it is empty.
    std::vector<std::string> asIs = address.empty() ? std::vector<std::string>{} : std::vector<std::string>{address};
    if (link == nullptr) return asIs;
    const bool everyAddress = link->hostAddress == "0.0.0.0" || (link->hostAddress.empty() && link->port != 0);
    // With neither an address nor a port from the host there is nothing to expand, so the row's
    // address is returned without a transport suffix.
    if (link->hostAddress.empty() && !everyAddress) return asIs;
    // The machine's interfaces are looked up only when they are needed; a host bound to one
    // address gets an empty list.
    const std::vector<std::string> interfaces = everyAddress ? orvane::platform::interfaceIPv4Addresses()
                                                             : std::vector<std::string>{};
    auto lines = orvane::platform::reachableAddresses(link->hostAddress, link->port, interfaces);
    if (lines.empty()) lines = asIs;
    std::string transport = link->transport;
    // The cast to unsigned char is required, as toupper is undefined for negative char values. A
    // transport of "udp" ends up as " (UDP)" on each line, the fallback line included.
    for (auto& c : transport) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!transport.empty()) {
        for (auto& line : lines) line += " (" + transport + ")";
    }
    return lines;
}

namespace {

// Shows at most one tooltip, and the controller badge wins if both flags are set. The caller must
// not call this while the row's route popup is open.
void rowTooltips(const GuiState& gui, const RowView& v, bool controllerBadge, bool hostBadge) {
    if (controllerBadge) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(v.row->name.c_str());
        ImGui::Text("Type: %s", familyName(gui, *v.row).c_str());
        ImGui::TextDisabled("ID: %s", v.row->id.c_str());
        // The unit's own address, not where its virtual controller listens.
        if (!v.row->address.empty()) ImGui::TextDisabled("Address: %s", v.row->address.c_str());
        ImGui::Text("State: %s", v.controllerWord.c_str());
        if (!v.row->reason.empty()) {
            ImGui::Separator();
            ImGui::TextWrapped("Reason: %s", v.row->reason.c_str());
        }
        lastErrorLines(gui, v);
        ImGui::EndTooltip();
    } else if (hostBadge) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(v.nameLine.c_str());
        ImGui::TextDisabled("Protocol: %s", v.hostLine.c_str());
        if (!v.serviceId.empty()) {
            ImGui::TextDisabled("Service ID: %s", v.serviceId.c_str());
            // Noted only when the host tooltip really shows an id, so lastShownServiceIdTooltip
            // reports what was on screen and not what was merely known.
            gTooltipServiceId = {v.row->id, v.serviceId};
        }
        // A host id that is not in the known list is still shown as it stands, so a route to a
        // missing host can be recognised.
        if (const auto* host = gui.findHostById(v.effectiveHostId)) {
            ImGui::TextDisabled("ID: %s", host->id.c_str());
        } else if (!v.effectiveHostId.empty()) {
            ImGui::TextDisabled("ID: %s", v.effectiveHostId.c_str());
        }
        ImGui::TextDisabled("Route: %s", v.routeIsDefault ? "Default" : "Per-controller");
        for (const auto& address : hostAddressLines(v.link, v.address)) {
            ImGui::TextDisabled("Address: %s", address.c_str());
        }
        ImGui::Text("State: %s", v.hostWord.c_str());
        lastErrorLines(gui, v);
        ImGui::EndTooltip();
    }
}

// Called for each row in each frame, because an open popup has to be submitted again to stay open.
// It must run under the same PushID as the OpenPopup call in drawRow, or the two would name
// different popups.
void routePopup(GuiState& gui, const RowView& v) {
    if (!ImGui::BeginPopup("host-route-popup")) return;
    bool clicked = false;
    const std::string& id = v.row->id;
    const std::string defaultLabel = "Default: " + gui.defaultHostName;
    if (ImGui::Selectable(defaultLabel.c_str(), v.routeIsDefault)) {
        // The default is stored as the absence of an entry, so choosing it removes the row's
        // route.
        gui.hostRoutes.erase(id);
        clicked = true;
    }
    if (v.routeIsDefault) ImGui::SetItemDefaultFocus();
    noteLastItem("route:" + defaultLabel);
    ImGui::Separator();
    const auto route = gui.hostRoutes.find(id);
    // Taken as a copy, because a click in the loop below may erase or overwrite the very entry it
    // came from while later hosts are still compared with it.
    const std::string current = route != gui.hostRoutes.end() ? route->second : std::string();
    for (const auto& host : gui.hosts) {
        const bool selected = !current.empty() && current == host.id;
        if (ImGui::Selectable(host.displayName.c_str(), selected)) {
            // Picking the default host by its own name also removes the entry, so the map holds no
            // route that merely repeats the current default.
            if (host.id == gui.options.virtualControllerId) {
                gui.hostRoutes.erase(id);
            } else {
                gui.hostRoutes[id] = host.id;
            }
            clicked = true;
        }
        noteLastItem("route:" + host.displayName);
        if (selected) ImGui::SetItemDefaultFocus();
        if (!host.description.empty()) compat::setItemTooltip(host.description.c_str());
    }
    // Saved once after the list is drawn, and only in the frame of a click, so an open menu does
    // not write the file each frame.
    if (clicked) {
        saveHostRoutes(gui.hostRoutes);
        afterChoice(gui);
    }
    ImGui::EndPopup();
}

// Works in a fixed order: take the view and geometry, reserve the space, handle clicks, submit the
// popup, then paint. PushID with the controller id keeps the rows' popups apart although they
// share one name.
void drawRow(GuiState& gui, const orvane_link::DiscoveredController& row) {
    ImGui::PushID(row.id.c_str());
    const RowView v = viewOf(gui, row);
    // Read before the Dummy below, which moves the cursor to the next row.
    const RowGeometry g = rowGeometry(ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x);
    // The same width formula as in rowGeometry; change both together, or the reserved space and
    // the painted cards drift apart. The height of 44 holds the 40 high card with 2 above and
    // below.
    const float width = std::max(72.0f, ImGui::GetContentRegionAvail().x - 4);
    ImGui::Dummy(ImVec2(width, 44));
    gRows.emplace_back(row.id, g);
    gRowStates.emplace_back(row.id, v.controllerWord);
    if (v.traffic) gTrafficRows.insert(row.id);

    // Without this flag the window would stop counting as hovered while an ImGui item is held
    // active by the mouse.
    const bool windowHovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    const ImVec2 power = g.powerCentre();
    // The power, route and badge areas do not overlap on a card of normal width, so one click has
    // one meaning: from the left edge the power square ends at 32 and the route area starts at 36;
    // from the right edge the route area ends at 56 and the badge square starts at 52.
    const bool powerHovered = rectHovered(windowHovered, ImVec2(power.x - 14, power.y - 14),
                                          ImVec2(power.x + 14, power.y + 14));
    const bool routeHovered = rectHovered(windowHovered, g.routeMin(), g.routeMax());
    const ImVec2 hostBadge = g.hostBadgeCentre(), ctlBadge(g.rightMax.x - 40, g.cy);
    const bool hostBadgeHovered = rectHovered(windowHovered, ImVec2(hostBadge.x - 12, hostBadge.y - 12),
                                              ImVec2(hostBadge.x + 12, hostBadge.y + 12));
    const bool ctlBadgeHovered = rectHovered(windowHovered, ImVec2(ctlBadge.x - 12, ctlBadge.y - 12),
                                             ImVec2(ctlBadge.x + 12, ctlBadge.y + 12));
    const bool routable = v.linkable && !gui.hosts.empty();

    // Opened before routePopup is called further down, so the menu can appear in the frame of the
    // click.
    if (routeHovered && routable && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        ImGui::OpenPopup("host-route-popup");
    }
    const bool pressed = powerHovered && v.linkable && ImGui::IsMouseDown(ImGuiMouseButton_Left);
    // Acts when the button goes down, in that one frame; the pressed flag above lasts as long as
    // it is held and only affects the colour. Rows that are not linkable ignore both.
    if (powerHovered && v.linkable && ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
        if (gui.heldFromAutoLink.count(row.typeId) != 0) {
            // Held after a crash: the click is the operator's say to link it again.
            gui.enabledControllerIds.insert(row.id);
            releaseHeldFamily(gui, row.typeId);
        } else if (!gui.enabledControllerIds.erase(row.id)) {
            // Second half of a toggle: erase returns 0 when the id was not enabled, and then it is
            // added.
            gui.enabledControllerIds.insert(row.id);
        }
        saveEnabledControllers(gui.enabledControllerIds);
        afterChoice(gui);
    }
    routePopup(gui, v);

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImU32 vcFill = v.online    ? rgba(20, 48, 39, 245)
                         : v.failed  ? rgba(58, 27, 28, 245)
                         : v.enabled ? rgba(22, 36, 54, 245)
                                     : rgba(27, 31, 38, 235);
    // The border lights up only when a click would open the menu, so a row without hosts or one
    // that is not linkable gives no false hint.
    const ImU32 vcBorder = (routeHovered && routable) ? rgba(128, 181, 222, 230)
                           : v.online                 ? rgba(86, 210, 142, 230)
                                                      : rgba(82, 98, 118, 190);
    const ImU32 vcDot = v.online                   ? rgba(65, 234, 130, 255)
                        : v.failed                 ? rgba(236, 73, 66, 255)
                        : v.starting || v.unitLost ? rgba(240, 188, 65, 255)
                        : v.enabled                ? rgba(88, 164, 255, 255)
                                                   : rgba(95, 101, 112, 255);
    const ImU32 firstText = v.linkable ? rgba(228, 234, 240, 255) : rgba(145, 150, 158, 210);
    const ImU32 secondText = v.linkable ? rgba(166, 179, 192, 235) : rgba(118, 125, 136, 205);
    drawControllerCard(dl, g.leftMin, g.leftMax, v.nameLine, vcFill, vcBorder, firstText, vcDot, v.online,
                       v.cardHostLine, secondText, true);
    gRowHostLines.emplace_back(row.id, v.cardHostLine);
    drawPowerButton(dl, power, v, powerHovered, pressed);
    drawCenteredLabel(dl, hostBadge, hostBadgeHovered);
    const WireBreaks breaks = wireBreaks(v.online, v.linkable, v.unitLost);
    drawWire(dl, ImVec2(g.leftMax.x, g.cy), ImVec2(g.rightMin.x, g.cy), v.online, v.traffic, breaks.atStart,
             breaks.atEnd);

    // A unit that cannot be reached shows as unavailable until it is back.
    const bool linked = v.link != nullptr && !v.unitLost;
    // Colours the unit's card red for a row that cannot be linked as well as for a lost unit,
    // while the virtual controller's card keeps its own colours above.
    const bool unavailable = !v.linkable || v.unitLost;
    const ImU32 ctlFill = linked        ? rgba(20, 48, 39, 245)
                          : unavailable ? rgba(58, 27, 28, 245)
                          : v.enabled   ? rgba(22, 36, 54, 245)
                                        : rgba(27, 31, 38, 235);
    const ImU32 ctlBorder = linked ? rgba(86, 210, 142, 230) : rgba(82, 98, 118, 190);
    const ImU32 ctlDot = linked        ? rgba(65, 234, 130, 255)
                         : unavailable ? rgba(236, 73, 66, 255)
                         : v.enabled   ? rgba(88, 164, 255, 255)
                                       : rgba(95, 101, 112, 255);
    // The empty second text selects the one-line layout, so the colour 0 passed for it is not
    // used.
    drawControllerCard(dl, g.rightMin, g.rightMax, row.name, ctlFill, ctlBorder, firstText, ctlDot, linked, {}, 0,
                       false);
    drawCenteredLabel(dl, ctlBadge, ctlBadgeHovered);

    // Tooltips are held back while this row's menu is open, as they would cover its entries.
    if (!ImGui::IsPopupOpen("host-route-popup")) rowTooltips(gui, v, ctlBadgeHovered, hostBadgeHovered);
    ImGui::PopID();
}

void drawCommandBar(GuiState& gui) {
    const bool failedWithError = !gui.snapshot.lastError.empty() && gui.snapshot.state == LinkState::Failed;
    // The child's height is fixed before its contents are drawn, so room for a possibly wrapped
    // error message is chosen up front.
    const float lines = failedWithError ? 2.8f : 1.9f;
    const float height = ImGui::GetTextLineHeightWithSpacing() * lines + ImGui::GetFrameHeightWithSpacing() * 1.35f +
                         12;
    compat::beginBorderedChild("LinkOverview", ImVec2(0, height), ImGuiWindowFlags_NoScrollbar);

    const ImVec2 button(140, 0);
    // While busy, a disabled button of the same size takes the place of RESCAN, so the bar does
    // not shift, and both branches note it under the same name for tests.
    if (gui.scanBusy || gui.rescanPending) {
        ImGui::BeginDisabled();
        ImGui::Button(gui.scanBusy ? "Scanning..." : "Rescanning...", button);
        noteLastItem("command:scan");
        ImGui::EndDisabled();
    } else {
        ImGui::BeginDisabled(gui.startBusy || gui.stopBusy);
        if (ImGui::Button("RESCAN", button)) {
            // With the link running the scan is not started here: old results are dropped, the
            // rescan is flagged for later, and a waiting apply is cancelled in its favour.
            // Otherwise the scan starts at once.
            if (gui.linkRunning()) {
                gui.runtime.clearScanResults();
                gui.rescanPending = true;
                gui.applyPending = false;
            } else {
                scanTask(gui);
            }
        }
        noteLastItem("command:scan");
        ImGui::EndDisabled();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(gui.anyTaskRunning() || gui.rescanPending || gui.linkableCount == 0);
    // Read once, so the label shown and the action taken on a click agree.
    const bool stopAll = gui.allLinked;
    if (ImGui::Button(stopAll ? "STOP ALL" : "START ALL", button)) {
        // START ALL adds to the choices; units that are away keep theirs.
        if (stopAll) gui.enabledControllerIds.clear();
        if (!stopAll) {
            // Rows that are not linkable are skipped, so START ALL does not store choices for
            // them.
            for (const auto& row : gui.snapshot.controllers) {
                if (row.linkable) gui.enabledControllerIds.insert(row.id);
            }
        }
        saveEnabledControllers(gui.enabledControllerIds);
        gui.applyPending = true;
    }
    noteLastItem("start-all");
    noteLastItem("command:all");
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ImGui::Button("\xef\x80\x93  Settings", button)) gui.settingsOpen = true;

    ImGui::Spacing();
    // Empty unless the state is Running, so the plain state word below covers all the other
    // states.
    const std::string lost = unreachableUnitsLine(gui.snapshot);
    if (!lost.empty()) {
        // Running, but not everything runs: say which units are away.
        ImGui::TextColored(runtimeStateColor(LinkState::Starting), "Reconnecting");
        ImGui::SameLine();
        ImGui::TextWrapped("%s", lost.c_str());
    } else {
        const char* stateWord = orvane_link::linkStateName(gui.snapshot.state);
        ImGui::TextColored(runtimeStateColor(gui.snapshot.state), "%s", stateWord);
        // The status text often is just the state's own word: say it once.
        if (!gui.snapshot.statusText.empty() && gui.snapshot.statusText != stateWord) {
            ImGui::SameLine();
            ImGui::TextWrapped("%s", gui.snapshot.statusText.c_str());
        }
    }
    if (failedWithError) {
        ImGui::TextColored(ImVec4(0.95f, 0.34f, 0.34f, 1.0f), "%s", gui.snapshot.lastError.c_str());
    } else {
        ImGui::TextDisabled("%s", linkCountsLine(gui.linkableCount, gui.countEnabledLinkable(),
                                                 static_cast<std::size_t>(gui.snapshot.activeLinkCount))
                                      .c_str());
    }
    ImGui::EndChild();
}

}  // namespace

const std::vector<std::pair<std::string, RowGeometry>>& lastDrawnRows() { return gRows; }

// The nouns follow their counts: 1 gives "1 linkable controller", while 0 and 2 give
// "controllers". The enabled count has no noun and needs no such choice.
std::string linkCountsLine(std::size_t linkable, std::size_t enabled, std::size_t active) {
    const auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return counted(linkable, "linkable controller", "linkable controllers") + " | " + std::to_string(enabled) +
           " enabled | " + counted(active, "active endpoint", "active endpoints");
}

bool overviewAnimating() { return !gTrafficRows.empty(); }

const std::vector<std::pair<std::string, std::string>>& lastDrawnRowStates() { return gRowStates; }

const std::vector<std::pair<std::string, std::string>>& lastDrawnRowHostLines() { return gRowHostLines; }

const std::optional<std::pair<std::string, std::string>>& lastShownServiceIdTooltip() { return gTooltipServiceId; }

// A link without a name is listed by its id. With units A and B away the line reads "2 units
// cannot be reached: A, B; they link again when they are back."
std::string unreachableUnitsLine(const orvane_link::LinkSnapshot& snapshot) {
    if (snapshot.state != LinkState::Running) return {};
    std::vector<std::string> names;
    for (const auto& link : snapshot.links) {
        if (!link.unitConnected) names.push_back(link.name.empty() ? link.id : link.name);
    }
    if (names.empty()) return {};
    if (names.size() == 1) return names[0] + " cannot be reached; it links again when it is back.";
    std::string line = std::to_string(names.size()) + " units cannot be reached: ";
    for (std::size_t i = 0; i < names.size(); ++i) line += (i == 0 ? "" : ", ") + names[i];
    return line + "; they link again when they are back.";
}

WireBreaks wireBreaks(bool online, bool linkable, bool unitLost) {
    // Broken where the link stops: at the unit when it cannot be reached (or
    // linked), else at the virtual controller when that is not online.
    WireBreaks b;
    b.atEnd = !linkable || unitLost;
    // A lost unit suppresses the break at the start, since the virtual controller is still up. A
    // row that is neither linkable nor online is broken at both ends, and an online, linkable one
    // at neither.
    b.atStart = !online && !unitLost;
    return b;
}

bool rowHasTraffic(const std::string& controllerId) { return gTrafficRows.count(controllerId) != 0; }

// Lays out a row from its top left corner and the space on offer. For a width of 1000, w is 996
// and inner 932; the cards are capped at 360 and 380, and the wire gets the remaining 248.
RowGeometry rowGeometry(ImVec2 origin, float availableWidth) {
    const float w = std::max(72.0f, availableWidth - 4);
    // The 8 is the margin of 4 on both sides and the 56 is kept for the wire, so the cards may
    // share only what is left.
    const float inner = std::max(1.0f, w - 8 - 56);
    float left = std::clamp(inner * 0.46f, 220.0f, 360.0f);
    float right = std::clamp(inner * 0.42f, 210.0f, 380.0f);
    // The minimum card widths do not fit in a narrow window, so the cards split inner between
    // them. For a width of 404, inner is 336 and 220 + 210 is too much; left becomes about 174.7
    // and right about 161.3, which leaves the wire its 56.
    if (left + right > inner) {
        left = inner <= 2 ? inner * 0.5f : std::clamp(inner * 0.52f, 1.0f, inner - 1);
        right = inner - left;
    }
    RowGeometry g;
    g.cy = origin.y + 22;
    g.leftMin = ImVec2(origin.x + 4, g.cy - 20);
    g.leftMax = ImVec2(origin.x + 4 + left, g.cy + 20);
    g.rightMin = ImVec2(origin.x + w - 4 - right, g.cy - 20);
    g.rightMax = ImVec2(origin.x + w - 4, g.cy + 20);
    return g;
}

void drawLinkOverviewWindow(GuiState& gui) {
    // Must come before any drawing: the rows append to these lists, so without the clearing they
    // would grow each frame and report rows that are gone.
    gRows.clear();
    gTrafficRows.clear();
    gRowStates.clear();
    gRowHostLines.clear();
    gTooltipServiceId.reset();
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->WorkPos);
    ImGui::SetNextWindowSize(viewport->WorkSize);
    ImGui::Begin("Orvane Link", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
    const float logo = drawLogoHeader(gui.window, ImGui::GetCursorScreenPos(), ImGui::GetContentRegionAvail().x);
    // The logo is painted straight into the draw list and takes up no layout space, so its height
    // is reserved here. A height of 0 means that nothing was drawn.
    if (logo > 0) ImGui::Dummy(ImVec2(0, logo + 12));

    drawCommandBar(gui);
    drawStateFileNotices();
    // Held after a crash: said where the operator looks, not only in Plugins.
    for (const auto& held : gui.heldPlugins) {
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(230, 110, 110, 255));
        ImGui::TextWrapped("%s", held.note.c_str());
        ImGui::PopStyleColor();
        noteLastItem("held-note:" + held.pluginId);
    }
    ImGui::Spacing();
    compat::beginBorderedChild("DetectedDacsPanel", ImVec2(0, 0));
    const auto& rows = gui.snapshot.controllers;
    if (!rows.empty()) {
        ImGui::BeginChild("ControllerWireList", ImVec2(0, ImGui::GetContentRegionAvail().y), false);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
        // The loop runs over the snapshot's own list, so nothing drawRow calls may replace or
        // resize that list. With the spacing of 2 set above, each row takes 46 of height.
        for (const auto& row : rows) drawRow(gui, row);
        ImGui::PopStyleVar();
        ImGui::EndChild();
    }
    // Before the first scan has given results the panel stays blank, since an empty list does not
    // yet mean that nothing was found.
    if (rows.empty() && gui.snapshot.hasScanResults) {
        ImGui::TextWrapped(
            "No controllers were found during the last scan. Check connections or plugins, then rescan.");
    } else if (!rows.empty() && gui.linkableCount == 0) {
        ImGui::TextWrapped("Controllers were discovered, but none of them are currently linkable.");
    }
    ImGui::EndChild();
    ImGui::End();
}

// Returns the height it used, or 0 without drawing when either font is missing.
float drawLogoHeader(AppWindow& window, ImVec2 position, float) {
    if (window.titleFont == nullptr || window.bodyFont == nullptr) return 0;
    const float m = compat::fontScaleMain();
    const float titleSize = m * compat::fontSize(window.titleFont);
    const float subSize = m * compat::fontSize(window.bodyFont) * 0.85f;
    const char* subtitle = "UNIVERSAL TRANSLATOR FOR LASERS";
    // Measured before drawing, as its width places the second word and its height places the
    // subtitle.
    const ImVec2 orvane = window.titleFont->CalcTextSizeA(titleSize, FLT_MAX, 0, "ORVANE");
    const ImVec2 sub = window.bodyFont->CalcTextSizeA(subSize, FLT_MAX, 0, subtitle);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddText(window.titleFont, titleSize, position, rgba(220, 50, 220, 255), "ORVANE");
    dl->AddText(window.titleFont, titleSize, ImVec2(position.x + orvane.x + 4, position.y), rgba(153, 153, 153, 255),
                "LINK");
    dl->AddText(window.bodyFont, subSize, ImVec2(position.x, position.y + orvane.y + 1), rgba(100, 100, 100, 200),
                subtitle);
    return orvane.y + 1 + sub.y;
}

// Shared by both cards of a row. The right end is kept free for the status dot, 18 from the edge,
// and for the info badge that drawRow paints 40 from it.
void drawControllerCard(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& firstText, ImU32 fill, ImU32 border,
                        ImU32 firstTextColour, ImU32 dot, bool pulse, const std::string& secondText,
                        ImU32 secondTextColour, bool powerButtonInset) {
    dl->AddRectFilled(min, max, fill, 8);
    dl->AddRect(min, max, border, 8, 0, 1.2f);
    const ImVec2 d(max.x - 18, (min.y + max.y) * 0.5f);
    // A wider, fainter halo in the dot's colour, drawn first so the dot lies over it. The mask
    // replaces the alpha: an opaque dot of 255 gives a halo of 0x37, which is 55.
    if (pulse) dl->AddCircleFilled(d, 11.55f, (dot & ~IM_COL32_A_MASK) | (dot & (0x37u << IM_COL32_A_SHIFT)), 24);
    dl->AddCircleFilled(d, 5.5f, dot, 24);
    dl->AddCircle(d, 5.5f, rgba(255, 255, 255, 110), 24, 1.0f);
    // The power button's circle reaches 29 from the left edge, so text beside it starts at 40.
    const float x0 = powerButtonInset ? min.x + 40 : min.x + 12;
    const float x1 = max.x - 56;
    if (secondText.empty()) {
        drawClippedText(dl, ImVec2(x0, min.y + 4), ImVec2(x1, max.y - 4), firstText, firstTextColour);
    } else {
        // The two text boxes overlap a little around the split, which gives tall letters some
        // room. On a 40 high card the split lies at 20.8, with the first box from 2 to 21.8 and
        // the second from 19.8 to 38.
        const float split = min.y + (max.y - min.y) * 0.52f;
        drawClippedText(dl, ImVec2(x0, min.y + 2), ImVec2(x1, split + 1), firstText, firstTextColour);
        drawClippedText(dl, ImVec2(x0, split - 1), ImVec2(x1, max.y - 2), secondText, secondTextColour);
    }
}

void drawClippedText(ImDrawList* dl, ImVec2 min, ImVec2 max, const std::string& text, ImU32 colour) {
    if (text.empty() || min.x >= max.x || min.y >= max.y) return;
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    // Centres the text vertically; text taller than the box starts at its top and is cut off below
    // instead of rising above it. Text too wide is cut at the right without an ellipsis.
    const float y = min.y + std::max((max.y - min.y - size.y) * 0.5f, 0.0f);
    dl->PushClipRect(min, max, true);
    dl->AddText(ImVec2(min.x, y), colour, text.c_str());
    dl->PopClipRect();
}

// Draws one fixed icon glyph, centred by its measured size, with hover changing just its colour.
// Hit testing is left to the caller.
void drawCenteredLabel(ImDrawList* dl, ImVec2 centre, bool hovered) {
    const char* glyph = "\xef\x81\x9a";  // U+F05A
    const float size = 13.0f;
    ImFont* font = ImGui::GetFont();
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0, glyph);
    dl->AddText(font, size, ImVec2(centre.x - extent.x * 0.5f, centre.y - extent.y * 0.5f + 0.5f),
                hovered ? rgba(225, 235, 245, 255) : rgba(139, 154, 171, 220), glyph);
}

// Cuts the span from a to b out of each interval and keeps the order of what remains. Cutting 40
// to 60 from 0 to 100 leaves 0 to 40 and 60 to 100; an interval wholly inside the cut disappears,
// and one that merely touches it stays whole.
void subtractInterval(std::vector<Interval>& list, float a, float b) {
    if (a >= b) return;
    std::vector<Interval> out;
    for (const auto& [s, e] : list) {
        if (b <= s || a >= e) {
            out.emplace_back(s, e);
            continue;
        }
        if (a > s) out.emplace_back(s, a);
        if (b < e) out.emplace_back(b, e);
    }
    list = std::move(out);
}

// Draws a horizontal wire at the height of from; the y of to is not used. The breaks are cut out
// of the line first, so the base line and the moving dashes both leave them open.
void drawWire(ImDrawList* dl, ImVec2 from, ImVec2 to, bool online, bool traffic, bool breakAtStart, bool breakAtEnd) {
    if (from.x + 4 >= to.x) return;
    const float y = from.y;
    const float length = to.x - from.x;
    // Gap and inset shrink with the wire but stay within limits. A length of 248 gives a gap of 24
    // and an inset of 44, so a break at the start spans 32 to 56; a length of 56 gives a gap of 10
    // and an inset of about 17.9.
    const float gap = std::clamp(length * 0.12f, 10.0f, 24.0f);
    const float inset = std::min(length * 0.32f, 44.0f);
    std::vector<Interval> segments{{from.x, to.x}};
    // Kept beside the segments, because the marks at the end need the edges of the gaps and the
    // segments hold only what is left.
    std::vector<Interval> breaks;
    if (breakAtStart) {
        const float c = from.x + inset;
        subtractInterval(segments, c - gap * 0.5f, c + gap * 0.5f);
        breaks.emplace_back(c - gap * 0.5f, c + gap * 0.5f);
    }
    if (breakAtEnd) {
        const float c = to.x - inset;
        subtractInterval(segments, c - gap * 0.5f, c + gap * 0.5f);
        breaks.emplace_back(c - gap * 0.5f, c + gap * 0.5f);
    }
    for (const auto& [a, b] : segments) {
        if (a >= b) continue;
        // A wider dark line one pixel lower goes first and serves as a shadow under the coloured
        // one.
        dl->AddLine(ImVec2(a, y + 1), ImVec2(b, y + 1), rgba(17, 22, 28, 200), 6);
        if (online) {
            dl->AddLine(ImVec2(a, y), ImVec2(b, y), rgba(20, 88, 56, 255), 3.2f);
        } else {
            dl->AddLine(ImVec2(a, y), ImVec2(b, y), rgba(87, 98, 112, 210), 2.2f);
        }
    }
    if (traffic) {
        // Dashes 14 long repeat every 26 and move at 150 per second, so the phase wraps about
        // every 0.17 seconds without a visible jump. The loop starts one period left of the wire
        // so that dashes slide in rather than pop up.
        const float phase = std::fmod(static_cast<float>(ImGui::GetTime()) * 150.0f, 26.0f);
        for (float m = from.x - 26 + phase; m < to.x; m += 26) {
            for (const auto& [s, e] : segments) {
                // Each dash is clipped to the segment it crosses, and remains of 2 or less are
                // dropped. The 4 added and taken away below give it slanted ends.
                const float a = std::max(s, m), b = std::min(e, m + 14);
                if (b > a + 2) {
                    dl->AddQuadFilled(ImVec2(a + 4, y - 2.1f), ImVec2(b + 4, y - 2.1f), ImVec2(b - 4, y + 2.1f),
                                      ImVec2(a - 4, y + 2.1f), rgba(66, 213, 142, 255));
                }
            }
        }
    }
    // Two parallel slanted strokes mark each gap, drawn last so they lie on top. In a gap of 24
    // they run from 3 to 11 and from 13 to 21.
    for (const auto& [g0, g1] : breaks) {
        dl->AddLine(ImVec2(g0 + 3, y - 8), ImVec2(g0 + 11, y + 8), rgba(238, 87, 78, 255), 2.2f);
        dl->AddLine(ImVec2(g1 - 11, y - 8), ImVec2(g1 - 3, y + 8), rgba(238, 87, 78, 255), 2.2f);
    }
}

// Amber stands for work in progress, and the command bar borrows it for its Reconnecting line.
// States not listed fall through to a neutral grey.
ImVec4 runtimeStateColor(LinkState state) {
    switch (state) {
        case LinkState::Scanning:
        case LinkState::Starting:
        case LinkState::Stopping: return ImVec4(0.95f, 0.78f, 0.32f, 1.0f);
        case LinkState::Running: return ImVec4(0.40f, 0.88f, 0.55f, 1.0f);
        case LinkState::Failed: return ImVec4(0.95f, 0.34f, 0.34f, 1.0f);
        default: return ImVec4(0.68f, 0.72f, 0.78f, 1.0f);
    }
}

}  // namespace orvane::gui
