// The plugin list rebuilt per frame over a store of installed packages, and
// the inspection (validation, manifest, SHA-256) of one package.

#include "plugin/package_inspection.hpp"
#include "plugin/plugin_list.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/test_package.hpp"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace

BENCHMARK_MAIN();
