// orvane-link as a whole program under Xvfb, in a private network namespace,
// beside plugins that change what the whole process shares when their
// backend starts. A plugin's German locale (setlocale(LC_ALL, ""),
// setlocale(LC_NUMERIC, ""), std::locale::global) changes no number the
// window shows, reads, saves or passes on: a stored 0.75 shows as 0.750000,
// a typed 0.75 is applied and saved as 0.75, and a typed "0,25" is 0.25. A
// plugin's umask(0) leaves the store, after an install and a repair from the
// Plugins window, writable by its user alone, and the program a package
// ships keeps its execute bit: its plugin runs it with popen. A plugin that
// lowers the stack limit to 64 KB and the descriptor limit: Restart now in the
// Plugins window starts a GUI with the limits the first one started with,
// which draws its first frame.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/file_modes.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;
using orvane::test::MisbehavingPlugin;

// A file that does not exist yet reads as an empty string, so the tests can poll a plugin's mark
// file before the plugin has written it. Reading to the end instead of by size also suits /proc
// files, which report a size of 0.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// x and y count from the window's own corner, not the screen's: %1 is the first window that the
// search in xdotool() finds. A failure there returns only from that helper, so callers that must
// stop wrap the call in ASSERT_NO_FATAL_FAILURE.
void clickAt(const VirtualDisplay& display, int x, int y) {
    xdotool(display, {"mousemove", "--window", "%1", std::to_string(x), std::to_string(y), "click", "1"});
}

// r is {x0, y0, x1, y1} as reportedItem returns it: {10, 20, 110, 60} is clicked at 60, 40.
void clickCentre(const VirtualDisplay& display, const std::vector<int>& r) {
    clickAt(display, (r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
}

// What makes a plugin's setlocale(…, "") and std::locale("") take German.
std::map<std::string, std::string> germanEnvironment(const fs::path& mark) {
    // LOCPATH is where glibc looks for the compiled locale. LC_ALL outranks LANG and every single
    // LC_ variable, so a plugin that asks for LC_NUMERIC alone gets German too, whatever the
    // caller's environment holds.
    return {{"LOCPATH", ORVANE_TEST_LOCPATH},
            {"LANG", "de_DE.UTF-8"},
            {"LC_ALL", "de_DE.UTF-8"},
            {"ORVANE_TEST_PROCESS_STATE_MARK", mark.string()}};
}

// Numbers stay text here because the checks compare exact spelling: 0.25, 0.250000 and 0,25 must
// be told apart.
struct LocaleCase {
    // Becomes the end of the test's name, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    MisbehavingPlugin plugin;
    const char* stored;             // in settings.json before the start
    const char* storedShown;        // what the field shows of it
    std::vector<std::string> keys;  // typed into the field (xdotool key names)
    const char* typedShown;
    const char* saved;  // what settings.json holds and the plugin was given
};

// Each case types a value other than the stored one, so the text shown at the start cannot pass
// for the result of typing. LcAll types the German comma; the other two type a point, which a
// German reading would stop at.
const LocaleCase kLocaleCases[] = {
    {"LcAll",
     {ORVANE_TEST_PROCESS_STATE_LOCALE_ALL_PLUGIN, "com.example.localeall", "Process State Plugin localeall",
      "ProcessState_localeall"},
     "0.75",
     "0.750000",
     {"0", "comma", "2", "5"},
     "0.250000",
     "0.25"},
    {"LcNumeric",
     {ORVANE_TEST_PROCESS_STATE_LOCALE_NUMERIC_PLUGIN, "com.example.localenumeric",
      "Process State Plugin localenumeric", "ProcessState_localenumeric"},
     "0.25",
     "0.250000",
     {"0", "period", "7", "5"},
     "0.750000",
     "0.75"},
    {"CppGlobal",
     {ORVANE_TEST_PROCESS_STATE_LOCALE_GLOBAL_PLUGIN, "com.example.localeglobal", "Process State Plugin localeglobal",
      "ProcessState_localeglobal"},
     "0.25",
     "0.250000",
     {"0", "period", "7", "5"},
     "0.750000",
     "0.75"},
};

class GuiPluginLocale : public ::testing::TestWithParam<LocaleCase> {};

}  // namespace

TEST_P(GuiPluginLocale, ChangesNoNumberTheSettingEditorShowsReadsSavesOrPassesOn) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    const LocaleCase& c = GetParam();
    // Locals are destroyed in reverse order: the program goes first, then its scratch folder, then
    // the display it draws on. Keep this order when adding more.
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), c.plugin));
    const fs::path settings = program.pluginFolder() / "settings.json";
    // Written after installPlugin, which creates the plugin folder, and before the start, so that
    // the program finds the value when it loads its settings.
    orvane::test::writeBytes(settings, std::string("{\"schemaVersion\": 1, \"values\": [{\"controllerId\": \"\", ") +
                                           "\"key\": \"scale\", \"pluginId\": \"" + c.plugin.id + "\", \"value\": \"" +
                                           c.stored + "\"}]}\n");
    const fs::path mark = scratch.path() / "mark.txt";
    const std::string apply = std::string("settings-apply:") + c.plugin.id + ":";
    auto env = germanEnvironment(mark);
    // The entries are the names whose rectangles reportedItem looks up below. Both row and button
    // are given as prefixes, and reportedItem accepts any further characters up to the next space.
    env["ORVANE_GUI_TEST_ITEMS"] = "plugin-row:,setting:scale," + apply;
    ASSERT_TRUE(program.start(display.name(), "plugins", env));
    ASSERT_TRUE(program.process().waitForOutput(std::string("plugin ") + c.plugin.id + " state Loaded\n", 30s))
        << program.transcript();
    // The plugin did make German the process's locale.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return readFile(mark).find("locale ") != std::string::npos; }, 20s))
        << program.transcript();
    // setlocale changes nothing when the locale cannot be found. Without this check the test would
    // then pass under the plain C locale and say nothing about German.
    ASSERT_NE(readFile(mark).find("de_DE.UTF-8"), std::string::npos) << readFile(mark);
    ASSERT_TRUE(program.process().waitForOutput("windows shown 800 900\n", 30s)) << program.transcript();

    // The bare prefix matches any plugin's row and the last match wins, which is enough while one
    // plugin is installed.
    const auto row = reportedItem(program, "plugin-row:");
    ASSERT_TRUE(row) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(clickCentre(display, *row));
    // Shows that the stored text was read and printed with a point. Under German rules strtod
    // stops at the point, so 0.75 would become 0 and print as 0,000000.
    EXPECT_TRUE(program.process().waitForOutput(std::string("shows setting:scale ") + c.storedShown + "\n", 20s))
        << program.transcript();
    // The apply button scrolled into the Plugins window's view (it ends at y 580).
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            // Looked up anew in each round, since scrolling moves the button and the last reported
            // rectangle is the current one.
            const auto at = reportedItem(program, apply);
            // Index 3 is the bottom edge; 572 keeps the button 8 pixels clear of the view's end at
            // 580.
            if (at && (*at)[3] <= 572) return true;
            // Button 5 is the wheel turned down, here three notches with the pointer over the
            // window's middle. Returning false lets the next round read the new position.
            xdotool(display, {"mousemove", "--window", "%1", "400", "400", "click", "--repeat", "3", "5"});
            return false;
        },
        20s))
        << program.transcript();

    // Read only now, because the scrolling above also moved the field.
    const auto field = *reportedItem(program, "setting:scale");
    ASSERT_NO_FATAL_FAILURE(clickAt(display, field[0] + 20, (field[1] + field[3]) / 2));
    // No window manager runs on this display to give the window the keyboard, so it is focused
    // first. Ctrl+A selects the old text, the keys replace it and Return ends the edit: LcAll's
    // keys type 0,25 over 0.750000.
    std::vector<std::string> typing{"windowfocus", "--sync", "%1", "key", "ctrl+a"};
    typing.insert(typing.end(), c.keys.begin(), c.keys.end());
    typing.push_back("Return");
    ASSERT_NO_FATAL_FAILURE(xdotool(display, typing));
    EXPECT_TRUE(program.process().waitForOutput(std::string("shows setting:scale ") + c.typedShown + "\n", 20s))
        << program.transcript();
    // Each round looks for the message before it clicks, so a click that had no effect is
    // repeated, and one that comes twice applies the same value again.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            if (program.process().stdoutText().find("plugins message Setting applied\n") != std::string::npos)
                return true;
            clickCentre(display, *reportedItem(program, apply));
            return false;
        },
        20s))
        << program.transcript();
    // The newline ends the match, so a plugin given 0.250000 does not pass for one given 0.25.
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] { return readFile(mark).find(std::string("set scale=") + c.saved + "\n") != std::string::npos; }, 10s))
        << readFile(mark);
    // [^}]* keeps the key and the value within one entry of the list, and the closing quote rules
    // out extra digits such as 0.250000. The pattern needs the key to be written before the value.
    EXPECT_TRUE(std::regex_search(readFile(settings),
                                  std::regex(std::string("\"key\": \"scale\",[^}]*\"value\": \"") + c.saved + "\"")))
        << readFile(settings);
    EXPECT_TRUE(program.process().waitForOutput(std::string("shows setting:scale ") + c.typedShown + "\n", 1s));
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

// Uses the case's name in place of its index, so a failure reads as .../LcAll and not .../0.
INSTANTIATE_TEST_SUITE_P(Plugins, GuiPluginLocale, ::testing::ValuesIn(kLocaleCases),
                         [](const ::testing::TestParamInfo<LocaleCase>& each) { return std::string(each.param.name); });

namespace {

const MisbehavingPlugin kUmaskPlugin{ORVANE_TEST_PROCESS_STATE_UMASK_PLUGIN, "com.example.umaskzero",
                                     "Process State Plugin umaskzero", "ProcessState_umaskzero"};

// The plugin that runs "vendor-tool" beside its library, shipped with mode 0755.
fs::path vendorHelperPackage(const fs::path& scratch) {
    orvane::test::TestPackageOptions o;
    o.id = "com.example.vendorhelper";
    o.name = "Process State Plugin vendorhelper";
    o.controllerType = "ProcessState_vendorhelper";
    o.libraryBytes = readFile(ORVANE_TEST_PROCESS_STATE_HELPER_PLUGIN);
    orvane::test::ZipLayout layout = orvane::test::testPackage(o);
    auto tool = orvane::test::zipFile("bin/linux/vendor-tool", "#!/bin/sh\necho vendor tool ran\n");
    // The upper 16 bits of a ZIP entry's external attributes hold the Unix mode: 0100000 for a
    // regular file plus 0755, shifted to 0x81ED0000. That exceeds a signed int, hence the u. It
    // must be set before push_back, which copies the entry.
    tool.externalAttributes = 0100755u << 16;
    layout.entries.push_back(tool);
    const fs::path package = scratch / "vendorhelper.orvaneplugin";
    orvane::test::writeZip(package, layout);
    return package;
}

}  // namespace

TEST(GuiPluginUmask, AnInstallAndARepairFromThePluginsWindowLeaveTheStoreToItsUserAndThePackagesProgramRunnable) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kUmaskPlugin));
    const fs::path package = vendorHelperPackage(scratch.path());
    const fs::path choice = scratch.path() / "choice.txt";
    orvane::test::writeBytes(choice, package.string() + "\n");
    const fs::path mark = scratch.path() / "mark.txt";
    auto env = chooserEnvironment(scratch.path(), choice);
    env["ORVANE_TEST_PROCESS_STATE_MARK"] = mark.string();
    const fs::path store = program.pluginFolder();
    // Installs the chosen package by clicking the window's own button, so the unpacking runs
    // inside the process whose mask the plugin changed. `message` is the beginning of the text
    // expected after it.
    const auto installFromTheWindow = [&](const std::string& message) {
        ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
        // The click has to wait for the mask. An install that ran before it would use the mask
        // inherited from the test, and the mode check below would pass without trying anything.
        ASSERT_TRUE(orvane::test::waitUntil([&] { return readFile(mark).find("umask 0\n") != std::string::npos; }, 20s))
            << "the plugin never set its mask\n"
            << program.transcript();
        const auto install = lastPoint(program.process().stdoutText(), "plugins install ");
        ASSERT_TRUE(install) << program.transcript();
        xdotool(display, {"mousemove", "--window", "%1", install->first, install->second, "click", "1"});
        ASSERT_TRUE(program.process().waitForOutput("plugins message " + message, 30s)) << program.transcript();
        // Nothing of the store is writable by group or others; the tool runs.
        EXPECT_EQ(orvane::test::modesBeyond(store, 0755), std::vector<std::string>{});
    };
    // Restarts the program, since a newly installed plugin's native code loads only at a start,
    // and waits for the plugin to report what its tool printed. `env` is passed by copy, so it
    // serves each start.
    const auto toolRunsAtTheNextStart = [&] {
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
        // Taken after the old run has ended and before the new one starts: the search from this
        // offset skips the same line left in the mark file by an earlier run.
        const std::size_t before = readFile(mark).size();
        ASSERT_TRUE(program.startAfresh(display.name(), "plugins", env));
        ASSERT_TRUE(program.process().waitForOutput("plugin com.example.vendorhelper state Loaded\n", 30s))
            << program.transcript();
        EXPECT_TRUE(orvane::test::waitUntil(
            [&] { return readFile(mark).find("helper exit 0: vendor tool ran\n", before) != std::string::npos; }, 20s))
            << readFile(mark);
    };

    ASSERT_TRUE(program.start(display.name(), "plugins", env));
    ASSERT_NO_FATAL_FAILURE(installFromTheWindow("Plugin installed. Restart required to load native code.\n"));
    const auto revisions = [&] {
        std::vector<fs::path> found;
        for (const auto& e : fs::directory_iterator(store / "packages" / "com.example.vendorhelper"))
            found.push_back(e.path());
        return found;
    };
    // Directory order is unspecified, so front() below names a definite folder only because there
    // is exactly one.
    ASSERT_EQ(revisions().size(), 1u);
    const fs::path tool = revisions().front() / "bin/linux/vendor-tool";
    // The exact mode checks both sides: the execute bits survived unpacking, and the mask of 0
    // added no write bit for group or others.
    EXPECT_EQ(orvane::test::modeOf(tool), 0755u);
    ASSERT_NO_FATAL_FAILURE(toolRunsAtTheNextStart());

    // The tool loses its execute bit and its bytes; installing again repairs both.
    fs::permissions(tool, fs::perms::owner_read | fs::perms::owner_write);
    // The file is at 0600 now, still writable by its owner. The different text matters as well:
    // were only the mode restored, the tool would print "changed" and the next start's check would
    // fail.
    orvane::test::writeBytes(tool, "#!/bin/sh\necho changed\n");
    ASSERT_NO_FATAL_FAILURE(installFromTheWindow("Plugin repaired: its file " + tool.string() + " differs"));
    // The same path as before, so the repair has to restore the file in place and not in a second
    // revision folder.
    EXPECT_EQ(orvane::test::modeOf(tool), 0755u);
    ASSERT_NO_FATAL_FAILURE(toolRunsAtTheNextStart());
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

namespace {

const MisbehavingPlugin kLimitsPlugin{ORVANE_TEST_PROCESS_STATE_LIMITS_PLUGIN, "com.example.limits",
                                      "Process State Plugin limits", "ProcessState_limits"};

// The example point plugin's package, as its author ships it.
fs::path examplePackage(const fs::path& scratch) {
    orvane::test::ZipLayout example;
    example.entries.push_back(orvane::test::zipFile("manifest.json", readFile(ORVANE_EXAMPLE_MANIFEST)));
    example.entries.push_back(
        orvane::test::zipFile("bin/linux/libexample_point_plugin.so", readFile(ORVANE_EXAMPLE_PLUGIN)));
    const fs::path package = scratch / "example.orvaneplugin";
    orvane::test::writeZip(package, example);
    return package;
}

// The "Max stack size" and "Max open files" lines of /proc/<pid>/limits.
std::string stackAndFileLimits(const std::string& pid) {
    // A process that has gone gives an empty result.
    std::istringstream in(readFile("/proc/" + pid + "/limits"));
    std::string kept, line;
    while (std::getline(in, line)) {
        // rfind with position 0 tests only the line's start. The whole line is kept, so comparing
        // two results compares soft and hard limits together.
        if (line.rfind("Max stack size", 0) == 0 || line.rfind("Max open files", 0) == 0) kept += line + "\n";
    }
    return kept;
}

// The process other than `except` whose environment holds `entry`; empty when none lives.
std::string processWithEnvironment(const std::string& entry, pid_t except) {
    // Processes can end during the walk; their files then read as empty and they are passed over.
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // Skips entries that are not processes, and also "self", which would lead back to the
        // caller under another name.
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(except)) continue;
        const std::string environment = readFile(e.path() / "environ");
        // Entries in environ are separated by NUL bytes. Searching with one on each side matches a
        // whole entry, not a longer path that begins the same way. The string is built from a char
        // because the literal "\0" would convert to an empty string.
        if (environment.find(std::string(1, '\0') + entry + '\0') == std::string::npos) continue;
        const std::string stat = readFile(e.path() / "stat");
        // The state letter follows the program's name in parentheses, as in "1234 (name) S 1". The
        // name may itself hold spaces or parentheses, so the last ") " is taken. Z marks a process
        // that has ended but has not been reaped, which does not count as living.
        const auto close = stat.rfind(") ");
        if (close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0) return pid;
    }
    return {};
}

}  // namespace

TEST(GuiPluginLimits, RestartNowStartsAGuiWithTheLimitsTheProgramStartedWith) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    orvane::test::TempDir scratch;
    GuiProgram program;
    ASSERT_NO_FATAL_FAILURE(program.installPlugin(scratch.path(), kLimitsPlugin));
    const fs::path choice = scratch.path() / "choice.txt";
    // The package is a second plugin: installing it is what makes the Plugins window offer Restart
    // now.
    orvane::test::writeBytes(choice, examplePackage(scratch.path()).string() + "\n");
    const fs::path mark = scratch.path() / "mark.txt";
    auto env = chooserEnvironment(scratch.path(), choice);
    env["ORVANE_TEST_PROCESS_STATE_MARK"] = mark.string();
    env["ORVANE_GUI_TEST_ITEMS"] = "plugins-restart";
    ASSERT_TRUE(program.start(display.name(), "plugins", env));
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return readFile(mark).find("limits lowered\n") != std::string::npos; }, 20s))
        << "the plugin never lowered its limits\n"
        << program.transcript();
    // Limits pass from parent to child, so the test's own are those the program began with. The
    // next check makes sure the plugin really changed them in the program; otherwise equal limits
    // at the end would show nothing.
    const std::string started = stackAndFileLimits("self");
    ASSERT_NE(started, stackAndFileLimits(std::to_string(program.process().pid())));

    const auto install = lastPoint(program.process().stdoutText(), "plugins install ");
    ASSERT_TRUE(install) << program.transcript();
    xdotool(display, {"mousemove", "--window", "%1", install->first, install->second, "click", "1"});
    ASSERT_TRUE(program.process().waitForOutput("plugins message Plugin installed. Restart required", 30s))
        << program.transcript();
    // The button is reported only once the install asks for a restart. The wait also guarantees
    // that the lookup for the click below finds a rectangle.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, "plugins-restart").has_value(); }, 10s))
        << program.transcript();
    clickCentre(display, *reportedItem(program, "plugins-restart"));
    const auto status = program.waitForOrderlyEnd(20s);
    ASSERT_TRUE(status) << "still running after Restart now\n" << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();

    // The new copy draws its first frame; found by this run's environment
    // (its starter, a clone of the first, has ended by then), ended by this test.
    const std::string entry = "ORVANE_TEST_PROCESS_STATE_MARK=" + mark.string();
    // The restarted program is not the process that GuiProgram started, so this guard ends it on
    // every way out, a failed ASSERT included. Declared after the display and the scratch folder,
    // it runs before either is removed.
    struct EndIt {
        std::string entry;
        ~EndIt() {
            const auto left = [&] { return processWithEnvironment(entry, ::getpid()); };
            int tries = 0;
            // Several processes may carry the entry, so the search is repeated after each one, up
            // to four times. Each gets SIGTERM first.
            for (std::string pid = left(); !pid.empty() && tries < 4; pid = left(), ++tries) {
                ::kill(std::stoi(pid), SIGTERM);
                // Waits until the search no longer returns this pid; only when the time runs out
                // does SIGKILL follow. A zombie counts as gone, so nobody has to reap it here.
                if (!orvane::test::waitUntil([&] { return left() != pid; },
                                             orvane::test::programBound(std::chrono::seconds(20))))
                    ::kill(std::stoi(pid), SIGKILL);
            }
        }
    } endIt{entry};
    // Both copies write to the same output, where the first GUI already left one "first frame".
    // Waiting for the text alone would succeed at once, so two are counted.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return orvane::test::occurrences(program.process().stdoutText(), "first frame") >= 2; }, 30s))
        << "the restarted program drew no frame\n"
        << program.transcript();
    // Looked up after the frame was drawn, so that the pid belongs to the new GUI and not to the
    // short-lived process that started it.
    const std::string restarted = processWithEnvironment(entry, ::getpid());
    ASSERT_FALSE(restarted.empty()) << program.transcript();
    EXPECT_EQ(stackAndFileLimits(restarted), started);
}
