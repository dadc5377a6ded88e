// A state file whose save failed is saved once it can be: tried again at
// most once a second from the frame loop, with the newest choice, and once
// more at the close; the window says when it was saved, and the close says
// which choices are lost. A folder where the file should be makes the save
// fail until the folder is removed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "apps/gui/gui_state.hpp"
#include "apps/gui/gui_state_files.hpp"
#include "apps/gui/plugins_window.hpp"
#include "core/log.hpp"
#include "link/data_folder_claim.hpp"
#include "link/link_runtime.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace orvane::gui;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<fs::path> stateFiles() {
    return {enabledControllersFilePath(), disabledTypesFilePath(), defaultHostFilePath(), routesFilePath()};
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class StateFileRetry : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::test::processUserFolders();
        for (const auto& p : stateFiles()) fs::remove_all(p);
        captureLog();
    }
    void captureLog() {
        orvane::log::setSinks([this](std::string_view line) { infos_.emplace_back(line); },
                              [this](std::string_view line) { errors_.emplace_back(line); });
    }
    void TearDown() override {
        orvane_link::setStateFileWriterForTesting({});
        // Nothing waits or is being written for the next test.
        endLastStateFileSaves(Clock::now() + std::chrono::seconds(10));
        for (const auto& p : stateFiles()) fs::remove_all(p);
        // A save that succeeds takes a file's "saved" notice off.
        saveEnabledControllers({});
        saveDisabledControllerTypes({});
        saveDefaultHost("");
        saveHostRoutes({});
        for (const auto& p : stateFiles()) fs::remove_all(p);
        orvane::log::resetSinks();
    }

    // Retries as the frame loop does, a second apart on the seam, until no
    // save waits.
    static bool retriedUntilSaved() {
        auto now = Clock::now();
        return orvane::test::waitUntil([&] {
            retryUnsavedStateFiles(now += std::chrono::seconds(1));
            return stateFileNotices().empty();
        });
    }

    // The enabled controllers and the routes fail to save; then the routes
    // could be saved, but nothing has tried again.
    void twoSavesFailThenRoutesCanBeSaved() {
        fs::create_directory(enabledControllersFilePath());
        fs::create_directory(routesFilePath());
        saveEnabledControllers({"ctl-a"});
        saveHostRoutes({{"ctl-a", "idn"}});
        ASSERT_EQ(stateFileNotices().size(), 2u);
        fs::remove(routesFilePath());
        errors_.clear();
    }

    std::vector<std::string> infos_;
    std::vector<std::string> errors_;
};

struct Saver {
    const char* name;
    std::function<fs::path()> path;
    std::function<void()> save;
    const char* text;
};

}  // namespace

TEST_F(StateFileRetry, EachStateFileIsSavedOnceItCanBeAndTheWindowSaysSo) {
    const Saver savers[] = {
        {"enabled-controllers.txt", enabledControllersFilePath,
         [] {
             saveEnabledControllers({"ctl-b", "ctl-a"});
         },
         "ctl-a\nctl-b\n"},
        {"disabled-controller-types.txt", disabledTypesFilePath, [] { saveDisabledControllerTypes({"IDN"}); }, "IDN\n"},
        {"default-virtual-controller-host.txt", defaultHostFilePath, [] { saveDefaultHost("orvane"); }, "orvane\n"},
        {"controller-host-routes.txt", routesFilePath,
         [] {
             saveHostRoutes({{"ctl-a", "idn"}});
         },
         "ctl-a\tidn\n"},
    };
    for (const auto& s : savers) {
        SCOPED_TRACE(s.name);
        const fs::path path = s.path();
        fs::create_directory(path);
        s.save();
        ASSERT_EQ(stateFileNotices().size(), 1u);
        EXPECT_EQ(stateFileNotices()[0].rfind(std::string(s.name) + " could not be saved (", 0), 0u);

        // Freed, but the next try is not due: nothing is tried yet.
        fs::remove(path);
        EXPECT_FALSE(retryUnsavedStateFiles(Clock::time_point{}));

        ASSERT_TRUE(retriedUntilSaved()) << stateFileNotices()[0];
        EXPECT_EQ(read(path), s.text);
        EXPECT_EQ(stateFileSavedNotices(),
                  std::vector<std::string>{std::string(s.name) +
                                           " has now been saved: the last choice is kept for the next start."});
        EXPECT_TRUE(contains(infos_, "[GuiState] Saved " + path.string() + " after all: the last choice is kept\n"));

        // Its next save takes the notice off.
        s.save();
        EXPECT_TRUE(stateFileSavedNotices().empty());
    }
}

TEST_F(StateFileRetry, TheNewestChoiceIsWhatIsSaved) {
    const fs::path path = enabledControllersFilePath();
    fs::create_directory(path);
    saveEnabledControllers({"first"});
    saveEnabledControllers({"second"});
    // The same failure is said once.
    EXPECT_EQ(errors_.size(), 1u);
    ASSERT_EQ(stateFileNotices().size(), 1u);

    // Tries while it still fails change nothing.
    const auto now = Clock::now() + std::chrono::seconds(1);
    ASSERT_TRUE(retryUnsavedStateFiles(now));
    EXPECT_TRUE(orvane::test::waitUntil([&] { return retryUnsavedStateFiles(now + std::chrono::seconds(1)); }));
    EXPECT_TRUE(fs::is_directory(path));
    fs::remove(path);
    ASSERT_TRUE(retriedUntilSaved());
    EXPECT_EQ(read(path), "second\n");
    EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(StateFileRetry, TheCloseTriesOnceMoreAndSaysWhichChoiceIsLost) {
    const fs::path enabled = enabledControllersFilePath();
    const fs::path routes = routesFilePath();
    // Space for one of them before the window closes; no frame tried again.
    ASSERT_NO_FATAL_FAILURE(twoSavesFailThenRoutesCanBeSaved());

    beginLastStateFileSaves();
    EXPECT_TRUE(endLastStateFileSaves(Clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(read(routes), "ctl-a\tidn\n");
    EXPECT_TRUE(fs::is_directory(enabled));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].rfind("[GuiState] " + enabled.string() + " could not be saved (cannot replace ", 0), 0u)
        << errors_[0];
    EXPECT_TRUE(errors_[0].ends_with("Is a directory): the last choice is lost; make it again at the next start.\n"))
        << errors_[0];
    EXPECT_TRUE(stateFileNotices().empty());
    // Nothing waits after the close: a later frame tries nothing.
    fs::remove(enabled);
    retryUnsavedStateFiles(Clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(fs::exists(enabled));
}

// A restart: the new copy reads the choices at its start, so what can be
// saved is saved before it starts, and what cannot is said to be lost.
TEST_F(StateFileRetry, ARestartSavesWhatItCanBeforeTheNewCopyStarts) {
    orvane_link::LinkRuntime runtime;
    GuiState gui(runtime);
    captureLog();  // the runtime took the log's sinks
    ASSERT_NE(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
    const fs::path enabled = enabledControllersFilePath();
    const fs::path routes = routesFilePath();
    ASSERT_NO_FATAL_FAILURE(twoSavesFailThenRoutesCanBeSaved());

    gui.restartRequested = true;
    std::string routesAtStart;
    EXPECT_TRUE(restartIfRequested(gui, [&](std::string&) {
        routesAtStart = read(routes);
        return true;
    }));
    EXPECT_EQ(routesAtStart, "ctl-a\tidn\n");
    // Lost once the new copy has started: a start that fails keeps it (below).
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].rfind("[GuiState] " + enabled.string() + " could not be saved (", 0), 0u);
    EXPECT_TRUE(errors_[0].ends_with("): the last choice is lost; make it again at the next start.\n"));
    // As the exit after a restart: nothing is left to save, and the data folder is not taken again.
    beginLastStateFileSaves();
    EXPECT_TRUE(endLastStateFileSaves(Clock::now() + std::chrono::seconds(10)));
    const int folder = ::open(orvane_link::dataDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0) << "the data folder was taken again";
    ::close(folder);
    orvane_link::claimDataFolder();
}

// A restart whose new copy does not start: the program runs on, so the
// choice it could not save is still said and tried again, never lost.
TEST_F(StateFileRetry, AFailedRestartKeepsTryingTheChoicesItCouldNotSave) {
    orvane_link::LinkRuntime runtime;
    GuiState gui(runtime);
    captureLog();
    const fs::path enabled = enabledControllersFilePath();
    ASSERT_NO_FATAL_FAILURE(twoSavesFailThenRoutesCanBeSaved());

    gui.restartRequested = true;
    EXPECT_FALSE(restartIfRequested(gui, [](std::string& error) {
        error = "no program file";
        return false;
    }));
    EXPECT_EQ(pluginsWindowPanelState().message, "Restart failed: no program file");
    EXPECT_EQ(read(routesFilePath()), "ctl-a\tidn\n");
    EXPECT_TRUE(errors_.empty()) << errors_[0];
    const auto notices = stateFileNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("enabled-controllers.txt could not be saved (", 0), 0u) << notices[0];

    fs::remove(enabled);
    ASSERT_TRUE(retriedUntilSaved());
    EXPECT_EQ(read(enabled), "ctl-a\n");
    EXPECT_NE(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
}

// A save still being written when the restart's time is up: no new copy
// starts, and this one keeps the data folder, so no file is written by a
// process that no longer holds it.
TEST_F(StateFileRetry, ARestartStartsNoCopyWhileASaveIsStillBeingWritten) {
    orvane_link::LinkRuntime runtime;
    GuiState gui(runtime);
    captureLog();
    const fs::path enabled = enabledControllersFilePath();
    fs::create_directory(enabled);
    saveEnabledControllers({"ctl-a"});
    fs::remove(enabled);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    orvane_link::setStateFileWriterForTesting([open](const fs::path& path, const std::string& text) {
        open.wait();
        return orvane::platform::replaceFileContents(path, text);
    });

    gui.restartRequested = true;
    bool started = false;
    EXPECT_FALSE(restartIfRequested(gui, [&](std::string&) { return started = true; }));
    EXPECT_FALSE(started);
    EXPECT_EQ(pluginsWindowPanelState().message.rfind("Restart failed: a choice is still being saved", 0), 0u)
        << pluginsWindowPanelState().message;
    const int folder = ::open(orvane_link::dataDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_NE(::flock(folder, LOCK_EX | LOCK_NB), 0) << "the data folder was let go of under a save";
    ::close(folder);

    gate.set_value();
    ASSERT_TRUE(retriedUntilSaved());
    EXPECT_EQ(read(enabled), "ctl-a\n");
    orvane_link::setStateFileWriterForTesting({});
}
