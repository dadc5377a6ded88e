// orvane-link as a whole program under Xvfb, in a private network namespace,
// with its data folder on a small file system that is full: a unit linked by
// a click links though its choice cannot be saved, and the window says so in
// red. Once space is freed the choice is saved within a few seconds, the
// window says it was saved, and the next start links the unit again. A
// choice still unsaved when the window closes is said to be lost.

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/idn_service_ids.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/small_disk.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;
namespace fs = std::filesystem;

namespace {

const std::string kUnit = "001122AABBCC";

// Clicks the unit's power button where the program last reported it.
void clickPowerButton(GuiProgram& program, const VirtualDisplay& display) {
    ASSERT_TRUE(program.process().waitForOutput("row " + kUnit + " power ", 30s)) << program.transcript();
    const auto at = lastPoint(program.process().stdoutText(), "row " + kUnit + " power ");
    ASSERT_TRUE(at) << program.transcript();
    std::string out;
    ASSERT_EQ(runTool({"xdotool", "search", "--sync", "--name", "^Orvane Link$", "mousemove", "--window", "%1",
                       at->first, at->second, "click", "1"},
                      display.name(), &out),
              0)
        << out;
}

// The program's data folder on a file system with no space left; the
// filler's removal frees it.
class FullDataFolder {
public:
    explicit FullDataFolder(const GuiProgram& program)
        : disk_(program.dataFolder(), 256 * 1024), filler_(program.dataFolder() / "filler") {}
    void fill() {
        ASSERT_EQ(disk_.error(), "");
        // What the program makes at its start, before no block is left.
        fs::create_directories(filler_.parent_path() / "logs");
        ASSERT_EQ(orvane::test::SmallDisk::fill(filler_), ENOSPC);
    }
    void free() { fs::remove(filler_); }

private:
    orvane::test::SmallDisk disk_;
    fs::path filler_;
};

// One unit, the window, and its data folder full: start() links the unit by
// a click, and the window says the choice could not be saved.
struct FullDiskRun {
    VirtualDisplay display;
    orvane::test::EtherDreamEmulator unit{orvane::test::etherDreamOnDefaultPorts()};
    GuiProgram program;
    FullDataFolder folder{program};

    void start() {
        ASSERT_NO_FATAL_FAILURE(startDisplay(display));
        ASSERT_NO_FATAL_FAILURE(folder.fill());
        ASSERT_TRUE(program.start(display.name()));
        ASSERT_NO_FATAL_FAILURE(clickPowerButton(program, display));
        ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); }, 20s)) << program.transcript();
        ASSERT_TRUE(
            program.process().waitForOutput("notice enabled-controllers.txt could not be saved (cannot write ", 20s))
            << program.transcript();
        EXPECT_TRUE(program.process().waitForOutput(
            "No space left on device): it is tried again about once a second; if no try succeeds, the last "
            "choice holds until the program ends, and no longer.\n",
            5s))
            << program.transcript();
        screenshot(display.name(), "full-disk-first-message");
        EXPECT_FALSE(fs::exists(program.dataFolder() / "enabled-controllers.txt"));
    }
};

}  // namespace

TEST(GuiFullDisk, AChoiceIsSavedOnceSpaceReturnsAndTheNextStartKeepsTheLink) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    FullDiskRun run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& [display, unit, program, folder] = run;

    folder.free();
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.process().waitForOutput(
        "notice enabled-controllers.txt has now been saved: the last choice is kept for the next start.\n",
        orvane::test::programBound(10s)))
        << program.transcript();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed);
    std::cout << "saved " << took.count() << " ms after the space was freed\n";
    EXPECT_EQ(program.enabledFile(), kUnit + "\n");

    // The window shows it in green where the red notice was.
    std::smatch m;
    const std::string out = program.process().stdoutText();
    const std::string after = out.substr(out.rfind("notices at "));
    ASSERT_TRUE(std::regex_search(after, m, std::regex("notices at (\\d+) (\\d+) (\\d+) (\\d+)\n"))) << out;
    const Picture pic = screenshot(display.name(), "saved-notice");
    const int r[4] = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
    EXPECT_GE(pic.count(r[0], r[1], r[2], r[3], [](int red, int g, int b) { return g >= 150 && red < 120 && b < 150; }),
              100);
    EXPECT_EQ(pic.count(r[0], r[1], r[2], r[3], [](int red, int g, int b) { return red >= 180 && g < 120 && b < 120; }),
              0);

    ASSERT_TRUE(requestClose(display.name()));
    const auto status = program.waitForOrderlyEnd(20s);
    ASSERT_TRUE(status) << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    EXPECT_EQ(program.err().find("the last choice is lost"), std::string::npos) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return !unit.connected(); }, 10s));

    // The next start links the unit without a click.
    ASSERT_TRUE(program.startAfresh(display.name()));
    EXPECT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); }, 30s)) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

namespace {

// The window closed, or SIGTERM, while the choice still cannot be saved.
void closeWithAChoiceUnsaved(bool bySignal) {
    FullDiskRun run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    auto& [display, unit, program, folder] = run;

    if (bySignal) {
        ASSERT_TRUE(program.process().signal(SIGTERM));
    } else {
        ASSERT_TRUE(requestClose(display.name()));
    }
    const auto status = program.waitForOrderlyEnd(20s);
    ASSERT_TRUE(status) << program.transcript();
    EXPECT_EQ(*status, 0) << program.transcript();
    const std::string lost = "[GuiState] " + (program.dataFolder() / "enabled-controllers.txt").string() +
                             " could not be saved (cannot write ";
    const std::string err = program.err();
    const auto at = err.find(lost);
    ASSERT_NE(at, std::string::npos) << program.transcript();
    EXPECT_NE(err.find("No space left on device): the last choice is lost; make it again at the next start.\n", at),
              std::string::npos)
        << program.transcript();
    EXPECT_FALSE(fs::exists(program.dataFolder() / "enabled-controllers.txt"));
}

}  // namespace

TEST(GuiFullDisk, AChoiceStillUnsavedWhenTheWindowClosesIsSaidToBeLost) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    closeWithAChoiceUnsaved(false);
}

TEST(GuiFullDisk, AChoiceStillUnsavedAtSigtermIsSaidToBeLost) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    closeWithAChoiceUnsaved(true);
}

// The IDN service ids on a full disk: the window says they could not be
// saved, as it says of the choices; once space returns they are saved within
// seconds, and the next start, without unit A, serves B under the id it had
// (given afresh it would be 1).
TEST(GuiFullDisk, TheServiceIdsAreSavedOnceSpaceReturnsAndTheNextStartKeepsThem) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(180s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    auto unitA = std::make_unique<orvane::test::EtherDreamEmulator>(orvane::test::idnUnitA());
    orvane::test::EtherDreamEmulator unitB(orvane::test::idnUnitB());
    GuiProgram program;
    FullDataFolder folder{program};
    const fs::path ids = program.dataFolder() / "idn-service-ids.txt";
    orvane::test::writeBytes(program.dataFolder() / "enabled-controllers.txt",
                             std::string(orvane::test::kIdnUnitA) + "\n" + orvane::test::kIdnUnitB + "\n");
    ASSERT_NO_FATAL_FAILURE(folder.fill());
    ASSERT_TRUE(program.start(display.name()));
    ASSERT_TRUE(program.process().waitForOutput("notice idn-service-ids.txt could not be saved (cannot write ", 60s))
        << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput(
        "No space left on device): it is tried again about once a second; if no try succeeds, the lasers' "
        "service ids hold until the program ends, and no longer.\n",
        5s))
        << program.transcript();
    screenshot(display.name(), "full-disk-ids-first-message");
    const auto map = orvane::test::waitForIdnServices({orvane::test::kIdnServiceA, orvane::test::kIdnServiceB}, 20s);
    ASSERT_EQ(map.size(), 2u) << orvane::test::describeIdnServices(map) << "\n" << program.transcript();
    const unsigned idB = map.at(orvane::test::kIdnServiceB);
    EXPECT_EQ(idB, 2u);
    EXPECT_FALSE(fs::exists(ids));

    folder.free();
    const auto freed = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.process().waitForOutput(
        "notice idn-service-ids.txt has now been saved: the lasers keep their service ids for the next start.\n",
        orvane::test::programBound(10s)))
        << program.transcript();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed);
    std::cout << "[ figures  ] service ids saved " << took.count() << " ms after the space was freed\n";
    EXPECT_NE(orvane::test::readWholeFile(ids).find("2\t"), std::string::npos) << orvane::test::readWholeFile(ids);
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    EXPECT_EQ(program.err().find("are lost"), std::string::npos) << program.transcript();

    unitA.reset();
    ASSERT_TRUE(program.startAfresh(display.name()));
    ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + orvane::test::kIdnUnitB + " state Linked\n", 60s))
        << program.transcript();
    const auto next = orvane::test::waitForIdnServices({orvane::test::kIdnServiceB}, 20s);
    std::cout << "[ figures  ] next start without A: " << orvane::test::describeIdnServices(next) << "\n";
    ASSERT_EQ(next.size(), 1u) << orvane::test::describeIdnServices(next) << "\n" << program.transcript();
    EXPECT_EQ(next.at(orvane::test::kIdnServiceB), idB) << program.transcript();
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}
