/*
 * Keeps a name-to-rectangle table in one process-wide map: drawing code notes items and their
 * shown text, and lookups hand back copies, so a later clear or note does not alter a result.
 */
#include "apps/gui/item_rects.hpp"

#include <unordered_map>

#include <imgui_internal.h>

namespace orvane::gui {

namespace {

std::unordered_map<std::string, ItemRect>& rects() {
    static std::unordered_map<std::string, ItemRect> r;
    return r;
}

bool gShownTextsWanted = false;

}  // namespace

void clearItemRects() { rects().clear(); }

void noteLastItem(const std::string& name) {
    // Replaces the whole entry, so text noted earlier under this name is dropped: note the item
    // first, then its text.
    rects()[name] = ItemRect{ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), ImGui::GetItemID(), {}};
}

void noteItem(const std::string& name, ImVec2 min, ImVec2 max) { rects()[name] = ItemRect{min, max, 0, {}}; }

// Changes only the text of an existing entry; an unknown name gets a new one.
void noteShownText(const std::string& name, std::string text) { rects()[name].shown = std::move(text); }

bool shownTextsWanted() { return gShownTextsWanted; }

void setShownTextsWanted(bool wanted) { gShownTextsWanted = wanted; }

std::optional<ItemRect> itemRect(const std::string& name) {
    const auto it = rects().find(name);
    if (it == rects().end()) return std::nullopt;
    return it->second;
}

std::vector<std::pair<std::string, ItemRect>> itemRectsWithPrefix(const std::string& prefix) {
    std::vector<std::pair<std::string, ItemRect>> out;
    for (const auto& [name, rect] : rects()) {
        // An empty prefix matches every name; the order is the map's, so unspecified.
        if (name.compare(0, prefix.size(), prefix) == 0) out.emplace_back(name, rect);
    }
    return out;
}

}  // namespace orvane::gui
