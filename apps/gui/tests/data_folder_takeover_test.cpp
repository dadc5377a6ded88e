// A second program takes the data folder over once the first ends: every
// file of choices the first one left is read again and shown, what was chosen
// here while second is dropped, the link follows the files, and only changes
// made from then on are saved. A file that cannot be read then is named and
// left as it is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "apps/gui/gui_state.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "drivers/avb/avb_settings.hpp"
#include "drivers/avb/avb_settings_format.hpp"
#include "gui_fixture.hpp"
#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;
using orvane::gui::test::slurp;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> choiceFiles() {
    return {enabledControllersFilePath(), disabledTypesFilePath(), defaultHostFilePath(), routesFilePath(),
            orvane::avb::avbSettingsPath()};
}

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void clearAvb() {
    orvane::avb::setSelectedInterfaces({});
    orvane::avb::setHalfXyBanks({});
}

// This program started second: the first one holds the data folder with a
// lock on the folder itself, as a program does.
class DataFolderTakeover : public GuiFrames {
protected:
    DataFolderTakeover() {
        for (const auto& p : choiceFiles()) fs::remove_all(p);
        clearAvb();
        orvane_link::releaseDataFolder();
        first_ = ::open(orvane_link::dataDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(::flock(first_, LOCK_EX | LOCK_NB), 0);
        EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
    }
    ~DataFolderTakeover() override {
        if (first_ >= 0) ::close(first_);
        // Claimed afresh, as a program does at its start.
        orvane_link::releaseDataFolder();
        orvane_link::claimDataFolder();
        clearAvb();
        for (const auto& p : choiceFiles()) fs::remove_all(p);
    }

    // This program links a1 on its own, as the second: nothing is saved.
    void linkA1WhileSecond() {
        scanTask(*gui_);
        ASSERT_TRUE(framesUntil([&] { return !gui_->scanBusy && gui_->snapshot.hasScanResults; }));
        frame();
        click(row("a1").powerCentre());
        ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));
        ASSERT_FALSE(fs::exists(enabledControllersFilePath()));
    }
    // The first program ends; the next frame's try takes the folder.
    void firstEndsAndAFrameTakesOver() {
        ::close(first_);
        first_ = -1;
        gui_->nextDataFolderTry = {};
        frame();
        ASSERT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Sole);
    }
    bool settled() { return !gui_->anyTaskRunning() && !gui_->applyPending && !gui_->rescanPending; }

    int first_ = -1;
};

}  // namespace

TEST_F(DataFolderTakeover, EveryFileTheFirstProgramLeftIsShownAndLinkedAndOnlyLaterChangesAreSaved) {
    ASSERT_NO_FATAL_FAILURE(linkA1WhileSecond());

    // What the first program saved meanwhile, one choice in every file.
    writeText(enabledControllersFilePath(), "a2\n");
    writeText(routesFilePath(), "a2\tgui-first\n");
    writeText(defaultHostFilePath(), "gui-second\n");
    writeText(disabledTypesFilePath(), "Beta\nIDN\n");
    const orvane::avb::AvbSettings avb{{{"desk", 48000}}, {"desk:2"}};
    writeText(orvane::avb::avbSettingsPath(), orvane::avb::formatAvbSettings(avb));
    std::vector<std::string> left;
    for (const auto& p : choiceFiles()) left.push_back(slurp(p));

    ASSERT_NO_FATAL_FAILURE(firstEndsAndAFrameTakesOver());
    EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a2"}));
    EXPECT_EQ(gui_->hostRoutes, (HostRoutes{{"a2", "gui-first"}}));
    EXPECT_EQ(gui_->options.virtualControllerId, "gui-second");
    EXPECT_EQ(gui_->editedDisabledTypes, (IdSet{"Beta", "IDN"}));
    EXPECT_EQ(gui_->options.disabledControllerTypes, (IdSet{"Beta", "IDN"}));
    EXPECT_EQ(orvane::avb::selectedInterfaces(), avb.selections);
    EXPECT_EQ(orvane::avb::halfXyBanks(), avb.halfXyBanks);

    // The link follows the files: a2 on its route, a1 no more.
    ASSERT_TRUE(framesUntil([&] { return settled() && link("a2") != nullptr && link("a1") == nullptr; }));
    EXPECT_EQ(link("a2")->hostId, "gui-first");
    EXPECT_EQ(gui_->snapshot.state, orvane_link::LinkState::Running);

    // Reading them saved nothing over them; the window says whose choices it
    // shows, as good news, not among what went wrong.
    for (std::size_t k = 0; k < left.size(); ++k) EXPECT_EQ(slurp(choiceFiles()[k]), left[k]) << choiceFiles()[k];
    EXPECT_TRUE(stateFileNotices().empty()) << ::testing::PrintToString(stateFileNotices());
    const auto notices = stateFileSavedNotices();
    ASSERT_FALSE(notices.empty());
    const std::string start = "The other Orvane Link program left this data folder (" + orvane_link::dataDirectory() +
                              ") at ";
    const std::string end =
        "; this program now shows the choices that program left and saves changes made from "
        "then on.";
    EXPECT_EQ(notices.front().rfind(start, 0), 0u) << notices.front();
    EXPECT_EQ(notices.front().substr(start.size() + 8), end) << notices.front();

    // A change from then on is saved, over the set the first program left.
    click(row("a1").powerCentre());
    EXPECT_EQ(slurp(enabledControllersFilePath()), "a1\na2\n");
    ASSERT_TRUE(framesUntil([&] { return settled() && link("a1") != nullptr && link("a2") != nullptr; }));
}

// Files the first program removed read as at a first start: this program's
// own choices while second do not come back.
TEST_F(DataFolderTakeover, NoFilesLeftMeansTheDefaultsAndTheLinkStops) {
    ASSERT_NO_FATAL_FAILURE(linkA1WhileSecond());
    orvane::avb::setSelectedInterfaces({{"desk", 48000}});
    gui_->hostRoutes["a1"] = "gui-second";

    ASSERT_NO_FATAL_FAILURE(firstEndsAndAFrameTakesOver());
    EXPECT_TRUE(gui_->enabledControllerIds.empty());
    EXPECT_TRUE(gui_->hostRoutes.empty());
    EXPECT_EQ(gui_->editedDisabledTypes, orvane_link::LinkOptions{}.disabledControllerTypes);
    EXPECT_TRUE(orvane::avb::selectedInterfaces().empty());
    ASSERT_TRUE(framesUntil([&] { return settled() && gui_->snapshot.state != orvane_link::LinkState::Running; }));
    EXPECT_EQ(link("a1"), nullptr);
    for (const auto& p : choiceFiles()) EXPECT_FALSE(fs::exists(p)) << p;
}

// A file the first program left that cannot be read is named, its choices
// are the defaults as at start, and no later change is saved over it.
TEST_F(DataFolderTakeover, AFileThatCannotBeReadAtTheTakeoverIsNamedAndLeftAsItIs) {
    ASSERT_NO_FATAL_FAILURE(linkA1WhileSecond());
    const std::string damaged("a2\n\0\x01", 5);
    writeText(enabledControllersFilePath(), damaged);

    ASSERT_NO_FATAL_FAILURE(firstEndsAndAFrameTakesOver());
    EXPECT_TRUE(gui_->enabledControllerIds.empty());
    const std::string named =
        "enabled-controllers.txt cannot be used (not a text file (byte 0x00 at offset 3)): "
        "choices are not saved to it. Fix or remove " +
        enabledControllersFilePath().string() + ", then restart.";
    const auto notices = stateFileNotices();
    EXPECT_NE(std::find(notices.begin(), notices.end(), named), notices.end()) << ::testing::PrintToString(notices);

    ASSERT_TRUE(framesUntil([&] { return settled() && link("a1") == nullptr; }));
    click(row("a2").powerCentre());
    EXPECT_EQ(gui_->enabledControllerIds, (IdSet{"a2"}));
    EXPECT_EQ(slurp(enabledControllersFilePath()), damaged);
}
