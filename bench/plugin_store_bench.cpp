// The plugin list rebuilt per frame over a store of installed packages, the
// inspection (validation, manifest, SHA-256) of one package, and how long a
// frame's reads of the store wait while a 150 MiB package is installed again,
// by this program or by another one.

#include "plugin/package_archive.hpp"
#include "plugin/package_inspection.hpp"
#include "plugin/plugin_list.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/test_package.hpp"

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace orvane;

struct ScratchDir {
    fs::path path = fs::temp_directory_path() / ("orvane-plugin-bench-" + std::to_string(::getpid()));
    ScratchDir() { fs::create_directories(path); }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void BM_ListPluginsWithCachedVerification(benchmark::State& state) {
    ScratchDir dir;
    const std::string store = (dir.path / "store").string();
    for (int i = 0; i < state.range(0); ++i) {
        test::TestPackageOptions o;
        o.id = "com.example.p" + std::to_string(i);
        o.name = "Plugin " + std::to_string(i);
        const auto package = test::writeTestPackage(dir.path / (o.id + ".orvaneplugin"), o);
        if (!plugin::installPluginPackageAt(store, package).ok) state.SkipWithError("install failed");
    }
    const std::vector<std::string> directories{store};
    for (auto _ : state) {
        auto rows = plugin::mergePluginList(plugin::loadActivePackages(store), directories,
                                            plugin::snapshotPluginStatuses());
        benchmark::DoNotOptimize(rows);
    }
}
BENCHMARK(BM_ListPluginsWithCachedVerification)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond);

void BM_InspectPackage(benchmark::State& state) {
    ScratchDir dir;
    test::TestPackageOptions o;
    // Incompressible bytes, as a real library roughly is.
    o.libraryBytes.resize(static_cast<std::size_t>(state.range(0)));
    std::uint32_t x = 12345;
    for (char& c : o.libraryBytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    const auto package = test::writeTestPackage(dir.path / "p.orvaneplugin", o);
    for (auto _ : state) {
        auto inspection = plugin::inspectPackage(package);
        if (!inspection.valid) state.SkipWithError(inspection.message.c_str());
        benchmark::DoNotOptimize(inspection);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_InspectPackage)->Arg(1024)->Arg(8 << 20)->Unit(benchmark::kMicrosecond);

// A package that unpacks to exactly the 256 MiB bound (files of 1 MiB of
// zeros, which skip the ratio rule), installed through the real path into a
// fresh store each time; the same package one byte larger must be refused
// before anything is written. Counters: what the installed revision holds.
void BM_InstallAtTheExpandedBound(benchmark::State& state) {
    ScratchDir dir;
    test::ZipLayout layout = test::testPackage();
    std::uint64_t total = 0;
    for (const auto& e : layout.entries) total += e.data.size();
    constexpr std::uint64_t kMiB = 1u << 20;
    for (int i = 0; total < plugin::kMaxPackageExpandedBytes; ++i) {
        const std::uint64_t size = std::min(kMiB, plugin::kMaxPackageExpandedBytes - total);
        layout.entries.push_back(test::zipFile("zeros/" + std::to_string(i), std::string(size, '\0')));
        total += size;
    }
    const auto atBound = dir.path / "bound.orvaneplugin";
    test::writeZip(atBound, layout);
    layout.entries.back().data.push_back('\0');
    const auto overBound = dir.path / "over.orvaneplugin";
    test::writeZip(overBound, layout);

    int run = 0;
    std::uint64_t written = 0;
    for (auto _ : state) {
        const std::string store = (dir.path / ("store" + std::to_string(run++))).string();
        const auto refused = plugin::installPluginPackageAt(store, overBound.string());
        if (refused.ok || refused.message != "Package exceeds the allowed expanded size")
            state.SkipWithError(("one byte over the bound: " + refused.message).c_str());
        const auto installed = plugin::installPluginPackageAt(store, atBound.string());
        if (!installed.ok) state.SkipWithError(installed.message.c_str());
        state.PauseTiming();
        written = 0;
        for (const auto& e : fs::recursive_directory_iterator(installed.path))
            if (e.is_regular_file() && e.path().filename() != "archive.orvaneplugin") written += e.file_size();
        fs::remove_all(store);
        state.ResumeTiming();
    }
    state.counters["unpacked_bytes"] = static_cast<double>(written);
    state.counters["bound_bytes"] = static_cast<double>(plugin::kMaxPackageExpandedBytes);
    state.counters["package_bytes"] = static_cast<double>(fs::file_size(atBound));
}
BENCHMARK(BM_InstallAtTheExpandedBound)->Iterations(2)->Unit(benchmark::kMillisecond);

// A package of about 150 MiB: the test package with a second library of
// 150 MiB of incompressible bytes beside its own, stored as it is.
std::string writeLargePackage(const fs::path& path, const std::string& build = {}) {
    test::ZipLayout layout = test::testPackage();
    if (!build.empty()) layout.entries.push_back(test::zipFile("build.txt", build));
    test::ZipEntrySpec library = test::zipFile("bin/linux/libsecond.so", test::incompressibleBytes(150u << 20));
    library.method = 0;
    layout.entries.push_back(std::move(library));
    test::writeZip(path, layout);
    return path.string();
}

// The same 150 MiB package installed again over its installed revision,
// whole (0) or with its second library emptied (1), on a thread of its own as
// the Plugins window runs it; meanwhile a "frame" reads the store as the
// GUI's frame does (the plugin list's active packages, the settings window's
// driver choices) every millisecond. Counters: the longest one of those
// reads took, how long the install ran, and whether it repaired.
void BM_FrameWaitDuringReinstall(benchmark::State& state) {
    ScratchDir dir;
    const std::string store = (dir.path / "store").string();
    const std::string package = writeLargePackage(dir.path / "large.orvaneplugin");
    const auto first = plugin::installPluginPackageAt(store, package);
    if (!first.ok) {
        state.SkipWithError(first.message.c_str());
        return;
    }
    double longestMs = 0, installMs = 0;
    std::string outcome;
    for (auto _ : state) {
        state.PauseTiming();
        if (state.range(0) == 1) fs::resize_file(fs::path(first.path) / "bin/linux/libsecond.so", 0);
        // The frame's reads warm, as after the first listing.
        (void)plugin::readActivePackages(store);
        state.ResumeTiming();
        std::atomic<bool> done{false};
        const auto started = std::chrono::steady_clock::now();
        std::thread installer([&] {
            outcome = plugin::installPluginPackageAt(store, package).message;
            installMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
            done = true;
        });
        double longest = 0;
        while (!done) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(plugin::readActivePackages(store));
            benchmark::DoNotOptimize(core::readControllerDrivers(store));
            longest = std::max(
                longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        installer.join();
        longestMs = std::max(longestMs, longest);
    }
    // 1 when the install said it repaired the package, 0 when it called it installed.
    state.counters["repaired"] = outcome.rfind("Plugin repaired:", 0) == 0 ? 1 : 0;
    if (outcome.rfind("Plugin ", 0) != 0) state.SkipWithError(outcome.c_str());
    state.counters["longest_frame_read_ms"] = longestMs;
    state.counters["install_ms"] = installMs;
}
BENCHMARK(BM_FrameWaitDuringReinstall)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("damaged")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Another program installs a new 150 MiB revision (a child process, so this
// process's verification cache never sees it) while a "frame" reads the store
// every millisecond as the Plugins window does, until the new revision shows.
// The frame verifies what it finds uncached itself (0: as before) or hands
// it to the background thread (1: as listPlugins now reads). Counters: the
// longest frame read, and how long until the new revision showed.
void BM_FrameWaitDuringAnotherProgramsInstall(benchmark::State& state) {
    ScratchDir dir;
    const std::string store = (dir.path / "store").string();
    const auto first = plugin::installPluginPackageAt(store, writeLargePackage(dir.path / "0.orvaneplugin", "0"));
    if (!first.ok) {
        state.SkipWithError(first.message.c_str());
        return;
    }
    const auto read = state.range(0) == 0 ? plugin::ActiveRead::Verify : plugin::ActiveRead::Background;
    double longestMs = 0, shownMs = 0;
    int build = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string package = writeLargePackage(dir.path / "next.orvaneplugin", std::to_string(++build));
        const auto inspection = plugin::inspectPackage(package);
        const std::string revision = plugin::revisionName(inspection.manifest.version, inspection.sha256);
        // The frame's reads warm, as after the first listing.
        (void)plugin::readActivePackages(store, read);
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const pid_t other = ::fork();
        if (other == 0) {
            const auto installed = plugin::installPluginPackageAt(store, package);
            std::_Exit(installed.ok ? 0 : 1);
        }
        bool exited = false, shown = false;
        double longest = 0;
        while (!exited || !shown) {
            int status = 0;
            if (!exited && ::waitpid(other, &status, WNOHANG) == other) exited = true;
            const auto t0 = std::chrono::steady_clock::now();
            const auto active = plugin::readActivePackages(store, read);
            benchmark::DoNotOptimize(core::readControllerDrivers(store));
            longest = std::max(
                longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            shown = exited && active.usable.size() == 1 && active.usable[0].revision == revision;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        shownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        longestMs = std::max(longestMs, longest);
        state.PauseTiming();
        plugin::finishBackgroundVerifications();
        fs::remove(package);
        state.ResumeTiming();
    }
    state.counters["longest_frame_read_ms"] = longestMs;
    state.counters["until_shown_ms"] = shownMs;
}
BENCHMARK(BM_FrameWaitDuringAnotherProgramsInstall)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("background")
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
