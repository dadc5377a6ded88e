// Real plugin libraries that misbehave, installed through the store and
// scanned as the link scans: a discover slower than half the scan's time is
// still asked at every scan, and a plugin setter that never returns is named
// by its own name, not taken for a discover that did not return.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/registry/controller_manager_set.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "platform/clock.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/store_install.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// One misbehaving library installed in a store of its own, loaded by a
// loader of its own into a private registry. Kept on the heap so that a
// test whose plugin call never returned can leave it all behind rather than
// tear down what that call may still use.
struct InstalledModule {
    InstalledModule(const fs::path& root, const test::TestPackageOptions& options)
        : settings((root / "settings.json").string()),
          store(normalizePath((root / "store").string())),
          loader([this](core::ControllerTypeRegistration r) { registry.registerControllerType(std::move(r)); }),
          registry({[this] { return std::vector<std::string>{store}; },
                    [this](const std::string& directory) { loader.loadPluginsFromDirectory(directory); },
                    [] { return core::ControllerDriverChoices{}; }}) {
        const std::string package = test::writeTestPackage(root / "module.orvaneplugin", options);
        const StoreResult result = installPluginPackageAt(store, package);
        EXPECT_TRUE(result.ok) << result.message;
        set = std::make_unique<core::ControllerManagerSet>(core::ControllerManagerSetConfig{}, registry);
    }

    // One scan of every family, bounded as the link bounds it.
    std::set<std::string> scan(std::chrono::milliseconds bound) {
        platform::Clock& clock = platform::steadyClock();
        const core::DiscoveryBound within{clock.nowNs() + static_cast<std::int64_t>(bound.count()) * 1'000'000,
                                          nullptr};
        std::set<std::string> ids;
        for (const auto& info : set->discoverAll(within)) ids.insert(info->id);
        return ids;
    }

    test::ScopedSettingsFile settings;
    std::string store;
    PluginLoader loader;
    core::ControllerTypeRegistry registry;
    std::unique_ptr<core::ControllerManagerSet> set;
};

test::TestPackageOptions identity(const char* id, const char* name, const char* type, const char* library) {
    return {id, "1.0.0", name, type, readFile(library)};
}

// The plugin's discover takes 3 s, longer than half a 5 s scan, and reports
// "bad-2" from its second call on: a later scan must ask it again.
TEST(PluginMisbehavingModule, ADiscoverSlowerThanHalfTheScanIsAskedAgainAndItsNewControllerListed) {
    test::TempDir dir;
    test::LogCapture logs;
    auto module = std::make_unique<InstalledModule>(dir.path(),
                                                    identity("com.example.slowdiscover", "Slow Discover Plugin",
                                                             "SlowDiscover", ORVANE_TEST_SLOW_DISCOVER_PLUGIN));
    std::vector<std::set<std::string>> scans;
    for (int i = 0; i < 3; ++i) scans.push_back(module->scan(std::chrono::seconds(5)));

    EXPECT_EQ(scans[0], std::set<std::string>{"bad-1"});
    EXPECT_TRUE(scans[1].count("bad-2") != 0 || scans[2].count("bad-2") != 0)
        << "scan 2: " << scans[1].size() << " controller(s), scan 3: " << scans[2].size() << " controller(s)";
    for (const auto& ids : scans) EXPECT_TRUE(ids.count("bad-1") != 0);
    EXPECT_EQ(logs.count("did not return"), 0u);
}

// What the GUI does on a change of a plugin setting, then a Rescan: the
// setter never returns. The setter is named once, and the scan does not
// report a discover that did not return.
TEST(PluginMisbehavingModule, APluginSetterThatNeverReturnsIsNamedByItsNameAndNotAsDiscoverAtTheNextScan) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string id = "com.example.hangsetpluginsetting";
    auto module = std::make_unique<InstalledModule>(dir.path(), identity(id.c_str(), "Hang Set Plugin Setting Plugin",
                                                                         "HangSetPluginSetting",
                                                                         ORVANE_TEST_HANG_SET_PLUGIN_SETTING_PLUGIN));
    // The first scan starts the backend, which gets the setting's default (the setter's one call that returns).
    EXPECT_EQ(module->scan(std::chrono::seconds(5)), std::set<std::string>{"bad-1"});
    EXPECT_EQ(logs.count("did not return"), 0u);

    const fs::path mark = dir.path() / "stuck";
    const fs::path release = dir.path() / "release";
    ASSERT_EQ(::setenv("ORVANE_TEST_STUCK_MARK", mark.c_str(), 1), 0);
    ASSERT_EQ(::setenv("ORVANE_TEST_RELEASE_MARK", release.c_str(), 1), 0);
    // The change's own thread: it may never come back.
    struct Change {
        std::atomic<bool> returned{false};
        SettingResult result;
    };
    auto change = std::make_shared<Change>();
    std::thread([change, id] {
        change->result = setPluginSetting(id, "mode", "2");
        change->returned = true;
    }).detach();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(mark); }, std::chrono::seconds(10)))
        << "the setter was never called";
    // The setter's wait is bounded: the change comes back, refused.
    EXPECT_TRUE(test::waitUntil([&] { return change->returned.load(); }, std::chrono::seconds(10)))
        << "the setting change never returned";
    if (change->returned) {
        EXPECT_FALSE(change->result.ok);
    }

    module->scan(std::chrono::seconds(5));
    ::unsetenv("ORVANE_TEST_STUCK_MARK");
    EXPECT_EQ(logs.count("Plugin " + id + ": set_plugin_setting did not return"), 1u);
    EXPECT_EQ(logs.count("discover did not return"), 0u);
    EXPECT_EQ(logs.count("did not return"), 1u);
    for (const auto& line : logs.errorLines()) std::cout << "[ error   ] " << line << "\n";
    // The setter returns now, so the plugin is free again before its module goes.
    const auto live = findLivePlugin(id);
    const std::string library = live ? live->libraryPath : std::string();
    std::ofstream{release};
    const bool freed = test::waitUntil([&] { return !library.empty() && !pluginCallStuck(library); },
                                       std::chrono::seconds(10));
    ::unsetenv("ORVANE_TEST_RELEASE_MARK");
    EXPECT_TRUE(freed) << "the setter did not return once released";
    // A setter that still runs inside the plugin keeps whatever it may use.
    if (!change->returned || !freed) (void)module.release();
}

}  // namespace
}  // namespace orvane::plugin
