#pragma once
// One run of the console program for the whole-program tests.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apps/console/console_run.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/wait.hpp"

namespace orvane::test {

// --discovery-timeout-ms for a discovery that must find what the test set
// up: `plain` in the plain build, scaled like every whole-program bound. The
// discovery ends once what it found has stood still for 1.5 s, so a long
// bound costs a start that finds its units nothing.
inline std::vector<std::string> discoveryWithin(std::chrono::milliseconds plain) {
    return {"--discovery-timeout-ms", std::to_string(programBound(plain).count())};
}

// The Orvane host on loopback, announcing to `discoveryPort` (an
// AnnouncementListener's port).
inline void addOrvaneHost(std::vector<std::string>& options, std::uint16_t discoveryPort) {
    options.insert(options.end(),
                   {"--virtual-controller", "orvane", "--virtual-controller-opt", "listen_address=127.0.0.1",
                    "--virtual-controller-opt", "broadcast_addresses=127.0.0.1", "--virtual-controller-opt",
                    "discovery_port=" + std::to_string(discoveryPort)});
}

// Points over IDN for a moment, so the plugins' workers send.
inline void streamAMoment() {
    using namespace std::chrono_literals;
    PatternStream stream;
    stream.duration = 300ms;
    std::string error;
    ASSERT_TRUE(sendPatternOverIdn(7255, 1, squarePattern(), stream, error)) << error;
}

class ConsoleProgram : public ProgramRun {
public:
    bool start(const std::vector<std::string>& options, const std::map<std::string, std::string>& environment = {}) {
        std::vector<std::string> argv{"orvane-link-cli"};
        argv.insert(argv.end(), options.begin(), options.end());
        return ProgramRun::start(ORVANE_CONSOLE_PROGRAM, std::move(argv), environment);
    }
    std::string log() const { return readWholeFile(dataFolder() / "logs" / "orvane-link.log"); }
    // Every whole-program stop waits through this: within programBound(plain),
    // and ended by the program's own stop, not by its backstop.
    std::optional<int> waitForOrderlyEnd(std::chrono::milliseconds plain) {
        return waitForOrderlyEndWithin(programBound(plain));
    }
    std::optional<int> waitForOrderlyEndWithin(std::chrono::milliseconds bound) {
        return ProgramRun::waitForOrderlyEndWithin(bound, orvane_link::console::kStopBackstopLine);
    }
    // Sends `signal`, then waitForOrderlyEnd.
    std::optional<int> endBy(int signal, std::chrono::milliseconds plain) {
        EXPECT_TRUE(process().signal(signal)) << transcript();
        return waitForOrderlyEnd(plain);
    }
    // SIGINT ends it cleanly, whatever the test did to it.
    void stop() { endInOrderBy(SIGINT, std::chrono::seconds(15)); }
    // Sends `signal`; the program must end in order within
    // programBound(plain), with 0.
    void endInOrderBy(int signal, std::chrono::milliseconds plain) {
        const auto status = endBy(signal, plain);
        ASSERT_TRUE(status) << "still running " << programBound(plain).count() << " ms after " << ::strsignal(signal)
                            << "\n"
                            << transcript() << log();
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
    // A test plugin (its library and identity) packed and installed.
    template <typename Plugin>
    std::string installPlugin(const std::filesystem::path& scratch, const Plugin& plugin) {
        return installPlugin(scratch, plugin.library, plugin.id, plugin.displayName, plugin.controllerType);
    }
    // The example point plugin (one controller, "example-1") installed as
    // its author ships it, from its manifest and library; the empty text, or
    // why it failed.
    std::string installExamplePlugin(const std::filesystem::path& scratch, const std::filesystem::path& manifest,
                                     const std::filesystem::path& library) {
        ZipLayout example;
        example.entries.push_back(zipFile("manifest.json", readWholeFile(manifest)));
        example.entries.push_back(zipFile("bin/linux/libexample_point_plugin.so", readWholeFile(library)));
        const auto package = scratch / "example.orvaneplugin";
        writeZip(package, example);
        std::filesystem::create_directories(pluginFolder());
        const auto installed = plugin::installPluginPackageAt(pluginFolder().string(), package.string());
        return installed.ok ? std::string() : installed.message.empty() ? "not installed" : installed.message;
    }
    // Waits until stdout holds `text` or the program has ended; true for the text.
    bool waitForOutputWhileRunning(const std::string& text, std::chrono::milliseconds timeout) {
        waitUntil([&] { return out().find(text) != std::string::npos || !process().running(); }, timeout);
        return out().find(text) != std::string::npos;
    }
    // A start whose stdout and stderr hold only this run's text; the log
    // file goes on, so `logSince(logSize())` taken before it is this run's part.
    bool startAfresh(const std::vector<std::string>& options,
                     const std::map<std::string, std::string>& environment = {}) {
        std::filesystem::remove(root() / "stdout.txt");
        std::filesystem::remove(root() / "stderr.txt");
        return start(options, environment);
    }
    // A start afresh that a plugin is to end: points are sent once it runs
    // when `streams`. How it ended, none when it ran on past programBound(30 s).
    std::optional<int> startToItsEnd(const std::vector<std::string>& options, bool streams,
                                     const std::map<std::string, std::string>& environment = crashByTheSignal()) {
        using namespace std::chrono_literals;
        EXPECT_TRUE(startAfresh(options, environment)) << transcript();
        if (streams && waitForOutputWhileRunning("Link running.\n", 30s)) streamAMoment();
        return process().waitExit(programBound(30s));
    }
    std::size_t logSize() const { return log().size(); }
    std::string logSince(std::size_t offset) const {
        const std::string text = log();
        return offset < text.size() ? text.substr(offset) : std::string();
    }
};

}  // namespace orvane::test
