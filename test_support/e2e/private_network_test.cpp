/*
 * Runs the current test a second time in a child process inside a fresh network namespace and
 * passes the child's outcome on to the outer test. The same entry function executes in both
 * processes, and an environment variable tells it which one it is in. The rest prepares whole
 * programs for such a run: per-user folders under a temporary root, an emulator setup on loopback,
 * and a start routine that captures the program's output in files.
 */
#include "test_support/e2e/private_network_test.hpp"

#include <cstdlib>
#include <filesystem>

#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/network_namespace.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::test {

namespace {

// Set only for the inner run. Without it the inner process would take itself for the outer one and
// start yet another run.
constexpr const char* kInsideVariable = "ORVANE_E2E_PRIVATE_NETWORK";

bool insidePrivateNetwork() {
    const char* v = std::getenv(kInsideVariable);
    return v != nullptr && std::string(v) == "1";
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string ownExecutable() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

PrivateNetworkRun runInsidePrivateNetwork(std::string& skipReason, std::chrono::seconds innerTimeout) {
    if (insidePrivateNetwork()) {
        std::string error;
        // Answers Done rather than RunHere, so the scenario never starts in a network that failed
        // its check. The recorded failure makes the inner process exit with an error, which the
        // outer one then reports.
        if (!enterPrivateNetwork(error)) {
            ADD_FAILURE() << error;
            return PrivateNetworkRun::Done;
        }
        return PrivateNetworkRun::RunHere;
    }
    const auto prefix = networkNamespacePrefix();
    if (!prefix) {
        skipReason =
            "Network namespaces are not allowed here (unshare -n and unshare -r -n failed); "
            "whole-program runs need one so that nothing leaves loopback.";
        return PrivateNetworkRun::Skip;
    }
    // Null outside a running test, so this function must be called from a test's body.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    TempDir dir;
    ChildOptions inner;
    inner.argv = *prefix;
    inner.argv.push_back(ownExecutable());
    // The full name selects just this test, for example --gtest_filter=Program.Streams.
    inner.argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    inner.environment[kInsideVariable] = "1";
    inner.stdoutPath = dir.path() / "inner.out";
    inner.stderrPath = dir.path() / "inner.err";
    std::string output;
    std::string error;
    const auto status = runOnceMoreAfterLeakTracerCrash(inner, innerTimeout, output, error);
    // No status with an error text means the run itself went wrong; no status without one is
    // treated as a timeout further down.
    if (!status && !error.empty()) {
        ADD_FAILURE() << error;
        return PrivateNetworkRun::Done;
    }
    // GoogleTest exits with 0 for a skipped test as well, so only the printed marker shows that
    // the scenario didn't run. Without this check it would count as passed.
    if (status && *status == 0 && contains(output, "[  SKIPPED ]")) {
        skipReason = "skipped inside the private network namespace:\n" + output;
        return PrivateNetworkRun::Skip;
    }
    EXPECT_TRUE(status && *status == 0) << (status ? "inner run failed" : "inner run timed out") << ":\n" << output;
    return PrivateNetworkRun::Done;
}

}  // namespace orvane::test

namespace orvane::test {

std::map<std::string, std::string> programUserFolders(const std::filesystem::path& root) {
    std::filesystem::create_directories(root / "temp");
    return {{"APPDATA", (root / "roaming").string()},    {"XDG_CONFIG_HOME", (root / "roaming").string()},
            {"LOCALAPPDATA", (root / "local").string()}, {"XDG_DATA_HOME", (root / "local").string()},
            {"TEMP", (root / "temp").string()},          {"TMP", (root / "temp").string()},
            {"TMPDIR", (root / "temp").string()},        {"HOME", (root / "home").string()}};
}

EtherDreamEmulatorConfig etherDreamOnDefaultPorts() {
    EtherDreamEmulatorConfig c;
    c.address = "127.0.0.1";
    c.tcpPort = 7765;
    c.broadcastPort = 7654;
    c.broadcastAddress = "127.255.255.255";
    c.broadcastIntervalMs = 200;
    return c;
}

}  // namespace orvane::test

namespace orvane::test {

bool ProgramRun::start(const std::string& program, std::vector<std::string> argv,
                       const std::map<std::string, std::string>& environment) {
    ChildOptions o;
    o.program = program;
    o.argv = std::move(argv);
    const auto root = dir_.path();
    o.environment = programUserFolders(root);
    // Applied after the folder defaults, so a caller's value replaces a default of the same name.
    for (const auto& [name, value] : environment) o.environment[name] = value;
    o.stdoutPath = root / "stdout.txt";
    o.stderrPath = root / "stderr.txt";
    o.newProcessGroup = ownProcessGroup;
    std::string error;
    child_ = ChildProcess::start(o, error);
    // A failed start fails the test without ending it. The caller must check the result, since
    // process() and waitForOrderlyEndWithin() dereference the child.
    EXPECT_TRUE(child_) << error;
    return child_ != nullptr;
}

}  // namespace orvane::test
