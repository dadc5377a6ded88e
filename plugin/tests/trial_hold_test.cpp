// Libraries held by the trial load: a constructor that hangs or crashes is
// held with its reason, named once with its own id, shown as Held, and every
// other plugin of the store loads. The hold stays for later starts, ends on
// request for a plugin this process never loaded, and is dropped once the
// package is removed. Real libraries, real stores.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_replace.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/plugin_status.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// Installs `library` under the identity into `store`; its library path.
std::string install(const fs::path& scratch, const std::string& store, const test::MisbehavingPlugin& plugin,
                    const std::string& version = "1.0.0") {
    test::TestPackageOptions options;
    options.version = version;
    options.id = plugin.id;
    options.name = plugin.displayName;
    options.controllerType = plugin.controllerType;
    options.libraryBytes = readFile(plugin.library);
    const auto package = test::writeTestPackage(scratch / (std::string(plugin.id) + ".orvaneplugin"), options);
    const StoreResult result = installPluginPackageAt(store, package);
    EXPECT_TRUE(result.ok) << result.message;
    return normalizePath((fs::path(result.path) / "bin/linux/libexample.so").string());
}

std::string allLines(const test::LogCapture& logs) {
    std::string text;
    for (const auto& line : logs.errorLines()) text += line + "\n";
    for (const auto& line : logs.infoLines()) text += line + "\n";
    return text;
}

std::vector<std::string> loadWithNewLoader(const std::string& store) {
    std::vector<std::string> registered;
    PluginLoader loader([&](const core::ControllerTypeRegistration& r) { registered.push_back(r.typeId); });
    loader.loadPluginsFromDirectory(store);
    return registered;
}

const test::MisbehavingPlugin kFrame{ORVANE_TEST_FRAME_PLUGIN, "com.example.frame", "Example Frame Plugin",
                                     "ExampleFrame"};

TEST(TrialHold, ALibraryThatHangsOrCrashesWhileLoadingIsHeldWithItsReasonAndTheOthersLoad) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string store = normalizePath((dir.path() / "store").string());
    const std::string hang = install(dir.path(), store, test::kCtorHang);
    const std::string crash = install(dir.path(), store, test::kCtorCrash);
    install(dir.path(), store, kFrame, "2.1.0");

    EXPECT_EQ(loadWithNewLoader(store), std::vector<std::string>{"com.example.frame"});
    const std::pair<std::string, std::string> held[] = {
        {hang, "its library did not finish loading within 5 s"},
        {crash, "crashed while loading (SIGSEGV)"},
    };
    const std::string ids[] = {test::kCtorHang.id, test::kCtorCrash.id};
    for (std::size_t k = 0; k < 2; ++k) {
        const auto& [library, reason] = held[k];
        SCOPED_TRACE(ids[k]);
        EXPECT_EQ(logs.count("Plugin: " + ids[k] + " (" + library + ") " + reason + "; it is held"), 1u)
            << allLines(logs);
        const auto status = test::pluginStatusOf(library);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, PluginState::Held);
        const std::string note = heldPluginNote(ids[k], "load", reason);
        EXPECT_EQ(status->lastError, note);
        // The note says how to end the hold.
        EXPECT_NE(note.find("--enable-controller-type " + ids[k]), std::string::npos) << note;
        EXPECT_NE(note.find("install it again"), std::string::npos) << note;
        EXPECT_NE(note.find("Remove it in the Plugins window"), std::string::npos) << note;
    }
    auto kept = readHeldPlugins(store);
    ASSERT_EQ(kept.size(), 2u);
    if (kept[0].pluginId != ids[0]) std::swap(kept[0], kept[1]);
    EXPECT_EQ(kept[0].reason, held[0].second);
    EXPECT_EQ(kept[1].reason, held[1].second);

    // The next start loads neither and tries neither again: each is named as held once.
    EXPECT_EQ(loadWithNewLoader(store), std::vector<std::string>{"com.example.frame"});
    EXPECT_EQ(logs.count("Plugin: com.example.ctorhang is held. Held: its library did not finish loading"), 1u);
    EXPECT_EQ(logs.count("its library did not finish loading within 5 s; it is held"), 1u);

    // Asked for by hand (the console's option): the hold of a plugin never
    // loaded here ends, and the next start tries it again.
    releaseHeldPlugin(store, test::kCtorCrash.id);
    ASSERT_EQ(readHeldPlugins(store).size(), 1u);
    // Removed: the next start drops its hold without a word.
    ASSERT_TRUE(deactivatePluginPackageAt(store, test::kCtorHang.id).ok);
    const std::size_t namedBefore = logs.count("com.example.ctorhang");
    loadWithNewLoader(store);
    const auto after = readHeldPlugins(store);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].pluginId, test::kCtorCrash.id);
    EXPECT_EQ(logs.count("crashed while loading (SIGSEGV); it is held"), 2u);
    EXPECT_EQ(logs.count("com.example.ctorhang"), namedBefore) << allLines(logs);
    // The hold this process keeps for the store ends with the test: the
    // process's list of held plugins is read by other tests.
    releaseHeldPlugin(store, test::kCtorCrash.id);
    EXPECT_FALSE(pluginHeldFromAutoLink(test::kCtorCrash.id));
}

// Every state the registry gives a library, in order, while it is watched.
class StateRecorder {
public:
    StateRecorder() {
        pluginStatusRegistry().setStateObserver([this](const std::string& path, PluginState state) {
            std::lock_guard lock(mutex_);
            states_[path].push_back(state);
        });
    }
    ~StateRecorder() { pluginStatusRegistry().setStateObserver(nullptr); }
    std::vector<PluginState> of(const std::string& path) {
        std::lock_guard lock(mutex_);
        return states_[path];
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::vector<PluginState>> states_;
};

// A held library is never shown as Loaded, not for a moment: neither when
// its trial holds it, nor when a later start finds it held, nor when a
// plugin is held at the start by an earlier crash in its backend.
TEST(TrialHold, AHeldLibraryNeverPassesThroughLoaded) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string store = normalizePath((dir.path() / "store").string());
    const std::string crash = install(dir.path(), store, test::kCtorCrash);
    const std::string frame = install(dir.path(), store, kFrame, "2.1.0");
    StateRecorder recorder;

    loadWithNewLoader(store);
    EXPECT_EQ(recorder.of(crash), std::vector<PluginState>{PluginState::Held});
    EXPECT_EQ(recorder.of(frame), std::vector<PluginState>{PluginState::Loaded});

    // The next start: the crash is still held; the frame plugin is now held
    // for a crash inside its create_backend.
    holdPlugin(store, {kFrame.id, frame, "create_backend", {}, {}});
    loadWithNewLoader(store);
    EXPECT_EQ(recorder.of(crash), (std::vector<PluginState>{PluginState::Held, PluginState::Held}));
    EXPECT_EQ(recorder.of(frame), (std::vector<PluginState>{PluginState::Loaded, PluginState::Held}));
    releaseHeldPlugin(store, kFrame.id);
    releaseHeldPlugin(store, test::kCtorCrash.id);
}

TEST(TrialHold, HeldLinesOfOlderProgramsStillRead) {
    test::TempDir dir;
    const std::string store = normalizePath(dir.path().string());
    ASSERT_TRUE(platform::replaceFileContents(dir.path() / ".plugin-held",
                                              "held com.a\t/a.so\tconnect_controller\n"
                                              "held com.b\t/b.so\tload\tcrashed while loading (SIGSEGV)\n"
                                              "held com.c\t/c.so\n"
                                              "held \t/d.so\tload\n"
                                              "held com.e\t/e.so\tload\treason\textra\n"
                                              "other line\n")
                    .ok);
    const auto held = readHeldPlugins(store);
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].pluginId, "com.a");
    EXPECT_EQ(held[0].call, "connect_controller");
    EXPECT_EQ(held[0].reason, "");
    EXPECT_EQ(held[0].note, heldPluginNote("com.a", "connect_controller"));
    EXPECT_NE(held[0].note.find("the program ended inside its connect_controller"), std::string::npos);
    EXPECT_EQ(held[1].reason, "crashed while loading (SIGSEGV)");
    EXPECT_EQ(held[1].note.rfind("Held: crashed while loading (SIGSEGV). ", 0), 0u) << held[1].note;
    // Written back whole, reason and all.
    holdPlugin(store, {"com.f", "/f.so", "load", {}, "exited while loading (exit code 3)"});
    const auto again = readHeldPlugins(store);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].reason, "");
    EXPECT_EQ(again[2].reason, "exited while loading (exit code 3)");
}

}  // namespace
}  // namespace orvane::plugin
