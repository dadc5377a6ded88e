#pragma once
// The main window: logo, RESCAN / START ALL / Settings, the link state, and one
// row per controller of the last scan wiring its virtual controller card (power
// button, host route) to the controller's card. Clicks only change GuiState,
// the state files and the pending flags; the apply step changes the link.
// Main thread only.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "link/link_runtime.hpp"

namespace orvane::gui {

struct AppWindow;
struct GuiState;

void drawLinkOverviewWindow(GuiState& gui);

float drawLogoHeader(AppWindow& window, ImVec2 position, float width);
void drawControllerCard(ImDrawList* drawList, ImVec2 min, ImVec2 max, const std::string& firstText, ImU32 fillColour,
                        ImU32 borderColour, ImU32 firstTextColour, ImU32 dotColour, bool pulse,
                        const std::string& secondText, ImU32 secondTextColour, bool powerButtonInset);
void drawClippedText(ImDrawList* drawList, ImVec2 min, ImVec2 max, const std::string& text, ImU32 colour);
void drawCenteredLabel(ImDrawList* drawList, ImVec2 centre, bool hovered);
void drawWire(ImDrawList* drawList, ImVec2 from, ImVec2 to, bool online, bool traffic, bool breakAtStart,
              bool breakAtEnd);

using Interval = std::pair<float, float>;
void subtractInterval(std::vector<Interval>& list, float a, float b);

ImVec4 runtimeStateColor(orvane_link::LinkState state);

// "2 linkable controllers | 1 enabled | 1 active endpoint".
std::string linkCountsLine(std::size_t linkable, std::size_t enabled, std::size_t active);

// Where a row's parts lie, for drawing and for tests that click them.
struct RowGeometry {
    ImVec2 leftMin, leftMax, rightMin, rightMax;
    float cy = 0;
    ImVec2 powerCentre() const { return ImVec2(leftMin.x + 18, cy); }
    ImVec2 routeMin() const { return ImVec2(leftMin.x + 36, leftMin.y); }
    ImVec2 routeMax() const { return ImVec2(std::max(leftMax.x - 56, leftMin.x), leftMax.y); }
    // The virtual controller card's info badge, whose tooltip names the host.
    ImVec2 hostBadgeCentre() const { return ImVec2(leftMax.x - 40, cy); }
};
RowGeometry rowGeometry(ImVec2 origin, float availableWidth);

// Rows drawn in the last frame, by controller id (the route menu's entries are
// noted as "route:<label>" in item_rects.hpp).
const std::vector<std::pair<std::string, RowGeometry>>& lastDrawnRows();
// Whether the last frame drew a moving wire (of any row, or of this one).
bool overviewAnimating();
bool rowHasTraffic(const std::string& controllerId);
// Each row of the last frame with the state word of its controller card
// ("Linked", "Reconnecting", "Off", ...).
const std::vector<std::pair<std::string, std::string>>& lastDrawnRowStates();
// Each row of the last frame with the host line of its virtual controller
// card ("IDN · Service ID 2").
const std::vector<std::pair<std::string, std::string>>& lastDrawnRowHostLines();
// The row whose host tooltip the last frame showed with a service id, and
// that id; none when no such tooltip was shown.
const std::optional<std::pair<std::string, std::string>>& lastShownServiceIdTooltip();

// Where a row's wire is broken.
struct WireBreaks {
    bool atStart = false;  // near the virtual controller
    bool atEnd = false;    // near the unit
};
WireBreaks wireBreaks(bool online, bool linkable, bool unitLost);

// What the status line says while linked units cannot be reached; empty when
// every linked unit is there or the link is not running.
std::string unreachableUnitsLine(const orvane_link::LinkSnapshot& snapshot);

// The family's own name for a row ("Ether Dream" for "EtherDream").
std::string familyName(const GuiState& gui, const orvane_link::DiscoveredController& row);

// The host badge's address lines for a link ("127.0.0.1:7255 (UDP)", one per
// interface of the machine for a host bound to every address); `address` is
// what the row knows otherwise.
std::vector<std::string> hostAddressLines(const orvane_link::LinkStatus* link, const std::string& address);

}  // namespace orvane::gui
