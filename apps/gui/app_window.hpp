#pragma once
// The GUI program's one window: the GLFW window with its OpenGL 3 context, the
// ImGui context with the program's fonts and style, and the per-frame
// wrappers. Main thread only.

#include <cstddef>
#include <cstdint>
#include <string>

#include <imgui.h>

struct GLFWwindow;
struct ImFont;

namespace orvane::gui {

struct AppWindowConfig {
    std::string title;
    std::int32_t width = 800;
    std::int32_t height = 900;
    std::int32_t x = -1;  // negative x or y: the system places the window
    std::int32_t y = -1;
};

struct AppWindow {
    GLFWwindow* glfwWindow = nullptr;
    float contentScale = 1.0f;
    ImFont* bodyFont = nullptr;
    ImFont* headingFont = nullptr;
    ImFont* titleFont = nullptr;
    // What the window shows now, as a digest of the last presented frame's
    // draw data: a frame that would draw the same picture is not presented.
    std::size_t shownDigest = 0;
    // Present every frame even when it draws what is shown (for measurements).
    bool presentUnchanged = false;
    std::uint64_t framesPresented = 0;
};

bool createAppWindow(AppWindow& window, const AppWindowConfig& config);
bool beginFrame(AppWindow& window);
// Renders and presents the frame unless it draws exactly what the window
// already shows and the system asked for no repaint; true when presented.
bool endFrame(AppWindow& window);
void destroyAppWindow(AppWindow& window);

// The parts of window creation that need no window, shared with the headless
// tests: ImGui settings, the six fonts for `contentScale`, the style and colours.
// Requires a current ImGui context.
void configureImGui(AppWindow& window);

// Call before `Begin` of the secondary window `name` (its title): its own
// size, shrunk when the main window is smaller, at a place that keeps all of
// it (title bar, close box, scroll bars) inside the main window. Given on the
// window's first use and again whenever the main window's size differs from
// the size it was last fitted to, so a window that was open or closed while
// the main window changed is fitted when it is next drawn.
void fitNextWindow(const char* name, ImVec2 size);

}  // namespace orvane::gui
