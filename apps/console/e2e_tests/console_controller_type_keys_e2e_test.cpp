// The console program's family keys given by hand, inside a private network
// namespace: a key no family has, and a plugin's id where a family key
// belongs, are each said in one line with the keys, and change nothing; the
// plugin's family key leaves its unit out; a held plugin's id given to
// --enable-controller-type is no mistake.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;
using orvane::test::occurrences;

std::vector<std::string> withDiscovery(std::vector<std::string> options) {
    auto all = orvane::test::discoveryWithin(3s);
    all.insert(all.end(), options.begin(), options.end());
    return all;
}

TEST(ConsoleControllerTypeKeys, AKeyNoFamilyHasAndAPluginsIdAreSaidWithTheKeysAndChangeNothing) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installExamplePlugin(scratch.path(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN), "");
    const std::string unknown = "no controller family has this key";
    const std::string unknownToEnable = unknown + " and no held plugin this id";
    const std::string itsKey = "com.example.point is a plugin id, its family key is ExamplePoint";

    std::size_t before = program.logSize();
    ASSERT_TRUE(program.startAfresh(
        withDiscovery({"--disable-controller-type", "Nobody", "--disable-controller-type", "com.example.point",
                       "--enable-controller-type", "Absent", "--enable-controller-type", "com.example.point"})));
    // The keys are not applied in anybody's place: the plugin's unit links.
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    EXPECT_NE(program.out().find("example-1"), std::string::npos) << program.transcript();
    program.stop();
    const std::string said = program.logSince(before);
    for (const std::string& line :
         {"--disable-controller-type Nobody: " + unknown + ". Family keys: ",
          "--disable-controller-type com.example.point: " + unknown + "; " + itsKey + ". Family keys: ",
          "--enable-controller-type Absent: " + unknownToEnable + ". Family keys: ",
          "--enable-controller-type com.example.point: " + unknownToEnable + "; " + itsKey + ". Family keys: "}) {
        EXPECT_EQ(occurrences(said, line), 1u) << line << "\n" << said;
    }
    // Each line lists the built-in families and the plugin's.
    for (auto at = said.find("Family keys: "); at != std::string::npos; at = said.find("Family keys: ", at + 1)) {
        const std::string keys = said.substr(at, said.find('\n', at) - at);
        EXPECT_NE(keys.find(" ExamplePoint,"), std::string::npos) << keys;
        EXPECT_NE(keys.find(" EtherDream,"), std::string::npos) << keys;
        EXPECT_NE(keys.find(" IDN,"), std::string::npos) << keys;
    }
    EXPECT_EQ(occurrences(program.err(), "Family keys: "), 4u) << program.transcript();

    // The family key the line gave leaves the plugin's unit out, and is said nowhere.
    before = program.logSize();
    ASSERT_TRUE(program.startAfresh(withDiscovery({"--disable-controller-type", "ExamplePoint"})));
    const auto leftOut = program.waitForOrderlyEnd(30s);
    ASSERT_TRUE(leftOut) << program.transcript();
    EXPECT_EQ(*leftOut, 1) << program.transcript();
    EXPECT_EQ(program.out().find("example-1"), std::string::npos) << program.transcript();
    EXPECT_EQ(program.logSince(before).find(unknown), std::string::npos) << program.logSince(before);

    // A held plugin's id asked for by hand ends its hold: no line.
    {
        std::ofstream held(program.pluginFolder() / ".plugin-held", std::ios::binary);
        held << "held com.example.point\t/old/libexample_point_plugin.so\tconnect_controller\n";
    }
    before = program.logSize();
    ASSERT_TRUE(program.startAfresh(withDiscovery({"--enable-controller-type", "com.example.point"})));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", 30s)) << program.transcript();
    program.stop();
    const std::string ended = program.logSince(before);
    EXPECT_EQ(occurrences(ended, "Plugin: com.example.point is no longer held"), 1u) << ended;
    EXPECT_EQ(ended.find(unknown), std::string::npos) << ended;
}

}  // namespace
