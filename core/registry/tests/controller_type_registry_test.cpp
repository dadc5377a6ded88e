// Registration rules, listing order, the once-per-directory plugin scan and
// the plugin directory rules.

#include "core/registry/controller_type_registry.hpp"
#include "core/registry/controller_manager_set.hpp"
#include "core/registry/plugin_directories.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/registry/fake_family.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

namespace orvane::core {
namespace {

using test::CallJournal;
using test::fakeRegistration;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Checks the controller type registry with sources given by each test: the plugin directories, the
// loader for one directory, and the stored choices. The first call that needs the full list runs
// the loader for each directory, the loader registers types in the same registry, and later
// readers use the finished list; publishedControllerTypes alone neither starts nor awaits that
// scan. Loaders reach the registry through a `self` pointer set after construction, which works
// because construction scans nothing. The last tests cover the process-wide functions and the
// rules for directory paths.
ControllerTypeRegistry::Sources noPlugins() { return {{}, {}, {}}; }

// Keeps the order of the list, since that order is what the callers check.
Lines displayNames(const std::vector<ControllerTypeInfo>& types) {
    Lines out;
    for (const auto& t : types) out.push_back(t.displayName);
    return out;
}

TEST(ControllerTypeRegistry, AppliesTheRegistrationRules) {
    auto journal = std::make_shared<CallJournal>();
    ControllerTypeRegistry registry(noPlugins());

    auto unnamed = fakeRegistration("test.unnamed", "Unnamed", true, journal);
    // An empty display name is replaced by the family name, "Unnamed", in the expected list.
    unnamed.displayName.clear();
    registry.registerControllerType(unnamed);

    auto first = fakeRegistration("test.dup", "First", true, journal);
    first.description = "the first";
    registry.registerControllerType(first);
    // The same id again, but with another family, default flag and description, so that even a
    // partial overwrite of the first registration would show.
    auto second = fakeRegistration("test.dup", "Second", false, journal);
    second.description = "the second";
    registry.registerControllerType(second);

    auto noFactory = fakeRegistration("test.nofactory", "NoFactory", true, journal);
    noFactory.factory = nullptr;
    registry.registerControllerType(noFactory);
    auto noId = fakeRegistration("", "NoId", true, journal);
    registry.registerControllerType(noId);
    auto noFamily = fakeRegistration("test.nofamily", "", true, journal);
    // With a display name of its own, the registration has nothing wrong with it but the empty
    // family.
    noFamily.displayName = "No family";
    registry.registerControllerType(noFamily);
    // Ids compare case-sensitively.
    registry.registerControllerType(fakeRegistration("TEST.DUP", "Upper", true, journal));

    const auto types = registry.listControllerTypes();
    // Three of the seven registrations remain: the second "test.dup" and the ones without a
    // factory, an id or a family are dropped. The order is by display name, "First", "Unnamed",
    // "Upper", and not by id or time of registration.
    const std::vector<ControllerTypeInfo> expected{
        {"test.dup", "First", "First", "the first", true},
        {"test.unnamed", "Unnamed", "Unnamed", "Fake family Unnamed", true},
        {"TEST.DUP", "Upper", "Upper", "Fake family Upper", true},
    };
    EXPECT_EQ(types, expected);
}

// The order must not depend on a locale or ignore case, so the names are picked to sort
// differently under such rules.
TEST(ControllerTypeRegistry, ListsByDisplayNameInByteOrder) {
    auto journal = std::make_shared<CallJournal>();
    ControllerTypeRegistry registry(noPlugins());
    // The built-in families, registered in no particular order.
    const std::vector<std::pair<const char*, const char*>> builtins{
        {"LaserCubeUSB", "LaserCube USB"},
        {"EtherDream", "Ether Dream"},
        {"IDN", "IDN"},
        {"AVB", "AVB"},
        {"Helios", "Helios"},
        {"LaserCubeNet", "LaserCube Net"},
    };
    for (const auto& [family, display] : builtins) {
        auto r = fakeRegistration(std::string("orvane.builtin.") + family, family, true, journal);
        r.displayName = display;
        registry.registerControllerType(r);
    }
    EXPECT_EQ(displayNames(registry.listControllerTypes()),
              (Lines{"AVB", "Ether Dream", "Helios", "IDN", "LaserCube Net", "LaserCube USB"}));

    // Prefixes first, upper case before lower case.
    for (const char* name : {"abc", "Ab", "A", "ab"}) {
        auto r = fakeRegistration(std::string("test.") + name, name, false, journal);
        registry.registerControllerType(r);
    }
    const auto names = displayNames(registry.listControllerTypes());
    // "A" comes first as a prefix of the others. "AVB" precedes "Ab" because the byte of "V" is
    // lower than that of "b"; a comparison that ignores case would swap them.
    EXPECT_EQ(Lines(names.begin(), names.begin() + 4), (Lines{"A", "AVB", "Ab", "Ether Dream"}));
    // Lower case sorts after all upper case, so these two land behind "LaserCube USB".
    EXPECT_EQ(Lines(names.end() - 2, names.end()), (Lines{"ab", "abc"}));
}

TEST(ControllerTypeRegistry, ScansEachPluginDirectoryOnceBeforeAnyReader) {
    test::TempDir temp;
    const auto dir = temp.path() / "plugins";
    std::filesystem::create_directories(dir);
    auto journal = std::make_shared<CallJournal>();
    Lines loaded;
    ControllerTypeRegistry* self = nullptr;
    ControllerTypeRegistry registry(ControllerTypeRegistry::Sources{
        // Two spellings of one directory, an empty entry and a second directory.
        [&] {
            // Four entries for two directories: the second normalizes to the first, and the empty
            // one is skipped. "other" is never created, yet it is still passed to the loader, so a
            // missing directory is the loader's concern.
            return Lines{dir.string(), (dir / "." / "sub" / "..").string(), "", (temp.path() / "other").string()};
        },
        [&](const std::string& directory) {
            loaded.push_back(directory);
            // Code run by the loader may ask again; that must neither block
            // nor scan this directory again.
            self->ensurePluginDirectoriesScanned();
            self->listControllerTypes();
            // The directory is part of the id, so each load adds a type of its own instead of
            // being dropped as a duplicate.
            self->registerControllerType(fakeRegistration("plugin." + directory, "Plugin", false, journal));
        },
        {},
    });
    self = &registry;

    const auto types = registry.listControllerTypes();
    // The loader receives normalized paths, in the order of the sources.
    EXPECT_EQ(loaded, (Lines{normalizePath(dir.string()), normalizePath((temp.path() / "other").string())}));
    EXPECT_EQ(types.size(), 2u);
    registry.listControllerTypes();
    // Building a set reads the registry too, and must likewise find the scan already done.
    ControllerManagerSet set(ControllerManagerSetConfig{}, registry);
    EXPECT_EQ(loaded.size(), 2u);
    // The primary directory is the first entry as it was configured, not its normalized form.
    EXPECT_EQ(registry.primaryPluginDirectory(), dir.string());
}

TEST(ControllerTypeRegistry, AThrowingLoaderIsLoggedAndNotRetried) {
    test::LogCapture logs;
    int calls = 0;
    ControllerTypeRegistry registry(ControllerTypeRegistry::Sources{
        [] { return Lines{"/nonexistent/orvane-plugins"}; },
        [&](const std::string&) {
            ++calls;
            throw std::runtime_error("bad package");
        },
        {},
    });
    // The exception ends inside the registry; a reader gets the types that are registered, here
    // none.
    EXPECT_NO_THROW(registry.listControllerTypes());
    EXPECT_NO_THROW(registry.listControllerTypes());
    // A directory counts as scanned even when its loader threw, so the second listing does not try
    // again and the log holds one message.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logs.count("Plugin: loading plugins failed for"), 1u);
    EXPECT_EQ(logs.count("bad package"), 1u);
}

TEST(ControllerTypeRegistry, ReadersOnOtherThreadsWaitForTheScan) {
    auto journal = std::make_shared<CallJournal>();
    std::promise<void> entered;
    std::promise<void> release;
    ControllerTypeRegistry* self = nullptr;
    ControllerTypeRegistry registry(ControllerTypeRegistry::Sources{
        [] { return Lines{"/nonexistent/orvane-plugins"}; },
        [&](const std::string&) {
            entered.set_value();
            // get_future may be called only once per promise, so this relies on the loader running
            // a single time.
            release.get_future().wait();
            self->registerControllerType(fakeRegistration("plugin.late", "Late", false, journal));
        },
        {},
    });
    self = &registry;
    auto scanning = std::async(std::launch::async, [&] { return registry.listControllerTypes(); });
    // Once this returns, the first thread is inside the loader and the scan is under way.
    entered.get_future().wait();
    // Whether this thread arrives before or after the release, it must see "Late". An empty list
    // would mean that it read past a scan in progress.
    auto reader = std::async(std::launch::async, [&] { return registry.listControllerTypes(); });
    release.set_value();
    EXPECT_EQ(displayNames(scanning.get()), Lines{"Late"});
    EXPECT_EQ(displayNames(reader.get()), Lines{"Late"});
}

// The published list is what a reader that must never wait takes (the GUI's
// frame loop): while a plugin's code holds the scan, it answers at once with
// what has registered so far, and it never starts the scan itself.
TEST(ControllerTypeRegistry, ThePublishedListAnswersWhileTheScanIsHeldAndNeverStartsIt) {
    auto journal = std::make_shared<CallJournal>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int scans = 0;
    ControllerTypeRegistry* self = nullptr;
    ControllerTypeRegistry registry(ControllerTypeRegistry::Sources{
        [] { return Lines{"/nonexistent/orvane-plugins"}; },
        [&](const std::string&) {
            ++scans;
            // Registered before `entered` is set, so the reader below is certain to find "Early"
            // and cannot yet find "Late".
            self->registerControllerType(fakeRegistration("plugin.early", "Early", false, journal));
            entered.set_value();
            released.wait();
            self->registerControllerType(fakeRegistration("plugin.late", "Late", false, journal));
        },
        {},
    });
    self = &registry;
    registry.registerControllerType(fakeRegistration("builtin.b", "Built", true, journal));
    EXPECT_EQ(displayNames(registry.publishedControllerTypes()), Lines{"Built"});
    // The call above must answer from the registered types alone; the count would be 1 had it run
    // the loader.
    EXPECT_EQ(scans, 0) << "the published list started the scan";

    auto scanning = std::async(std::launch::async, [&] { return registry.listControllerTypes(); });
    entered.get_future().wait();
    // Runs on a thread of its own with a bounded wait, so that a blocking implementation fails the
    // test instead of hanging it.
    auto reading = std::async(std::launch::async, [&] { return registry.publishedControllerTypes(); });
    const bool answered = reading.wait_for(10s) == std::future_status::ready;
    // Must come before the ASSERT. The futures from std::async wait for their threads when
    // destroyed, so leaving the test with the loader still held would never end.
    release.set_value();
    ASSERT_TRUE(answered) << "the published list waited for the scan";
    // The answer was taken in the middle of the scan and stays as it was, without "Late"; the
    // thread that ran the scan gets all three.
    EXPECT_EQ(displayNames(reading.get()), (Lines{"Built", "Early"}));
    EXPECT_EQ(displayNames(scanning.get()), (Lines{"Built", "Early", "Late"}));
    EXPECT_EQ(displayNames(registry.publishedControllerTypes()), (Lines{"Built", "Early", "Late"}));
}

TEST(ProcessRegistry, RegistersListsAndBuildsThroughTheProcessWideFunctions) {
    test::TempDir temp;
    test::ScopedUserFolders folders(temp.path());
    auto journal = std::make_shared<CallJournal>();
    // A unique id and family, so whatever else this process registered does not matter.
    static ControllerTypeRegistrar registrar(
        fakeRegistration("test.process.registrar", "ProcessRegistrarFamily", true, journal));
    const auto types = listControllerTypes();
    auto it = std::find_if(types.begin(), types.end(),
                           [](const ControllerTypeInfo& t) { return t.typeId == "test.process.registrar"; });
    ASSERT_NE(it, types.end());
    EXPECT_EQ(it->controllerType, "ProcessRegistrarFamily");

    ControllerManagerSetConfig config;
    // Without a registry argument the set uses the process-wide one, which the registrar above has
    // filled.
    ControllerManagerSet set(config);
    const auto ids = set.managerTypeIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), "test.process.registrar"), ids.end());
    // Adds to the default exclusions and takes effect for sets built from this config afterwards;
    // the set above keeps its manager.
    config.disabledTypes.insert("ProcessRegistrarFamily");
    ControllerManagerSet without(config);
    const auto idsWithout = without.managerTypeIds();
    EXPECT_EQ(std::find(idsWithout.begin(), idsWithout.end(), "test.process.registrar"), idsWithout.end());

    ASSERT_EQ(pluginDirectories().size(), 1u);
    EXPECT_FALSE(pluginDirectories()[0].empty());
    // Compares addresses: the primary directory is a reference to the first element, not an equal
    // copy.
    EXPECT_EQ(&primaryPluginDirectory(), &pluginDirectories()[0]);
}

TEST(ProcessRegistry, TheLoaderSeamReceivesTheDirectory) {
    Lines seen;
    // The loader captures `seen` by reference and is installed for the whole process, so the
    // previous one has to be put back before this test ends.
    auto previous = setPluginDirectoryLoader([&](const std::string& d) { seen.push_back(d); });
    loadPluginsFromDirectory("/some/dir");
    setPluginDirectoryLoader(previous);
    // Goes to the restored loader; had the restore failed, this path would appear in `seen`.
    loadPluginsFromDirectory("/not/seen");
    EXPECT_EQ(seen, Lines{"/some/dir"});
}

// The order of preference is LOCALAPPDATA, XDG_DATA_HOME, then HOME with ".local/share" added, and
// finally the current directory. The environment is passed in as a lookup, so the process's own
// variables play no part.
TEST(PluginDirectories, DefaultDirectoryFollowsTheEnvironment) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Env env;
        std::filesystem::path expected;  // empty: under the current directory
    };
    const Case cases[] = {
        {"local application data",
         {{"LOCALAPPDATA", "/win/local"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}},
         "/win/local/Orvane/Plugins"},
        {"an empty LOCALAPPDATA counts as unset",
         {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}},
         "/xdg/Orvane/Plugins"},
        {"the home folder", {{"HOME", "/home/u"}}, "/home/u/.local/share/Orvane/Plugins"},
        {"nothing known", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tells an unset variable (nullopt) from one that is set but empty. The function under
        // test must pass over both, as the row with the empty LOCALAPPDATA shows.
        const auto lookup = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        // The current directory is known only at run time, so the table marks that case with an
        // empty path and the expectation is built here.
        const auto expected = c.expected.empty() ? std::filesystem::current_path() / "Orvane" / "Plugins" : c.expected;
        EXPECT_EQ(defaultPluginDirectory(lookup), expected);
    }
}

TEST(PluginDirectories, NormalizesPathsForComparison) {
    test::TempDir temp;
    const auto real = temp.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, temp.path() / "link");
    // The base is normalized too, because the temporary directory may itself lie behind a symbolic
    // link, and the comparisons below would then fail.
    const std::string base = normalizePath(temp.path().string());

    // An empty path stays empty and does not turn into the current directory.
    EXPECT_EQ(normalizePath(""), "");
    EXPECT_EQ(normalizePath((temp.path() / "link").string()), base + "/real");
    // Parts that do not exist are still cleaned up: "real/../real/./missing/x/.." becomes
    // "real/missing", although neither "missing" nor "x" is there.
    EXPECT_EQ(normalizePath((temp.path() / "real" / ".." / "real" / "." / "missing" / "x" / "..").string()),
              base + "/real/missing");
    // Appending an empty part leaves a trailing separator, which is dropped so that both spellings
    // compare equal.
    EXPECT_EQ(normalizePath((temp.path() / "real" / "").string()), base + "/real");
    // The root is the exception: its separator is the whole path and must stay.
    EXPECT_EQ(normalizePath("/"), "/");
    // Relative paths are made absolute against the current directory.
    const auto relative = normalizePath("some/relative/dir");
    EXPECT_TRUE(std::filesystem::path(relative).is_absolute());
    EXPECT_EQ(relative, normalizePath((std::filesystem::current_path() / "some/relative/dir").string()));
}

}  // namespace
}  // namespace orvane::core
