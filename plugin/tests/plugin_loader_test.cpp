// The plugin loader against real shared libraries installed through the
// store: a good plugin registered, discovered, configured and streamed to;
// every broken library recorded and registering nothing; id claims.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/registry/controller_type_registry.hpp"
#include "platform/dynamic_library.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/plugin_status.hpp"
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

test::TestPackageOptions examplePointIdentity() {
    return {"com.example.point", "1.0.0", "Example Point Plugin", "ExamplePoint", readFile(ORVANE_EXAMPLE_PLUGIN)};
}
test::TestPackageOptions brokenIdentity(const char* library) {
    return {"com.example.broken", "1.0.0", "Broken Laser", "BrokenLaser", readFile(library)};
}

// A private controller-type registry over test stores, fed by its own loader.
class LoaderTest : public ::testing::Test {
protected:
    LoaderTest()
        : settings_((dir_.path() / "settings.json").string()),
          loader_([this](core::ControllerTypeRegistration r) { registry_.registerControllerType(std::move(r)); }),
          registry_({[this] { return directories_; },
                     [this](const std::string& directory) { loader_.loadPluginsFromDirectory(directory); },
                     [] { return core::ControllerDriverChoices{}; }}) {}

    // Installs a package into the store `name` and returns the library path it will be loaded from.
    std::string install(const test::TestPackageOptions& options, const std::string& name = "store",
                        const std::vector<test::ZipEntrySpec>& extra = {}) {
        const std::string store = normalizePath((dir_.path() / name).string());
        test::ZipLayout layout = test::testPackage(options);
        for (const auto& e : extra) layout.entries.push_back(e);
        const std::string package = (dir_.path() / (name + ".orvaneplugin")).string();
        test::writeZip(package, layout);
        const StoreResult result = installPluginPackageAt(store, package);
        EXPECT_TRUE(result.ok) << result.message;
        if (std::find(directories_.begin(), directories_.end(), store) == directories_.end())
            directories_.push_back(store);
        return normalizePath((fs::path(result.path) / "bin/linux/libexample.so").string());
    }

    test::TempDir dir_;
    test::ScopedSettingsFile settings_;
    test::LogCapture logs_;
    std::vector<std::string> directories_;
    PluginLoader loader_;
    core::ControllerTypeRegistry registry_;
};

TEST_F(LoaderTest, AnInstalledPluginIsRegisteredDiscoveredConnectedConfiguredAndStreamedTo) {
    const std::string library = install(examplePointIdentity());
    const std::string countFile = (dir_.path() / "count.txt").string();
    std::string error;
    ASSERT_TRUE(saveSettingValue({"com.example.point", "", "count_file"}, countFile, &error)) << error;

    EXPECT_EQ(registry_.listControllerTypes(),
              (std::vector<core::ControllerTypeInfo>{
                  {"com.example.point", "ExamplePoint", "Example Point Plugin", "Drives the example laser.", false}}));
    const auto status = test::pluginStatusOf(library);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, PluginState::Loaded);
    EXPECT_FALSE(status->lastError);
    EXPECT_EQ(status->vendor, "Example Vendor");
    EXPECT_EQ(
        logs_.count(
            "Plugin: loaded \"Example Point Plugin\" (type=ExamplePoint, api=1, transport=point) from libexample.so"),
        1u);

    auto manager = registry_.registrations().at(0).factory();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->typeName(), "ExamplePoint");
    auto infos = manager->discover();
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->id, "example-1");
    EXPECT_EQ(infos[0]->displayName, "Example laser");
    EXPECT_EQ(infos[0]->availability, ORVANE_AVAILABILITY_IDLE);
    EXPECT_EQ(listPluginSettings("com.example.point").at(0).value, countFile);

    auto controller = manager->getController(*infos[0]);
    ASSERT_TRUE(controller);
    EXPECT_EQ(manager->discover().at(0)->availability, ORVANE_AVAILABILITY_ACTIVE);
    // What a link target does: install its point callback and enable output.
    controller->setPointRate(30000);
    controller->setOutputEnabled(true);
    controller->setPointCallback([](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
        out.assign(request.needMin, core::LaserPoint{0.1f, 0.2f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
    });
    // The stored count_file reached the plugin: it counts into that file.
    EXPECT_TRUE(test::waitUntil([&] {
        const std::string text = readFile(countFile);
        return !text.empty() && std::stoull(text) >= 1000;
    }));
    manager->shutdown();
}

TEST_F(LoaderTest, AFramePluginWithoutDescriptionLoadsWithTheFrameTransport) {
    test::TestPackageOptions options{
        "com.example.frame", "2.1.0", "Example Frame Plugin", "ExampleFrame", readFile(ORVANE_TEST_FRAME_PLUGIN), ""};
    const std::string library = install(options);
    const auto types = registry_.listControllerTypes();
    ASSERT_EQ(types.size(), 1u);
    EXPECT_EQ(types[0].description, "Unsigned native plugin from Example Vendor");
    EXPECT_FALSE(types[0].isDefault);
    EXPECT_EQ(test::pluginStatusOf(library)->state, PluginState::Loaded);
    EXPECT_EQ(logs_.count("transport=frame"), 1u);
    auto manager = registry_.registrations().at(0).factory();
    ASSERT_EQ(manager->discover().size(), 1u);  // no create_backend: a null backend that is active all the same
}

const std::string kReinstall = ". Install its package again to repair it, or remove it.";
// A library that loaded and refused itself: the same package would be refused again.
const std::string kAskMaker =
    ". Installing the same package again cannot mend this: ask its maker for a corrected package, or remove it.";

TEST_F(LoaderTest, BrokenLibrariesAreRecordedAndRegisterNothing) {
    struct Case {
        const char* name;
        test::TestPackageOptions package;
        PluginState state;
        std::string message;  // the whole message, or (missing dependency) a part of it
        std::string controllerType;
        std::string displayName;
        std::string errorLog;                        // a part of the one error line; empty: no line
        std::string wayOut = kReinstall;             // how the text ends
        std::vector<test::ZipEntrySpec> extra = {};  // beside the test package's files
    };
    auto identity = examplePointIdentity();
    identity.name = "Example point plugin";  // byte for byte: letter case counts
    const Case cases[] = {
        {"no entry symbol", brokenIdentity(ORVANE_TEST_NO_ENTRY_PLUGIN), PluginState::NotAPlugin,
         "Missing orvane_plugin_get_api symbol", "BrokenLaser", "Broken Laser", "Missing orvane_plugin_get_api symbol",
         kAskMaker},
        {"null table", brokenIdentity(ORVANE_TEST_NULL_TABLE_PLUGIN), PluginState::ValidationFailed,
         "returned a null API table", "BrokenLaser", "Broken Laser", "returned a null API table", kAskMaker},
        // The texts come from the released library's table: copied before it goes.
        // Installing again cannot mend these: the way out that can is named instead.
        {"wrong interface version", brokenIdentity(ORVANE_TEST_WRONG_ABI_PLUGIN), PluginState::ValidationFailed,
         "Its library speaks plugin interface version 2; this program speaks version 1.", "BrokenLaserFromLibrary",
         "Broken Laser From Library", "interface version 2",
         " Remove it, or install a package of it built for interface version 1."},
        {"identity differs", identity, PluginState::ValidationFailed, "Native identity does not match manifest.json",
         "ExamplePoint", "Example point plugin", "Native identity does not match manifest.json", kAskMaker},
        {"missing system library", brokenIdentity(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN), PluginState::FailedToLoad,
         "It needs the library liborvane_test_dependency.so, which is not installed on this machine", "BrokenLaser",
         "Broken Laser", "Plugin: failed to load ", ". Install liborvane_test_dependency.so, or remove it."},
        {"dependency shipped in another folder",
         brokenIdentity(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN),
         PluginState::FailedToLoad,
         "It needs the library liborvane_test_dependency.so, which its package lacks beside its library "
         "bin/linux/libexample.so; its copy at lib/liborvane_test_dependency.so is not where the loader looks for it.",
         "BrokenLaser",
         "Broken Laser",
         "Plugin: failed to load ",
         " Ask its maker for a package that ships liborvane_test_dependency.so there, or remove it.",
         {test::zipFile("lib/liborvane_test_dependency.so", readFile(ORVANE_TEST_DEPENDENCY))}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs_.clear();
        const std::string library = install(c.package, "store" + std::to_string(n++), c.extra);
        // A loader per case: each is a fresh process as far as id claims go.
        std::vector<std::string> registered;
        PluginLoader loader([&](const core::ControllerTypeRegistration& r) { registered.push_back(r.typeId); });
        loader.loadPluginsFromDirectory(directories_.back());
        EXPECT_TRUE(registered.empty());
        const auto status = test::pluginStatusOf(library);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, c.state);
        ASSERT_TRUE(status->lastError);
        // The cause, then the way out, in the row and in the log.
        const std::string& wayOut = c.wayOut;
        if (c.state == PluginState::FailedToLoad) {
            EXPECT_NE(status->lastError->find(c.message), std::string::npos) << *status->lastError;
            EXPECT_TRUE(status->lastError->ends_with(wayOut)) << *status->lastError;
        } else {
            EXPECT_EQ(*status->lastError, c.message + wayOut);
        }
        if (wayOut != kReinstall) {
            EXPECT_EQ(status->lastError->find("Install its package again"), std::string::npos);
        }
        EXPECT_EQ(status->controllerType, c.controllerType);
        EXPECT_EQ(status->name, c.displayName);
        EXPECT_EQ(status->pluginId, c.package.id);
        const auto errors = logs_.errorLines();
        if (c.errorLog.empty()) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(c.errorLog), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(library), std::string::npos) << errors[0];
            EXPECT_TRUE(errors[0].ends_with(wayOut)) << errors[0];
        }
    }
}

// A library closed after its load, because its table or its identity did
// not pass, leaves no code behind: a library mapped there later is not
// named after it, in a log line or a crash.
TEST_F(LoaderTest, ALibraryClosedAfterItsChecksNamesNoLaterCaller) {
    auto identity = examplePointIdentity();
    identity.name = "Example point plugin";
    const struct {
        const char* name;
        test::TestPackageOptions package;
    } cases[] = {
        {"identity differs", identity},
        {"wrong interface version", brokenIdentity(ORVANE_TEST_WRONG_ABI_PLUGIN)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string library = install(c.package, "closed" + std::to_string(n++));
        loader_.loadPluginsFromDirectory(directories_.back());
        const auto status = test::pluginStatusOf(library);
        ASSERT_TRUE(status);
        ASSERT_EQ(status->state, PluginState::ValidationFailed);
        // Opened again, it lands where it was before (the system reuses the hole it left).
        platform::DynamicLibrary again;
        ASSERT_TRUE(again.open(library)) << again.error();
        const auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(again.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(entry)), "");
    }
}

TEST_F(LoaderTest, ASecondLibraryClaimingAnIdIsRefusedAndAScanRunsOnce) {
    const std::string first = install(examplePointIdentity(), "first");
    const std::string second = install(examplePointIdentity(), "second");
    ASSERT_EQ(registry_.listControllerTypes().size(), 1u);
    EXPECT_EQ(test::pluginStatusOf(first)->state, PluginState::Loaded);
    const auto refused = test::pluginStatusOf(second);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->state, PluginState::ValidationFailed);
    EXPECT_EQ(refused->lastError, "Plugin ID is already claimed by " + first);
    EXPECT_EQ(logs_.count("Plugin: failed to load " + second + ": Plugin ID is already claimed by " + first), 1u);
    EXPECT_EQ(refused->name, "Example Point Plugin");

    // Scanning the same stores again in this process changes nothing.
    const auto before = snapshotPluginStatuses();
    for (const auto& directory : directories_) loader_.loadPluginsFromDirectory(directory);
    const auto after = snapshotPluginStatuses();
    ASSERT_EQ(before.size(), after.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].state, after[i].state);
        EXPECT_EQ(before[i].lastError, after[i].lastError);
    }
    EXPECT_EQ(registry_.listControllerTypes().size(), 1u);
    EXPECT_EQ(logs_.count("Plugin: loaded"), 1u);
}

TEST_F(LoaderTest, AMissingOrEmptyStoreLoadsNothing) {
    directories_ = {normalizePath((dir_.path() / "nothing-here").string())};
    fs::create_directories(dir_.path() / "empty");
    directories_.push_back(normalizePath((dir_.path() / "empty").string()));
    EXPECT_TRUE(registry_.listControllerTypes().empty());
    EXPECT_TRUE(logs_.errorLines().empty());
}

}  // namespace
}  // namespace orvane::plugin
