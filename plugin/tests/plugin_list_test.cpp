// The plugin list's merge of active store packages and status records.

#include "plugin/plugin_list.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orvane::plugin {
namespace {

// Checks how mergePluginList folds installed packages and the loader's status records into the
// rows of the plugin list. The fixture builds both inputs in memory, with every package path under
// store(), and merge() passes them on with store() and other() as the directories. A record joins
// a package's row, makes a row of its own or is dropped, depending on where its paths lie. Little
// is put on disk, so a test that needs a path to exist must create it before merging.
class PluginList : public ::testing::Test {
protected:
    std::string store() const { return normalizePath((dir_.path() / "store").string()); }
    std::string other() const { return normalizePath((dir_.path() / "other").string()); }
    // Must match the package directories the merge compares against: status() records built from
    // this path belong to the package with the same id and revision.
    std::string revisionDir(const std::string& id, const std::string& rev) const {
        return joinPath(store(), {"packages", id, rev});
    }
    InstalledPackage package(const std::string& id, const std::string& name,
                             const std::string& rev = "1.0.0-0123456789ab") {
        InstalledPackage p;
        p.manifest.id = id;
        p.manifest.name = name;
        // The version is the part of the revision before the first dash: "1.0.0-0123456789ab"
        // gives "1.0.0". Without a dash, find returns npos and the whole string is kept.
        p.manifest.version = rev.substr(0, rev.find('-'));
        p.manifest.readme = "docs/README.md";
        p.revision = rev;
        p.revisionDir = revisionDir(id, rev);
        p.sha256 = std::string(64, 'a');
        return p;
    }
    // The default library path lies in neither test directory, so packageDir alone places the
    // record unless a test passes another libraryPath. The name is set to the id, which decides
    // where a row made from the record alone is sorted.
    static PluginStatus status(const std::string& id, PluginState state, const std::string& packageDir,
                               const std::string& libraryPath = "/lib/x.so") {
        PluginStatus s;
        s.pluginId = id;
        s.name = id;
        s.state = state;
        s.packageDir = packageDir;
        s.path = libraryPath;
        s.fileName = "x.so";
        return s;
    }
    std::vector<PluginListEntry> merge(const std::vector<InstalledPackage>& packages,
                                       const std::vector<PluginStatus>& snapshot) {
        // other() comes third in this list, yet the rows expected from it carry otherDirectory 1,
        // not 2; rows from store() carry 0.
        return mergePluginList(packages, {store(), "", other()}, snapshot);
    }

    test::TempDir dir_;
};

TEST_F(PluginList, RowsFromPackagesAndRecords) {
    // The older revision: the upgrade case pairs a record loaded from here with a package at
    // 2.0.0, and expects a single row waiting for a restart.
    const std::string rev1 = revisionDir("com.up", "1.0.0-0123456789ab");
    PluginStatus failed = status("com.bad", PluginState::ValidationFailed,
                                 revisionDir("com.bad", "1.0.0-0123456789ab"));
    failed.lastError = "bad table";
    failed.events = {{1, "connect.failed", "no"}};
    // Makes pathExists true for the "ext" row, while "gone" is left uncreated so its row reports
    // false. Nothing is created under store(), yet rows of active packages are still expected to
    // report true.
    std::filesystem::create_directories(dir_.path() / "other" / "ext");

    struct Case {
        const char* name;
        std::vector<InstalledPackage> packages;
        std::vector<PluginStatus> snapshot;
        PluginState state;
        bool restartRequired, removable, pathExists;
        std::int32_t otherDirectory;
    };
    const Case cases[] = {
        {"installed since start", {package("com.new", "New")}, {}, PluginState::PendingRestart, true, true, true, 0},
        {"active and loaded",
         {package("com.ok", "Ok")},
         {status("com.ok", PluginState::Loaded, revisionDir("com.ok", "1.0.0-0123456789ab"))},
         // clang-format off
         PluginState::Loaded, false, true, true, 0},
        {"load failed validation", {package("com.bad", "Bad")}, {failed}, PluginState::ValidationFailed, false, true,
         true, 0},
        {"library path inside the row", {package("com.lib", "Lib")},
         {status("com.lib", PluginState::BackendInitFailed, "", revisionDir("com.lib", "1.0.0-0123456789ab") + "/a.so")},
         PluginState::BackendInitFailed, false, true, true, 0},
        {"deactivated after loading", {},
         {status("com.gone", PluginState::Loaded, revisionDir("com.gone", "1.0.0-0123456789ab"))},
         PluginState::RemovedRestartRequired, true, false, false, 0},
        {"upgraded while loaded", {package("com.up", "Up", "2.0.0-fedcba987654")},
         {status("com.up", PluginState::Loaded, rev1)}, PluginState::PendingRestart, true, true, true, 0},
        {"second directory", {}, {status("com.ext", PluginState::PendingRestart, other() + "/ext")},
         PluginState::FailedToLoad, false, false, true, 1},
        {"second directory, loaded, path gone", {}, {status("com.ext", PluginState::Loaded, other() + "/gone")},
         PluginState::Loaded, false, false, false, 1},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rows = merge(c.packages, c.snapshot);
        // Each case must give exactly one row, even where a package and a record both go in. A
        // failed ASSERT leaves the whole test, so later cases would not run; the EXPECT lines
        // below let the loop go on.
        ASSERT_EQ(rows.size(), 1u);
        const auto& row = rows[0];
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.restartRequired, c.restartRequired);
        EXPECT_EQ(row.removable, c.removable);
        EXPECT_EQ(row.pathExists, c.pathExists);
        EXPECT_EQ(row.otherDirectory, c.otherDirectory);
    }
}

// A held plugin that is loaded all the same (the GUI lists one held for a
// crash in a controller call) is shown as Held, never as Loaded; once its
// hold ends it is Loaded. A held plugin that failed keeps its own state.
TEST_F(PluginList, ALoadedPluginThatIsHeldShowsAsHeld) {
    const auto a = package("com.a", "A");
    const auto b = package("com.b", "B");
    const std::vector<PluginStatus> snapshot{status("com.a", PluginState::Loaded, a.revisionDir, "/lib/a.so"),
                                             status("com.b", PluginState::NotAPlugin, b.revisionDir, "/lib/b.so")};
    // Calls the merge directly to pass the held ids as the last argument. Rows are sorted by name,
    // so "A" is held[0] and "B" is held[1].
    const auto held = mergePluginList({a, b}, {store()}, snapshot, {}, {"com.a", "com.b"});
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].state, PluginState::Held);
    EXPECT_EQ(held[1].state, PluginState::NotAPlugin);
    // The same packages and records without held ids: com.a falls back to Loaded, so Held came
    // from the id list and not from the record.
    EXPECT_EQ(mergePluginList({a, b}, {store()}, snapshot)[0].state, PluginState::Loaded);
}

TEST_F(PluginList, PackageRowFields) {
    const auto rows = merge({package("com.new", "New")}, {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].fileName, "com.new.orvaneplugin");
    EXPECT_EQ(rows[0].path, revisionDir("com.new", "1.0.0-0123456789ab"));
    // The manifest's readme path is relative and is resolved against the row's own path. package()
    // sets no licence, so that path stays without a value.
    EXPECT_EQ(rows[0].readmePath, joinPath(rows[0].path, {"docs", "README.md"}));
    EXPECT_FALSE(rows[0].licensePath.has_value());
    EXPECT_EQ(rows[0].version, "1.0.0");
}

TEST_F(PluginList, RecordsCarryErrorsAndEventsAndNoRowOutsideThePluginDirectories) {
    PluginStatus failed = status("com.bad", PluginState::ValidationFailed,
                                 revisionDir("com.bad", "1.0.0-0123456789ab"));
    failed.lastError = "bad table";
    failed.events = {{1, "connect.failed", "no"}};
    // The record for com.far lies under neither directory and gets no row. The package built here
    // carries no error or events, so those in the remaining row can only come from the failed
    // record.
    const auto rows = merge({package("com.bad", "Bad")},
                            {failed, status("com.far", PluginState::Loaded, "/elsewhere/far")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].lastError, std::optional<std::string>("bad table"));
    EXPECT_EQ(rows[0].events, failed.events);
}

TEST_F(PluginList, SortedByNameThenIdByteWise) {
    const auto rows = merge({package("com.b", "laser"), package("com.a", "laser"), package("com.c", "Zeta")},
                            {status("com.x", PluginState::Loaded, other() + "/x")});
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    // Byte order compares 'Z' (0x5A), 'c' (0x63) and 'l' (0x6C), which puts com.x between "Zeta"
    // and the two "laser" rows. Those two tie on name, so the id puts com.a before com.b although
    // com.b was passed in first.
    for (const auto& r : rows) ids.push_back(r.pluginId);
    // "Zeta" before "laser": upper case first; the status row is named com.x.
    EXPECT_EQ(ids, (std::vector<std::string>{"com.c", "com.x", "com.a", "com.b"}));
}

TEST_F(PluginList, TheSameIdInTwoDirectoriesGivesTwoRows) {
    const auto rows = merge({package("com.same", "Same")}, {status("com.same", PluginState::Loaded, other() + "/s")});
    ASSERT_EQ(rows.size(), 2u);
    // One row has 0 and the other 1, so the sum is 1 whichever comes first. An id alone therefore
    // does not identify a row; its directory counts too.
    EXPECT_EQ(rows[0].otherDirectory + rows[1].otherDirectory, 1);
}

}  // namespace
}  // namespace orvane::plugin
