#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "apps/gui/item_rects.hpp"
#include "apps/gui/plugins_window.hpp"
#include "core/registry/plugin_directories.hpp"
#include "gui_fixture.hpp"
#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"
#include "plugin/plugin_list.hpp"
#include "plugin/store_install.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>

using namespace orvane::gui;
using orvane::gui::test::GuiFrames;

namespace {

class PluginsWindow : public GuiFrames {
protected:
    void SetUp() override {
        pluginsWindowPanelState() = PluginPanelState{};
        gui_->pluginsOpen = true;
    }
    void TearDown() override {
        setPackageChooserForTesting({});
        setFileDialogProgramForTesting("");
    }

    // The Plugins window alone, so its text is what the capture sees.
    std::string frameText() {
        return imgui_.frameText([&] { showPluginsWindow(*gui_); });
    }
    bool linkRunning() { return runtime_->snapshot().state == orvane_link::LinkState::Running; }
    // Frames until no install runs (the install is a background task).
    bool installDone() {
        return framesUntil([&] { return !pluginsWindowPanelState().installing; });
    }
    // The test package installed into the store as before this run, the
    // package written in `dir`.
    void installExampleBeforeThisRun(const std::filesystem::path& dir, orvane::plugin::StoreResult& installed) {
        const auto package = orvane::test::writeTestPackage(dir / "example.orvaneplugin");
        installed = orvane::plugin::installPluginPackageAt(orvane::core::primaryPluginDirectory(), package);
        ASSERT_TRUE(installed.ok) << installed.message;
    }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(PluginsWindow, EmptyStoreShowsNoticesAndInstallButton) {
    const auto text = frameText();
    EXPECT_TRUE(contains(text, "User plugin directory:")) << text;
    EXPECT_TRUE(contains(text, "Plugins are unsigned native code")) << text;
    EXPECT_TRUE(contains(text, "Install new plugin...")) << text;
    EXPECT_TRUE(contains(text, "No user-installed plugins found.")) << text;
    EXPECT_FALSE(contains(text, "Restart now")) << text;
}

// The injected chooser's path is what gets installed; a cancelled choice changes nothing.
TEST_F(PluginsWindow, InstallTakesTheChosenPath) {
    int asked = 0;
    std::optional<std::string> answer;
    setPackageChooserForTesting([&] {
        ++asked;
        return answer;
    });
    frame();
    click(itemRect("plugins-install")->centre());
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(pluginsWindowPanelState().message.empty());

    answer = "/nonexistent/x.orvaneplugin";
    click(itemRect("plugins-install")->centre());
    ASSERT_TRUE(installDone());
    EXPECT_EQ(asked, 2);
    // The failure names the file it was about.
    EXPECT_EQ(pluginsWindowPanelState().message,
              "Could not install x.orvaneplugin: Plugin package is not a regular file");
    EXPECT_TRUE(pluginsWindowPanelState().messageIsError);
}

// A package that waits for the start's plugin scan is no change made in this
// run: it asks for no restart.
TEST_F(PluginsWindow, APackageInstalledBeforeThisRunAsksForNoRestart) {
    orvane::test::TempDir dir;
    orvane::plugin::StoreResult installed;
    ASSERT_NO_FATAL_FAILURE(installExampleBeforeThisRun(dir.path(), installed));
    frame();
    const auto text = frameText();
    EXPECT_TRUE(contains(text, "Example Laser")) << text;
    EXPECT_FALSE(pluginsWindowPanelState().restartNeeded);
    EXPECT_FALSE(contains(text, "Restart the app for plugin changes to take effect.")) << text;
    EXPECT_TRUE(
        orvane::plugin::deactivatePluginPackageAt(orvane::core::primaryPluginDirectory(), "com.example.laser").ok);
}

// An active package whose folder is gone: its row says so and Remove takes it
// out of the store.
TEST_F(PluginsWindow, AnActivePackageWhoseFolderIsGoneHasARowWithItsReasonAndRemove) {
    orvane::test::TempDir dir;
    orvane::plugin::StoreResult installed;
    ASSERT_NO_FATAL_FAILURE(installExampleBeforeThisRun(dir.path(), installed));
    std::filesystem::remove_all(installed.path);
    {
        // As the next start finds it.
        std::lock_guard lock(orvane::plugin::storeMutex());
        orvane::plugin::verifiedPackageCache().clear();
    }
    // The frame hands the revision to the background verification and shows
    // the last known state until it is done.
    frame();
    orvane::plugin::finishBackgroundVerifications();
    frame();
    const auto rows = orvane::plugin::listPlugins();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].lastError, "Plugin com.example.laser is active but cannot be used: its folder " + installed.path +
                                     " is missing. Install its package again to repair it, or remove it.");
    ASSERT_TRUE(itemRect("plugin-remove:" + rows[0].path));
    click(itemRect("plugin-remove:" + rows[0].path)->centre());
    EXPECT_EQ(pluginsWindowPanelState().message, "Plugin deactivated.");
    EXPECT_TRUE(orvane::plugin::listPlugins().empty());
}

// A state file that cannot be read: the window names it with the way out
// instead of saying there are no plugins, and an install is refused with the
// same words while the file keeps every byte.
TEST_F(PluginsWindow, AStateFileThatCannotBeReadIsNamedAndRefusesInstallsWithTheWayOut) {
    orvane::test::TempDir dir;
    const auto package = orvane::test::writeTestPackage(dir.path() / "example.orvaneplugin");
    const std::string store = orvane::core::normalizePath(orvane::core::primaryPluginDirectory());
    const auto state = std::filesystem::path(store) / "state.json";
    std::filesystem::create_directories(store);
    std::ofstream(state) << "{ not json";
    const std::string text = "the plugin store's state file " + state.string() +
                             " is invalid or unreadable; no plugin is loaded from " + store +
                             " (the file is left as it is). Repair it or move it aside, then restart.";
    const auto shown = frameText();
    EXPECT_TRUE(contains(shown, "Plugin: " + text)) << shown;
    EXPECT_FALSE(contains(shown, "No user-installed plugins found.")) << shown;
    EXPECT_TRUE(itemRect("plugins-store-notice"));

    setPackageChooserForTesting([&] { return std::optional<std::string>(package); });
    click(itemRect("plugins-install")->centre());
    ASSERT_TRUE(installDone());
    EXPECT_EQ(pluginsWindowPanelState().message, "Could not install example.orvaneplugin: " + text);
    EXPECT_TRUE(pluginsWindowPanelState().messageIsError);
    std::ifstream in(state);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json");
    std::filesystem::remove(state);
    EXPECT_TRUE(contains(frameText(), "No user-installed plugins found."));
}

// A package installed through the chooser: the store's message in amber, the
// restart notice with "Restart now", and its row with the documents; the
// notice stays after the package is removed again.
TEST_F(PluginsWindow, InstallingAPackageShowsTheRestartNotice) {
    orvane::test::TempDir dir;
    const auto package = orvane::test::writeTestPackage(dir.path() / "example.orvaneplugin");
    setPackageChooserForTesting([&] { return std::optional<std::string>(package); });
    frame();
    click(itemRect("plugins-install")->centre());
    ASSERT_TRUE(installDone());
    const auto& panel = pluginsWindowPanelState();
    EXPECT_FALSE(panel.messageIsError) << panel.message;
    EXPECT_FALSE(panel.message.empty());
    EXPECT_TRUE(panel.restartNeeded);
    auto text = frameText();
    EXPECT_TRUE(contains(text, panel.message)) << text;
    EXPECT_TRUE(contains(text, "Restart now")) << text;
    EXPECT_TRUE(contains(text, "Restart the app for plugin changes to take effect.")) << text;
    EXPECT_TRUE(contains(text, "Example Laser")) << text;

    // The row opens to its details; README and License go to the opener, nothing else runs.
    std::vector<std::string> opened;
    PluginPanelCallbacks callbacks;
    callbacks.openPath = [&](const std::string& p) { opened.push_back(p); };
    const auto drawPanel = [&] {
        clearItemRects();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(700, 800));
        ImGui::Begin("panel");
        drawPluginManagerPanel(pluginsWindowPanelState(), callbacks, PluginPanelOptions{});
        ImGui::End();
    };
    imgui_.frame(drawPanel);
    const auto rows = orvane::plugin::listPlugins();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows.front();
    imgui_.clickAt(itemRect("plugin-row:" + row.path)->centre(), drawPanel);
    text = imgui_.frameText(drawPanel);
    EXPECT_TRUE(contains(text, "Plugin ID:")) << text;
    EXPECT_TRUE(contains(text, "com.example.laser")) << text;
    ASSERT_TRUE(itemRect("plugin-readme:" + row.path));
    imgui_.clickAt(itemRect("plugin-readme:" + row.path)->centre(), drawPanel);
    imgui_.clickAt(itemRect("plugin-license:" + row.path)->centre(), drawPanel);
    EXPECT_EQ(opened, (std::vector<std::string>{*row.readmePath, *row.licensePath}));

    imgui_.clickAt(itemRect("plugin-remove:" + row.path)->centre(), drawPanel);
    EXPECT_FALSE(pluginsWindowPanelState().messageIsError) << pluginsWindowPanelState().message;
    text = frameText();
    EXPECT_TRUE(contains(text, "Restart now")) << text;
}

// Without a dialog program the window asks for the path in a field.
TEST_F(PluginsWindow, NoDialogProgramOffersAPathField) {
    setFileDialogProgramForTesting("/nonexistent/zenity");
    frame();
    EXPECT_FALSE(itemRect("plugins-path-field"));
    click(itemRect("plugins-install")->centre());
    ASSERT_TRUE(framesUntil([&] { return itemRect("plugins-path-field").has_value(); }));
    setFileDialogProgramForTesting("");
    click(itemRect("plugins-path-field")->centre());
    for (char c : std::string("/nonexistent/y.orvaneplugin")) ImGui::GetIO().AddInputCharacter(c);
    frame();
    click(itemRect("plugins-path-install")->centre());
    ASSERT_TRUE(installDone());
    EXPECT_TRUE(pluginsWindowPanelState().messageIsError);
    EXPECT_FALSE(pluginsWindowPanelState().message.empty());
}

TEST_F(PluginsWindow, RestartNowAsksTheFrameLoop) {
    pluginsWindowPanelState().restartNeeded = true;
    frame();
    const auto text = frameText();
    EXPECT_TRUE(contains(text, "Restart the app for plugin changes to take effect.")) << text;
    ASSERT_TRUE(itemRect("plugins-restart"));
    click(itemRect("plugins-restart")->centre());
    EXPECT_TRUE(gui_->restartRequested);
}

// A restart stops the link before the new copy starts; when the start fails
// this copy keeps running, says why and links again.
TEST_F(PluginsWindow, RestartStopsTheLinkFirstAndSurvivesAFailedStart) {
    gui_->enabledControllerIds = {"a1"};
    scanTask(*gui_);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr; }));

    EXPECT_FALSE(restartIfRequested(*gui_, [](std::string&) { return true; }));  // nothing requested
    gui_->restartRequested = true;
    bool runningAtStart = true;
    EXPECT_FALSE(restartIfRequested(*gui_, [&](std::string& error) {
        runningAtStart = linkRunning();
        error = "cannot start orvane-link: No such file or directory";
        return false;
    }));
    EXPECT_FALSE(runningAtStart);
    EXPECT_FALSE(gui_->restartRequested);
    EXPECT_EQ(pluginsWindowPanelState().message, "Restart failed: cannot start orvane-link: No such file or directory");
    EXPECT_TRUE(pluginsWindowPanelState().messageIsError);
    ASSERT_TRUE(framesUntil([&] { return !gui_->anyTaskRunning() && link("a1") != nullptr && linkRunning(); }));

    // A copy that failed to start leaves this one holding the data folder.
    EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Sole);

    gui_->restartRequested = true;
    bool dataFolderFree = false;
    EXPECT_TRUE(restartIfRequested(*gui_, [&](std::string&) {
        runningAtStart = linkRunning();
        // As another program would: a lock on the folder itself.
        const int folder = ::open(orvane_link::dataDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dataFolderFree = folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0;
        if (folder >= 0) ::close(folder);
        return true;
    }));
    EXPECT_FALSE(runningAtStart);
    // The new copy finds the data folder free to hold.
    EXPECT_TRUE(dataFolderFree);
}
