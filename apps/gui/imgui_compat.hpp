#pragma once
// The one place where the GUI meets the Dear ImGui build it is compiled
// against: Debian 12's 1.86, Debian 13's 1.90.1 and the 1.92 of Debian
// unstable. The windows are written for the newer calls (1.92: a global font
// scale in the style, per-call font sizes, child flags, item tooltips); on
// older builds the same intent maps to the older calls below. Multi-viewport
// comes only with the docking branch (IMGUI_HAS_VIEWPORT), which none of
// Debian's builds is: there secondary windows stay inside the main window.
// Main thread only, like all of ImGui.

#include <string>

#include <imgui.h>
#include <imgui_internal.h>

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

// A child region with a border (1.90: ImGuiChildFlags_Border, 1.91.1: ImGuiChildFlags_Borders).
inline bool beginBorderedChild(const char* id, const ImVec2& size, ImGuiWindowFlags flags = 0) {
#if IMGUI_VERSION_NUM >= 19110
    return ImGui::BeginChild(id, size, ImGuiChildFlags_Borders, flags);
#elif IMGUI_VERSION_NUM >= 19000
    return ImGui::BeginChild(id, size, ImGuiChildFlags_Border, flags);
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

// The size a font was added with (1.92 bakes each font at any size it is drawn at).
inline float fontSize(const ImFont* font) {
#if IMGUI_VERSION_NUM >= 19200
    return font->LegacySize;
#else
    return font->FontSize;
#endif
}

// The glyph for `c` of `font` at the size it was added with; null where the font has none.
inline const ImFontGlyph* findGlyph(ImFont* font, ImWchar c) {
#if IMGUI_VERSION_NUM >= 19200
    return font->GetFontBaked(font->LegacySize)->FindGlyphNoFallback(c);
#else
    return font->FindGlyphNoFallback(c);
#endif
}

// 1.92 gives a font every glyph its data has; before, a font added without
// glyph ranges has Latin only (U+0020 to U+00FF).
inline constexpr bool kFontsHaveEveryGlyph = IMGUI_VERSION_NUM >= 19200;

// What a draw command names its texture by, for telling frames apart: the
// texture reference in 1.92 (its id is only known once the renderer has
// uploaded it), the texture id before.
#if IMGUI_VERSION_NUM >= 19200
inline const ImTextureRef& drawCmdTexture(const ImDrawCmd& cmd) { return cmd.TexRef; }
#else
inline const ImTextureID& drawCmdTexture(const ImDrawCmd& cmd) { return cmd.TextureId; }
#endif

// The id `label` has in the current window, without keeping it alive: a kept
// alive id before the item is drawn hides its becoming active from its group
// (1.88 moved keeping alive from GetID into ItemAdd and dropped GetIDNoKeepAlive).
inline ImGuiID idWithoutKeepAlive(const char* label) {
#if IMGUI_VERSION_NUM >= 18800
    return ImGui::GetCurrentWindow()->GetID(label);
#else
    return ImGui::GetCurrentWindow()->GetIDNoKeepAlive(label);
#endif
}

// Makes a decimal comma read as the point in the number field labelled
// `label` for as long as it lives (construct it right before the field):
// typed or pasted, "0,75" is 0.75. Dear ImGui's number filter drops the comma
// in 1.86 (75) and keeps it in 1.90, where the number ends there (0); 1.92
// turns it into the point itself, and what is done here changes nothing.
class DecimalCommaAsPoint {
public:
    explicit DecimalCommaAsPoint(const char* label) {
        if (ImGui::GetActiveID() != idWithoutKeepAlive(label)) return;
        for (ImWchar& c : ImGui::GetIO().InputQueueCharacters) {
            if (c == ',') c = '.';
        }
        // A paste reads the clipboard inside the field's call: it gets the text with points.
        saved_ = clipboardGetter();
        clipboardGetter() = &DecimalCommaAsPoint::clipboardWithPoints;
        active() = this;
    }
    ~DecimalCommaAsPoint() {
        if (active() != this) return;
        clipboardGetter() = saved_;
        active() = nullptr;
    }
    DecimalCommaAsPoint(const DecimalCommaAsPoint&) = delete;
    DecimalCommaAsPoint& operator=(const DecimalCommaAsPoint&) = delete;

private:
    // 1.91.1 moved the clipboard to the platform IO, called with the context.
#if IMGUI_VERSION_NUM >= 19110
    using Getter = const char* (*)(ImGuiContext*);
    static Getter& clipboardGetter() { return ImGui::GetPlatformIO().Platform_GetClipboardTextFn; }
    static const char* callSaved(Getter getter) { return getter(ImGui::GetCurrentContext()); }
    static const char* clipboardWithPoints(ImGuiContext*) { return textWithPoints(); }
#else
    using Getter = const char* (*)(void*);
    static Getter& clipboardGetter() { return ImGui::GetIO().GetClipboardTextFn; }
    static const char* callSaved(Getter getter) { return getter(ImGui::GetIO().ClipboardUserData); }
    static const char* clipboardWithPoints(void*) { return textWithPoints(); }
#endif
    static DecimalCommaAsPoint*& active() {
        static DecimalCommaAsPoint* field = nullptr;
        return field;
    }
    static const char* textWithPoints() {
        DecimalCommaAsPoint* self = active();
        const char* text = self != nullptr && self->saved_ != nullptr ? callSaved(self->saved_) : nullptr;
        if (text == nullptr) return nullptr;
        self->text_ = text;
        for (char& c : self->text_) {
            if (c == ',') c = '.';
        }
        return self->text_.c_str();
    }

    Getter saved_ = nullptr;
    std::string text_;
};

}  // namespace orvane::gui::compat
