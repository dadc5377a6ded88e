#include "apps/gui/item_rects.hpp"

#include <unordered_map>

namespace orvane::gui {

namespace {

std::unordered_map<std::string, ItemRect>& rects() {
    static std::unordered_map<std::string, ItemRect> r;
    return r;
}

}  // namespace

void clearItemRects() { rects().clear(); }

void noteLastItem(const std::string& name) { noteItem(name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); }

void noteItem(const std::string& name, ImVec2 min, ImVec2 max) { rects()[name] = ItemRect{min, max}; }

std::optional<ItemRect> itemRect(const std::string& name) {
    const auto it = rects().find(name);
    if (it == rects().end()) return std::nullopt;
    return it->second;
}

}  // namespace orvane::gui
