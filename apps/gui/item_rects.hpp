#pragma once
// Screen rectangles of the widgets drawn in the last frame, by a name the
// window gives them, so tests (and whole-program tests through real input)
// can find what to click. Cleared at the start of each frame. Main thread only.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

namespace orvane::gui {

struct ItemRect {
    ImVec2 min, max;
    ImGuiID id = 0;     // the item's ImGui id (0 for a rectangle noted by hand)
    std::string shown;  // the text a number field shows while not edited, where noted
    ImVec2 centre() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
};

void clearItemRects();
// Records the last submitted ImGui item under `name`.
void noteLastItem(const std::string& name);
void noteItem(const std::string& name, ImVec2 min, ImVec2 max);
// Records the text the item noted under `name` shows. Only worth the work
// when shownTextsWanted(): whole-program tests ask for it.
void noteShownText(const std::string& name, std::string text);
bool shownTextsWanted();
void setShownTextsWanted(bool wanted);
std::optional<ItemRect> itemRect(const std::string& name);
// Every rectangle whose name begins with `prefix`, in no particular order.
std::vector<std::pair<std::string, ItemRect>> itemRectsWithPrefix(const std::string& prefix);

}  // namespace orvane::gui
