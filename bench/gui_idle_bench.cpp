// What the GUI costs while nothing on screen changes: frames per second and
// the process's CPU time (all threads) per second of wall time, through the
// program's own paced frame loop in a real GLFW window, with nothing linked
// and with one unit linked (fake family, fake host) and no sender. For
// comparison the same window drawn without pacing and presenting every frame,
// as fast as presentation allows (Xvfb never waits for a refresh), as the
// frame loop did before it was paced.
//
//     xvfb-run -s "-screen 0 1024x1000x24" build/bench/gui_idle_bench [seconds]

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "apps/gui/gui_application.hpp"
#include "apps/gui/gui_state.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/vc/fake_host.hpp"

using namespace orvane::gui;

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
    double loopsPerSecond = 0, framesPerSecond = 0, cpuPercent = 0;
};

// Draws for `seconds` of wall time, paced or not; frames/s and CPU % of one core.
Figures measure(GuiState& gui, bool paced, double seconds) {
    FramePacer pacer;
    std::size_t digest = 0;
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuSeconds();
    const std::uint64_t presented0 = gui.window.framesPresented;
    gui.window.presentUnchanged = !paced;
    long loops = 0;
    for (;;) {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        if (elapsed >= seconds) {
            gui.window.presentUnchanged = false;
            return {loops / elapsed, static_cast<double>(gui.window.framesPresented - presented0) / elapsed,
                    100.0 * (cpuSeconds() - cpu0) / elapsed};
        }
        if (paced) {
            if (!runFrame(gui, pacer, digest)) break;
        } else {
            if (!beginFrame(gui.window)) break;
            drawGuiFrame(gui);
            endFrame(gui.window);
        }
        ++loops;
    }
    return {};
}

void run(AppWindow& window, orvane::core::ControllerTypeRegistry& registry, bool linkOne, double seconds) {
    orvane_link::LinkRuntime runtime(registry);
    GuiState gui(runtime);
    gui.window = window;
    loadGuiChoices(gui);
    gui.options.virtualControllerId = "bench-host";
    gui.options.disabledControllerTypes.clear();
    gui.editedDisabledTypes.clear();
    gui.enabledControllerIds.clear();
    if (linkOne) gui.enabledControllerIds.insert("c0");
    scanTask(gui);
    // Until the scan and the start are over and the window has settled.
    FramePacer pacer;
    std::size_t digest = 0;
    const auto settled = [&] {
        return !gui.anyTaskRunning() && !gui.applyPending && gui.snapshot.hasScanResults &&
               gui.snapshot.links.size() == (linkOne ? 1u : 0u);
    };
    for (int k = 0; k < 3000 && !settled(); ++k) runFrame(gui, pacer, digest);
    const auto warm = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < warm) runFrame(gui, pacer, digest);

    const char* what = linkOne ? "one unit linked, no sender" : "nothing linked";
    const Figures paced = measure(gui, true, seconds);
    std::printf("%-28s paced:   loops_per_s=%.2f frames_presented_per_s=%.2f cpu_percent_of_core=%.2f links=%zu\n",
                what, paced.loopsPerSecond, paced.framesPerSecond, paced.cpuPercent, gui.snapshot.links.size());
    const Figures unpaced = measure(gui, false, std::min(seconds, 3.0));
    std::printf("%-28s unpaced: loops_per_s=%.2f frames_presented_per_s=%.2f cpu_percent_of_core=%.2f\n", what,
                unpaced.loopsPerSecond, unpaced.framesPerSecond, unpaced.cpuPercent);
    shutDownLink(gui);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    orvane::test::processUserFolders();

    AppWindow window;
    if (!createAppWindow(window, AppWindowConfig{"Orvane Link", 800, 900, -1, -1})) return 1;

    auto hostJournal = std::make_shared<orvane::test::FakeHostJournal>();
    hostJournal->behaviour.liveChanges = true;
    orvane::test::registerFakeHost("bench-host", "Bench Host", hostJournal);
    orvane::core::ControllerTypeRegistry registry({[] { return std::vector<std::string>{}; }, [](const std::string&) {},
                                                   [] { return orvane::core::ControllerDriverChoices{}; }});
    orvane::test::FakeFamilyManager::Script script;
    script.discovered.emplace_back("Alpha", "c0");
    auto journal = std::make_shared<orvane::test::CallJournal>();
    registry.registerControllerType(orvane::test::fakeRegistration("bench.alpha", "Alpha", true, journal, script));

    run(window, registry, false, seconds);
    run(window, registry, true, seconds);
    destroyAppWindow(window);
    return 0;
}
