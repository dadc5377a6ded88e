/*
 * Tests the runtime logger from outside, through the log file on disk, its in-memory list of
 * recent lines and the console streams. Most tests share a fixture that settles the data folder,
 * deletes the logs folder and clears the core log sinks afterwards, so each begins without a log
 * file. The file is read back as raw bytes and split strictly on CR LF, which lets sizes and line
 * ends be checked exactly. The data folder has its own test in a separate process, because its
 * value cannot change once it has been used.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "link/runtime_logger.hpp"
#include "link/tests/link_test_env.hpp"
#include "test_support/file_size_limit.hpp"

using namespace orvane_link;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps CR LF as it is on disk, so byte counts hold. A file that cannot be opened
// gives an empty string, not an error.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits on CR LF; a lone LF anywhere fails the test.
std::vector<std::string> crlfLines(const std::string& text) {
    // For "a\r\nb\r\n" the first end is 1, so "a" is stored and start moves to 3; the second pass
    // stores "b" and stops at 6. Empty text gives no lines, and an unterminated tail is reported
    // and left out of the result.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated line: " << text.substr(start);
            break;
        }
        lines.push_back(text.substr(start, end - start));
        EXPECT_EQ(lines.back().find('\n'), std::string::npos);
        start = end + 2;
    }
    return lines;
}

class RuntimeLoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come before dataDirectory(), whose first call in the process fixes the folder for
        // all later tests.
        orvane::test::linkTestFolders();
        logs = fs::path(dataDirectory()) / "logs";
        fs::remove_all(logs);
    }
    // Sinks belong to the process, not to a test, so ones left installed would still receive core
    // messages in the next test.
    void TearDown() override { orvane::log::resetSinks(); }

    fs::path logFile() const { return logs / "orvane-link.log"; }

    fs::path logs;
};

}  // namespace

// The data folder is fixed at its first use in a process, so this runs in a
// fresh copy of the test program.
TEST(DataFolder, ComesFromTheUserFoldersAndIsFixedAtFirstUse) {
    // The threadsafe style starts the test program again instead of only forking, so the child
    // does not inherit a data folder that an earlier test has already fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto check = []() -> int {
                // The checks sit in a lambda because std::exit does not destroy local objects:
                // returning first lets the temporary folder and the environment overrides clean
                // up. Each return code names the step that failed.
                orvane::test::TempDir root;
                orvane::test::ScopedUserFolders folders(root.path());
                const fs::path expected = root.path() / "roaming" / "OrvaneLink";
                if (fs::exists(expected)) return 1;
                if (fs::path(dataDirectory()) != expected) return 2;
                if (!fs::is_directory(expected)) return 3;
                orvane::test::ScopedEnv moved("APPDATA", (root.path() / "elsewhere").string());
                if (fs::path(dataDirectory()) != expected) return 4;
                // dataDirectoryPath() follows the current environment while dataDirectory() keeps
                // its first answer. The next check shows that asking for the path creates nothing.
                if (dataDirectoryPath() != root.path() / "elsewhere" / "OrvaneLink") return 5;
                if (fs::exists(root.path() / "elsewhere")) return 6;
                return 0;
            };
            std::exit(check());
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(RuntimeLoggerTest, WritesStampedCrLfLinesIntoTheLogsFolder) {
    RuntimeLogger logger;
    EXPECT_EQ(fs::path(logger.persistentLogPath()), logFile());
    logger.log(false, "Link running.");
    logger.log(true, "[link:dac] something failed");

    const auto lines = crlfLines(readFile(logFile()));
    ASSERT_EQ(lines.size(), 2u);
    using orvane::test::matchesShape;
    // Each # stands for one digit. INFO is followed by two spaces and ERROR by one, so the text
    // starts in the same column for both.
    EXPECT_TRUE(matchesShape(lines[0], "####-##-## ##:##:## INFO  Link running.")) << lines[0];
    EXPECT_TRUE(matchesShape(lines[1], "####-##-## ##:##:## ERROR [link:dac] something failed")) << lines[1];
}

TEST_F(RuntimeLoggerTest, KeepsTheLast250LinesAndTheLastError) {
    RuntimeLogger logger;
    for (int k = 1; k <= 251; ++k) logger.log(k == 7, "line " + std::to_string(k));
    const auto recent = logger.recentLines();
    ASSERT_EQ(recent.size(), 250u);
    EXPECT_EQ(recent.front(), "line 2");
    EXPECT_EQ(recent.back(), "line 251");
    EXPECT_EQ(logger.lastError(), "line 7");

    logger.log(false, "later info");
    EXPECT_EQ(logger.lastError(), "line 7");
    logger.clearRecent();
    EXPECT_TRUE(logger.recentLines().empty());
    EXPECT_TRUE(logger.lastError().empty());
    // The file keeps everything.
    EXPECT_EQ(crlfLines(readFile(logFile())).size(), 252u);
}

TEST_F(RuntimeLoggerTest, CoreSinksPrefixTrimAndDropEmptyLines) {
    auto logger = std::make_shared<RuntimeLogger>();
    installCoreSinks(logger);
    orvane::log::logError("[EtherDreamManager] initial connect failed\r");
    orvane::log::logInfo("\n");
    orvane::log::logInfo("");

    const auto recent = logger->recentLines();
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0], "[orvane] [EtherDreamManager] initial connect failed");
    EXPECT_EQ(logger->lastError(), recent[0]);
    const auto lines = crlfLines(readFile(logFile()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" ERROR [orvane] [EtherDreamManager] initial connect failed"), std::string::npos);

    // A sink that outlives its logger drops the line.
    auto info = makeCoreInfoSink(logger);
    // This destroys the logger only if no sink owns it. A sink holding a strong reference would
    // still write "late line" and the file would have two lines.
    logger.reset();
    info("late line\n");
    EXPECT_EQ(crlfLines(readFile(logFile())).size(), 1u);
}

TEST_F(RuntimeLoggerTest, RotatesBeforeALineThatWouldPassFiveMiB) {
    fs::create_directories(logs);
    const std::uint64_t limit = RuntimeLogger::kRotateBytes;
    {
        std::ofstream(logFile(), std::ios::binary) << std::string(limit - 80, 'a');
        std::ofstream(logs / "orvane-link.log.1", std::ios::binary) << "older";
        std::ofstream(logs / "orvane-link.log.2", std::ios::binary) << "oldest";
    }
    RuntimeLogger logger;
    // 19 (time) + 7 (level) + 72 + 2 (CR LF) = 100 bytes.
    const std::string text(72, 'x');
    // The file holds limit - 80 bytes, so 100 more would end 20 past the limit. The files shift
    // first: the log becomes .1, "older" moves to .2 and "oldest" is gone.
    logger.log(false, text);

    EXPECT_EQ(fs::file_size(logs / "orvane-link.log.1"), limit - 80);
    EXPECT_EQ(readFile(logs / "orvane-link.log.2"), "older");
    const auto lines = crlfLines(readFile(logFile()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(readFile(logFile()).size(), 100u);
    EXPECT_EQ(lines[0].substr(lines[0].size() - text.size()), text);
}

TEST_F(RuntimeLoggerTest, RotationCountsTheBytesReallyWritten) {
    fs::create_directories(logs);
    const std::uint64_t limit = RuntimeLogger::kRotateBytes;
    // A 100-byte line fits exactly into what is left: no rotation.
    std::ofstream(logFile(), std::ios::binary) << std::string(limit - 100, 'a');
    RuntimeLogger logger;
    // limit - 100 + 100 equals the limit exactly, so reaching it is allowed and only passing it
    // rotates.
    logger.log(false, std::string(72, 'x'));
    EXPECT_FALSE(fs::exists(logs / "orvane-link.log.1"));
    EXPECT_EQ(fs::file_size(logFile()), limit);
    // The file is now full to the byte; the next line rotates even though
    // counting a line end as one character would have missed one byte per line.
    logger.log(false, "x");
    EXPECT_EQ(fs::file_size(logs / "orvane-link.log.1"), limit);
    EXPECT_EQ(fs::file_size(logFile()), 19u + 7u + 1u + 2u);
}

TEST_F(RuntimeLoggerTest, AnUnwritableFileKeepsTheLinesInMemory) {
    RuntimeLogger logger;
    fs::remove_all(logs);
    // A folder where the file should be makes every open fail.
    fs::create_directories(logFile());
    logger.log(true, "still recorded");
    EXPECT_EQ(logger.lastError(), "still recorded");
    EXPECT_TRUE(fs::is_directory(logFile()));
}

TEST_F(RuntimeLoggerTest, ConsoleEchoGoesToTheMatchingStream) {
    RuntimeLogger logger;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Logged before echo is switched on; its absence from the captured output shows that echo is
    // off by default.
    logger.log(false, "quiet");
    logger.setConsoleEcho(true);
    logger.log(false, "info echoed");
    logger.log(true, "error echoed");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "info echoed\n");
    EXPECT_EQ(err, "error echoed\n");
}

TEST_F(RuntimeLoggerTest, LinesFromManyThreadsStayWhole) {
    RuntimeLogger logger;
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it; logger can be a reference since all
        // threads are joined before it goes away.
        threads.emplace_back([&logger, t] {
            for (int k = 0; k < kLines; ++k)
                logger.log(k % 3 == 0, "[t" + std::to_string(t) + "] line " + std::to_string(k));
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = crlfLines(readFile(logFile()));
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    for (const auto& line : lines) {
        // Thread numbers stay at one digit, so a single # fits, while k runs up to 199 and needs
        // the % for a varying length.
        ASSERT_TRUE(orvane::test::matchesShape(line, "####-##-## ##:##:## INFO  [t#] line %") ||
                    orvane::test::matchesShape(line, "####-##-## ##:##:## ERROR [t#] line %"))
            << line;
    }
    EXPECT_EQ(logger.recentLines().size(), 250u);
}

// A log file that cannot be written (a full disk) is said once on the console
// and in the recent lines, until it takes lines again; a line cut short by
// the disk is cut back off, so the file never ends in part of a line.
TEST_F(RuntimeLoggerTest, AFullDiskIsSaidOnceAndNeverLeavesACutLine) {
    fs::create_directories(logs);
    // Opening /dev/full succeeds but every write to it fails with "No space left on device", so
    // the failure comes from the write and not from the open.
    fs::create_symlink("/dev/full", logFile());
    RuntimeLogger logger;
    testing::internal::CaptureStderr();
    for (int k = 0; k < 3; ++k) logger.log(false, "line " + std::to_string(k));
    const std::string notice = "[RuntimeLogger] Cannot write the log file: cannot write " + logFile().string() +
                               ": No space left on device; lines are not kept in it until it can be written again";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), notice + "\n");
    EXPECT_EQ(logger.recentLines(), (std::vector<std::string>{"line 0", notice, "line 1", "line 2"}));
    EXPECT_EQ(logger.lastError(), "") << "not an error of the link";

    // Removes the link, not the device. The next line creates a regular file, and that successful
    // write lets a later failure be announced again.
    fs::remove(logFile());
    logger.log(false, "whole");
    ASSERT_EQ(crlfLines(readFile(logFile())).size(), 1u);
    const auto size = fs::file_size(logFile());

    // Ten bytes of room is less than the 19-character time stamp, so the next line is bound to
    // break off partway.
    orvane::test::FileSizeLimit limit(size + 10);
    ASSERT_TRUE(limit.set());
    // The limit binds the console too, so the notice is looked for in the recent lines.
    logger.log(true, "a line that the disk cuts short");
    logger.log(true, "and one more");
    limit.lift();
    const auto recent = logger.recentLines();
    // Four entries from the full disk, then "whole", the cut line, a second notice and "and one
    // more" make eight.
    ASSERT_EQ(recent.size(), 8u);
    EXPECT_EQ(recent[6], "[RuntimeLogger] Cannot write the log file: cannot write " + logFile().string() +
                             ": File too large; lines are not kept in it until it can be written again");
    EXPECT_EQ(recent[7], "and one more");
    // Still one line: the part that fitted was removed, otherwise crlfLines would report an
    // unterminated line.
    const auto lines = crlfLines(readFile(logFile()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" INFO  whole"), std::string::npos);

    logger.log(false, "back");
    EXPECT_EQ(crlfLines(readFile(logFile())).size(), 2u);
}
