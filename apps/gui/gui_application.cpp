#include "apps/gui/gui_application.hpp"

#include <atomic>
#include <csignal>

#include <GLFW/glfw3.h>

#include "apps/gui/gui_state.hpp"

namespace orvane::gui {

namespace {

std::atomic<bool> gTerminateRequested{false};

extern "C" void onTerminateSignal(int) { gTerminateRequested.store(true); }

}  // namespace

int runGuiApplication() {
    AppWindow window;
    if (!createAppWindow(window, AppWindowConfig{"Orvane Link", 800, 900, -1, -1})) return 1;
    // SIGTERM and SIGINT close the window like the user would, so the link stops in order.
    std::signal(SIGTERM, onTerminateSignal);
    std::signal(SIGINT, onTerminateSignal);

    AvbSetupState avbSetup;
    loadAvbSetup(avbSetup);
    int result = 0;
    {
        orvane_link::LinkRuntime runtime;
        GuiState gui(runtime);
        gui.window = window;
        gui.avbSetup = std::move(avbSetup);
        loadGuiChoices(gui);
        scanTask(gui);
        for (;;) {
            if (gTerminateRequested.load()) glfwSetWindowShouldClose(gui.window.glfwWindow, GLFW_TRUE);
            if (!beginFrame(gui.window)) break;
            drawGuiFrame(gui);
            endFrame(gui.window);
        }
        shutDownLink(gui);
        destroyAppWindow(gui.window);
    }
    return result;
}

}  // namespace orvane::gui
