#pragma once
// The one place where the GUI meets the Dear ImGui build it is compiled
// against. The windows are written for the newer calls (1.92: a global font
// scale in the style, per-call font sizes, child flags, item tooltips); on the
// 1.86 build that Debian ships the same intent maps to the older calls below.
// Multi-viewport does not exist in 1.86: secondary windows stay inside the
// main window. Main thread only, like all of ImGui.

#include <imgui.h>

namespace orvane::gui::compat {

inline constexpr bool kHasViewports =
#ifdef IMGUI_HAS_VIEWPORT
    true;
#else
    false;
#endif

// 1.92 keeps this in ImGuiStyle::FontScaleMain; 1.86 in ImGuiIO::FontGlobalScale.
inline void setFontScaleMain(float scale) {
#if IMGUI_VERSION_NUM >= 19200
    ImGui::GetStyle().FontScaleMain = scale;
#else
    ImGui::GetIO().FontGlobalScale = scale;
#endif
}

inline float fontScaleMain() {
#if IMGUI_VERSION_NUM >= 19200
    return ImGui::GetStyle().FontScaleMain;
#else
    return ImGui::GetIO().FontGlobalScale;
#endif
}

// Multi-viewport when the build has it; nothing otherwise.
inline void enableViewports() {
#ifdef IMGUI_HAS_VIEWPORT
    ImGui::GetIO().ConfigFlags |= ImGuiConfigFlags_ViewportsEnable;
#endif
}

inline bool viewportsEnabled() {
#ifdef IMGUI_HAS_VIEWPORT
    return (ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_ViewportsEnable) != 0;
#else
    return false;
#endif
}

// A child region with a border (1.92: ImGuiChildFlags_Borders).
inline bool beginBorderedChild(const char* id, const ImVec2& size, ImGuiWindowFlags flags = 0) {
#if IMGUI_VERSION_NUM >= 19000
    return ImGui::BeginChild(id, size, ImGuiChildFlags_Borders, flags);
#else
    return ImGui::BeginChild(id, size, true, flags);
#endif
}

// Tooltip text for the last item when hovered (1.89.7: SetItemTooltip). The
// text is never read as a format: a '%' in a name or description prints as is.
inline void setItemTooltip(const char* text) {
#if IMGUI_VERSION_NUM >= 18970
    ImGui::SetItemTooltip("%s", text);
#else
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
#endif
}

// Renders the extra platform windows of multi-viewport builds; nothing otherwise.
inline void renderPlatformWindows() {
#ifdef IMGUI_HAS_VIEWPORT
    ImGui::UpdatePlatformWindows();
    ImGui::RenderPlatformWindowsDefault();
#endif
}

}  // namespace orvane::gui::compat
