/*
 * Checks which environment variable decides the data, plugin and temporary folders, and what is
 * used when none is set. Each row supplies a made-up environment through a lookup function, so the
 * results don't depend on the variables of the machine running the test. One last test uses the
 * real environment lookup.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/folders.hpp"
#include "test_support/param_name.hpp"

using namespace orvane::platform;

namespace {

// The returned lookup owns its map, so it stays valid after the caller's map is gone. A name not
// in the map gives nullopt, while a name mapped to "" gives an empty string, which lets a row tell
// unset from empty.
EnvironmentLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

struct FolderCase {
    const char* label;
    std::map<std::string, std::string> env;
    std::string data;
    std::string plugins;
    std::string temp;
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.label; }

class FolderRules : public ::testing::TestWithParam<FolderCase> {};

TEST_P(FolderRules, ResolveInOrder) {
    const auto& c = GetParam();
    auto env = fakeEnv(c.env);
    EXPECT_EQ(dataDirectoryPath(env).string(), c.data) << c.label;
    EXPECT_EQ(pluginDirectoryPath(env).string(), c.plugins) << c.label;
    EXPECT_EQ(tempDirectory(env).string(), c.temp) << c.label;
}

// The first row sets competing variables together to fix their order: APPDATA beats
// XDG_CONFIG_HOME, and TEMP beats TMP. With no home at all, data falls back to the temporary
// folder, but the plugin path stays empty.
INSTANTIATE_TEST_SUITE_P(
    Environments, FolderRules,
    ::testing::Values(
        FolderCase{"windows variables win",
                   {{"APPDATA", "/w/roam"},
                    {"LOCALAPPDATA", "/w/local"},
                    {"TEMP", "/w/temp"},
                    {"XDG_CONFIG_HOME", "/x/c"},
                    {"XDG_DATA_HOME", "/x/d"},
                    {"TMP", "/w/tmp"},
                    {"HOME", "/h"}},
                   "/w/roam/OrvaneLink",
                   "/w/local/Orvane/Plugins",
                   "/w/temp"},
        FolderCase{"xdg fallbacks",
                   {{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "/x/d"}, {"TMPDIR", "/x/t"}, {"HOME", "/h"}},
                   "/x/c/OrvaneLink",
                   "/x/d/Orvane/Plugins",
                   "/x/t"},
        FolderCase{"empty variables count as unset",
                   {{"APPDATA", ""}, {"LOCALAPPDATA", ""}, {"TEMP", ""}, {"TMP", "/t2"}, {"HOME", "/h"}},
                   "/h/.config/OrvaneLink",
                   "/h/.local/share/Orvane/Plugins",
                   "/t2"},
        FolderCase{"home only",
                   {{"HOME", "/home/op"}},
                   "/home/op/.config/OrvaneLink",
                   "/home/op/.local/share/Orvane/Plugins",
                   "/tmp"},
        FolderCase{"userprofile when no home",
                   {{"USERPROFILE", "/u"}},
                   "/u/.config/OrvaneLink",
                   "/u/.local/share/Orvane/Plugins",
                   "/tmp"},
        FolderCase{"nothing set", {}, "/tmp/OrvaneLink", "", "/tmp"},
        FolderCase{"no home: data under the temporary folder", {{"TMPDIR", "/x/t"}}, "/x/t/OrvaneLink", "", "/x/t"}),
    orvane::test::PrintedName());

TEST(FolderRulesProcess, ReadsRealEnvironment) {
    auto env = processEnvironment();
    EXPECT_FALSE(env("ORVANE_SURELY_UNSET_VARIABLE_FOR_TEST").has_value());
}

}  // namespace
