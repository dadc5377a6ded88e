// orvane-link-cli with files it cannot use in place of the ones it reads at
// start: it says which and why, and never waits on one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// A FIFO with no writer (or, to write to, no reader) would hold a plain open
// for ever.
TEST(ConsoleFiles, FifosInPlaceOfTheSettingsTheStoreStateAndTheLogDoNotHangTheStart) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::ProgramRun program;
    std::filesystem::create_directories(program.dataFolder());
    std::filesystem::create_directories(program.pluginFolder());
    const auto avb = program.dataFolder() / "avb-settings.txt";
    ASSERT_EQ(::mkfifo(avb.c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((program.pluginFolder() / "state.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((program.pluginFolder() / "settings.json").c_str(), 0644), 0);
    std::filesystem::create_directories(program.dataFolder() / "logs");
    const auto log = program.dataFolder() / "logs" / "orvane-link.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0);

    ASSERT_TRUE(program.start(ORVANE_CONSOLE_PROGRAM, {"orvane-link-cli", "--discovery-timeout-ms", "500"}));
    const auto status = program.process().waitExit(orvane::test::programBound(30s));
    ASSERT_TRUE(status) << "the start hung\n" << program.transcript();
    EXPECT_EQ(*status, 1) << program.transcript();
    EXPECT_TRUE(contains(program.err(), "Cannot open AVB settings: " + avb.string() + ": a FIFO, not a regular file\n"))
        << program.transcript();
    EXPECT_TRUE(contains(program.err(), "No controllers discovered via Orvane.\n")) << program.transcript();
    EXPECT_TRUE(contains(program.err(), "Data folder " + program.dataFolder().string() +
                                            " cannot be used (cannot open " + log.string() +
                                            ": No such device or address)"))
        << program.transcript();
    EXPECT_EQ(std::filesystem::status(avb).type(), std::filesystem::file_type::fifo);
}
