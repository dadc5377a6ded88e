// The trial load: the helper's answer read as untrusted text, and real
// libraries tried in the helper program (a constructor that hangs, one that
// crashes, a good plugin and one whose table is refused), all at once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process_spawn.hpp"
#include "plugin/containment/trial_load.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

TEST(TrialAnswer, OnlyAWholeAnswerOfItsVersionIsRead) {
    for (const TrialAnswer answer :
         {TrialAnswer::Loaded, TrialAnswer::OpenFailed, TrialAnswer::NoEntry, TrialAnswer::Rejected}) {
        const std::string text = formatTrialAnswer(answer);
        ASSERT_EQ(parseTrialAnswer(text), answer) << text;
        // Cut anywhere: no answer.
        for (std::size_t n = 0; n < text.size(); ++n) EXPECT_EQ(parseTrialAnswer(text.substr(0, n)), std::nullopt) << n;
    }
    const std::string good = formatTrialAnswer(TrialAnswer::Loaded);
    const std::string garbage[] = {
        "",
        "loaded\n",
        "orvane-plugin-check 2\noutcome loaded\nend\n",
        "orvane-plugin-check 1\noutcome sure\nend\n",
        "orvane-plugin-check 1\noutcome loaded \nend\n",
        "orvane-plugin-check 1\noutcome loaded\nend\nend\n",
        "orvane-plugin-check 1\r\noutcome loaded\r\nend\r\n",
        std::string("orvane-plugin-check 1\noutcome loaded\0\nend\n", 42),
        "plugin says hi\n" + good,
        good + "plugin says hi\n",
        // Longer than any answer, whole or not.
        good + std::string(kMaxTrialAnswerBytes, 'x'),
        "orvane-plugin-check 1\noutcome " + std::string(kMaxTrialAnswerBytes, 'l') + "\nend\n",
    };
    for (const auto& text : garbage) EXPECT_EQ(parseTrialAnswer(text), std::nullopt) << text;
}

TEST(TrialLoad, EachLibraryIsTriedInAProcessOfItsOwnAllAtOnce) {
    using namespace std::chrono_literals;
    using test::kCtorCrash;
    using test::kCtorHang;
    const auto bound = 3s;
    const auto started = std::chrono::steady_clock::now();
    const auto outcomes = trialLoadLibraries({kCtorHang.library, kCtorCrash.library, ORVANE_EXAMPLE_PLUGIN,
                                              ORVANE_TEST_WRONG_ABI_PLUGIN, kCtorHang.library},
                                             bound);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(outcomes.size(), 5u);
    EXPECT_EQ(outcomes[0].result, TrialResult::Hung) << outcomes[0].detail;
    EXPECT_EQ(trialHoldReason(outcomes[0], bound), "its library did not finish loading within 3 s");
    EXPECT_EQ(trialHoldReason(outcomes[0]), "its library did not finish loading within 5 s");
    EXPECT_EQ(outcomes[1].result, TrialResult::Crashed) << outcomes[1].detail;
    EXPECT_EQ(trialHoldReason(outcomes[1]), "crashed while loading (SIGSEGV)");
    // A refused table is the program's to name: the library itself loaded.
    EXPECT_EQ(outcomes[2].result, TrialResult::Passed) << outcomes[2].detail;
    EXPECT_EQ(outcomes[3].result, TrialResult::Passed) << outcomes[3].detail;
    EXPECT_EQ(outcomes[4].result, TrialResult::Hung) << outcomes[4].detail;
    // Two hanging libraries cost one bound, not two.
    EXPECT_LT(took, 2 * bound - 500ms);
    // Every helper was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(TrialLoad, AHelperThatIsNotThereOrDoesNotAnswerPassesNothing) {
    using namespace std::chrono_literals;
    const auto missing = trialLoadWith("/nonexistent/orvane-plugin-check", {ORVANE_EXAMPLE_PLUGIN}, 2s);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].result, TrialResult::NoChecker);
    EXPECT_NE(missing[0].detail.find("/nonexistent/orvane-plugin-check"), std::string::npos) << missing[0].detail;
    // A program that says nothing, or something else, and ends: not passed.
    for (const char* other : {"/bin/true", "/bin/echo"}) {
        const auto outcome = trialLoadWith(other, {ORVANE_EXAMPLE_PLUGIN}, 2s);
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(outcome[0].result, TrialResult::Exited) << other;
        EXPECT_EQ(trialHoldReason(outcome[0]), "exited while loading (no readable answer)");
    }
    const auto failing = trialLoadWith("/bin/false", {ORVANE_EXAMPLE_PLUGIN}, 2s);
    EXPECT_EQ(trialHoldReason(failing.at(0)), "exited while loading (exit code 1)");
    std::string lookedIn;
    EXPECT_TRUE(findPluginCheckProgram(lookedIn)) << lookedIn;
}

// Whether a process runs with `argument` on its command line.
bool processWithArgument(const std::string& argument) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (line.find(argument) != std::string::npos && line.find(kPluginCheckProgramName) != std::string::npos)
            return true;
    }
    return false;
}

// A program killed from outside while a constructor hangs in its helper
// leaves no helper behind. The program here is a shell that started the helper.
TEST(TrialLoad, AHelperEndsWithTheProgramThatStartedIt) {
    test::TempDir dir;
    const std::string library = (dir.path() / "libhang-at-load.so").string();
    std::filesystem::copy_file(test::kCtorHang.library, library);
    const std::string mark = (dir.path() / "inside").string();
    std::string lookedIn;
    const auto helper = findPluginCheckProgram(lookedIn);
    ASSERT_TRUE(helper) << lookedIn;
    ::setenv("ORVANE_TEST_STUCK_MARK", mark.c_str(), 1);
    std::string error;
    const auto program = platform::spawnProcess(
        {"/bin/sh", {"sh", "-c", "\"$0\" \"$1\" >/dev/null 2>&1 & wait", helper->string(), library}}, error);
    ::unsetenv("ORVANE_TEST_STUCK_MARK");
    ASSERT_TRUE(program) << error;
    const bool inside = test::waitUntil([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30));
    ::kill(*program, SIGKILL);
    ::waitpid(*program, nullptr, 0);
    ASSERT_TRUE(inside) << "the constructor never ran";
    EXPECT_TRUE(test::waitUntil([&] { return !processWithArgument(library); }, std::chrono::seconds(10)))
        << "the helper outlived its program";
}

// Installed, the programs are in bin/ and the helper in libexec/orvane-link/.
TEST(TrialLoad, TheHelperIsLookedForBesideTheProgramAndWhereItIsInstalled) {
    const auto places = pluginCheckPlaces("/opt/orvane/bin/orvane-link");
    ASSERT_GE(places.size(), 2u);
    EXPECT_EQ(places[0], std::filesystem::path("/opt/orvane/bin/orvane-plugin-check"));
    EXPECT_EQ(places[1], std::filesystem::path("/opt/orvane/libexec/orvane-link/orvane-plugin-check"));
}

}  // namespace
}  // namespace orvane::plugin
