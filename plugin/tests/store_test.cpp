// The plugin store: state file layout and reading rules, the store lock across
// processes, revision verification, installation and deactivation.

#include "plugin/package_inspection.hpp"
#include "plugin/plugin_list.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

using test::readFile;

// True once the kernel lists a blocked flock waiter ("->") on `lockPath`.
bool waitForLockWaiter(const std::string& lockPath) {
    struct stat st {};
    if (::stat(lockPath.c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    return test::waitUntil([&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) return true;
        return false;
    });
}

class Store : public ::testing::Test {
protected:
    std::string store() const { return normalizePath((dir_.path() / "store").string()); }
    fs::path stateFile() const { return fs::path(store()) / "state.json"; }
    std::string package(const test::TestPackageOptions& o = {}, const std::string& file = "laser.orvaneplugin") {
        return test::writeTestPackage(dir_.path() / file, o);
    }
    void writeState(const std::string& text) {
        fs::create_directories(store());
        test::writeBytes(stateFile(), text);
    }

    test::TempDir dir_;
};

TEST_F(Store, ADriverChoiceCreatesTheStateFileInItsLayout) {
    EXPECT_TRUE(loadActivePackages(store()).empty());
    EXPECT_TRUE(readControllerDrivers(store()).empty());
    std::string error;
    ASSERT_TRUE(setControllerDriverAt(store(), "EtherDream", "com.example.ed", &error)) << error;
    EXPECT_EQ(readFile(stateFile()),
              "{\n  \"activePackages\": {},\n  \"controllerDrivers\": {\n    \"EtherDream\": \"com.example.ed\"\n  },\n"
              "  \"schemaVersion\": 1\n}\n");
    EXPECT_TRUE(fs::exists(fs::path(store()) / ".store.lock"));
    EXPECT_EQ(readControllerDrivers(store()), (core::ControllerDriverChoices{{"EtherDream", "com.example.ed"}}));

    // Clearing a choice that does not exist still rewrites the file, dropping unknown keys.
    writeState("{\"schemaVersion\":1,\"activePackages\":{},\"controllerDrivers\":{},\"x\":1}  \n");
    ASSERT_TRUE(setControllerDriverAt(store(), "Helios", "", &error)) << error;
    EXPECT_EQ(readFile(stateFile()),
              "{\n  \"activePackages\": {},\n  \"controllerDrivers\": {},\n  \"schemaVersion\": 1\n}\n");

    EXPECT_FALSE(setControllerDriverAt(store(), "", "x", &error));
    EXPECT_EQ(error, "Controller type is empty");
    EXPECT_FALSE(setControllerDriverAt("", "A", "x", &error));
    EXPECT_EQ(error, "Plugin directory is disabled");
}

TEST_F(Store, AnInvalidStateFileIsLeftByteIdenticalByEveryWriter) {
    const std::string packagePath = package();
    const std::string invalid = "Plugin state.json is invalid; refusing to overwrite it";
    const char* texts[] = {
        "",
        "{}",
        R"({"activePackages":{},"controllerDrivers":{},"schemaVersion":2})",
        R"({"activePackages":{"com.example.laser":""},"controllerDrivers":{"A":"b"},"schemaVersion":1})",
        R"({"activePackages":{},"controllerDrivers":{},"schemaVersion":1} x)",
        "{\"activePackages\":{\"com.example.laser\":\"1.0.0-0123456789ab\"},",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        writeState(text);
        std::string error;
        EXPECT_FALSE(setControllerDriverAt(store(), "EtherDream", "x", &error));
        EXPECT_EQ(error, invalid);
        EXPECT_EQ(installPluginPackageAt(store(), packagePath).message, invalid);
        EXPECT_EQ(deactivatePluginPackageAt(store(), "com.example.laser").message, invalid);
        EXPECT_TRUE(loadActivePackages(store()).empty());
        EXPECT_TRUE(readControllerDrivers(store()).empty());
        EXPECT_EQ(readFile(stateFile()), text);
        EXPECT_FALSE(fs::exists(fs::path(store()) / "packages" / "com.example.laser"));
    }
}

// Lets other users pass through every folder above `path` for the scope (the
// test folders may sit inside a private 0700 one), putting the bits back after.
class OpenAncestors {
public:
    explicit OpenAncestors(const fs::path& path) {
        for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
            std::error_code ec;
            const fs::perms perms = fs::status(p, ec).permissions();
            if (ec || (perms & fs::perms::others_exec) != fs::perms::none) continue;
            fs::permissions(p, fs::perms::others_exec, fs::perm_options::add, ec);
            if (!ec) changed_.push_back(p);
        }
    }
    ~OpenAncestors() {
        for (const auto& p : changed_) {
            std::error_code ec;
            fs::permissions(p, fs::perms::others_exec, fs::perm_options::remove, ec);
        }
    }
    OpenAncestors(const OpenAncestors&) = delete;
    OpenAncestors& operator=(const OpenAncestors&) = delete;

private:
    std::vector<fs::path> changed_;
};

// A state file that exists but cannot be opened is not an empty store: every
// writer refuses and the file keeps its bytes. Run unprivileged in a child so
// the permission bits bind even when the tests run as root.
TEST_F(Store, AnUnreadableStateFileIsNotTakenAsEmpty) {
    const std::string text =
        R"({"activePackages":{},"controllerDrivers":{"EtherDream":"a","Helios":"b"},"schemaVersion":1})";
    writeState(text);
    const std::string packagePath = package();
    fs::permissions(dir_.path(), fs::perms::all);
    fs::permissions(store(), fs::perms::all);
    fs::permissions(stateFile(), fs::perms::none);
    const OpenAncestors reachable(dir_.path());
    const auto tryEveryWriter = [&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
        std::string error;
        const bool set = setControllerDriverAt(store(), "LaserCube", "c", &error);
        std::cerr << error << "|" << installPluginPackageAt(store(), packagePath).message << "|"
                  << deactivatePluginPackageAt(store(), "x").message << "|" << readControllerDrivers(store()).size()
                  << std::endl;
        std::_Exit(set ? 1 : 0);
    };
    const std::string m = "Plugin state.json is invalid; refusing to overwrite it";
    EXPECT_EXIT(tryEveryWriter(), ::testing::ExitedWithCode(0), m + "\\|" + m + "\\|" + m + "\\|0");
    fs::permissions(stateFile(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(readFile(stateFile()), text);
}

TEST_F(Store, AWriterWaitsForAnotherProcessHoldingTheLockAndSeesItsChange) {
    fs::create_directories(store());
    const std::string lockPath = storeLockPath(store());
    const std::string statePath = stateFile().string();
    const std::string tmpPath = statePath + ".other";
    const std::string otherState =
        R"({"activePackages":{},"controllerDrivers":{"Other":"com.other"},"schemaVersion":1})";
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls in the child.
        char c = 0;
        const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
        if (::write(toParent[1], "L", 1) != 1 || ::read(toChild[0], &c, 1) != 1) ::_exit(3);
        const int out = ::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::write(out, otherState.data(), otherState.size()) != static_cast<ssize_t>(otherState.size()))
            ::_exit(4);
        ::close(out);
        if (::rename(tmpPath.c_str(), statePath.c_str()) != 0) ::_exit(5);
        ::flock(fd, LOCK_UN);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(toParent[0], &c, 1), 1);  // the other process holds the lock

    std::atomic<bool> done{false};
    bool ok = false;
    std::string error;
    std::thread writer([&] {
        ok = setControllerDriverAt(store(), "Mine", "com.mine", &error);
        done = true;
    });
    const bool waiting = waitForLockWaiter(lockPath);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(done.load());
    ASSERT_EQ(::write(toChild[1], "W", 1), 1);
    writer.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);

    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(readControllerDrivers(store()),
              (core::ControllerDriverChoices{{"Other", "com.other"}, {"Mine", "com.mine"}}));
}

TEST_F(Store, InstallCreatesTheRevisionAndTheStateFile) {
    const std::string packagePath = package();
    const auto inspection = inspectPackage(packagePath);
    const std::string revision = "1.0.0-" + inspection.sha256.substr(0, 12);
    const fs::path revisionDir = fs::path(store()) / "packages" / "com.example.laser" / revision;

    const StoreResult r = installPluginPackageAt(store(), packagePath);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Plugin installed. Restart required to load native code.");
    EXPECT_TRUE(r.restartRequired);
    EXPECT_EQ(r.path, revisionDir.string());
    EXPECT_EQ(readFile(revisionDir / "archive.orvaneplugin"), readFile(packagePath));
    EXPECT_EQ(readFile(revisionDir / "bin" / "linux" / "libexample.so"), "not really a library");
    EXPECT_EQ(readFile(stateFile()), "{\n  \"activePackages\": {\n    \"com.example.laser\": \"" + revision +
                                         "\"\n  },\n  \"controllerDrivers\": {},\n  \"schemaVersion\": 1\n}\n");
    EXPECT_TRUE(fs::is_empty(fs::path(store()) / "staging"));

    const auto packages = loadActivePackages(store());
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].entrypointPath, (revisionDir / "bin" / "linux" / "libexample.so").string());
    EXPECT_EQ(packages[0].sha256, inspection.sha256);
    const auto rows = mergePluginList(packages, {store()}, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, PluginState::PendingRestart);
    EXPECT_TRUE(rows[0].removable && rows[0].pathExists && rows[0].restartRequired);

    // The same package again: verified, not unpacked again, still pending.
    const StoreResult again = installPluginPackageAt(store(), packagePath);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "Plugin installed. Restart required to load native code.");
    // Once the program has a status record for that folder, it is already active.
    setPluginLoaded(revisionDir.string() + "/bin/linux/libexample.so", "com.example.laser", "1.0.0", "ExampleLaser",
                    "Example Laser", "", "", revisionDir.string(), inspection.sha256, std::nullopt, std::nullopt);
    const StoreResult loaded = installPluginPackageAt(store(), packagePath);
    EXPECT_EQ(loaded.message, "Plugin is already active.");
    EXPECT_FALSE(loaded.restartRequired);
    // Removed, then installed again in the same session: the removal asked
    // for a restart, and the install says the same one thing.
    ASSERT_TRUE(deactivatePluginPackageAt(store(), "com.example.laser").ok);
    const StoreResult reinstalled = installPluginPackageAt(store(), packagePath);
    EXPECT_TRUE(reinstalled.ok);
    EXPECT_EQ(reinstalled.message, "Plugin installed. Restart required to load native code.");
    EXPECT_TRUE(reinstalled.restartRequired);
    ASSERT_EQ(loadActivePackages(store()).size(), 1u);
    // A revision whose library failed to load is not in use: installing it
    // again installs and asks for a restart.
    setPluginState(revisionDir.string() + "/bin/linux/libexample.so", PluginState::FailedToLoad,
                   "undefined symbol: missing_function", "ExampleLaser", "Example Laser", "com.example.laser", "1.0.0");
    const StoreResult failed = installPluginPackageAt(store(), packagePath);
    EXPECT_TRUE(failed.ok);
    EXPECT_EQ(failed.message, "Plugin installed. Restart required to load native code.");
    EXPECT_TRUE(failed.restartRequired);
}

TEST_F(Store, StagingLeftByAKilledInstallIsRemovedAtTheNextOpen) {
    const fs::path left = fs::path(store()) / "staging" / "com.example.laser-123";
    fs::create_directories(left / "payload" / "bin");
    test::writeBytes(left / "source.orvaneplugin", std::string(4096, 'x'));
    const StoreResult r = installPluginPackageAt(store(), package());
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(fs::is_empty(fs::path(store()) / "staging"));
}

// Through the real installation with the real 256 MiB bound: packages that
// would unpack past it, or unpack one entry's data again under other names,
// are refused before a byte of them is written to the store.
TEST_F(Store, PackagesUnpackingPastTheBoundOrSharingEntriesAreRefusedBeforeAnythingIsWritten) {
    test::ZipEntrySpec mebibyte = test::zipFile("f000", std::string(1u << 20, '\0'));
    // `records` central records of 1 MiB, all pointing at the one local entry
    // "f000": a file of a few KiB. Names as long as "f000", since a local name
    // of another length is refused before overlaps are looked for.
    const auto sharing = [&](int records) {
        test::ZipLayout layout = test::testPackage();
        // The end record's central-directory offset: where "f000" will be written.
        const std::string bytes = test::buildZip(layout);
        std::uint32_t first = 0;
        for (int i = 3; i >= 0; --i) first = first << 8 | static_cast<unsigned char>(bytes[bytes.size() - 6 + i]);
        layout.entries.push_back(mebibyte);
        test::ZipEntrySpec record;
        record.localOffset = first;
        for (int i = 1; i < records; ++i) {
            const std::string number = std::to_string(i);
            record.name = "f" + std::string(3 - number.size(), '0') + number;
            layout.entries.push_back(record);
        }
        return layout;
    };
    // 257 files declared as 1 MiB each (files of 1 MiB skip the ratio rule);
    // the sizes are refused before any data is read, so the data can be short.
    test::ZipLayout many = test::testPackage();
    for (int i = 0; i < 257; ++i) {
        test::ZipEntrySpec e = test::zipFile("z/" + std::to_string(i), "zeros");
        e.uncompressedSize = 1u << 20;
        many.entries.push_back(e);
    }
    struct Case {
        const char* name;
        std::function<test::ZipLayout()> layout;
        std::string expected;
    };
    const Case cases[] = {
        {"200 records of one entry", [&] { return sharing(200); }, "Package contains overlapping entries: f001"},
        {"400 records of one entry", [&] { return sharing(400); }, "Package exceeds the allowed expanded size"},
        {"257 files of 1 MiB", [&] { return many; }, "Package exceeds the allowed expanded size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_.path() / "big.orvaneplugin";
        test::writeZip(path, c.layout());
        ASSERT_LT(fs::file_size(path), 1u << 20);
        const StoreResult r = installPluginPackageAt(store(), path.string());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.expected);
        EXPECT_FALSE(fs::exists(fs::path(store()) / "packages" / "com.example.laser"));
        EXPECT_FALSE(fs::exists(fs::path(store()) / "staging") && !fs::is_empty(fs::path(store()) / "staging"));
    }
    EXPECT_FALSE(fs::exists(stateFile()));
}

// What each program does at start: staging left by killed installations goes,
// unless another process holds the store (an installation may be running).
TEST_F(Store, StaleStagingIsRemovedAtStartUnlessTheStoreIsHeld) {
    const fs::path staging = fs::path(store()) / "staging";
    const auto leave = [&] {
        for (const char* name : {"com.example.a-1", "com.example.b-2"}) {
            fs::create_directories(staging / name / "payload");
            test::writeBytes(staging / name / "source.orvaneplugin", "x");
        }
    };
    EXPECT_EQ(removeUnfinishedInstallsAt(store()).size(), 0u);
    EXPECT_FALSE(fs::exists(store())) << "a store without staging is left untouched";
    EXPECT_EQ(removeUnfinishedInstallsAt("").size(), 0u);

    leave();
    {
        platform::FileLock other;
        ASSERT_TRUE(other.lock(storeLockPath(store())));
        EXPECT_EQ(removeUnfinishedInstallsAt(store()).size(), 0u);
        EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 2);
    }
    EXPECT_EQ(removeUnfinishedInstallsAt(store()).size(), 2u);
    EXPECT_TRUE(fs::is_empty(staging));
}

// An installation killed between placing its revision folder and writing
// state.json: what it placed goes at the next open (a start, or the next
// installation), what finished installations left stays (an older revision
// after an upgrade, one Remove deactivated), and so does a revision the state
// names though the kill came before its staging folder was removed.
TEST_F(Store, WhatAnInstallationKilledBeforeItsStateWriteLeftGoesAtTheNextOpen) {
    const auto version = [&](const std::string& v) {
        test::TestPackageOptions o;
        o.version = v;
        o.libraryBytes = std::string(64 * 1024, 'v');
        return package(o, v + ".orvaneplugin");
    };
    const StoreResult v1 = installPluginPackageAt(store(), version("1.0.0"));
    ASSERT_TRUE(v1.ok) << v1.message;
    const StoreResult v2 = installPluginPackageAt(store(), version("2.0.0"));
    ASSERT_TRUE(v2.ok) << v2.message;
    ASSERT_TRUE(deactivatePluginPackageAt(store(), "com.example.laser").ok);
    const StoreResult v3 = installPluginPackageAt(store(), version("3.0.0"));
    ASSERT_TRUE(v3.ok) << v3.message;
    const std::string stateBefore = readFile(stateFile());
    const std::string v4Package = version("4.0.0");
    const fs::path v4 = fs::path(store()) / "packages" / "com.example.laser" /
                        ("4.0.0-" + inspectPackage(v4Package).sha256.substr(0, 12));
    const auto killedInstall = [&] {
        setInstallStepHookForTesting([](InstallStep step) {
            if (step == InstallStep::BeforeStateWrite) ::raise(SIGKILL);
        });
        installPluginPackageAt(store(), v4Package);
        std::_Exit(0);
    };
    const fs::path temporary = stateFile().string() + ".a1b2c3.tmp";
    const auto leaveAKilledInstall = [&] {
        EXPECT_EXIT(killedInstall(), ::testing::KilledBySignal(SIGKILL), "");
        ASSERT_TRUE(fs::is_directory(v4));
        EXPECT_EQ(readFile(stateFile()), stateBefore);
        // A write of state.json killed before its rename leaves its temporary file.
        test::writeBytes(temporary, std::string(100, '{'));
    };
    const auto whatStays = [&] {
        std::set<std::string> folders;
        for (const auto& e : fs::directory_iterator(fs::path(store()) / "packages" / "com.example.laser"))
            folders.insert(e.path().string());
        return folders;
    };
    const std::set<std::string> finished{v1.path, v2.path, v3.path};

    // Nothing while another process holds the store, or while state.json cannot be read.
    ASSERT_NO_FATAL_FAILURE(leaveAKilledInstall());
    {
        platform::FileLock other;
        ASSERT_TRUE(other.lock(storeLockPath(store())));
        EXPECT_TRUE(removeUnfinishedInstallsAt(store()).empty());
    }
    writeState("{");
    EXPECT_TRUE(removeUnfinishedInstallsAt(store()).empty());
    EXPECT_TRUE(fs::is_directory(v4));
    test::writeBytes(stateFile(), stateBefore);

    // A start.
    const auto removed = removeUnfinishedInstallsAt(store());
    ASSERT_EQ(removed.size(), 3u);
    EXPECT_EQ(removed[0].kind, RemovedLeftover::Kind::RevisionFolder);
    EXPECT_EQ(removed[0].path, v4.string());
    EXPECT_GT(removed[0].bytes, 2u * 64 * 1024) << "its libraries and its archive";
    EXPECT_EQ(removed[1].kind, RemovedLeftover::Kind::StagingFolder);
    EXPECT_EQ(removed[2], (RemovedLeftover{RemovedLeftover::Kind::StateTemporary, temporary.string(), 100}));
    EXPECT_EQ(whatStays(), finished);
    EXPECT_TRUE(fs::is_empty(fs::path(store()) / "staging"));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(readFile(stateFile()), stateBefore);

    // The next installation, here a Remove.
    ASSERT_NO_FATAL_FAILURE(leaveAKilledInstall());
    EXPECT_EQ(deactivatePluginPackageAt(store(), "com.example.other").message, "Plugin is not active in this store");
    EXPECT_EQ(whatStays(), finished);
    EXPECT_FALSE(fs::exists(temporary));

    // Killed after state.json named it: it stays.
    ASSERT_NO_FATAL_FAILURE(leaveAKilledInstall());
    StoreState named = readStoreState(store());
    named.activePackages["com.example.laser"] = v4.filename().string();
    ASSERT_TRUE(writeStoreState(store(), named, nullptr));
    const auto kept = removeUnfinishedInstallsAt(store());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].kind, RemovedLeftover::Kind::StagingFolder);
    EXPECT_TRUE(fs::is_directory(v4));
    verifiedPackageCache().clear();
    ASSERT_EQ(loadActivePackages(store()).size(), 1u);
    EXPECT_EQ(loadActivePackages(store())[0].revisionDir, v4.string());
    setInstallStepHookForTesting({});
}

// A staging folder's record is a file like any other: one that names no
// folder the store would make removes nothing but its staging folder.
TEST_F(Store, ARecordThatNamesNoRevisionFolderRemovesNothingElse) {
    const auto stays = fs::path(store()) / "packages" / "com.example.laser" / "1.0.0-0123456789ab";
    fs::create_directories(stays);
    const char* records[] = {"com.example.laser\n..\n",
                             "..\n..\n",
                             "com.example.laser\n1.0.0-0123456789ab",
                             "com.example.laser\n/\n",
                             "com.example.laser\n1.0.0/../..\n",
                             "\n\n"};
    for (const char* record : records) {
        SCOPED_TRACE(record);
        const auto staging = fs::path(store()) / "staging" / "com.example.laser-1";
        fs::create_directories(staging);
        test::writeBytes(staging / kPlacedRevisionRecord, record);
        const auto removed = removeUnfinishedInstallsAt(store());
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].kind, RemovedLeftover::Kind::StagingFolder);
        EXPECT_TRUE(fs::is_directory(stays));
    }
}

// The comparison, the unpacking and the verification of an installation run
// while another thread holds storeMutex(), as the GUI's frame takes it to
// list the store: that frame never waits for them.
TEST_F(Store, AnInstallationComparesAndUnpacksWithoutTheLockAFrameTakes) {
    const std::string original = package();
    const StoreResult installed = installPluginPackageAt(store(), original);
    ASSERT_TRUE(installed.ok) << installed.message;
    fs::resize_file(fs::path(installed.path) / "bin/x64/example.dll", 0);
    std::atomic<bool> reached{false};
    setInstallStepHookForTesting([&](InstallStep) { reached = true; });
    StoreResult again;
    {
        std::unique_lock frame(storeMutex());
        std::thread installer([&] { again = installPluginPackageAt(store(), original); });
        const bool comparedAndUnpacked = test::waitUntil([&] { return reached.load(); });
        frame.unlock();
        installer.join();
        EXPECT_TRUE(comparedAndUnpacked);
    }
    setInstallStepHookForTesting({});
    EXPECT_EQ(again.message.rfind("Plugin repaired: its file " + installed.path + "/bin/x64/example.dll differs", 0),
              0u)
        << again.message;
}

TEST_F(Store, APackageReplacedDuringInstallationIsRefused) {
    const std::string packagePath = package();
    fs::create_directories(store());
    // Holding the store lock stops the installation after its first inspection.
    platform::FileLock holder;
    ASSERT_TRUE(holder.lock(storeLockPath(store())));
    StoreResult result;
    std::thread installer([&] { result = installPluginPackageAt(store(), packagePath); });
    EXPECT_TRUE(waitForLockWaiter(storeLockPath(store())));
    test::TestPackageOptions other;
    other.libraryBytes = "swapped";
    test::writeTestPackage(packagePath, other);
    holder.unlock();
    installer.join();
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "Plugin package changed while it was being installed");
    EXPECT_TRUE(result.path.empty());
    EXPECT_TRUE(fs::is_empty(fs::path(store()) / "staging"));
    EXPECT_FALSE(fs::exists(stateFile()));
}

TEST_F(Store, AnUpgradeKeepsTheEarlierRevision) {
    const StoreResult v1 = installPluginPackageAt(store(), package({}, "v1.orvaneplugin"));
    ASSERT_TRUE(v1.ok) << v1.message;
    setPluginLoaded(v1.path + "/bin/linux/libexample.so", "com.example.laser", "1.0.0", "", "", "", "", v1.path, "",
                    std::nullopt, std::nullopt);
    test::TestPackageOptions o;
    o.version = "2.0.0";
    const StoreResult v2 = installPluginPackageAt(store(), package(o, "v2.orvaneplugin"));
    ASSERT_TRUE(v2.ok) << v2.message;
    EXPECT_TRUE(v2.restartRequired);
    EXPECT_NE(v1.path, v2.path);
    EXPECT_TRUE(fs::is_directory(v1.path));
    const auto packages = loadActivePackages(store());
    ASSERT_EQ(packages.size(), 1u);
    EXPECT_EQ(packages[0].revisionDir, v2.path);
}

TEST_F(Store, InstallFailures) {
    EXPECT_EQ(installPluginPackageAt("", package()).message, "Plugin directory is disabled");
    const StoreResult bad = installPluginPackageAt(store(), (dir_.path() / "missing.orvaneplugin").string());
    EXPECT_EQ(bad.message, "Plugin package is not a regular file");
    EXPECT_TRUE(bad.path.empty());

    // Another package's archive in the folder that this package's id, version
    // and hash prefix name is not a revision of its own (its hash names
    // another folder): the folder is damaged, and the install puts this
    // package's files in its place.
    const std::string packagePath = package();
    const auto inspection = inspectPackage(packagePath);
    const fs::path revisionDir = fs::path(store()) / "packages" / "com.example.laser" /
                                 ("1.0.0-" + inspection.sha256.substr(0, 12));
    fs::create_directories(revisionDir);
    test::TestPackageOptions other;
    other.libraryBytes = "another library";
    test::writeTestPackage(revisionDir / "archive.orvaneplugin", other);
    const StoreResult replaced = installPluginPackageAt(store(), packagePath);
    EXPECT_TRUE(replaced.ok) << replaced.message;
    EXPECT_EQ(replaced.message.rfind("Plugin repaired: its archive " + (revisionDir / "archive.orvaneplugin").string() +
                                         " holds another package; the package's files were put back.",
                                     0),
              0u)
        << replaced.message;
    EXPECT_EQ(readFile(revisionDir / "archive.orvaneplugin"), readFile(packagePath));
}

// What can be wrong with an installed revision, what a start names of it,
// and how installing the same package again mends it. Each case in a store
// of its own, read as a fresh process would.
TEST_F(Store, DamageToAnInstalledRevisionIsNamedAndInstallingThePackageAgainRepairsIt) {
    const std::string original = package();
    const std::string library = "bin/linux/libexample.so";
    struct Case {
        const char* name;
        std::function<void(const fs::path& revisionDir)> spoil;
        std::string reason;  // after the revision folder
        bool namedAtStart;   // verification refuses it; else the load does
    };
    const std::string elf32 = std::string(
                                  "\x7f"
                                  "ELF\x01\x01\x01",
                                  7) +
                              std::string(64, '\0');
    const Case cases[] = {
        {"library missing", [&](const fs::path& d) { fs::remove(d / library); }, "/" + library + " is missing", true},
        {"library with other bytes", [&](const fs::path& d) { test::writeBytes(d / library, "not really a librarz"); },
         "/" + library + " differs from the one in its package", false},
        {"library of another class", [&](const fs::path& d) { test::writeBytes(d / library, elf32); },
         "/" + library + " differs from the one in its package", false},
        {"archive missing", [](const fs::path& d) { fs::remove(d / "archive.orvaneplugin"); },
         "/archive.orvaneplugin is missing", true},
        {"archive cut in half",
         [](const fs::path& d) {
             const std::string whole = readFile(d / "archive.orvaneplugin");
             test::writeBytes(d / "archive.orvaneplugin", whole.substr(0, whole.size() / 2));
         },
         "/archive.orvaneplugin is damaged (", true},
        {"folder missing", [](const fs::path& d) { fs::remove_all(d); }, " is missing", true},
        // Every file the package holds is compared, not only this platform's library.
        {"another platform's library emptied", [](const fs::path& d) { fs::resize_file(d / "bin/x64/example.dll", 0); },
         "/bin/x64/example.dll differs from the one in its package", false},
        {"license with other bytes of its size",
         [](const fs::path& d) { test::writeBytes(d / "LICENSE.txt", "Free to lose.\n"); },
         "/LICENSE.txt differs from the one in its package", false},
        {"readme missing", [](const fs::path& d) { fs::remove(d / "docs/README.md"); }, "/docs/README.md is missing",
         false},
        {"readme replaced by a link to a copy",
         [](const fs::path& d) {
             fs::rename(d / "docs/README.md", d / "docs/copy.md");
             fs::create_symlink("copy.md", d / "docs/README.md");
         },
         "/docs/README.md is missing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = normalizePath((dir_.path() / c.name).string());
        const StoreResult installed = installPluginPackageAt(s, original);
        ASSERT_TRUE(installed.ok) << installed.message;
        const std::string revision = fs::path(installed.path).filename().string();
        verifiedPackageCache().clear();
        c.spoil(installed.path);

        const std::string damage = installedRevisionDamage(s, "com.example.laser", revision, true);
        EXPECT_NE(damage.find(installed.path + c.reason), std::string::npos) << damage;
        const auto unusable = unusableActivePackages(s);
        if (c.namedAtStart) {
            ASSERT_EQ(unusable.size(), 1u);
            EXPECT_EQ(unusable[0].pluginId, "com.example.laser");
            EXPECT_EQ(unusable[0].revisionDir, installed.path);
            EXPECT_EQ(unusable[0].reason, damage);
            EXPECT_EQ(unusablePackageText(unusable[0]),
                      "Plugin com.example.laser is active but cannot be used: " + damage +
                          ". Install its package again to repair it, or remove it.");
            // Its row says why and offers Remove, whether its folder is there or not.
            const auto rows = mergePluginList(loadActivePackages(s), {s}, {}, unusable);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].state, PluginState::FailedToLoad);
            EXPECT_EQ(rows[0].lastError, unusablePackageText(unusable[0]));
            EXPECT_TRUE(rows[0].removable && rows[0].unusable);
            EXPECT_FALSE(rows[0].restartRequired);
        } else {
            EXPECT_TRUE(unusable.empty());
        }

        const StoreResult again = installPluginPackageAt(s, original);
        ASSERT_TRUE(again.ok) << again.message;
        EXPECT_EQ(again.message, "Plugin repaired: " + damage +
                                     "; the package's files were put back. Restart required to load native code.");
        EXPECT_TRUE(again.restartRequired);
        for (const char* file : {"bin/linux/libexample.so", "bin/x64/example.dll"})
            EXPECT_EQ(readFile(fs::path(installed.path) / file), "not really a library") << file;
        EXPECT_EQ(readFile(fs::path(installed.path) / "LICENSE.txt"), "Free to use.\n");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::path(installed.path) / "docs/README.md")));
        EXPECT_EQ(readFile(fs::path(installed.path) / "docs/README.md"), "# Example\n");
        EXPECT_EQ(readFile(fs::path(installed.path) / "archive.orvaneplugin"), readFile(original));
        EXPECT_EQ(installedRevisionDamage(s, "com.example.laser", revision, true), "");
        EXPECT_TRUE(unusableActivePackages(s).empty());
        EXPECT_EQ(loadActivePackages(s).size(), 1u);
        EXPECT_EQ(readActivePackages(s).usable, loadActivePackages(s));
        EXPECT_TRUE(fs::is_empty(fs::path(s) / "staging"));
    }
}

// The way out that a damaged revision's row offers: Remove, then install.
TEST_F(Store, ARemovedDamagedRevisionIsRepairedByTheNextInstall) {
    const std::string original = package();
    const StoreResult installed = installPluginPackageAt(store(), original);
    ASSERT_TRUE(installed.ok) << installed.message;
    verifiedPackageCache().clear();
    const fs::path archive = fs::path(installed.path) / "archive.orvaneplugin";
    test::writeBytes(archive, readFile(archive).substr(0, 100));
    ASSERT_EQ(unusableActivePackages(store()).size(), 1u);
    const StoreResult removed = deactivatePluginPackageAt(store(), "com.example.laser");
    ASSERT_TRUE(removed.ok) << removed.message;
    EXPECT_TRUE(unusableActivePackages(store()).empty());
    const StoreResult again = installPluginPackageAt(store(), original);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.message.rfind("Plugin repaired: its archive " + archive.string() + " is damaged (", 0), 0u)
        << again.message;
    EXPECT_EQ(readFile(archive), readFile(original));
    EXPECT_EQ(loadActivePackages(store()).size(), 1u);
}

// A repair puts back the package's files and nothing else: what the plugin
// keeps in its folder stays, links stay links (never followed out of the
// folder), and a file at a path the package holds is the package's again.
TEST_F(Store, ARepairKeepsWhatThePluginKeepsInItsFolder) {
    const std::string original = package();
    const StoreResult installed = installPluginPackageAt(store(), original);
    ASSERT_TRUE(installed.ok) << installed.message;
    const fs::path folder = installed.path;
    const fs::path outside = dir_.path() / "outside";
    fs::create_directories(outside / "tree");
    test::writeBytes(outside / "secret.txt", "not ours");
    test::writeBytes(outside / "tree" / "file.txt", "not ours either");
    struct Kept {
        const char* path;
        std::string bytes;
        std::string linkTarget;  // a link to it, when not empty
    };
    const Kept kept[] = {
        {"plugin-cache.bin", std::string(4096, '\x7f'), ""},
        {"docs/notes.md", "beside the package's readme\n", ""},
        {"cache/deep/state.bin", "nested\n", ""},
        {"secret-link", "", (outside / "secret.txt").string()},
        {"tree-link", "", (outside / "tree").string()},
        {"docs/relative-link", "", "../plugin-cache.bin"},
    };
    for (const auto& k : kept) {
        fs::create_directories((folder / k.path).parent_path());
        if (!k.linkTarget.empty())
            fs::create_symlink(k.linkTarget, folder / k.path);
        else
            test::writeBytes(folder / k.path, k.bytes);
    }
    fs::create_directories(folder / "empty-folder");
    test::writeBytes(folder / "LICENSE.txt", "Free to lose.\n");

    const StoreResult again = installPluginPackageAt(store(), original);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.message.rfind("Plugin repaired: its file " + (folder / "LICENSE.txt").string() + " differs", 0), 0u)
        << again.message;
    EXPECT_EQ(readFile(folder / "LICENSE.txt"), "Free to use.\n");
    for (const auto& k : kept) {
        SCOPED_TRACE(k.path);
        const fs::path p = folder / k.path;
        if (!k.linkTarget.empty()) {
            ASSERT_TRUE(fs::is_symlink(p));
            EXPECT_EQ(fs::read_symlink(p).string(), k.linkTarget);
        } else {
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
            EXPECT_EQ(readFile(p), k.bytes);
        }
    }
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(folder / "empty-folder")));
    EXPECT_EQ(readFile(outside / "secret.txt"), "not ours");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside / "tree"), fs::directory_iterator()), 1);
    EXPECT_EQ(installedRevisionDamage(store(), "com.example.laser", folder.filename().string(), true), "");
    EXPECT_TRUE(fs::is_empty(fs::path(store()) / "staging"));
}

// A repair killed after it moved the damaged revision aside and before it
// placed the repaired one: the next open puts the folder back, as it was,
// and says so; the next installation then repairs it.
TEST_F(Store, ARepairKilledWithTheRevisionMovedAsideIsPutBackAtTheNextOpen) {
    const std::string original = package();
    const StoreResult installed = installPluginPackageAt(store(), original);
    ASSERT_TRUE(installed.ok) << installed.message;
    const fs::path folder = installed.path;
    test::writeBytes(folder / "LICENSE.txt", "Free to lose.\n");
    test::writeBytes(folder / "plugin-cache.bin", "kept");
    const std::string stateBefore = readFile(stateFile());
    const auto killedRepair = [&] {
        setInstallStepHookForTesting([](InstallStep step) {
            if (step == InstallStep::AfterMovedAside) ::raise(SIGKILL);
        });
        installPluginPackageAt(store(), original);
        std::_Exit(0);
    };
    EXPECT_EXIT(killedRepair(), ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_FALSE(fs::exists(folder));
    ASSERT_EQ(readFile(stateFile()), stateBefore);

    // Not while another process holds the store.
    {
        platform::FileLock other;
        ASSERT_TRUE(other.lock(storeLockPath(store())));
        EXPECT_TRUE(removeUnfinishedInstallsAt(store()).empty());
    }
    const auto done = removeUnfinishedInstallsAt(store());
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].kind, RemovedLeftover::Kind::PutBack);
    EXPECT_EQ(done[0].path, folder.string());
    EXPECT_GT(done[0].bytes, 0u);
    EXPECT_EQ(done[1].kind, RemovedLeftover::Kind::StagingFolder);
    EXPECT_TRUE(fs::is_empty(fs::path(store()) / "staging"));
    EXPECT_EQ(readFile(folder / "LICENSE.txt"), "Free to lose.\n") << "the folder as it was before the repair";
    EXPECT_EQ(readFile(folder / "plugin-cache.bin"), "kept");
    verifiedPackageCache().clear();
    ASSERT_EQ(loadActivePackages(store()).size(), 1u);
    EXPECT_EQ(loadActivePackages(store())[0].revisionDir, folder.string());

    const StoreResult again = installPluginPackageAt(store(), original);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.message.rfind("Plugin repaired: ", 0), 0u) << again.message;
    EXPECT_EQ(readFile(folder / "plugin-cache.bin"), "kept");
    setInstallStepHookForTesting({});
}

// What a frame reads of the store after another program installed a
// revision: the verification runs on a thread of its own, and the frame
// shows what it showed before until it is done.
TEST_F(Store, AFrameDoesNotVerifyWhatAnotherProgramInstalled) {
    test::TestPackageOptions second;
    second.version = "2.0.0";
    const StoreResult v1 = installPluginPackageAt(store(), package());
    ASSERT_TRUE(v1.ok) << v1.message;
    const auto shown = readActivePackages(store(), ActiveRead::Background);
    ASSERT_EQ(shown.usable.size(), 1u);
    const StoreResult v2 = installPluginPackageAt(store(), package(second, "v2.orvaneplugin"));
    ASSERT_TRUE(v2.ok) << v2.message;
    // As another program leaves it: this process has never verified it.
    {
        std::lock_guard lock(storeMutex());
        verifiedPackageCache().erase(
            verifiedPackageKey(store(), "com.example.laser", fs::path(v2.path).filename().string()));
    }
    std::mutex gate;
    std::unique_lock closed(gate);
    std::atomic<bool> verifying{false};
    setRevisionVerificationHookForTesting([&](const std::string&) {
        verifying = true;
        std::lock_guard wait(gate);
    });
    std::atomic<bool> read{false};
    ActivePackages frame;
    std::thread frameThread([&] {
        frame = readActivePackages(store(), ActiveRead::Background);
        read = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return verifying.load(); }));
    const bool returnedWhileVerifying = test::waitUntil([&] { return read.load(); });
    closed.unlock();
    frameThread.join();
    finishBackgroundVerifications();
    setRevisionVerificationHookForTesting({});
    ASSERT_TRUE(returnedWhileVerifying) << "the frame waited for the verification";
    EXPECT_EQ(frame.usable, shown.usable) << "the last known state meanwhile";
    EXPECT_TRUE(frame.unusable.empty());
    const auto after = readActivePackages(store(), ActiveRead::Background);
    ASSERT_EQ(after.usable.size(), 1u);
    EXPECT_EQ(after.usable[0].revisionDir, v2.path);
}

// A whole revision installed again is neither unpacked nor called repaired:
// its folder and files stay the ones that were there, and a file the package
// does not hold is not looked at, nor taken by a repair. Several damaged
// files are each named.
TEST_F(Store, AnIntactRevisionIsNotUnpackedAgainAndEachDamagedFileIsNamed) {
    const std::string original = package();
    const StoreResult installed = installPluginPackageAt(store(), original);
    ASSERT_TRUE(installed.ok) << installed.message;
    const fs::path dir = installed.path;
    test::writeBytes(dir / "notes.txt", "my notes\n");
    struct stat folderBefore {
    }, libraryBefore{};
    ASSERT_EQ(::stat(dir.c_str(), &folderBefore), 0);
    ASSERT_EQ(::stat((dir / "bin/linux/libexample.so").c_str(), &libraryBefore), 0);
    const StoreResult again = installPluginPackageAt(store(), original);
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_EQ(again.message, "Plugin installed. Restart required to load native code.");
    struct stat folderAfter {
    }, libraryAfter{};
    ASSERT_EQ(::stat(dir.c_str(), &folderAfter), 0);
    ASSERT_EQ(::stat((dir / "bin/linux/libexample.so").c_str(), &libraryAfter), 0);
    EXPECT_EQ(folderAfter.st_ino, folderBefore.st_ino);
    EXPECT_EQ(libraryAfter.st_ino, libraryBefore.st_ino);
    EXPECT_EQ(readFile(dir / "notes.txt"), "my notes\n");

    // A changed readme is a file of the package like any other.
    for (const char* file : {"docs/README.md", "LICENSE.txt", "bin/x64/example.dll", "manifest.json"})
        test::writeBytes(dir / file, "changed");
    const StoreResult repaired = installPluginPackageAt(store(), original);
    ASSERT_TRUE(repaired.ok) << repaired.message;
    const std::string d = dir.string();
    EXPECT_EQ(repaired.message, "Plugin repaired: its file " + d +
                                    "/manifest.json differs from the one in its package; "
                                    "its file " +
                                    d + "/bin/x64/example.dll differs from the one in its package; its file " + d +
                                    "/docs/README.md differs from the one in its package; and 1 more of its files "
                                    "are missing or differ; the package's files were put back. Restart required to "
                                    "load native code.");
    EXPECT_EQ(readFile(dir / "docs/README.md"), "# Example\n");
    EXPECT_EQ(readFile(dir / "manifest.json"), test::testManifest());
    EXPECT_EQ(readFile(dir / "notes.txt"), "my notes\n") << "a file the package does not hold is the plugin's";
}

// A package of the same id from another publisher says whom it replaces.
TEST_F(Store, AnotherPublishersPackageOfTheSameIdSaysWhomItReplaces) {
    const StoreResult first = installPluginPackageAt(store(), package({}, "first.orvaneplugin"));
    ASSERT_TRUE(first.ok) << first.message;
    test::TestPackageOptions same;
    same.version = "1.1.0";
    const StoreResult upgrade = installPluginPackageAt(store(), package(same, "upgrade.orvaneplugin"));
    EXPECT_EQ(upgrade.message, "Plugin installed. Restart required to load native code.");
    test::TestPackageOptions other;
    other.vendor = "Other Works";
    const StoreResult replaced = installPluginPackageAt(store(), package(other, "other.orvaneplugin"));
    ASSERT_TRUE(replaced.ok) << replaced.message;
    EXPECT_EQ(replaced.message,
              "Plugin installed. Restart required to load native code. It replaces com.example.laser from "
              "\"Example Vendor\" with the one from \"Other Works\".");
    // As for an upgrade, the earlier revisions stay on disk.
    EXPECT_TRUE(fs::is_directory(first.path));
    EXPECT_TRUE(fs::is_directory(upgrade.path));
}

TEST_F(Store, VerificationFailuresKeepARevisionInactiveForTheProcess) {
    const std::string original = package();
    struct Case {
        const char* name;
        std::function<void(const fs::path& revisionDir)> spoil;
        std::function<void(const fs::path& revisionDir)> undo;
    };
    const Case cases[] = {
        {"archive replaced",
         [&](const fs::path& d) {
             test::TestPackageOptions o;
             o.libraryBytes = "changed";
             test::writeTestPackage(d / "archive.orvaneplugin", o);
         },
         [&](const fs::path& d) {
             fs::copy_file(original, d / "archive.orvaneplugin", fs::copy_options::overwrite_existing);
         }},
        {"entrypoint deleted", [](const fs::path& d) { fs::remove(d / "bin" / "linux" / "libexample.so"); },
         [](const fs::path& d) { test::writeBytes(d / "bin" / "linux" / "libexample.so", "not really a library"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string s = normalizePath((dir_.path() / c.name).string());
        const StoreResult r = installPluginPackageAt(s, original);
        ASSERT_TRUE(r.ok) << r.message;
        // Installation cached a verified outcome; start as a fresh process would.
        verifiedPackageCache().clear();
        c.spoil(r.path);
        EXPECT_TRUE(loadActivePackages(s).empty());
        // The failed outcome stays cached even once the damage is undone.
        c.undo(r.path);
        EXPECT_TRUE(verifyInstalledRevision(s, "com.example.laser", fs::path(r.path).filename().string()).has_value());
        EXPECT_TRUE(loadActivePackages(s).empty());
    }
}

TEST_F(Store, Deactivation) {
    const StoreResult installed = installPluginPackageAt(store(), package());
    ASSERT_TRUE(installed.ok) << installed.message;
    std::string error;
    ASSERT_TRUE(setControllerDriverAt(store(), "ExampleLaser", "com.example.laser", &error));
    ASSERT_TRUE(setControllerDriverAt(store(), "EtherDream", "com.other", &error));

    EXPECT_EQ(deactivatePluginPackageAt(store(), (dir_.path() / "unrelated").string()).message,
              "Plugin is not active in this store");
    // By the revision folder's path; never loaded, so no restart.
    const StoreResult r = deactivatePluginPackageAt(store(), installed.path);
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Plugin deactivated.");
    EXPECT_FALSE(r.restartRequired);
    EXPECT_EQ(r.path, installed.path);
    EXPECT_TRUE(fs::is_directory(installed.path));  // the folder stays
    EXPECT_EQ(readFile(stateFile()),
              "{\n  \"activePackages\": {},\n  \"controllerDrivers\": {\n    \"EtherDream\": \"com.other\"\n  },\n"
              "  \"schemaVersion\": 1\n}\n");
    const StoreResult twice = deactivatePluginPackageAt(store(), "com.example.laser");
    EXPECT_EQ(twice.message, "Plugin is not active in this store");
    EXPECT_TRUE(twice.path.empty());

    // Loaded from the store by this program: a restart unloads it, and the
    // list shows it as removed.
    ASSERT_TRUE(installPluginPackageAt(store(), package()).ok);
    setPluginLoaded(installed.path + "/bin/linux/libexample.so", "com.example.laser", "1.0.0", "", "Example Laser", "",
                    "", installed.path, "", std::nullopt, std::nullopt);
    const StoreResult loaded = deactivatePluginPackageAt(store(), "com.example.laser");
    EXPECT_EQ(loaded.message, "Plugin deactivated. Restart required to unload native code.");
    EXPECT_TRUE(loaded.restartRequired);
    const auto rows = mergePluginList(loadActivePackages(store()), {store()}, snapshotPluginStatuses());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, PluginState::RemovedRestartRequired);
    EXPECT_FALSE(rows[0].removable);
}

TEST(StorePaths, ContainmentAndRevisionNames) {
    EXPECT_TRUE(isPathInside("/a/b/c", "/a/b"));
    EXPECT_FALSE(isPathInside("/a/b", "/a/b"));
    EXPECT_FALSE(isPathInside("/a/bc", "/a/b"));
    EXPECT_FALSE(isPathInside("/a", "/a/b"));
    EXPECT_EQ(revisionName("1.4.2", "0123456789abcdef0123"), "1.4.2-0123456789ab");
    EXPECT_EQ(revisionName("1.4.2", "01ab"), "1.4.2-01ab");
    EXPECT_EQ(verifiedPackageKey("/s", "id", "r"), "/s\nid\nr");
}

TEST(StorePaths, StateParsing) {
    bool valid = false;
    const auto state = core::parseStoreState(
        "\n{ \"controllerDrivers\": {\"A\": \"b\"}, \"activePackages\": {\"p\": \"1.0.0-x\"}, \"schemaVersion\": 1 } "
        "\n",
        &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(state.activePackages, (core::StoreStringMap{{"p", "1.0.0-x"}}));
    EXPECT_EQ(state.controllerDrivers, (core::StoreStringMap{{"A", "b"}}));
    bool missingValid = false;
    EXPECT_EQ(readStoreState("/nonexistent/orvane/store", &missingValid), StoreState{});
    EXPECT_TRUE(missingValid);
}

}  // namespace
}  // namespace orvane::plugin
