// The console program and the plugin store it starts with, inside a private
// network namespace: what a killed installation left in staging is gone
// after a start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"

using namespace std::chrono_literals;

namespace {

TEST(ConsoleStore, AStartRemovesTheStagingThatAKilledInstallationLeft) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::ConsoleProgram program;
    const auto left = program.pluginFolder() / "staging" / "com.example.point-123456789";
    std::filesystem::create_directories(left / "payload" / "bin");
    orvane::test::writeBytes(left / "source.orvaneplugin", std::string(1u << 20, 'x'));

    // Without a discovery limit only the stop below ends the run.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "0"}));
    ASSERT_TRUE(
        program.process().waitForOutput("Plugin store: removed 1 staging folder left by an installation "
                                        "that did not finish",
                                        20s))
        << program.transcript();
    EXPECT_TRUE(std::filesystem::is_empty(program.pluginFolder() / "staging"));
    program.stop();
}

}  // namespace
