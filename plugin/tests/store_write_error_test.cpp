// A state file that cannot be written: the message names the file and the
// system's reason, and the old file stays whole. A store on a full disk:
// installing says the disk is full, and what was done and what the next
// start loads when only state.json could not be written. A store on a
// read-only mount: installing and removing say so, and what to do.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "plugin/store_install.hpp"
#include "plugin/store_layout.hpp"
#include "test_support/file_size_limit.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/read_only_mount.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(StoreWriteError, AFullDiskNamesTheFileAndTheReason) {
    orvane::test::TempDir dir;
    const std::string store = dir.path().string();
    orvane::plugin::StoreState state;
    state.controllerDrivers["Helios"] = "com.example.helios";
    ASSERT_TRUE(orvane::plugin::writeStoreState(store, state, nullptr));
    const fs::path file = orvane::plugin::stateFilePath(store);
    const auto read = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = read();

    // A file size limit makes the write itself fail, even for root.
    orvane::test::FileSizeLimit limit(16);
    ASSERT_TRUE(limit.set());
    state.controllerDrivers["LaserCube"] = "com.example.lasercube";
    std::string error;
    const bool written = orvane::plugin::writeStoreState(store, state, &error);
    limit.lift();

    EXPECT_FALSE(written);
    EXPECT_EQ(error.rfind("Failed to write plugin state: cannot write " + file.string() + ".", 0), 0u) << error;
    EXPECT_TRUE(error.ends_with(": File too large")) << error;
    EXPECT_EQ(read(), before);
}

namespace {

using orvane::plugin::InstallStep;
using orvane::plugin::StoreResult;

// Whether this process may mount a small disk in a mount namespace of its own.
std::string smallDiskRefusal() {
    orvane::test::TempDir dir;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const orvane::test::SmallDisk disk(dir.path() / "disk", 64 * 1024);
        const std::string& error = disk.error();
        if (!error.empty() && ::write(pipeFds[1], error.data(), error.size()) < 0) std::_Exit(2);
        std::_Exit(0);
    }
    ::close(pipeFds[1]);
    std::string error;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, n);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return error;
}

// Runs `check` in a child process with a small disk of `bytes` at `store`;
// `check` returns what was not as expected, and the child says it on stderr.
void checkOnSmallDisk(const fs::path& store, std::size_t bytes, const std::function<std::string()>& check) {
    const auto child = [&] {
        const orvane::test::SmallDisk disk(store, bytes);
        const std::string problems = disk.error().empty() ? check() : "no small disk: " + disk.error();
        std::cerr << (problems.empty() ? std::string("as expected") : problems) << std::endl;
        std::_Exit(problems.empty() ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "as expected");
}

// `text` begins with `start` and holds each of `parts`; else what it is.
std::string unlessItSays(const std::string& text, const std::string& start, std::initializer_list<std::string> parts) {
    bool says = text.rfind(start, 0) == 0;
    for (const auto& part : parts) says = says && text.find(part) != std::string::npos;
    return says ? std::string() : "the message was: " + text;
}

class StoreFullDisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string refusal = smallDiskRefusal(); !refusal.empty())
            FAIL() << "a small disk cannot be mounted here (the tests run as root): " << refusal;
    }
    std::string store() const { return (dir_.path() / "store").string(); }
    std::string package(const std::string& secondFile, const std::string& file = "p.orvaneplugin") const {
        orvane::test::ZipLayout layout = orvane::test::testPackage();
        layout.entries.push_back(orvane::test::zipFile("bin/linux/libsecond.so", secondFile));
        orvane::test::writeZip(dir_.path() / file, layout);
        return (dir_.path() / file).string();
    }
    bool storeHoldsNoRevision() const {
        const fs::path packages = fs::path(store()) / "packages" / "com.example.laser";
        return !fs::exists(packages) || fs::is_empty(packages);
    }
    bool stagingIsEmpty() const {
        const fs::path staging = fs::path(store()) / "staging";
        return !fs::exists(staging) || fs::is_empty(staging);
    }

    orvane::test::TempDir dir_;
};

// A package that does not fit, whether the copy of it or its unpacking meets
// the full disk: the message says the disk is full and what the package
// needs, and the store is as it was.
TEST_F(StoreFullDisk, AnInstallThatDoesNotFitSaysTheDiskIsFullAndWhatThePackageNeeds) {
    struct Case {
        const char* name;
        std::string secondFile;
        std::string step;   // what met the full disk, in parentheses at the end
        std::string needs;  // MiB: what it unpacks to and the copy of it
    };
    const Case cases[] = {
        {"the copy of the package", orvane::test::incompressibleBytes(1u << 20),
         "(Failed to stage package archive: ", "2.0"},
        // 1 MiB of zeros packs into a few kilobytes: the copy fits, the unpacking does not.
        {"the unpacking", std::string(1u << 20, '\0'), "(Failed to extract bin/linux/libsecond.so: ", "1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packagePath = package(c.secondFile);
        checkOnSmallDisk(store(), 256 * 1024, [&] {
            const StoreResult r = orvane::plugin::installPluginPackageAt(store(), packagePath);
            if (r.ok) return std::string("installed");
            const std::string problem = unlessItSays(
                r.message, "The disk holding the plugin store (" + store() + ") is full: the package needs ",
                {c.needs + " MiB there (its files unpacked and a copy of the package), and ",
                 " are free. Nothing in the store was changed; free some space, then install it again. " + c.step,
                 "No space left on device)"});
            if (!problem.empty()) return problem;
            if (!storeHoldsNoRevision()) return std::string("a revision folder stayed");
            if (!stagingIsEmpty()) return std::string("a staging folder stayed");
            if (fs::exists(fs::path(store()) / "state.json")) return std::string("state.json was written");
            return std::string();
        });
    }
}

// The files fit, state.json does not: a new revision is removed again and the
// message says so; a repaired one keeps the files put back, the message says
// that and what the next start loads, and a start then loads them whole.
TEST_F(StoreFullDisk, WhenOnlyTheStateCannotBeWrittenTheMessageSaysWhatWasDoneAndWhatTheNextStartLoads) {
    const std::string packagePath = package(orvane::test::incompressibleBytes(64 * 1024));
    const fs::path filler = fs::path(store()) / "filler";
    checkOnSmallDisk(store(), 1u << 20, [&] {
        int refused = 0;
        orvane::plugin::setInstallStepHookForTesting(
            [&](InstallStep) { refused = orvane::test::SmallDisk::fill(filler); });
        const StoreResult fresh = orvane::plugin::installPluginPackageAt(store(), packagePath);
        if (refused != ENOSPC) return "the disk was not filled: " + std::string(std::strerror(refused));
        std::string problem = unlessItSays(
            fresh.message,
            "The disk holding the plugin store (" + store() +
                ") is full: the package's files were unpacked, but state.json could not be written (Failed to write "
                "plugin state: cannot write ",
            {"No space left on device). They were removed again; nothing was installed. Free some space, then install "
             "it again."});
        if (!problem.empty()) return problem;
        if (fresh.ok || !storeHoldsNoRevision() || !stagingIsEmpty()) return std::string("the new revision stayed");
        fs::remove(filler);

        orvane::plugin::setInstallStepHookForTesting({});
        const StoreResult installed = orvane::plugin::installPluginPackageAt(store(), packagePath);
        if (!installed.ok) return "not installed: " + installed.message;
        const fs::path second = fs::path(installed.path) / "bin/linux/libsecond.so";
        fs::resize_file(second, 0);
        orvane::plugin::setInstallStepHookForTesting(
            [&](InstallStep) { refused = orvane::test::SmallDisk::fill(filler); });
        const StoreResult repair = orvane::plugin::installPluginPackageAt(store(), packagePath);
        orvane::plugin::setInstallStepHookForTesting({});
        problem = unlessItSays(repair.message,
                               "The package's files were put back in " + installed.path + " (its file " +
                                   second.string() +
                                   " differs from the one in its package), but state.json could not be written: The "
                                   "disk holding the plugin store (" +
                                   store() + ") is full (Failed to write plugin state: cannot write ",
                               {"No space left on device). state.json still names this revision, so the next start "
                                "loads the files that were put back."});
        if (!problem.empty()) return problem;
        if (repair.ok || !stagingIsEmpty()) return std::string("reported as installed, or staging stayed");
        // The next start, as a fresh process reads the store.
        fs::remove(filler);
        orvane::plugin::verifiedPackageCache().clear();
        const auto active = orvane::plugin::loadActivePackages(store());
        if (active.size() != 1 || active[0].revisionDir != installed.path) return std::string("not active");
        const std::string damage = orvane::plugin::installedRevisionDamage(
            store(), "com.example.laser", fs::path(installed.path).filename().string(), true);
        return damage.empty() ? std::string() : "still damaged: " + damage;
    });
}

using StoreReadOnly = StoreFullDisk;

// Each folder of the store that an installation writes into, read-only: the
// message names the store and the way out, whichever step met it, and the
// store is as it was.
TEST_F(StoreReadOnly, AStoreOnAReadOnlyMountIsNamedAsSuchWhicheverStepMeetsIt) {
    const std::string packagePath = package("second");
    const std::string installed = orvane::test::writeTestPackage(dir_.path() / "other.orvaneplugin", [] {
        orvane::test::TestPackageOptions o;
        o.id = "com.example.other";
        return o;
    }());
    ASSERT_TRUE(orvane::plugin::installPluginPackageAt(store(), installed).ok);
    const std::string readOnly = "The plugin store (" + store() + ") is on a read-only file system: ";
    const std::string wayOut = ". Make it writable (or set XDG_DATA_HOME to a writable folder), then ";
    struct Case {
        const char* name;
        fs::path mounted;
    };
    const Case cases[] = {
        {"the store itself (its lock)", store()},
        {"its staging folder", fs::path(store()) / "staging"},
        {"the folder above a store not made yet", dir_.path() / "unmade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = c.mounted == dir_.path() / "unmade" ? (c.mounted / "store").string() : store();
        const std::string stateBefore = orvane::test::readFile(fs::path(store()) / "state.json");
        const auto child = [&] {
            const orvane::test::ReadOnlyMount mount(c.mounted);
            std::string problems = mount.error().empty() ? "" : "no read-only mount: " + mount.error();
            if (problems.empty()) {
                const std::string expected = "The plugin store (" + target + ") is on a read-only file system: ";
                const StoreResult install = orvane::plugin::installPluginPackageAt(target, packagePath);
                if (install.ok || install.message != expected + "nothing was installed" + wayOut + "install again.")
                    problems = "install said: " + install.message;
            }
            std::cerr << (problems.empty() ? std::string("as expected") : problems) << std::endl;
            std::_Exit(problems.empty() ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "as expected");
        EXPECT_EQ(orvane::test::readFile(fs::path(store()) / "state.json"), stateBefore);
        EXPECT_TRUE(storeHoldsNoRevision());
        EXPECT_TRUE(stagingIsEmpty());
    }
    // Removing, or choosing a driver, in a read-only store says the same, with its own way out.
    const auto remove = [&] {
        const orvane::test::ReadOnlyMount mount(store());
        const StoreResult removed = orvane::plugin::deactivatePluginPackageAt(store(), "com.example.other");
        std::string problems;
        if (removed.ok || removed.message != readOnly + "nothing was removed" + wayOut + "remove it again.")
            problems = "remove said: " + removed.message;
        std::string error;
        if (orvane::plugin::setControllerDriverAt(store(), "EtherDream", "com.example.other", &error) ||
            error != readOnly + "the driver choice was not saved" + wayOut + "choose again.")
            problems += " a driver choice said: " + error;
        std::cerr << (problems.empty() ? std::string("as expected") : problems) << std::endl;
        std::_Exit(problems.empty() ? 0 : 1);
    };
    EXPECT_EXIT(remove(), ::testing::ExitedWithCode(0), "as expected");
}

}  // namespace
