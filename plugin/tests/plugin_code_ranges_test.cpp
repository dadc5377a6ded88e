// The plugin code ranges: every library remembered is found by any address
// of its code, however many there are, also while another thread adds more;
// a library forgotten names nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "plugin/containment/plugin_code_ranges.hpp"
#include "test_support/plugin/fake_plugin.hpp"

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

}  // namespace
}  // namespace orvane::plugin
