// The plugin code ranges: every library remembered is found by any address
// of its code, however many there are, also while another thread adds more;
// a library forgotten names nothing. Every library loaded from a plugin's
// package folder is the plugin's, until it is closed.

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "plugin/containment/plugin_code_ranges.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

// Addresses no library of this process is mapped at: the code of library
// `n` is [base(n), base(n) + 4 KiB) and [base(n) + 8 KiB, base(n) + 12 KiB).
std::uintptr_t base(std::size_t n) { return std::uintptr_t{0x7e0000000000} + n * 0x10000; }

TEST(PluginCodeRanges, EveryLibraryIsFoundHoweverManyWhileMoreAreAddedAndNoneOnceForgotten) {
    constexpr std::size_t kLibraries = 300;  // several times what any fixed table held
    const std::string stem = test::ownInProcess("/plugins/ranges");
    const auto path = [&](std::size_t n) { return stem + "/lib" + std::to_string(n) + ".so"; };
    const auto id = [](std::size_t n) { return "com.example.ranges" + std::to_string(n); };

    // A reader looks up what is published while the writer adds.
    std::atomic<std::size_t> published{0};
    std::atomic<bool> wrong{false};
    std::thread reader([&] {
        while (published.load() < kLibraries) {
            const std::size_t known = published.load();
            if (known == 0) continue;
            const std::size_t n = known - 1;
            const PluginCode* code = pluginCodeHolding(base(n) + 0x2000 + 17);
            if (code == nullptr || code->pluginId != id(n)) wrong.store(true);
        }
    });
    for (std::size_t n = 0; n < kLibraries; ++n) {
        rememberPluginCode({}, id(n), path(n), base(n),
                           {{base(n), base(n) + 0x1000}, {base(n) + 0x2000, base(n) + 0x3000}});
        published.store(n + 1);
    }
    reader.join();
    EXPECT_FALSE(wrong.load()) << "a published library was not found";

    for (std::size_t n = 0; n < kLibraries; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n))), id(n));
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n) + 0x2fff)), id(n));
        // Between and after its ranges: nobody's.
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n) + 0x1000)), "");
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n) + 0x3000)), "");
    }
    // Remembered twice, once; forgotten, nobody's, and another library may take its place.
    rememberPluginCode({}, "com.example.other", path(7), base(7), {{base(7), base(7) + 0x1000}});
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(7))), id(7));
    for (std::size_t n = 0; n < kLibraries; ++n) forgetPluginCode(path(n));
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(kLibraries - 1))), "");
    EXPECT_FALSE(pluginCodeRemembered(base(7)));
    rememberPluginCode({}, "com.example.later", path(7) + ".later", base(7), {{base(7), base(7) + 0x1000}});
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(7))), "com.example.later");
    forgetPluginCode(path(7) + ".later");
}

// A copy of the test dependency loaded from `path`, and the address of its function.
struct Opened {
    void* handle = nullptr;
    const void* code = nullptr;
};
Opened openCopy(const std::filesystem::path& path) {
    Opened opened;
    opened.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (opened.handle != nullptr) opened.code = ::dlsym(opened.handle, "orvane_test_dependency_value");
    return opened;
}

TEST(PluginCodeRanges, EveryLibraryLoadedFromAPackageFolderIsThePluginsCodeUntilItIsClosed) {
    namespace fs = std::filesystem;
    test::TempDir scratch;
    const fs::path package = scratch.path() / "packages" / "com.example.shipper" / "1";
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(package / "bin");
    fs::create_directories(elsewhere);
    for (const char* name : {"bin/libbefore.so", "bin/liblater.so"})
        fs::copy_file(ORVANE_TEST_DEPENDENCY, package / name);
    fs::copy_file(ORVANE_TEST_DEPENDENCY, elsewhere / "libout.so");
    // A link inside the folder to a library outside it: not the package's.
    fs::create_symlink(elsewhere / "libout.so", package / "bin" / "liblink.so");
    const std::string plugin = (package / "bin" / "libplugin.so").string();

    // Loaded before the package was known (with the plugin's library): entered with it.
    const Opened before = openCopy(package / "bin" / "libbefore.so");
    ASSERT_NE(before.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(before.code), "");
    rememberPackageFolder({}, "com.example.shipper", plugin, package.string());
    EXPECT_EQ(pluginIdOfCode(before.code), "com.example.shipper");
    const PluginCode* entered = pluginCodeHolding(reinterpret_cast<std::uintptr_t>(before.code));
    ASSERT_NE(entered, nullptr);
    EXPECT_EQ(entered->libraryPath, plugin) << "named after the plugin's own library";

    // Loaded later (a dlopen by the plugin's code): entered at once, and once.
    const Opened later = openCopy(package / "bin" / "liblater.so");
    ASSERT_NE(later.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(later.code), "com.example.shipper");
    rememberLoadedPackageCode();
    EXPECT_EQ(pluginCodeHolding(reinterpret_cast<std::uintptr_t>(before.code)), entered);

    const Opened linked = openCopy(package / "bin" / "liblink.so");
    ASSERT_NE(linked.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(linked.code), "") << "a link out of the folder";
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(&::dlopen)), "") << "the C library";

    // Closed, it stays the plugin's while nothing is mapped there (a thread
    // of the plugin's may run on there); the rest stay.
    ASSERT_EQ(::dlclose(later.handle), 0);
    EXPECT_EQ(pluginIdOfCode(later.code), "com.example.shipper");
    EXPECT_EQ(pluginIdOfCode(before.code), "com.example.shipper");
    // The plugin's library forgotten: its package's libraries with it, and no later load is entered.
    forgetPluginCode(plugin);
    EXPECT_EQ(pluginIdOfCode(before.code), "");
    const Opened again = openCopy(package / "bin" / "liblater.so");
    ASSERT_NE(again.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(again.code), "");
    for (void* handle : {before.handle, linked.handle, again.handle}) EXPECT_EQ(::dlclose(handle), 0);
}

}  // namespace
}  // namespace orvane::plugin
