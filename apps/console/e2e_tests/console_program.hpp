#pragma once
// One run of the console program for the whole-program tests.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/program_bound.hpp"

namespace orvane::test {

class ConsoleProgram : public ProgramRun {
public:
    bool start(const std::vector<std::string>& options, const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> argv{"orvane-link-cli"};
        argv.insert(argv.end(), options.begin(), options.end());
        return ProgramRun::start(ORVANE_CONSOLE_PROGRAM, std::move(argv), environment);
    }
    std::string log() const { return readWholeFile(dataFolder() / "logs" / "orvane-link.log"); }
    // SIGINT ends it cleanly, whatever the test did to it.
    void stop() {
        ASSERT_TRUE(process().signal(SIGINT));
        const auto status = process().waitExit(programBound(std::chrono::seconds(15)));
        ASSERT_TRUE(status) << "still running after SIGINT\n" << transcript();
        EXPECT_EQ(*status, 0) << transcript();
    }
    // Packs `library` under the given identity (the package written in
    // `scratch`) and installs it into this run's plugin store; the empty
    // text, or why it failed.
    std::string installPlugin(const std::filesystem::path& scratch, const std::string& library, const std::string& id,
                              const std::string& name, const std::string& controllerType) {
        TestPackageOptions options;
        options.id = id;
        options.name = name;
        options.controllerType = controllerType;
        options.libraryBytes = readWholeFile(library);
        const auto package = scratch / (id + ".orvaneplugin");
        writeTestPackage(package, options);
        std::filesystem::create_directories(pluginFolder());
        const auto installed = plugin::installPluginPackageAt(pluginFolder().string(), package.string());
        return installed.ok ? std::string() : installed.message.empty() ? "not installed" : installed.message;
    }
};

}  // namespace orvane::test
