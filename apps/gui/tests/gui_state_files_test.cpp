/*
 * Checks how the GUI's four choice files are read, repaired and written, on real files in the test
 * process's own data folder. A test writes raw bytes, calls a loader or saver, and compares both
 * the value returned and the bytes left on disk. Loading is not read-only: a damaged file is set
 * aside and rewritten by the load itself, so the files are inspected after it. Notices for the
 * window are kept outside the fixture and have to be cleared between cases.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "apps/gui/gui_state_files.hpp"
#include "core/damaged_file.hpp"
#include "core/log.hpp"
#include "link/runtime_logger.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::gui;
namespace fs = std::filesystem;

namespace {

class GuiStateFiles : public ::testing::Test {
protected:
    // Leaves no choice file, no set-aside copy and no damage notice behind from before. The
    // folders are set first because the paths below depend on them. fs::remove accepts a missing
    // file and also drops an empty folder, such as the one the failed-write test creates. The
    // damaged-file test calls this again by hand for a fresh start per case.
    void SetUp() override {
        orvane::test::processUserFolders();
        for (const auto& p :
             {enabledControllersFilePath(), disabledTypesFilePath(), defaultHostFilePath(), routesFilePath()}) {
            fs::remove(p);
            fs::remove(p.string() + ".damaged");
        }
        orvane::data_file::clearDamagedFileNoticesForTesting();
    }
    void TearDown() override { orvane::data_file::clearDamagedFileNoticesForTesting(); }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

}  // namespace

// Vertical tab and form feed stay part of an id, unlike with isspace, and blanks inside the text
// are left alone.
TEST(TrimWhitespace, OnlySpaceTabCrLf) {
    EXPECT_EQ(trimWhitespace(" \t id \r\n"), "id");
    EXPECT_EQ(trimWhitespace(" \t\r\n"), "");
    EXPECT_EQ(trimWhitespace("\vid\f"), "\vid\f");
    EXPECT_EQ(trimWhitespace("a b"), "a b");
}

TEST_F(GuiStateFiles, FilesLiveInTheDataFolder) {
    const fs::path data(orvane_link::dataDirectory());
    EXPECT_EQ(enabledControllersFilePath(), data / "enabled-controllers.txt");
    EXPECT_EQ(disabledTypesFilePath(), data / "disabled-controller-types.txt");
    EXPECT_EQ(defaultHostFilePath(), data / "default-virtual-controller-host.txt");
    EXPECT_EQ(routesFilePath(), data / "controller-host-routes.txt");
}

// Comment and blank lines are skipped and the rest is trimmed: " b ", "a" and "b" become the set
// {a, b}. Saving writes that set sorted with plain line feeds, so comments in the file do not
// survive a save.
TEST_F(GuiStateFiles, EnabledIdsCollapseAndRoundTripWithEitherLineEnd) {
    write(enabledControllersFilePath(), "# comment\r\n b \r\na\r\n\r\nb\n   \n#x\n");
    EXPECT_EQ(loadEnabledControllers(), (IdSet{"a", "b"}));
    saveEnabledControllers(loadEnabledControllers());
    EXPECT_EQ(read(enabledControllersFilePath()), "a\nb\n");
}

// An existing file without entries means that the user disabled nothing, which differs from having
// no file. Falling back to the defaults on an empty result would switch IDN off again after the
// user had enabled it.
TEST_F(GuiStateFiles, DisabledFamiliesDefaultOnlyWhenTheFileIsMissing) {
    const IdSet defaults{"IDN"};
    EXPECT_EQ(loadDisabledControllerTypes(defaults), defaults);
    write(disabledTypesFilePath(), "");
    EXPECT_TRUE(loadDisabledControllerTypes(defaults).empty());
    write(disabledTypesFilePath(), "# only a comment\n");
    EXPECT_TRUE(loadDisabledControllerTypes(defaults).empty());
    saveDisabledControllerTypes({"Helios", "AVB"});
    EXPECT_EQ(read(disabledTypesFilePath()), "AVB\nHelios\n");
    EXPECT_EQ(loadDisabledControllerTypes(defaults), (IdSet{"AVB", "Helios"}));
    fs::remove(disabledTypesFilePath());
    EXPECT_EQ(loadDisabledControllerTypes(defaults), defaults);
}

// Unlike the id list, this file has no comment lines: a leading "#" is part of the host id, and a
// second line is ignored.
TEST_F(GuiStateFiles, DefaultHostIsTheTrimmedFirstLineOnly) {
    EXPECT_EQ(loadDefaultHost(), "");
    write(defaultHostFilePath(), "# orvane\r\nidn\n");
    EXPECT_EQ(loadDefaultHost(), "# orvane");
    write(defaultHostFilePath(), "  orvane \r\n");
    EXPECT_EQ(loadDefaultHost(), "orvane");
    saveDefaultHost("idn");
    EXPECT_EQ(read(defaultHostFilePath()), "idn\n");
    saveDefaultHost("");
    // An empty choice is written without a line end. read() also returns "" for a missing file, so
    // this does not tell the two apart.
    EXPECT_EQ(read(defaultHostFilePath()), "");
}

struct RouteLine {
    const char* line;
    bool kept;
};

// Both sides are trimmed after the split, and a line counts only if both are then non-empty: "
// \torvane" has no id and "ctl-1\t   " has no host. Tabs after the first belong to the host, so
// "ctl-3\tidn\textra" gives the host "idn\textra".
TEST_F(GuiStateFiles, RouteLinesNeedAnIdAndAHostSplitAtTheFirstTab) {
    const RouteLine lines[] = {
        {"no-tab-here", false},           {"  \torvane", false},       {"ctl-1\t   ", false},
        {"  ctl-2  \t  orvane \r", true}, {"ctl-3\tidn\textra", true},
    };
    std::string text;
    for (const auto& l : lines) text += std::string(l.line) + "\n";
    write(routesFilePath(), text);
    const auto routes = loadHostRoutes();
    EXPECT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes.at("ctl-2"), "orvane");
    EXPECT_EQ(routes.at("ctl-3"), "idn\textra");
    // The others are damaged: the file is set aside, and the routes kept are saved anew.
    EXPECT_EQ(read(routesFilePath().string() + ".damaged"), text);
    EXPECT_EQ(read(routesFilePath()), "ctl-2\torvane\nctl-3\tidn\textra\n");
}

// Every file of the GUI's choices, by the data folder's rule: a damaged line
// is left out, the whole ones are kept, the file is set aside beside itself
// and written anew, and the window says so.
TEST_F(GuiStateFiles, ADamagedFileKeepsItsWholeLinesAndIsSetAsideAndSaid) {
    // The load functions flatten their results into one string, so a single loop can compare four
    // loaders with different return types. A last line without a line end is dropped even if it
    // looks usable, since "ctl-" or "orv" may be just the start of a longer id.
    const struct {
        const char* name;
        fs::path path;
        std::string text;
        std::function<std::string()> load;  // what the program takes from it
        // What load must return, with a comma after each entry; the default host comes as it is.
        std::string taken;
        std::string written;
        std::string damage;
    } cases[] = {
        {"enabled, cut short", enabledControllersFilePath(), "ctl-1\nctl-2\nctl-",
         [] {
             std::string ids;
             for (const auto& id : loadEnabledControllers()) ids += id + ",";
             return ids;
         },
         "ctl-1,ctl-2,", "ctl-1\nctl-2\n", "line 3 has no line end: it was cut short"},
        {"disabled families, cut short", disabledTypesFilePath(), "Helios\nAV",
         [] {
             std::string families;
             for (const auto& f : loadDisabledControllerTypes({"IDN"})) families += f + ",";
             return families;
         },
         "Helios,", "Helios\n", "line 2 has no line end: it was cut short"},
        {"default host, cut short", defaultHostFilePath(), "orv", [] { return loadDefaultHost(); }, "", "",
         "line 1 has no line end: it was cut short"},
        {"routes, cut short", routesFilePath(), "a\tidn\nb\torv",
         [] {
             std::string text;
             for (const auto& [c, h] : loadHostRoutes()) text += c + ">" + h + ",";
             return text;
         },
         "a>idn,", "a\tidn\n", "line 2 has no line end: it was cut short"},
        {"routes, a host missing", routesFilePath(), "a\tidn\nb\t\nc\n",
         [] {
             std::string text;
             for (const auto& [c, h] : loadHostRoutes()) text += c + ">" + h + ",";
             return text;
         },
         "a>idn,", "a\tidn\n",
         "line 2 is not a controller id, a tab and a host; line 3 is not a controller id, a tab and a host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the files and the notice of the case before, as several cases use the same path
        // and exactly one notice is expected below.
        SetUp();
        write(c.path, c.text);
        // This call does the repair, so it has to come before the two file checks that follow.
        EXPECT_EQ(c.load(), c.taken);
        EXPECT_EQ(read(c.path.string() + ".damaged"), c.text);
        EXPECT_EQ(read(c.path), c.written);
        const auto notices = stateFileNotices();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], c.path.filename().string() + " was damaged (" + c.damage + "): it was set aside as " +
                                  c.path.string() + ".damaged; the choices on its whole lines are kept and saved anew.")
            << notices[0];
        // What was saved anew reads whole at the next start.
        EXPECT_EQ(c.load(), c.taken);
        // Still one notice after the second load: the rewritten file was accepted as whole and not
        // set aside again.
        EXPECT_EQ(orvane::data_file::damagedFileNotices().size(), 1u);
    }
    // Only the first line of the default host is read: a cut line after it costs nothing.
    SetUp();
    write(defaultHostFilePath(), "idn\nor");
    EXPECT_EQ(loadDefaultHost(), "idn");
    EXPECT_TRUE(stateFileNotices().empty());
}

// Of two lines for the same id the last one counts. On saving, an entry with an empty id or an
// empty host is left out, because the loader would reject such a line as damaged.
TEST_F(GuiStateFiles, LaterRouteWinsAndSaveSortsAndSkipsEmpties) {
    write(routesFilePath(), "c\tidn\nc\torvane\n");
    EXPECT_EQ(loadHostRoutes().at("c"), "orvane");
    HostRoutes routes;
    routes["zeta"] = "idn";
    routes["alpha"] = "orvane";
    routes["mid"] = "";
    routes[""] = "idn";
    saveHostRoutes(routes);
    EXPECT_EQ(read(routesFilePath()), "alpha\torvane\nzeta\tidn\n");
}

TEST_F(GuiStateFiles, AFailedWriteIsReportedWithTheFileAndTheReason) {
    // A folder where the file should be: the write fails, says why, and nothing throws.
    std::vector<std::string> errors;
    // The error sink refers to the local vector, so the sinks are reset before the first ASSERT,
    // which could leave the test early and let the vector go.
    orvane::log::setSinks([](std::string_view) {}, [&](std::string_view line) { errors.emplace_back(line); });
    fs::create_directory(enabledControllersFilePath());
    EXPECT_NO_THROW(saveEnabledControllers({"a"}));
    orvane::log::resetSinks();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 matches only at the very start. The message is checked by its
    // beginning and its end, leaving the text between them open.
    EXPECT_EQ(
        errors[0].rfind("[GuiState] Cannot save " + enabledControllersFilePath().string() + ": cannot replace ", 0), 0u)
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with(": Is a directory; it is tried again about once a second\n")) << errors[0];
    EXPECT_TRUE(fs::is_directory(enabledControllersFilePath()));
    // The operator is told in the window until a save of that file succeeds.
    const auto notices = stateFileNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("enabled-controllers.txt could not be saved (cannot replace ", 0), 0u) << notices[0];
    EXPECT_TRUE(
        notices[0].ends_with("Is a directory): it is tried again about once a second; if no try succeeds, the "
                             "last choice holds until the program ends, and no longer."))
        << notices[0];
    // The folder is empty, so remove succeeds and the path is free for a file. The next save then
    // works and withdraws the failure notice.
    fs::remove(enabledControllersFilePath());
    saveEnabledControllers({"a"});
    EXPECT_TRUE(stateFileNotices().empty());
    // Said saved until the file's next save.
    EXPECT_EQ(stateFileSavedNotices().size(), 1u);
    saveEnabledControllers({"a"});
    EXPECT_TRUE(stateFileSavedNotices().empty());
}
