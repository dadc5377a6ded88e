// How a test harness takes a child's sanitizer end: LeakSanitizer's tracer
// crashing at a child's exit is named and its run repeated once; a leak
// report never is.

#include "test_support/e2e/child_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "test_support/e2e/private_network_test.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// What the address build's runtime writes when its tracer dies at the exit.
constexpr const char* kTracerCrash =
    "Tracer caught signal 11: addr=0x7f3c8a1b2000 pc=0x4c0e3a sp=0x7f3c7e9fed40\n"
    "==4242==LeakSanitizer has encountered a fatal error.\n"
    "==4242==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1\n"
    "==4242==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)\n";
constexpr const char* kLeaks =
    "\n=================================================================\n"
    "==4242==ERROR: LeakSanitizer: detected memory leaks\n\n"
    "Direct leak of 64 byte(s) in 1 object(s) allocated from:\n"
    "    #0 0x4a1b2c in malloc\n\n"
    "SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).\n";
// What a harness inside the run writes for a program it ran.
constexpr const char* kInnerTracerLine =
    "[ lsan-tracer ] LeakSanitizer's tracer crashed at the exit of orvane-link (pid 77): a fault of the sanitizer, "
    "not of the program\n";
constexpr const char* kInnerLeaksLine = "[ lsan-leaks ] orvane-link (pid 78) reported memory leaks\n";

// The temporary stream closes at the end of the statement, so the text is on disk before a child
// can read it.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

// A child that writes `out` and `err` and ends with `firstCode` at its first
// run, and ends with `laterCode` at every later one; it counts its runs (in
// `runsFile` when given).
struct FakeChild {
    // Declared before `runsFile`, whose default is a path inside it: members are initialised in
    // the order of their declaration.
    TempDir dir;
    ChildOptions options;
    std::filesystem::path runsFile;
    FakeChild(const std::string& out, const std::string& err, int firstCode, int laterCode,
              std::filesystem::path runs = {})
        : runsFile(runs.empty() ? dir.path() / "runs" : std::move(runs)) {
        write(dir.path() / "first.out", out);
        write(dir.path() / "first.err", err);
        // The word after the script becomes $0, so the runs file is $1, the two texts $2 and $3,
        // and the exit codes $4 and $5. The count is kept in a file because each run is a new
        // process: a missing file reads as 0, and the first run writes 1.
        options.argv = {"sh",
                        "-c",
                        "n=$(cat \"$1\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$1\"\n"
                        "if [ $n -eq 1 ]; then cat \"$2\"; cat \"$3\" >&2; exit $4; fi\n"
                        "exit $5\n",
                        "fake-child",
                        runsFile.string(),
                        (dir.path() / "first.out").string(),
                        (dir.path() / "first.err").string(),
                        std::to_string(firstCode),
                        std::to_string(laterCode)};
        options.stdoutPath = dir.path() / "stdout";
        options.stderrPath = dir.path() / "stderr";
    }
    // The script's echo ends the number with a newline, at which stoi stops.
    int runs() const { return std::stoi(readWholeFile(runsFile)); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ChildRun, IsRepeatedOnceOnlyWhenLeakSanitizersTracerCrashedAtAnExit) {
    struct Case {
        const char* name;
        std::string out, err;
        int firstCode, laterCode;
        // The status the caller gets in the end, and how often the child ran.
        int status, runs;
    };
    const std::string both = std::string(kInnerTracerLine) + kInnerLeaksLine;
    // A repeat takes a failing exit and the tracer's crash, told by the child's own stderr or by
    // an inner harness's line on stdout, with no leak report in either. Where no repeat is due,
    // `laterCode` differs from `firstCode`, so a wrong repeat shows in the status as well as in
    // the count.
    const Case cases[] = {
        {"tracer crash at LeakSanitizer's exit code, then a clean run", "", kTracerCrash, 23, 0, 0, 2},
        {"tracer crash at the address build's exit code, then a clean run", "", kTracerCrash, 1, 0, 0, 2},
        {"tracer crash at every run", "", kTracerCrash, 23, 23, 23, 2},
        {"a program it ran crashed so, then a clean run", kInnerTracerLine, "", 1, 0, 0, 2},
        {"leaks found", "", kLeaks, 23, 0, 23, 1},
        {"tracer crash beside leaks found", "", std::string(kTracerCrash) + kLeaks, 23, 0, 23, 1},
        {"a program it ran crashed so, another leaked", both, "", 1, 0, 1, 1},
        {"a program it ran crashed so, its own leaks found", kInnerTracerLine, kLeaks, 1, 0, 1, 1},
        {"LeakSanitizer's fatal error without the tracer's crash", "",
         "==4242==LeakSanitizer has encountered a fatal error.\n", 23, 0, 23, 1},
        {"a plain failure", "", "", 1, 0, 1, 1},
        {"the tracer's text on a clean exit", "", kTracerCrash, 0, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChild child(c.out, c.err, c.firstCode, c.laterCode);
        std::string output;
        std::string error;
        testing::internal::CaptureStdout();
        const auto status = runOnceMoreAfterLeakTracerCrash(child.options, 20s, output, error);
        // Fetched before the assertions: an ASSERT that returned earlier would leave stdout
        // captured.
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(status) << error;
        EXPECT_EQ(*status, c.status) << output;
        EXPECT_EQ(child.runs(), c.runs);
        // Compares two truths, so the notice must be there after a repeat and must be absent
        // without one.
        EXPECT_EQ(contains(said,
                           "[ lsan-tracer ] LeakSanitizer's tracer crashed at the child's exit; the run is "
                           "repeated\n"),
                  c.runs == 2)
            << said;
    }
}

// Here the child is started directly and runs once, so what is checked is the line written about
// its end and not a repeat. A leak report outranks the tracer's crash when both are in the text.
TEST(ChildProcess, NamesAChildThatEndedWithLeakSanitizersTracerCrashOrWithLeaks) {
    struct Case {
        const char* name;
        std::string err;
        int code;
        const char* line;  // the start of the line written, or none
    };
    const Case cases[] = {
        {"tracer crash", kTracerCrash, 23, "[ lsan-tracer ] LeakSanitizer's tracer crashed at the exit of sh (pid "},
        {"leaks found", kLeaks, 23, "[ lsan-leaks ] sh (pid "},
        {"tracer crash beside leaks found", std::string(kTracerCrash) + kLeaks, 23, "[ lsan-leaks ] sh (pid "},
        {"a plain failure", "", 1, nullptr},
        {"the tracer's text on a clean exit", kTracerCrash, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both codes are the same, as this test does not depend on which run it is.
        FakeChild fake("", c.err, c.code, c.code);
        std::string error;
        testing::internal::CaptureStdout();
        auto child = ChildProcess::start(fake.options, error);
        // A failed start gives no status, so the assertion below reports `error` in place of using
        // a null child.
        const auto status = child ? child->waitExit(20s) : std::nullopt;
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(status) << error;
        EXPECT_EQ(*status, c.code);
        if (c.line == nullptr) {
            EXPECT_EQ(said, "");
        } else {
            // rfind from position 0 matches at the very start or not at all, so nothing may come
            // before the line. For pid 4242 the expected start ends in "sh (pid 4242)".
            EXPECT_EQ(said.rfind(c.line + std::to_string(child->pid()) + ")", 0), 0u) << said;
        }
    }
}

// A whole-program test whose program ended with the tracer's crash is run
// once more, and passes when the program then ends well.
TEST(PrivateNetworkRun, IsRepeatedOnceWhenAProgramItRanEndedWithLeakSanitizersTracerCrash) {
    // The outer run names the file in which the inner runs count the program's runs.
    constexpr const char* kRunsVariable = "ORVANE_TEST_TRACER_RUNS";
    // Both live to the end of the test, so the directory and the variable outlast the inner runs
    // that need them.
    std::optional<TempDir> dir;
    std::optional<ScopedEnv> named;
    // A run that finds the variable set keeps the file named there. With a fresh file for each run
    // the count would begin again at 1, and the program would crash in the repeat too.
    if (std::getenv(kRunsVariable) == nullptr) {
        dir.emplace();
        named.emplace(kRunsVariable, (dir->path() / "runs").string());
    }
    RUN_IN_PRIVATE_NETWORK();
    // The first run of the program ends with 23 and the second with 0, counted across the inner
    // runs by the shared file.
    FakeChild fake("", kTracerCrash, 23, 0, std::getenv(kRunsVariable));
    std::string error;
    auto child = ChildProcess::start(fake.options, error);
    ASSERT_TRUE(child) << error;
    const auto status = child->waitExit(20s);
    ASSERT_TRUE(status);
    // Fails in the first inner run, where the status is 23, and holds in the repeated one.
    EXPECT_EQ(*status, 0) << "run " << fake.runs();
}

}  // namespace
}  // namespace orvane::test
