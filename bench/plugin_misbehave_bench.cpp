// Plugins that misbehave, measured on the real clock:
//  - a plugin that refuses every send (busy, or an error): CPU of its
//    controller's worker in % of one core, log lines and sends per second;
//  - a plugin whose send never returns, next to a working one: how long the
//    stop takes, and the points the working controller got meanwhile;
//  - the Plugins window's frame loop while a large legal package installs:
//    the longest gap between two frames.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "apps/gui/plugins_window.hpp"
#include "apps/gui/tests/headless_imgui.hpp"
#include "platform/clock.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/store_install.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::plugin::PluginController;
using orvane::test::FakePlugin;
using orvane::test::FakePluginOptions;

double processCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<PluginController> startController(FakePlugin& fake, const std::string& id) {
    // Made as production makes it, so the bench's teardown is the bounded one.
    auto controller = PluginController::create(fake.api(), nullptr, orvane::test::makeFakeDescriptor(id),
                                               "/bench/" + id + "/libplugin.so");
    controller->setOutputEnabled(true);
    controller->setPointRate(30000);
    controller->setPointCallback([](const orvane::core::PointFillRequest& r, ::orvane::core::PointBatch& out) {
        out.assign(r.needMax, orvane::core::LaserPoint{0.1f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
    });
    controller->connect();
    controller->startThread();
    return controller;
}

// Arg 0: point transport, 1: frame transport. Arg 1: the status (3 busy, 6 internal).
void BM_RefusingPluginWorker(benchmark::State& state) {
    const bool frames = state.range(0) != 0;
    const auto status = static_cast<std::int32_t>(state.range(1));
    constexpr auto kWindow = 5s;
    double cpuPercent = 0, linesPerSecond = 0, sendsPerSecond = 0;
    for (auto _ : state) {
        orvane::test::LogCapture logs;
        FakePluginOptions options;
        options.frameTransport = frames;
        FakePlugin fake(options);
        fake.setDefaultSendStatus(status);
        auto controller = startController(fake, "refuse-1");
        // The main thread sleeps: the process's CPU is the worker's.
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kWindow);
        const double cpu1 = processCpuSeconds();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        controller->close();
        cpuPercent = 100.0 * (cpu1 - cpu0) / wall;
        linesPerSecond = static_cast<double>(logs.count("failed (")) / wall;
        sendsPerSecond = static_cast<double>(fake.callCount(frames ? "send_frame" : "send_points")) / wall;
    }
    state.counters["worker_cpu_percent"] = cpuPercent;
    state.counters["log_lines_per_s"] = linesPerSecond;
    state.counters["sends_per_s"] = sendsPerSecond;
}
BENCHMARK(BM_RefusingPluginWorker)
    ->Args({0, 3})
    ->Args({1, 3})
    ->Args({0, 6})
    ->ArgNames({"frames", "status"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_StuckSendStop(benchmark::State& state) {
    double stopSeconds = 0, goodPointsPerSecond = 0;
    for (auto _ : state) {
        orvane::test::LogCapture logs;
        FakePluginOptions stuckOptions;
        stuckOptions.pluginId = "com.bench.stuck." + std::to_string(state.iterations());
        FakePlugin stuck(stuckOptions);
        stuck.holdSendsAfter(1);
        FakePluginOptions goodOptions;
        goodOptions.pluginId = "com.bench.good";
        goodOptions.bufferStatus = true;  // paced by its buffer, as a device
        goodOptions.bufferCapacity = 3000;
        FakePlugin good(goodOptions);
        auto bad = startController(stuck, "stuck-1");
        auto fine = startController(good, "good-1");
        while (!stuck.sendHeld()) std::this_thread::sleep_for(1ms);
        const std::uint64_t before = good.acceptedSends();
        const auto t0 = std::chrono::steady_clock::now();
        bad->close();
        const double stop = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto batches = good.batches();
        fine->close();
        stopSeconds = stop;
        std::uint64_t points = 0;
        for (const auto& b : batches) points += b.size();
        goodPointsPerSecond = static_cast<double>(good.acceptedSends() - before) / stop;
        (void)points;
        stuck.releaseSends();
        while (!bad->hasExited()) std::this_thread::sleep_for(1ms);
    }
    state.counters["stop_s"] = stopSeconds;
    state.counters["good_sends_per_s_during_stop"] = goodPointsPerSecond;
}
BENCHMARK(BM_StuckSendStop)->Iterations(1)->Unit(benchmark::kMillisecond);

// A legal package of `files` incompressible files of 1 MiB each.
std::string writeLargePackage(const std::filesystem::path& path, int files) {
    orvane::test::ZipLayout layout = orvane::test::testPackage();
    std::mt19937_64 random(42);
    for (int i = 0; i < files; ++i) {
        std::string data(1u << 20, '\0');
        for (std::size_t k = 0; k + 8 <= data.size(); k += 8) {
            const std::uint64_t v = random();
            std::memcpy(&data[k], &v, 8);
        }
        layout.entries.push_back(orvane::test::zipFile("data/blob" + std::to_string(i) + ".bin", data));
    }
    orvane::test::writeZip(path, layout);
    return path.string();
}

void BM_InstallFrameGap(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    orvane::test::TempDir dir;
    orvane::test::ScopedUserFolders folders(dir.path());
    const std::string package = writeLargePackage(dir.path() / "large.orvaneplugin", files);
    double longestGapMs = 0, installSeconds = 0;
    std::uint64_t frameCount = 0;
    for (auto _ : state) {
        orvane::gui::test::HeadlessImGui imgui;
        auto& panel = orvane::gui::pluginsWindowPanelState();
        panel = orvane::gui::PluginPanelState{};
        orvane::gui::setPackageChooserForTesting([&] { return std::optional<std::string>(package); });
        bool asked = false;
        orvane::gui::PluginPanelCallbacks callbacks;
        callbacks.chooseFile = [&]() -> std::optional<std::string> {
            if (asked) return std::nullopt;
            asked = true;
            return package;
        };
        const auto draw = [&] {
            ImGui::Begin("panel");
            // The first frame presses "Install new plugin..." through the chooser.
            orvane::gui::drawPluginManagerPanel(panel, callbacks, orvane::gui::PluginPanelOptions{});
            ImGui::End();
        };
        // Start: one frame with the chooser answering, as a click would.
        imgui.frame(draw);
        if (!panel.installing) {
            // Press the button: call the chooser path directly as the click does.
            if (auto path = callbacks.chooseFile()) {
                panel.installingName = "large.orvaneplugin";
                panel.installStarted = std::chrono::steady_clock::now();
                panel.installing = orvane::gui::BackgroundTask<orvane::gui::StoreOutcome>::start(
                    "bench install", [p = *path] { return orvane::gui::installPluginFromPath(p); });
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto last = t0;
        double longest = 0;
        std::uint64_t frames = 0;
        while (panel.installing) {
            imgui.frame(draw);
            ++frames;
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            std::this_thread::sleep_for(16ms);  // the frame loop's vsync wait
        }
        installSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        longestGapMs = longest;
        frameCount = frames;
        if (panel.messageIsError) state.SkipWithError(panel.message.c_str());
        orvane::plugin::deactivatePluginPackage("com.example.laser");
        orvane::gui::setPackageChooserForTesting({});
    }
    state.counters["longest_frame_gap_ms"] = longestGapMs;
    state.counters["install_s"] = installSeconds;
    state.counters["frames"] = static_cast<double>(frameCount);
}
BENCHMARK(BM_InstallFrameGap)->Arg(200)->ArgName("mib")->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
