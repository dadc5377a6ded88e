/*
 * Checks how log values are joined into one line and how finished lines travel to the info and
 * error sinks. The joining tests compare strings directly, while the sink tests install collectors
 * or capture the console streams, log, and then compare what arrived. Sinks are process-wide
 * state, so the tests that replace them share a fixture that resets them afterwards. The last test
 * swaps sinks while a second thread logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"

using namespace orvane::log;

namespace {

// The sinks it hands out point back to this object, so it has to outlive any logging through them.
// The mutex lets one collector serve several logging threads.
struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    Sink sink() {
        return [this](std::string_view t) {
            std::lock_guard lock(mutex);
            lines.emplace_back(t);
        };
    }
    // Returns a copy and leaves the lines in place, so a second call sees them again.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class LogSinks : public ::testing::Test {
protected:
    void TearDown() override { resetSinks(); }
};

TEST(JoinLogWords, ShapesOfValues) {
    EXPECT_EQ(joinLogWords("alone"), "alone");
    EXPECT_EQ(joinLogWords(0.5), "0.5");
    EXPECT_EQ(joinLogWords(static_cast<std::uint16_t>(7255)), "7255");
    EXPECT_EQ(joinLogWords(1e-07), "1e-07");
    EXPECT_EQ(joinLogWords(1.5e+06), "1.5e+06");
    // Six significant digits are kept, so 1234.5678 rounds to 1234.57.
    EXPECT_EQ(joinLogWords(1234.5678), "1234.57");
    // Byte-sized integers must print as numbers: 65 written as a character would be A.
    EXPECT_EQ(joinLogWords(static_cast<std::uint8_t>(65)), "65");
    EXPECT_EQ(joinLogWords(static_cast<std::int8_t>(-3)), "-3");
    EXPECT_EQ(joinLogWords(-42), "-42");
    EXPECT_EQ(joinLogWords("[LaserControllerStreaming::requestPoints] clamped oversized point request", "maximum", 4095,
                           "actual", 5000),
              "[LaserControllerStreaming::requestPoints] clamped oversized point request maximum 4095 actual 5000");
    // Pieces that carry their own spaces keep them.
    EXPECT_EQ(joinLogWords("a", " b ", "c"), "a  b  c");
}

TEST(JoinLogWords, NoFormattingStateCarriesOver) {
    std::string first = joinLogWords(0.1 + 0.2);
    std::string second = joinLogWords(0.1 + 0.2);
    EXPECT_EQ(first, second);
    // The sum is 0.30000000000000004 as a double; six significant digits bring it to 0.3.
    EXPECT_EQ(first, "0.3");
}

TEST_F(LogSinks, JoinedLineReachesInfoSinkWithNewline) {
    Captured info;
    Captured error;
    setSinks(info.sink(), error.sink());
    logInfoJoined("[FrameScheduler] fillPoints: skipped", 3, "stale frames");
    logErrorJoined("[X] failed", "code", 10060);
    EXPECT_EQ(info.take(), std::vector<std::string>{"[FrameScheduler] fillPoints: skipped 3 stale frames\n"});
    EXPECT_EQ(error.take(), std::vector<std::string>{"[X] failed code 10060\n"});
}

TEST_F(LogSinks, DefaultSinksWriteToConsoleStreams) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    logInfo("abc");
    logError("def");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "def\n");
}

TEST_F(LogSinks, EmptyCallableFallsBackToDefault) {
    Captured error;
    setSinks({}, error.sink());
    ::testing::internal::CaptureStdout();
    logInfo("to stdout");
    logError("to callable");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to stdout\n");
    EXPECT_EQ(error.take(), std::vector<std::string>{"to callable\n"});
}

TEST_F(LogSinks, ResetRestoresConsole) {
    Captured info;
    setSinks(info.sink(), info.sink());
    resetSinks();
    ::testing::internal::CaptureStdout();
    logInfo("back");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "back\n");
    EXPECT_TRUE(info.take().empty());
}

TEST_F(LogSinks, ReplacingSinkWhileOtherThreadsLogLosesNoLine) {
    Captured a;
    Captured b;
    setSinks(a.sink(), a.sink());
    constexpr int kLines = 2000;
    std::atomic<bool> go{false};
    std::thread writer([&] {
        while (!go.load()) std::this_thread::yield();
        for (int n = 0; n < kLines; ++n) logInfoJoined("[T] line", n);
    });
    go = true;
    // Both sinks installed here feed a or b, so wherever a swap falls, a line has one of the two
    // to land in.
    for (int n = 0; n < 50; ++n) setSinks(n % 2 ? a.sink() : b.sink(), b.sink());
    writer.join();
    setSinks(a.sink(), a.sink());
    EXPECT_EQ(a.take().size() + b.take().size(), static_cast<std::size_t>(kLines));
}

}  // namespace
