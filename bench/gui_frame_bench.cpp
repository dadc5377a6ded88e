// Frame time of the GUI program's main window with N linked controllers (fake
// family, fake host), measured in a real GLFW window without vertical sync:
// the time from the start of a frame to the end of its presentation, and the
// part of it before rendering (events, snapshot, windows, apply step).
//
//     xvfb-run -s "-screen 0 1024x1000x24" build/bench/gui_frame_bench [controllers] [frames]

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apps/gui/gui_state.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/vc/fake_host.hpp"

using namespace orvane::gui;

int main(int argc, char** argv) {
    const int controllers = argc > 1 ? std::atoi(argv[1]) : 64;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 600;
    orvane::test::processUserFolders();

    AppWindow window;
    if (!createAppWindow(window, AppWindowConfig{"Orvane Link", 800, 900, -1, -1})) return 1;
    glfwSwapInterval(0);             // measure the work, not the display's refresh
    window.presentUnchanged = true;  // and every frame's rendering, even of a still picture

    auto hostJournal = std::make_shared<orvane::test::FakeHostJournal>();
    hostJournal->behaviour.liveChanges = true;
    orvane::test::registerFakeHost("bench-host", "Bench Host", hostJournal);
    orvane::core::ControllerTypeRegistry registry({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                                                   [] { return orvane::core::ControllerDriverChoices{}; }});
    orvane::test::FakeFamilyManager::Script script;
    for (int k = 0; k < controllers; ++k) script.discovered.emplace_back("Alpha", "c" + std::to_string(k));
    auto journal = std::make_shared<orvane::test::CallJournal>();
    registry.registerControllerType(orvane::test::fakeRegistration("bench.alpha", "Alpha", true, journal, script));

    double medianMs = 0, p99Ms = 0, worstMs = 0;
    {
        orvane_link::LinkRuntime runtime(registry);
        GuiState gui(runtime);
        gui.window = window;
        loadGuiChoices(gui);
        gui.options.virtualControllerId = "bench-host";
        gui.options.disabledControllerTypes.clear();
        gui.editedDisabledTypes.clear();
        gui.options.discoveryTimeoutMs = 3000;
        runtime.scan(gui.options);
        for (int k = 0; k < controllers; ++k) gui.enabledControllerIds.insert("c" + std::to_string(k));
        gui.applyPending = true;

        // Warm up until every controller is linked.
        for (int k = 0;
             k < 2000 && (gui.snapshot.links.size() < static_cast<std::size_t>(controllers) || gui.anyTaskRunning());
             ++k) {
            if (!beginFrame(gui.window)) break;
            drawGuiFrame(gui);
            endFrame(gui.window);
        }
        std::printf("linked %zu of %d controllers\n", gui.snapshot.links.size(), controllers);

        std::vector<double> ms, uiMs;
        ms.reserve(static_cast<std::size_t>(frames));
        uiMs.reserve(static_cast<std::size_t>(frames));
        for (int k = 0; k < frames; ++k) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!beginFrame(gui.window)) break;
            drawGuiFrame(gui);
            uiMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            endFrame(gui.window);
            glFinish();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        std::sort(uiMs.begin(), uiMs.end());
        if (!uiMs.empty()) {
            std::printf("ui (events, snapshot, windows, apply) median_ms=%.3f worst_ms=%.3f\n", uiMs[uiMs.size() / 2],
                        uiMs.back());
        }
        if (!ms.empty()) {
            medianMs = ms[ms.size() / 2];
            p99Ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
            worstMs = ms.back();
        }
        shutDownLink(gui);
    }
    destroyAppWindow(window);
    std::printf("controllers=%d frames=%d median_ms=%.3f p99_ms=%.3f worst_ms=%.3f\n", controllers, frames, medianMs,
                p99Ms, worstMs);
    return 0;
}
