#pragma once
// ImGui frames without a window or renderer: the program's own context setup
// (fonts, style) with a fixed display size, and helpers to move the mouse and
// click, so windows can be driven frame by frame in tests.

#include <imgui.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "apps/gui/app_window.hpp"

namespace orvane::gui::test {

class HeadlessImGui {
public:
    explicit HeadlessImGui(float contentScale = 1.0f, ImVec2 display = ImVec2(800, 900)) {
        ImGui::CreateContext();
        window_.contentScale = contentScale;
        configureImGui(window_);
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = display;
        io.DeltaTime = 1.0f / 60.0f;
#if IMGUI_VERSION_NUM < 18700
        // Keyboard navigation wants every key mapped, as a platform back end does.
        for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
#endif
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    AppWindow& window() { return window_; }

    void newFrame() { ImGui::NewFrame(); }
    void endFrame() { ImGui::Render(); }

    // Runs `draw` inside one frame.
    template <typename Draw>
    void frame(Draw&& draw) {
        newFrame();
        draw();
        endFrame();
    }

    void mouseTo(ImVec2 pos) {
#if IMGUI_VERSION_NUM >= 18700
        ImGui::GetIO().AddMousePosEvent(pos.x, pos.y);
#else
        ImGui::GetIO().MousePos = pos;
#endif
    }
    void mouseButton(bool down) {
#if IMGUI_VERSION_NUM >= 18700
        ImGui::GetIO().AddMouseButtonEvent(0, down);
#else
        ImGui::GetIO().MouseDown[0] = down;
#endif
    }

    // Holds Ctrl and `key` down for one frame of `draw`, then lets go for another.
    template <typename Draw>
    void pressWithCtrl(ImGuiKey key, Draw&& draw) {
        ctrlAndKey(key, true);
        frame(draw);
        ctrlAndKey(key, false);
        frame(draw);
    }

    // Runs `draw` inside one frame and returns the text the first window it
    // draws rendered, through ImGui's own log capture (which ends with that
    // window and keeps only what went to a file).
    template <typename Draw>
    std::string frameText(Draw&& draw) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("imgui-text-" + std::to_string(::getpid()) + ".txt");
        std::filesystem::remove(path);
        newFrame();
        ImGui::LogToFile(-1, path.c_str());
        draw();
        ImGui::LogFinish();
        endFrame();
        std::ifstream in(path, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::filesystem::remove(path);
        return text;
    }

    // Moves to `pos`, presses and releases over two frames of `draw`.
    template <typename Draw>
    void clickAt(ImVec2 pos, Draw&& draw) {
        mouseTo(pos);
        frame(draw);
        mouseButton(true);
        frame(draw);
        mouseButton(false);
        frame(draw);
    }

private:
    static void ctrlAndKey(ImGuiKey key, bool down) {
        ImGuiIO& io = ImGui::GetIO();
#if IMGUI_VERSION_NUM >= 18900
        io.AddKeyEvent(ImGuiMod_Ctrl, down);
        io.AddKeyEvent(key, down);
#elif IMGUI_VERSION_NUM >= 18700
        io.AddKeyEvent(ImGuiKey_ModCtrl, down);
        io.AddKeyEvent(key, down);
#else
        io.KeyCtrl = down;
        io.KeysDown[key] = down;  // the key map is the identity (see the constructor)
#endif
    }

    AppWindow window_;
};

}  // namespace orvane::gui::test
