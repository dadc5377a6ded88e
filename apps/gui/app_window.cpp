#include "apps/gui/app_window.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>

#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <imgui_internal.h>

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_GUI_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define ORVANE_GUI_LEAK_CHECKED 1
#endif
#endif
#ifdef ORVANE_GUI_LEAK_CHECKED
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/containment/plugin_code_ranges.hpp"
#endif

#include "apps/gui/embedded_fonts.hpp"
#include "apps/gui/imgui_compat.hpp"

namespace orvane::gui {

namespace {

ImFont* addTextFont(const unsigned char* data, std::size_t size, float px) {
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 2;
    // The data is static: the atlas must not free it.
    config.FontDataOwnedByAtlas = false;
    return ImGui::GetIO().Fonts->AddFontFromMemoryCompressedTTF(data, static_cast<int>(size), px, &config);
}

void mergeIcons(float px) {
    static const ImWchar kIconRange[] = {0xF000, 0xFB04, 0};
    ImFontConfig config;
    config.OversampleH = 2;
    config.OversampleV = 2;
    config.MergeMode = true;
    config.GlyphMinAdvanceX = px;
    config.FontDataOwnedByAtlas = false;
    ImGui::GetIO().Fonts->AddFontFromMemoryCompressedTTF(fonts::forkAwesome, static_cast<int>(fonts::forkAwesomeSize),
                                                         px, &config, kIconRange);
}

// Set when the system asks for a repaint (an uncovered or restored window
// lost its contents). Main thread only, like GLFW's callbacks.
bool gRepaintRequested = true;

// The system's GL driver keeps blocks it allocated in any of its calls
// (context creation, draw, swap, teardown), and GLFW's teardown or the exit
// unloads it before LeakSanitizer checks: the blocks would then be reported
// under an unknown module as the program's. In leak-checked builds every
// library loaded now, plugin code aside, stays loaded until the process ends,
// so what the driver still references is reachable; a block the program
// itself loses is still reported.
void keepSystemLibrariesLoaded() {
#ifdef ORVANE_GUI_LEAK_CHECKED
    std::vector<std::string> loaded;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* names) {
            // The program itself has no name, the vDSO no path.
            if (info->dlpi_name != nullptr && std::strchr(info->dlpi_name, '/') != nullptr)
                static_cast<std::vector<std::string>*>(names)->emplace_back(info->dlpi_name);
            return 0;
        },
        &loaded);
    // Marked outside the iteration, which holds the loader's lock. The
    // handles are never closed: the libraries stay loaded anyway.
    for (const std::string& path : loaded) {
        if (orvane::plugin::inRememberedPackageFolder(path.c_str())) continue;
        static_cast<void>(::dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE));
    }
#endif
}

void onWindowRefresh(GLFWwindow*) { gRepaintRequested = true; }

std::size_t drawDataDigest(const ImDrawData* data, int width, int height) {
    std::size_t h = std::hash<int>{}(width)*31 + std::hash<int>{}(height);
    const auto mix = [&h](const void* bytes, std::size_t n) {
        h ^= std::hash<std::string_view>{}(std::string_view(static_cast<const char*>(bytes), n)) + 0x9e3779b9 +
             (h << 6) + (h >> 2);
    };
    if (data == nullptr) return h;
    for (int k = 0; k < data->CmdListsCount; ++k) {
        const ImDrawList* list = data->CmdLists[k];
        mix(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&compat::drawCmdTexture(cmd), sizeof compat::drawCmdTexture(cmd));
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return h;
}

void applyStyle(float contentScale) {
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowPadding = ImVec2(16, 16);
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 6;
    style.ChildBorderSize = 1;
    style.PopupRounding = 6;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(8, 6);
    style.FrameRounding = 3;
    style.ItemSpacing = ImVec2(8, 8);
    style.CellPadding = ImVec2(10, 8);
    style.ScrollbarSize = 12;
    style.GrabRounding = 2;
    compat::setFontScaleMain(1.0f / contentScale);

    ImVec4* c = style.Colors;
    c[ImGuiCol_TextDisabled] = ImVec4(0.58f, 0.62f, 0.68f, 1.00f);
    c[ImGuiCol_WindowBg] = ImVec4(0.07f, 0.08f, 0.10f, 1.00f);
    c[ImGuiCol_ChildBg] = ImVec4(0.09f, 0.10f, 0.12f, 1.00f);
    c[ImGuiCol_PopupBg] = ImVec4(0.09f, 0.10f, 0.12f, 0.98f);
    c[ImGuiCol_Border] = ImVec4(0.18f, 0.22f, 0.27f, 0.95f);
    c[ImGuiCol_FrameBg] = ImVec4(0.12f, 0.16f, 0.20f, 1.00f);
    c[ImGuiCol_FrameBgHovered] = ImVec4(0.17f, 0.24f, 0.31f, 1.00f);
    c[ImGuiCol_FrameBgActive] = ImVec4(0.17f, 0.28f, 0.41f, 1.00f);
    c[ImGuiCol_TitleBg] = ImVec4(0.10f, 0.16f, 0.24f, 1.00f);
    c[ImGuiCol_TitleBgActive] = ImVec4(0.13f, 0.23f, 0.35f, 1.00f);
    c[ImGuiCol_Button] = ImVec4(0.20f, 0.42f, 0.68f, 0.85f);
    c[ImGuiCol_ButtonHovered] = ImVec4(0.24f, 0.50f, 0.80f, 1.00f);
    c[ImGuiCol_ButtonActive] = ImVec4(0.16f, 0.38f, 0.62f, 1.00f);
    c[ImGuiCol_Header] = ImVec4(0.19f, 0.33f, 0.52f, 0.80f);
    c[ImGuiCol_HeaderHovered] = ImVec4(0.24f, 0.42f, 0.65f, 1.00f);
    c[ImGuiCol_HeaderActive] = ImVec4(0.16f, 0.34f, 0.58f, 1.00f);
    c[ImGuiCol_Separator] = ImVec4(0.20f, 0.25f, 0.31f, 1.00f);
    c[ImGuiCol_TableHeaderBg] = ImVec4(0.12f, 0.17f, 0.23f, 1.00f);
    c[ImGuiCol_TableBorderStrong] = ImVec4(0.20f, 0.25f, 0.31f, 1.00f);
    c[ImGuiCol_TableBorderLight] = ImVec4(0.15f, 0.18f, 0.23f, 1.00f);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.03f);
}

}  // namespace

void configureImGui(AppWindow& window) {
    ImGuiIO& io = ImGui::GetIO();
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    compat::enableViewports();
    // No layout file: every window opens at its first-use place on every run.
    io.IniFilename = nullptr;

    const float s = window.contentScale;
    window.bodyFont = addTextFont(fonts::robotoMedium, fonts::robotoMediumSize, 16.0f * s);
    mergeIcons(16.0f * s);
    window.headingFont = addTextFont(fonts::robotoBold, fonts::robotoBoldSize, 20.0f * s);
    mergeIcons(20.0f * s);
    window.titleFont = addTextFont(fonts::robotoBold, fonts::robotoBoldSize, 28.0f * s);
    mergeIcons(28.0f * s);
    io.FontDefault = window.bodyFont;
    applyStyle(s);
}

void fitNextWindow(const char* name, ImVec2 size) {
    // Where ImGui itself would first put a window, and the least room kept around it.
    constexpr float kFirstOffset = 60, kMargin = 16;
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    // The main window's size the window was last fitted to, kept with the
    // window itself (none before its first use).
    if (ImGuiWindow* window = ImGui::FindWindowByName(name)) {
        ImGuiStorage& kept = window->StateStorage;
        const ImGuiID keyW = ImHashStr("orvane-fitted-w"), keyH = ImHashStr("orvane-fitted-h");
        if (kept.GetFloat(keyW, -1) == vp->WorkSize.x && kept.GetFloat(keyH, -1) == vp->WorkSize.y) return;
        kept.SetFloat(keyW, vp->WorkSize.x);
        kept.SetFloat(keyH, vp->WorkSize.y);
    }
    const ImVec2 lo(vp->WorkPos.x + kMargin, vp->WorkPos.y + kMargin);
    const ImVec2 hi(vp->WorkPos.x + vp->WorkSize.x - kMargin, vp->WorkPos.y + vp->WorkSize.y - kMargin);
    const ImVec2 fitted(std::max(std::min(size.x, hi.x - lo.x), 1.0f), std::max(std::min(size.y, hi.y - lo.y), 1.0f));
    const ImVec2 pos(std::max(lo.x, std::min(vp->WorkPos.x + kFirstOffset, hi.x - fitted.x)),
                     std::max(lo.y, std::min(vp->WorkPos.y + kFirstOffset, hi.y - fitted.y)));
    ImGui::SetNextWindowPos(pos, ImGuiCond_Always);
    ImGui::SetNextWindowSize(fitted, ImGuiCond_Always);
}

bool createAppWindow(AppWindow& window, const AppWindowConfig& config) {
    if (!glfwInit()) {
        std::fputs("Failed to initialise GLFW\n", stderr);
        return false;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    GLFWwindow* w = glfwCreateWindow(config.width, config.height, config.title.c_str(), nullptr, nullptr);
    if (w == nullptr) {
        std::fputs("Failed to create window\n", stderr);
        keepSystemLibrariesLoaded();
        glfwTerminate();
        return false;
    }
    if (config.x >= 0 && config.y >= 0) glfwSetWindowPos(w, config.x, config.y);
    glfwMakeContextCurrent(w);
    glfwSwapInterval(1);
    glfwSetWindowRefreshCallback(w, onWindowRefresh);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    window.glfwWindow = w;
    float xs = 1.0f, ys = 1.0f;
    glfwGetWindowContentScale(w, &xs, &ys);
    window.contentScale = xs > 0.0f ? xs : 1.0f;
    configureImGui(window);
    ImGui_ImplGlfw_InitForOpenGL(w, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    return true;
}

bool beginFrame(AppWindow& window) {
    if (glfwWindowShouldClose(window.glfwWindow)) return false;
    glfwPollEvents();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    return true;
}

bool endFrame(AppWindow& window) {
    ImGui::Render();
    int width = 0, height = 0;
    glfwGetFramebufferSize(window.glfwWindow, &width, &height);
    // Software rendering and presentation cost far more than the frame's
    // logic: a picture the window already shows is not drawn again.
    const std::size_t digest = drawDataDigest(ImGui::GetDrawData(), width, height);
    if (digest == window.shownDigest && !gRepaintRequested && !window.presentUnchanged && !compat::viewportsEnabled()) {
        return false;
    }
    window.shownDigest = digest;
    gRepaintRequested = false;
    ++window.framesPresented;
    glViewport(0, 0, width, height);
    glClearColor(0.06f, 0.07f, 0.08f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (compat::viewportsEnabled()) {
        GLFWwindow* current = glfwGetCurrentContext();
        compat::renderPlatformWindows();
        glfwMakeContextCurrent(current);
    }
    glfwSwapBuffers(window.glfwWindow);
    return true;
}

void destroyAppWindow(AppWindow& window) {
    keepSystemLibrariesLoaded();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    if (window.glfwWindow != nullptr) {
        glfwDestroyWindow(window.glfwWindow);
        window.glfwWindow = nullptr;
    }
    glfwTerminate();
}

}  // namespace orvane::gui
