#include <gtest/gtest.h>

#include <fstream>

#include "apps/gui/gui_state_files.hpp"
#include "core/log.hpp"
#include "link/runtime_logger.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::gui;
namespace fs = std::filesystem;

namespace {

class GuiStateFiles : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::test::processUserFolders();
        for (const auto& p :
             {enabledControllersFilePath(), disabledTypesFilePath(), defaultHostFilePath(), routesFilePath()}) {
            fs::remove(p);
        }
    }
    static void write(const fs::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

}  // namespace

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

TEST_F(GuiStateFiles, EnabledIdsCollapseAndRoundTripWithEitherLineEnd) {
    write(enabledControllersFilePath(), "# comment\r\n b \r\na\r\n\r\nb\n   \n#x\n");
    EXPECT_EQ(loadEnabledControllers(), (IdSet{"a", "b"}));
    saveEnabledControllers(loadEnabledControllers());
    EXPECT_EQ(read(enabledControllersFilePath()), "a\nb\n");
}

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

TEST_F(GuiStateFiles, DefaultHostIsTheTrimmedFirstLineOnly) {
    EXPECT_EQ(loadDefaultHost(), "");
    write(defaultHostFilePath(), "# orvane\r\nidn\n");
    EXPECT_EQ(loadDefaultHost(), "# orvane");
    write(defaultHostFilePath(), "  orvane \r\n");
    EXPECT_EQ(loadDefaultHost(), "orvane");
    saveDefaultHost("idn");
    EXPECT_EQ(read(defaultHostFilePath()), "idn\n");
    saveDefaultHost("");
    EXPECT_EQ(read(defaultHostFilePath()), "");
}

struct RouteLine {
    const char* line;
    bool kept;
};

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
}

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
    orvane::log::setSinks([](std::string_view) {}, [&](std::string_view line) { errors.emplace_back(line); });
    fs::create_directory(enabledControllersFilePath());
    EXPECT_NO_THROW(saveEnabledControllers({"a"}));
    orvane::log::resetSinks();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind("[GuiState] Cannot save " + enabledControllersFilePath().string() + ": cannot replace ", 0), 0u)
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with(": Is a directory\n")) << errors[0];
    EXPECT_TRUE(fs::is_directory(enabledControllersFilePath()));
    // The operator is told in the window until a save of that file succeeds.
    const auto notices = stateFileNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("enabled-controllers.txt could not be saved (cannot replace ", 0), 0u) << notices[0];
    EXPECT_TRUE(notices[0].ends_with("Is a directory): the last choice holds until the program ends.")) << notices[0];
    fs::remove(enabledControllersFilePath());
    saveEnabledControllers({"a"});
    EXPECT_TRUE(stateFileNotices().empty());
    // Said saved until the file's next save.
    EXPECT_EQ(stateFileSavedNotices().size(), 1u);
    saveEnabledControllers({"a"});
    EXPECT_TRUE(stateFileSavedNotices().empty());
}
