// A plugin that opens a library by name gets the one its package ships,
// whatever LD_LIBRARY_PATH offers first under that name (a file the loader
// passes over, of another word size, or another build), and past a file of
// another word size in its own first RUNPATH folder. So it does in the
// program's process and in the check helper alike. LD_LIBRARY_PATH is read
// when a process starts, so both run as fresh processes: the program's side
// in a copy of this test program.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orvane_plugin_api.h"
#include "platform/dynamic_library.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/trial_load.hpp"
#include "test_support/other_word_size_library.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildPackage = "ORVANE_LIBRARY_OPEN_CHILD_PACKAGE";
constexpr const char* kDependency = "liborvane_test_dependency.so";

// What the opener plugin got, as the copy of this program reports it.
constexpr int kShipped = 0, kOpenFailed = 21, kDecoy = 20, kNotLoaded = 10;

fs::path libraryIn(const fs::path& package) { return package / "bin" / "libopener.so"; }

// In the copy: loads the plugin as the program does, its package folder
// remembered before its entry runs.
int childOpens(const fs::path& package) {
    const std::string library = libraryIn(package).string();
    auto* opened = new orvane::platform::DynamicLibrary;  // kept: the copy ends right after
    if (!opened->openFromOwnFolder(library)) return kNotLoaded;
    auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(opened->symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
    auto value = reinterpret_cast<int (*)()>(opened->symbol("orvane_test_opened_value"));
    if (entry == nullptr || value == nullptr) return kNotLoaded;
    orvane::plugin::rememberPackageFolder({}, "com.example.opener", library, package.string());
    (void)entry();
    const int got = value();
    return got == 7 ? kShipped : got == 99 ? kDecoy : kOpenFailed;
}

struct ProgramEnd {
    std::optional<int> exitCode;  // none: killed at the bound, or ended by a signal
    std::string output;
};

// Runs `program` with `environment` set on top of this one's, to its end.
ProgramEnd runProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& environment) {
    orvane::test::TempDir dir;
    const fs::path out = dir.path() / "out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ::_exit(126);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ProgramEnd run;
    if (pid < 0) return run;
    int status = 0;
    pid_t done = 0;
    if (!orvane::test::waitUntil([&] { return (done = ::waitpid(pid, &status, WNOHANG)) != 0; }, 60s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return run;
    }
    if (done == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    std::ifstream text(out);
    run.output.assign(std::istreambuf_iterator<char>(text), std::istreambuf_iterator<char>());
    return run;
}

// What stands before the shipped library under its name.
struct Offer {
    const char* what;
    bool otherWordSize;  // else another build of the library (the decoy)
    bool ownFolder;      // in the plugin's own first RUNPATH folder, else first in LD_LIBRARY_PATH
};
constexpr Offer kOffers[] = {
    {"LD_LIBRARY_PATH offers a 32-bit file of that name first", true, false},
    {"LD_LIBRARY_PATH offers another build of it first", false, false},
    {"the plugin's own first RUNPATH folder holds a 32-bit file of that name", true, true},
};

// The package (bin/libopener.so, whose RUNPATH is $ORIGIN/lib32:$ORIGIN, and
// the library it opens, shipped beside it), and `offer`.
struct Folders {
    orvane::test::TempDir scratch;
    fs::path package = scratch.path() / "packages" / "com.example.opener" / "1";
    fs::path offered = scratch.path() / "offered";

    explicit Folders(const Offer& offer) {
        fs::create_directories(package / "bin" / "lib32");
        fs::create_directories(offered);
        fs::copy_file(ORVANE_TEST_OPENER_PLUGIN, libraryIn(package));
        fs::copy_file(ORVANE_TEST_DEPENDENCY, package / "bin" / kDependency);
        const fs::path at = (offer.ownFolder ? package / "bin" / "lib32" : offered) / kDependency;
        if (offer.otherWordSize) {
            EXPECT_TRUE(orvane::test::writeOtherWordSizeLibrary(at));
        } else {
            fs::copy_file(ORVANE_TEST_DEPENDENCY_DECOY, at);
        }
    }
    std::map<std::string, std::string> environment() const { return {{"LD_LIBRARY_PATH", offered.string()}}; }
};

TEST(LibraryOpen, APluginOpeningALibraryByNameGetsTheOneItShipsInTheProgram) {
    if (const char* package = std::getenv(kChildPackage)) std::_Exit(childOpens(package));
    for (const Offer& offer : kOffers) {
        SCOPED_TRACE(offer.what);
        Folders setup(offer);
        auto environment = setup.environment();
        environment[kChildPackage] = setup.package.string();
        const ProgramEnd run = runProgram("/proc/self/exe",
                                          {"plugin_tests", "--gtest_filter=LibraryOpen.*GetsTheOneItShipsInTheProgram"},
                                          environment);
        // 20: the other build was taken; 21: the open failed (the 32-bit file was taken).
        EXPECT_EQ(run.exitCode, kShipped) << run.output;
    }
}

TEST(LibraryOpen, TheCheckHelperResolvesTheNamesAPluginOpensAsTheProgramDoes) {
    std::string lookedIn;
    const auto checker = orvane::plugin::findPluginCheckProgram(lookedIn);
    ASSERT_TRUE(checker) << lookedIn;
    for (const Offer& offer : kOffers) {
        SCOPED_TRACE(offer.what);
        Folders setup(offer);
        const ProgramEnd run = runProgram(checker->string(),
                                          {orvane::plugin::kPluginCheckProgramName, "--package", setup.package.string(),
                                           libraryIn(setup.package).string()},
                                          setup.environment());
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // Rejected: the plugin's entry got another library than the one it ships.
        const auto answer = orvane::plugin::parseTrialAnswer(run.output);
        ASSERT_TRUE(answer) << run.output;
        EXPECT_EQ(*answer, orvane::plugin::TrialAnswer::Loaded) << run.output;
    }
}

}  // namespace
