#pragma once
// Runs the current GoogleTest case again inside a private network namespace
// (only loopback, brought up there) and turns that run's result into this
// test's result, so whole programs can use the product's default ports and
// broadcast addresses without anything leaving the machine. An inner run
// that failed only because LeakSanitizer's tracer crashed at a program's exit
// is run once more (runOnceMoreAfterLeakTracerCrash).
//
//     TEST(Program, Streams) {
//         RUN_IN_PRIVATE_NETWORK();
//         ... the scenario, which now runs inside the namespace ...
//     }

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane::test {

enum class PrivateNetworkRun { RunHere, Done, Skip };

// RunHere inside the namespace (the caller runs the scenario); Done after the
// inner run reported; Skip with `skipReason` when no namespace can be made.
PrivateNetworkRun runInsidePrivateNetwork(std::string& skipReason,
                                          std::chrono::seconds innerTimeout = std::chrono::seconds(45));

// The path of this test program.
std::string ownExecutable();

}  // namespace orvane::test

#define RUN_IN_PRIVATE_NETWORK() RUN_IN_PRIVATE_NETWORK_WITHIN(std::chrono::seconds(45))

// The same with another bound on the inner run.
#define RUN_IN_PRIVATE_NETWORK_WITHIN(bound)                                                \
    do {                                                                                    \
        std::string skipReason_;                                                            \
        const auto where_ = ::orvane::test::runInsidePrivateNetwork(skipReason_, (bound));  \
        if (where_ == ::orvane::test::PrivateNetworkRun::Skip) GTEST_SKIP() << skipReason_; \
        if (where_ == ::orvane::test::PrivateNetworkRun::Done) return;                      \
    } while (false)

#include <filesystem>
#include <map>

#include "test_support/etherdream/etherdream_emulator.hpp"

namespace orvane::test {

// Environment for a whole program whose data, plugin, temp and home folders
// all lie under `root` (the temp folder is created).
std::map<std::string, std::string> programUserFolders(const std::filesystem::path& root);

// An emulated Ether Dream where the product looks for one by default inside a
// private network: TCP 7765 on 127.0.0.1, broadcasts to port 7654 of
// 127.255.255.255 every 200 ms.
EtherDreamEmulatorConfig etherDreamOnDefaultPorts();

}  // namespace orvane::test

#include <memory>
#include <optional>
#include <vector>

#include "test_support/e2e/child_process.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::test {

// One run of one of the system's programs with its data, plugin and temp
// folders in a temporary folder. It stays in this process's group, so
// killing an inner run also ends it.
class ProgramRun {
public:
    // Set before start: the program leads a process group of its own, as a
    // shell starts a job (a kill(0, …) from one of its children stays in it).
    bool ownProcessGroup = false;

    bool start(const std::string& program, std::vector<std::string> argv,
               const std::map<std::string, std::string>& environment = {});

    ChildProcess& process() { return *child_; }
    std::string out() const { return child_ ? child_->stdoutText() : std::string(); }
    std::string err() const { return child_ ? child_->stderrText() : std::string(); }
    std::string transcript() const { return "--- stdout\n" + out() + "--- stderr\n" + err(); }
    std::filesystem::path root() const { return dir_.path(); }
    // The per-user data folder and the plugin store (created by tests when needed).
    std::filesystem::path dataFolder() const { return dir_.path() / "roaming" / "OrvaneLink"; }
    std::filesystem::path pluginFolder() const { return dir_.path() / "local" / "Orvane" / "Plugins"; }

    // Waits up to `bound` (already scaled: programBound) for the program's
    // end, killing it when it has not ended, and expects that its own stop
    // ended it: the line its backstop writes to standard error when it fires
    // is absent. A bound met by the backstop alone proves nothing about the
    // stop. The exit status; none when the program did not end in time.
    std::optional<int> waitForOrderlyEndWithin(std::chrono::milliseconds bound, std::string backstopLine) {
        const auto status = child_->waitExit(bound);
        if (!status) child_->kill();
        while (!backstopLine.empty() && backstopLine.back() == '\n') backstopLine.pop_back();
        EXPECT_EQ(err().find(backstopLine), std::string::npos) << "the backstop ended the program, not its stop\n"
                                                               << transcript();
        return status;
    }

private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace orvane::test
