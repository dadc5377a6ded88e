// orvane-link as a whole program under Xvfb, in a private network namespace,
// with a plugin store that was damaged on disk: an active package whose
// library was overwritten, one whose archive was cut in half and one whose
// folder is gone. The start names the last two with a Remove each and asks
// for no restart; installing the first two again from the Plugins window
// repairs them, and the next start loads the example plugin and streams to
// its unit. A state file that cannot be read, and a library replaced by
// another plugin's, are named with the way out. Two programs on one data
// folder: the second saves no choices and says so, and the first one's
// linked units stay in the file, even when the folder's files were deleted;
// once the first ends, the second takes the folder over.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "plugin/settings_file.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/example_plugin_points.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void clickAt(const VirtualDisplay& display, const std::string& x, const std::string& y) {
    xdotool(display, {"mousemove", "--window", "%1", x, y, "click", "1"});
}

// Clicks the centre of the last reported rectangle of an item.
void clickItem(GuiProgram& program, const VirtualDisplay& display, const std::string& name) {
    ASSERT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, name).has_value(); }, 20s))
        << name << "\n"
        << program.transcript();
    const auto r = *reportedItem(program, name);
    clickAt(display, std::to_string((r[0] + r[2]) / 2), std::to_string((r[1] + r[3]) / 2));
}

void terminateAndExpectZero(GuiProgram& program) { ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s)); }

// The example point plugin as its author ships it, installed into `store`,
// counting what it receives into `countFile`. Its revision folder.
std::string installExample(const fs::path& scratch, const std::string& store, const fs::path& countFile) {
    orvane::test::ZipLayout layout;
    layout.entries.push_back(orvane::test::zipFile("manifest.json", readFile(ORVANE_EXAMPLE_MANIFEST)));
    layout.entries.push_back(
        orvane::test::zipFile("bin/linux/libexample_point_plugin.so", readFile(ORVANE_EXAMPLE_PLUGIN)));
    orvane::test::writeZip(scratch / "example.orvaneplugin", layout);
    const auto installed = orvane::plugin::installPluginPackageAt(store, (scratch / "example.orvaneplugin").string());
    EXPECT_TRUE(installed.ok) << installed.message;
    EXPECT_EQ(orvane::test::countExamplePointsInto(store, countFile), "");
    return installed.path;
}

// A zenity in `scratch`/bin that names the file `choice` holds; the PATH that finds it first.
std::string choosingZenity(const fs::path& scratch, const fs::path& choice) {
    const auto bin = scratch / "bin";
    writeFile(bin / "zenity", "#!/bin/sh\ncat '" + choice.string() + "'\n");
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    return bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

// A test package installed into `store`; its revision folder.
std::string installTestPackage(const fs::path& scratch, const std::string& store, const std::string& id) {
    orvane::test::TestPackageOptions o;
    o.id = id;
    o.name = id;
    const auto package = orvane::test::writeTestPackage(scratch / (id + ".orvaneplugin"), o);
    const auto installed = orvane::plugin::installPluginPackageAt(store, package);
    EXPECT_TRUE(installed.ok) << installed.message;
    return installed.path;
}

}  // namespace

TEST(GuiStore, DamagedPackagesAreNamedAtStartAndRepairedFromThePluginsWindow) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    GuiProgram program;
    orvane::test::TempDir scratch;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    const auto countFile = scratch.path() / "points.txt";
    const std::string example = installExample(scratch.path(), store, countFile);
    const std::string cut = installTestPackage(scratch.path(), store, "com.example.cut");
    const std::string gone = installTestPackage(scratch.path(), store, "com.example.gone");
    // A 32-bit copy over the example's library, half of one archive, and a whole folder gone.
    const fs::path library = fs::path(example) / "bin/linux/libexample_point_plugin.so";
    writeFile(library, std::string("\x7f"
                                   "ELF\x01\x01\x01",
                                   7) +
                           std::string(4096, '\0'));
    const std::string whole = readFile(fs::path(cut) / "archive.orvaneplugin");
    writeFile(fs::path(cut) / "archive.orvaneplugin", whole.substr(0, whole.size() / 2));
    fs::remove_all(gone);

    // The file dialog the window runs names the file that `choice` holds.
    const auto choice = scratch.path() / "choice.txt";
    ASSERT_TRUE(
        program.start(display.name(), "plugins",
                      {{"PATH", choosingZenity(scratch.path(), choice)}, {"ORVANE_GUI_TEST_ITEMS", "plugin-remove:"}}));

    // The library that is not this platform's fails to load; the two the
    // store cannot use are named with a Remove each.
    for (const char* id : {"com.example.point", "com.example.cut", "com.example.gone"}) {
        EXPECT_TRUE(program.process().waitForOutput("plugin " + std::string(id) + " state Failed to load\n", 30s))
            << id << "\n"
            << program.transcript();
    }
    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    EXPECT_TRUE(orvane::test::waitUntil([&] { return reportedItem(program, "plugin-remove:" + cut).has_value(); }, 10s))
        << program.transcript();
    EXPECT_TRUE(
        orvane::test::waitUntil([&] { return reportedItem(program, "plugin-remove:" + gone).has_value(); }, 10s))
        << program.transcript();
    const std::string named = "Plugin store: Plugin com.example.gone is active but cannot be used: its folder " + gone +
                              " is missing. Install its package again to repair it, or remove it.";
    const std::string cutNamed = "Plugin store: Plugin com.example.cut is active but cannot be used: its archive " +
                                 cut + "/archive.orvaneplugin is damaged (";
    // Logged once the start's plugin scan is done.
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] {
            const std::string log = program.linkLog();
            return log.find(named) != std::string::npos && log.find(cutNamed) != std::string::npos;
        },
        20s))
        << program.linkLog();
    // A start with the Plugins window open is no change that needs a restart.
    EXPECT_EQ(program.process().stdoutText().find("plugins restart 1"), std::string::npos) << program.transcript();

    // Installing the example again puts its library back.
    writeFile(choice, (scratch.path() / "example.orvaneplugin").string() + "\n");
    const auto install = lastPoint(program.process().stdoutText(), "plugins install ");
    ASSERT_TRUE(install) << program.transcript();
    clickAt(display, install->first, install->second);
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Plugin repaired: its library " + library.string() +
            " differs from the one in its package; the package's files were put back. Restart required to load "
            "native code.\n",
        30s))
        << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput("plugins restart 1\n", 5s)) << program.transcript();
    EXPECT_TRUE(readFile(library) == readFile(ORVANE_EXAMPLE_PLUGIN)) << "the library was not put back";

    // The cut archive too; the folder that is gone is removed. The restart
    // notice above the button moved it.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return lastPoint(program.process().stdoutText(), "plugins install ") != install; }, 10s))
        << program.transcript();
    const auto moved = lastPoint(program.process().stdoutText(), "plugins install ");
    writeFile(choice, (scratch.path() / "com.example.cut.orvaneplugin").string() + "\n");
    clickAt(display, moved->first, moved->second);
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Plugin repaired: its archive " + cut + "/archive.orvaneplugin is damaged (", 30s))
        << program.transcript();
    ASSERT_NO_FATAL_FAILURE(clickItem(program, display, "plugin-remove:" + gone));
    EXPECT_TRUE(program.process().waitForOutput("plugins message Plugin deactivated.\n", 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(program));

    // The next start loads the example and streams to its unit; nothing is
    // named, and it asks for no restart.
    writeFile(program.dataFolder() / "enabled-controllers.txt", "example-1\n");
    const std::size_t logBefore = program.linkLog().size();
    fs::remove(program.root() / "stdout.txt");
    fs::remove(program.root() / "stderr.txt");
    ASSERT_TRUE(program.start(display.name(), "plugins"));
    ASSERT_TRUE(program.process().waitForOutput("plugin com.example.point state Loaded\n", 30s))
        << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return program.linkLog().find("Link running.", logBefore) != std::string::npos; }, 30s))
        << program.linkLog();
    std::string error;
    // Two seconds of pattern: a window that draws beside the link may lose a
    // few points to trimming while the sender catches up, which this test is not about.
    EXPECT_TRUE(orvane::test::patternPointsArriveLit(countFile, error, 2000ms)) << error << "\n"
                                                                                << program.transcript();
    const std::string again = program.linkLog().substr(logBefore);
    EXPECT_EQ(again.find("cannot be used"), std::string::npos) << again;
    EXPECT_EQ(program.process().stdoutText().find("plugins restart 1"), std::string::npos) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(program));
}

// A store whose state file is not JSON: the Plugins window says what the
// console says (the file, that it is left as it is, the way out) where its
// other notices stand; an install is refused naming the file and the way
// out, and the file keeps every byte.
TEST(GuiStore, AStateFileThatCannotBeReadIsNamedInThePluginsWindowWithTheWayOut) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    GuiProgram program;
    orvane::test::TempDir scratch;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    installTestPackage(scratch.path(), store, "com.example.one");
    installTestPackage(scratch.path(), store, "com.example.two");
    const fs::path state = program.pluginFolder() / "state.json";
    const std::string invalid = "{\"activePackages\": {\"com.example.one\": ";
    writeFile(state, invalid);
    const auto choice = scratch.path() / "choice.txt";
    writeFile(choice, (scratch.path() / "com.example.two.orvaneplugin").string() + "\n");
    ASSERT_TRUE(program.start(display.name(), "plugins", {{"PATH", choosingZenity(scratch.path(), choice)}}));

    const std::string text = "the plugin store's state file " + state.string() +
                             " is invalid or unreadable; no plugin is loaded from " + store +
                             " (the file is left as it is). Repair it or move it aside, then restart.";
    EXPECT_TRUE(program.process().waitForOutput("plugins store Plugin: " + text + "\n", 30s)) << program.transcript();
    // The same words in the log, from the start's plugin scan.
    EXPECT_TRUE(
        orvane::test::waitUntil([&] { return program.linkLog().find("Plugin: " + text) != std::string::npos; }, 20s))
        << program.linkLog();

    ASSERT_TRUE(program.process().waitForOutput("windows shown", 30s)) << program.transcript();
    const auto install = lastPoint(program.process().stdoutText(), "plugins install ");
    ASSERT_TRUE(install) << program.transcript();
    clickAt(display, install->first, install->second);
    EXPECT_TRUE(program.process().waitForOutput(
        "plugins message Could not install com.example.two.orvaneplugin: " + text + "\n", 30s))
        << program.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(program));
    EXPECT_EQ(readFile(state), invalid);
}

// An active package whose library is another plugin's: the loader's own
// text, then the way out, in the log and in the package's row.
TEST(GuiStore, AnActiveLibraryReplacedByAnotherPluginsIsNamedWithTheWayOut) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    GuiProgram program;
    orvane::test::TempDir scratch;
    const std::string store = program.pluginFolder().string();
    fs::create_directories(store);
    const std::string example = installExample(scratch.path(), store, scratch.path() / "points.txt");
    const fs::path library = fs::path(example) / "bin/linux/libexample_point_plugin.so";
    fs::copy_file(ORVANE_TEST_STUCK_SEND_PLUGIN, library, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(program.start(display.name(), "plugins"));

    const std::string reason =
        "Native identity does not match manifest.json. Install its package again to repair it, or remove it.";
    EXPECT_TRUE(program.process().waitForOutput("plugin com.example.point error " + reason + "\n", 30s))
        << program.transcript();
    EXPECT_TRUE(orvane::test::waitUntil(
        [&] {
            return program.linkLog().find("Plugin: failed to load " + library.string() + ": " + reason) !=
                   std::string::npos;
        },
        20s))
        << program.linkLog();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(program));
}

// Two programs on one data folder, each on a display of its own: the first
// links the example's unit, the second (started before that click, after an
// operator deleted every hidden file of the folder) links an Ether Dream.
// The second saves no choices and says so in its window; the first one's
// unit stays in the file. Once the first ends, the second takes the folder,
// says when in its window and log, shows the choices the first left, and
// saves from then on.
TEST(GuiDataFolder, ASecondProgramSavesNoChoicesSaysSoAndTakesTheFolderOnceTheFirstEnds) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay displayA, displayB;
    ASSERT_NO_FATAL_FAILURE(startDisplay(displayA));
    ASSERT_NO_FATAL_FAILURE(startDisplay(displayB));
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram a, b;
    orvane::test::TempDir scratch;
    fs::create_directories(a.pluginFolder());
    installExample(scratch.path(), a.pluginFolder().string(), scratch.path() / "points.txt");
    ASSERT_TRUE(a.start(displayA.name()));
    ASSERT_TRUE(a.process().waitForOutput("row example-1 power ", 30s)) << a.transcript();
    // Tidied away: every hidden file of the data folder.
    for (const auto& entry : fs::directory_iterator(a.dataFolder()))
        if (!entry.is_directory() && entry.path().filename().string().front() == '.') fs::remove(entry.path());
    ASSERT_TRUE(b.start(displayB.name(), {}, a.sameFoldersEnvironment()));
    const std::string notice = "notice Another Orvane Link program uses this data folder (" + a.dataFolder().string() +
                               "); choices made here are not saved.\n";
    EXPECT_TRUE(b.process().waitForOutput(notice, 30s)) << b.transcript();
    EXPECT_EQ(a.process().stdoutText().find("notice Another"), std::string::npos) << a.transcript();

    ASSERT_NO_FATAL_FAILURE(clickPower(a, displayA, "example-1"));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return a.enabledFile() == "example-1\n"; }, 20s)) << a.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return a.linkLog().find("Link running.") != std::string::npos; }, 20s))
        << a.linkLog();
    ASSERT_NO_FATAL_FAILURE(clickPower(b, displayB, "001122AABBCC"));
    // The second program's link cannot serve the IDN port that the first one
    // holds; its window says so above the rows.
    EXPECT_TRUE(b.process().waitForOutput(
        "link failed IDN host could not start on 0.0.0.0:7255: bind() failed: Address already in use\n", 30s))
        << b.transcript();
    EXPECT_EQ(a.enabledFile(), "example-1\n");
    EXPECT_NE(a.linkLog().find("Another Orvane Link program uses this data folder"), std::string::npos) << a.linkLog();

    // The first ends: the second takes the folder and says when, in its window and its log.
    const std::size_t takenAt = b.process().stdoutText().size();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(a));
    EXPECT_EQ(a.enabledFile(), "example-1\n");
    const std::string taken = "The other Orvane Link program left this data folder (" + a.dataFolder().string() +
                              ") at ";
    ASSERT_TRUE(b.process().waitForOutput("notice " + taken, 30s)) << b.transcript();
    // One data folder: the first program's log is the second's.
    EXPECT_TRUE(orvane::test::waitUntil([&] { return a.linkLog().find(taken) != std::string::npos; }, 10s))
        << a.linkLog();
    // It shows the set the first program left: the unit it switched on while
    // second is off again, as that choice was never saved. Its next choice is
    // saved over that set.
    EXPECT_TRUE(waitForOutputAfter(b, takenAt, "row example-1 state Linked\n", 30s)) << b.transcript();
    EXPECT_TRUE(waitForOutputAfter(b, takenAt, "row 001122AABBCC state Off\n", 30s)) << b.transcript();
    ASSERT_NO_FATAL_FAILURE(clickPower(b, displayB, "001122AABBCC"));
    EXPECT_TRUE(orvane::test::waitUntil([&] { return a.enabledFile() == "001122AABBCC\nexample-1\n"; }, 20s))
        << a.enabledFile() << "\n"
        << b.transcript();
    ASSERT_NO_FATAL_FAILURE(terminateAndExpectZero(b));
}
