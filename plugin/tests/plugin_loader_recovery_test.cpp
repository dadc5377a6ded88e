// The loader's ways back: a plugin the program last ended inside is named
// and left out once; a store or settings file that cannot be used is named
// once; a package whose library failed to load installs again and asks for a
// restart. Real libraries, real stores.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/registry/controller_type_registry.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/plugin_loader.hpp"
#include "plugin/plugin_status.hpp"
#include "plugin/settings_file.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

using test::readFile;

struct Installed {
    std::string store;
    std::string library;
    std::string package;
};

Installed installInto(const fs::path& root, const test::TestPackageOptions& options, const std::string& name) {
    Installed out;
    out.store = normalizePath((root / name).string());
    out.package = test::writeTestPackage(root / (name + ".orvaneplugin"), options);
    const StoreResult result = installPluginPackageAt(out.store, out.package);
    EXPECT_TRUE(result.ok) << result.message;
    out.library = normalizePath((fs::path(result.path) / "bin/linux/libexample.so").string());
    return out;
}

// The frame test plugin installed into a store named "store" under `root`.
Installed installFrameInto(const fs::path& root) {
    return installInto(root,
                       {"com.example.frame", "2.1.0", "Example Frame Plugin", "ExampleFrame",
                        readFile(ORVANE_TEST_FRAME_PLUGIN), ""},
                       "store");
}

std::vector<std::string> loadWithNewLoader(const std::string& store) {
    std::vector<std::string> registered;
    PluginLoader loader([&](const core::ControllerTypeRegistration& r) { registered.push_back(r.typeId); });
    loader.loadPluginsFromDirectory(store);
    return registered;
}

TEST(PluginCallMarker, TextRoundTripsAndRefusesOtherText) {
    const std::vector<MarkedPluginCall> calls{{"com.a", "/p/a/lib.so", "discover"}, {"com.b", "/p/b/lib.so", "load"}};
    int pid = 0;
    std::vector<MarkedPluginCall> back;
    ASSERT_TRUE(parsePluginCallMarker(renderPluginCallMarker(4321, calls), pid, back));
    EXPECT_EQ(pid, 4321);
    EXPECT_EQ(back, calls);
    for (const char* text : {"", "pid x\n", "pid 1\ncall a\tb\n", "pid 1\nother\n", "call a\tb\tc\n"}) {
        EXPECT_FALSE(parsePluginCallMarker(text, pid, back)) << text;
    }
    EXPECT_EQ(storeOfRevision("/s/packages/com.a/1.0.0-abc"), "/s");
}

// Two plugins inside discover at once and one crashes the program: the next
// start blames the one whose thread died, not the one that was only there.
TEST(PluginCallMarker, ACrashBlamesTheCallOnTheThreadThatDiedAlone) {
    test::TempDir dir;
    const std::string store = dir.path().string();
    const MarkedPluginCall innocent{"com.a", "/a.so", "discover"};
    const MarkedPluginCall culprit{"com.b", "/b.so", "discover"};
    EXPECT_EXIT(
        {
            std::thread other([&] {
                const PluginCallHere here(store, culprit);
                std::abort();
            });
            const PluginCallHere here(store, innocent);
            other.join();
        },
        ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EQ(takeCrashedPluginCalls(store), std::vector<MarkedPluginCall>{culprit});
    EXPECT_TRUE(fs::is_empty(store));
}

// The per-call notes earlier builds kept say only what ran when a program
// ended, which may have been from outside: they are removed and hold nobody.
TEST(PluginCallMarker, NotesOfCallsInProgressAreRemovedWithoutHoldingAnyone) {
    test::TempDir dir;
    const std::string store = dir.path().string();
    const std::string note = renderPluginCallMarker(0, {{"com.d", "/d.so", "connect_controller"}});
    for (const char* name : {".plugin-calls", ".plugin-calls-0", ".plugin-calls-12345"}) {
        std::ofstream(fs::path(store) / name) << note;
    }
    EXPECT_TRUE(takeCrashedPluginCalls(store).empty());
    EXPECT_TRUE(fs::is_empty(store));
    EXPECT_TRUE(readHeldPlugins(store).empty());

    // A garbled record is named and removed.
    test::LogCapture logs;
    std::ofstream(pluginCrashRecordPath(store, 0)) << "garbage";
    EXPECT_TRUE(takeCrashedPluginCalls(store).empty());
    EXPECT_FALSE(fs::exists(pluginCrashRecordPath(store, 0)));
    EXPECT_EQ(logs.count("cannot be used and is removed"), 1u);
}

// An end on a thread the plugin started itself names the plugin first, in
// the banner and the log, whether the record or hold on disk was written by
// this build ("a thread of its own") or an earlier one ("its own thread").
TEST(HeldPluginNote, AnEndOnAThreadThePluginStartedNamesThePluginFirst) {
    struct Case {
        const char* call;  // as records and holds on disk say it
        const char* why;   // the banner's first sentence
        const char* where;
    };
    const std::string id = "com.example.point";
    for (const Case c : {
             Case{"a thread of its own (it called exit)",
                  "Held: com.example.point ended the program on a thread it started (it called exit). ",
                  "on a thread it started (it called exit)"},
             Case{"a thread of its own (it called quick_exit)",
                  "Held: com.example.point ended the program on a thread it started (it called quick_exit). ",
                  "on a thread it started (it called quick_exit)"},
             Case{"a thread of its own",
                  "Held: com.example.point ended the program on a thread it started (it crashed). ",
                  "on a thread it started"},
             Case{"its own thread", "Held: com.example.point ended the program on a thread it started (it crashed). ",
                  "on a thread it started"},
             Case{"send_points (it called exit)", "Held: the program ended inside its send_points (it called exit). ",
                  "inside send_points (it called exit)"},
         }) {
        SCOPED_TRACE(c.call);
        test::TempDir dir;
        const std::string store = dir.path().string();
        std::ofstream(dir.path() / ".plugin-held") << "held " << id << "\t/lib.so\t" << c.call << "\n";
        const auto held = readHeldPlugins(store);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].note.rfind(c.why, 0), 0u) << held[0].note;
        EXPECT_EQ(crashedPluginLine({id, "/lib.so", c.call})
                      .rfind("Plugin: com.example.point (/lib.so) was " + std::string(c.where) +
                                 " when the program last ended unexpectedly;",
                             0),
                  0u)
            << crashedPluginLine({id, "/lib.so", c.call});
    }
}

// A plugin the program ended inside is held: no later start loads it on its
// own (the console), or the GUI lists it without linking it when only a
// controller call crashed; installing it again, or a unit linked by hand,
// ends the hold. The package stays installed throughout.
TEST(LoaderRecovery, APluginTheProgramEndedInsideIsHeldUntilItIsInstalledAgain) {
    struct Case {
        const char* call;
        bool listedByTheGui;  // loaded (not linked on its own) when the GUI lists held plugins
    };
    for (const Case c : {Case{"discover", false}, Case{"connect_controller", true}, Case{"send_points", true},
                         Case{"load", false}, Case{"send_points (it called exit)", true}}) {
        SCOPED_TRACE(c.call);
        test::TempDir dir;
        test::ScopedSettingsFile settings((dir.path() / "settings.json").string());
        test::LogCapture logs;
        const Installed frame = installFrameInto(dir.path());
        // What a process that died in the call leaves behind (pid 0 is no process).
        std::ofstream(pluginCrashRecordPath(frame.store, 0))
            << renderPluginCallMarker(0, {{"com.example.frame", frame.library, c.call}});

        setHeldPluginsListed(false);
        EXPECT_TRUE(loadWithNewLoader(frame.store).empty());
        EXPECT_EQ(logs.count("Plugin: com.example.frame (" + frame.library + ") was inside " + c.call +
                             " when the program last ended unexpectedly; it is held"),
                  1u);
        const auto status = test::pluginStatusOf(frame.library);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, PluginState::Held);
        EXPECT_EQ(status->lastError, heldPluginNote("com.example.frame", c.call));
        EXPECT_FALSE(fs::exists(pluginCrashRecordPath(frame.store, 0)));
        // The next start holds it still, and says so once.
        EXPECT_TRUE(loadWithNewLoader(frame.store).empty());
        EXPECT_EQ(logs.count("Plugin: com.example.frame is held."), 1u);
        EXPECT_TRUE(pluginHeldFromAutoLink("com.example.frame"));

        // The GUI lists it when only a controller call crashed, still held.
        setHeldPluginsListed(true);
        EXPECT_EQ(loadWithNewLoader(frame.store).size(), c.listedByTheGui ? 1u : 0u);
        EXPECT_TRUE(pluginHeldFromAutoLink("com.example.frame"));
        setHeldPluginsListed(false);

        // Still installed; installing it again ends the hold.
        EXPECT_EQ(loadActivePackages(frame.store).size(), 1u);
        EXPECT_EQ(readHeldPlugins(frame.store).size(), 1u);
        ASSERT_TRUE(installPluginPackageAt(frame.store, frame.package).ok);
        EXPECT_TRUE(readHeldPlugins(frame.store).empty());
        EXPECT_FALSE(pluginHeldFromAutoLink("com.example.frame"));
        EXPECT_EQ(loadWithNewLoader(frame.store), std::vector<std::string>{"com.example.frame"});
    }
}

// A hold that cannot be saved is never said to be: the plugin the program
// ended inside is left out of this start, and the line says it could not be
// held for the next.
TEST(LoaderRecovery, AHoldThatCannotBeSavedIsSaidSoAndStillKeepsThePluginOutOfThisStart) {
    test::TempDir dir;
    test::ScopedSettingsFile settings((dir.path() / "settings.json").string());
    test::LogCapture logs;
    const Installed frame = installFrameInto(dir.path());
    std::ofstream(pluginCrashRecordPath(frame.store, 0))
        << renderPluginCallMarker(0, {{"com.example.frame", frame.library, "discover"}});
    // A folder where the list of held plugins goes: it cannot be replaced.
    fs::create_directories(fs::path(frame.store) / ".plugin-held");
    setHeldPluginsListed(false);
    EXPECT_TRUE(loadWithNewLoader(frame.store).empty());
    EXPECT_EQ(logs.count("it is held"), 0u) << ::testing::PrintToString(logs.errorLines());
    EXPECT_EQ(logs.count("Plugin: com.example.frame (" + frame.library +
                         ") was inside discover when the program last ended unexpectedly; it is left out of this "
                         "start, but it could not be held for the next: the list of held plugins could not be "
                         "written: "),
              1u)
        << ::testing::PrintToString(logs.errorLines());
    fs::remove(fs::path(frame.store) / ".plugin-held");
    releasePluginHold("com.example.frame");
}

// A unit linked by hand in the GUI ends the hold, in this run and the store.
TEST(LoaderRecovery, AUnitLinkedByHandEndsTheHold) {
    test::TempDir dir;
    test::ScopedSettingsFile settings((dir.path() / "settings.json").string());
    const Installed frame = installFrameInto(dir.path());
    holdPlugins(frame.store, {{"com.example.frame", frame.library, "connect_controller"}});
    setHeldPluginsListed(true);
    EXPECT_EQ(loadWithNewLoader(frame.store).size(), 1u);
    setHeldPluginsListed(false);
    ASSERT_TRUE(pluginHeldFromAutoLink("com.example.frame"));
    ASSERT_EQ(heldPlugins().size(), 1u);
    EXPECT_EQ(heldPlugins()[0].note, heldPluginNote("com.example.frame", "connect_controller"));
    releasePluginHold("com.example.frame");
    EXPECT_FALSE(pluginHeldFromAutoLink("com.example.frame"));
    EXPECT_TRUE(readHeldPlugins(frame.store).empty());
    EXPECT_EQ(loadWithNewLoader(frame.store).size(), 1u);
}

// Remove in the Plugins window ends the hold of a plugin this process never
// loaded: the next start does not name it.
TEST(LoaderRecovery, ReleasingAHoldNeedsNoLoadedPlugin) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string store = normalizePath((dir.path() / "store").string());
    fs::create_directories(store);
    holdPlugins(store, {{"com.example.gone", "/nowhere/lib.so", "send_points"}, {"com.example.kept", "/k.so", "load"}});
    releaseHeldPlugin(store, "com.example.gone");
    ASSERT_EQ(readHeldPlugins(store).size(), 1u);
    EXPECT_EQ(readHeldPlugins(store)[0].pluginId, "com.example.kept");
    // Neither package is installed: the start drops the hold left, silently.
    EXPECT_TRUE(loadWithNewLoader(store).empty());
    EXPECT_EQ(logs.count("com.example.gone"), 0u);
    EXPECT_EQ(logs.count("com.example.kept"), 0u);
    EXPECT_TRUE(readHeldPlugins(store).empty());
}

// A state file that cannot be read says nothing of what is installed: the
// hold stays until a readable store says the package is gone.
TEST(LoaderRecovery, AHoldIsKeptWhileTheStateFileCannotBeRead) {
    test::TempDir dir;
    test::ScopedSettingsFile settings((dir.path() / "settings.json").string());
    const Installed frame = installFrameInto(dir.path());
    holdPlugins(frame.store, {{"com.example.frame", frame.library, "send_points"}});
    const fs::path state = fs::path(frame.store) / "state.json";
    const std::string good = readFile(state);
    std::ofstream(state, std::ios::trunc) << "{ not json";
    EXPECT_TRUE(loadWithNewLoader(frame.store).empty());
    EXPECT_EQ(readHeldPlugins(frame.store).size(), 1u);

    // Mended: the plugin is still held and not loaded.
    std::ofstream(state, std::ios::trunc) << good;
    EXPECT_TRUE(loadWithNewLoader(frame.store).empty());
    ASSERT_EQ(readHeldPlugins(frame.store).size(), 1u);
    EXPECT_EQ(readHeldPlugins(frame.store)[0].pluginId, "com.example.frame");
    // The hold this process keeps ends with the test: other tests read the
    // process's list of held plugins.
    releaseHeldPlugin(frame.store, "com.example.frame");
    EXPECT_FALSE(pluginHeldFromAutoLink("com.example.frame"));
}

TEST(LoaderRecovery, AnInvalidStateFileIsNamedOnceWithItsPath) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string store = normalizePath((dir.path() / "store").string());
    fs::create_directories(store);
    std::ofstream(fs::path(store) / "state.json") << "{ not json";
    EXPECT_TRUE(loadWithNewLoader(store).empty());
    EXPECT_EQ(logs.count("Plugin: the plugin store's state file " + store +
                         "/state.json is invalid or unreadable; no plugin is loaded from " + store),
              1u);
    EXPECT_EQ(readFile(fs::path(store) / "state.json"), "{ not json");
}

TEST(LoaderRecovery, AnUnusableSettingsFileIsNamedOnceAndDefaultsApply) {
    test::TempDir dir;
    test::LogCapture logs;
    const std::string path = (dir.path() / "settings.json").string();
    std::ofstream(path) << "[1, 2";
    PluginSettingsStore store([path] { return path; });
    SettingDefinition definition;
    definition.key = "gain";
    definition.type = SettingType::Integer;
    definition.defaultValue = "7";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(effectiveSettingValue(store, definition, {"com.a", "", "gain"}), "7");
    EXPECT_EQ(logs.count("Plugin: the settings file " + path + " is not a valid settings file"), 1u);
    EXPECT_EQ(logs.count("every plugin setting uses its default"), 1u);
}

// The whole way of item "reinstall after a failed load": the library fails
// to load in this process (missing dependency), the same package is installed
// again, and the store installs it and asks for a restart.
TEST(LoaderRecovery, APackageWhoseLibraryFailedToLoadInstallsAgainAndAsksForARestart) {
    test::TempDir dir;
    test::LogCapture logs;
    const Installed broken = installInto(dir.path(),
                                         {"com.example.broken", "1.0.0", "Broken Laser", "BrokenLaser",
                                          readFile(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN)},
                                         "store");
    EXPECT_TRUE(loadWithNewLoader(broken.store).empty());
    ASSERT_TRUE(test::pluginStatusOf(broken.library));
    EXPECT_EQ(test::pluginStatusOf(broken.library)->state, PluginState::FailedToLoad);
    EXPECT_EQ(logs.count("Plugin: failed to load " + broken.library), 1u);

    const StoreResult again = installPluginPackageAt(broken.store, broken.package);
    EXPECT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.message, "Plugin installed. Restart required to load native code.");
    EXPECT_TRUE(again.restartRequired);
}

}  // namespace
}  // namespace orvane::plugin
