#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>

#include "platform/file_lock.hpp"
#include "platform/file_replace.hpp"
#include "platform/forked_child.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::platform;
namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t entryCount(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(FileReplace, WritesNewAndReplacesOldLeavingNoSibling) {
    orvane::test::TempDir dir;
    const auto file = dir.path() / "settings.txt";
    ASSERT_TRUE(replaceFileContents(file, "one\n").ok);
    EXPECT_EQ(slurp(file), "one\n");
    ASSERT_TRUE(replaceFileContents(file, std::string(100000, 'x')).ok);
    EXPECT_EQ(slurp(file), std::string(100000, 'x'));
    EXPECT_EQ(entryCount(dir.path()), 1u);
}

TEST(FileReplace, FailureLeavesOldFileAndNoSibling) {
    orvane::test::TempDir dir;
    const auto file = dir.path() / "state.json";
    ASSERT_TRUE(replaceFileContents(file, "old").ok);
    // A folder in the target's place cannot be replaced by a file.
    const auto blocked = dir.path() / "folder";
    fs::create_directory(blocked);
    const auto r = replaceFileContents(blocked, "new");
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("cannot replace"), std::string::npos) << r.error;
    EXPECT_TRUE(fs::is_directory(blocked));
    const auto missing = replaceFileContents(dir.path() / "no" / "file", "x");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(entryCount(dir.path()), 2u);
}

TEST(FileRead, OnlyAMissingFileIsEmpty) {
    orvane::test::TempDir dir;
    EXPECT_EQ(readWholeFile(dir.path() / "absent").status, FileReadStatus::Missing);
    EXPECT_EQ(readWholeFile(dir.path()).status, FileReadStatus::Unreadable);
    const auto file = dir.path() / "f";
    ASSERT_TRUE(replaceFileContents(file, "abc").ok);
    const auto ok = readWholeFile(file);
    EXPECT_EQ(ok.status, FileReadStatus::Ok);
    EXPECT_EQ(ok.contents, "abc");
    EXPECT_EQ(readWholeFile(file, 2).status, FileReadStatus::Unreadable);
    if (::geteuid() != 0) {  // root reads through permissions
        ::chmod(file.c_str(), 0);
        EXPECT_EQ(readWholeFile(file).status, FileReadStatus::Unreadable);
    }
}

// Nothing but a regular file is read, and nothing blocks at open: a FIFO
// without a writer would hold a plain open for ever.
TEST(FileRead, AnythingButARegularFileIsRefusedWithItsPathAtOnce) {
    orvane::test::TempDir dir;
    const auto fifo = dir.path() / "state.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        fs::path path;
        const char* reason;
    };
    const Case cases[] = {
        {fifo, "a FIFO, not a regular file"},
        {"/dev/zero", "a device, not a regular file"},
        {dir.path(), "a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto pending = std::async(std::launch::async, [&] { return readWholeFile(c.path); });
        if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release a reader stuck on the FIFO so the test can end.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            FAIL() << "the read blocked";
        }
        const auto r = pending.get();
        EXPECT_EQ(r.status, FileReadStatus::Unreadable);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.error, "cannot open " + c.path.string() + ": " + c.reason);
    }
    EXPECT_EQ(readWholeFile(dir.path() / "absent").status, FileReadStatus::Missing);
}

// A killed rewrite leaves its temporary sibling; the next write of that file
// removes it, and nothing else: other names, other files' siblings, and a
// sibling that a running write still holds.
TEST(FileReplace, TheNextWriteRemovesStaleSiblingsOfItsOwnPatternOnly) {
    orvane::test::TempDir dir;
    const auto file = dir.path() / "state.json";
    const char* stale[] = {"state.json.0a1b2c.tmp", "state.json.ffffff.tmp"};
    const char* kept[] = {"state.json.0A1B2C.tmp", "state.json.0a1b2.tmp",     "state.json.0a1b2cd.tmp",
                          "state.json.0a1b2c.tm",  "settings.json.0a1b2c.tmp", "state.json.tmp.123"};
    for (const char* name : stale) std::ofstream(dir.path() / name) << "cut";
    for (const char* name : kept) std::ofstream(dir.path() / name) << "other";
    const auto heldPath = dir.path() / "state.json.abcdef.tmp";
    std::ofstream(heldPath) << "in flight";
    const int held = ::open(heldPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(replaceFileContents(file, "new\n").ok);
    for (const char* name : stale) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
    for (const char* name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
    EXPECT_TRUE(fs::exists(heldPath)) << "a sibling that a write holds is not stale";
    EXPECT_EQ(slurp(file), "new\n");
    ::close(held);
    ASSERT_TRUE(replaceFileContents(file, "again").ok);
    EXPECT_FALSE(fs::exists(heldPath)) << "released, it is stale";
    EXPECT_EQ(entryCount(dir.path()), 1u + std::size(kept));
}

TEST(FileAppend, AFullDiskIsReportedWithThePathAndTheReason) {
    const auto r = appendFileContents("/dev/full", "line\r\n");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cannot write /dev/full: No space left on device");
    orvane::test::TempDir dir;
    const auto missing = appendFileContents(dir.path() / "no" / "log", "x");
    EXPECT_EQ(missing.error, "cannot open " + (dir.path() / "no" / "log").string() + ": No such file or directory");
}

// A write cut short by the disk running out (here the file size limit) is cut
// back off: the file keeps whole lines only.
TEST(FileAppend, AShortWriteIsCutBackSoTheFileNeverEndsInPartOfALine) {
    orvane::test::TempDir dir;
    const auto file = dir.path() / "orvane-link.log";
    ASSERT_TRUE(appendFileContents(file, "first line\r\n").ok);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{20, 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
        const auto r = appendFileContents(file, "a second line longer than the limit\r\n");
        const bool named = r.error == "cannot write " + file.string() + ": File too large";
        ::_exit(!r.ok && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(file), "first line\r\n");
    ASSERT_TRUE(appendFileContents(file, "third\r\n").ok);
    EXPECT_EQ(slurp(file), "first line\r\nthird\r\n");
    ASSERT_TRUE(appendFileContents(file, "fresh\r\n", true).ok);
    EXPECT_EQ(slurp(file), "fresh\r\n");
}

TEST(FileLockTest, ExcludesAnotherProcessUntilReleased) {
    orvane::test::TempDir dir;
    const auto lockFile = dir.path() / ".store.lock";
    FileLock mine;
    ASSERT_TRUE(mine.lock(lockFile)) << mine.error();
    const pid_t child = ::fork();
    if (child == 0) {
        FileLock theirs;
        const bool got = theirs.lock(lockFile, std::chrono::milliseconds(50));
        _exit(got ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child took a held lock";
    mine.unlock();
    FileLock again;
    EXPECT_TRUE(again.lock(lockFile, std::chrono::milliseconds(5000))) << again.error();
}

// A process that holds the lock forks without exec (as a plugin may): the
// child's copy of the descriptor neither keeps the lock once the process
// ends, whether the child closed it or holds it still, nor lets it go when
// the child unlocks it.
TEST(FileLockTest, AChildForkedWhileTheLockIsHeldNeitherKeepsItNorLetsItGo) {
    for (const bool childUnlocks : {true, false}) {
        SCOPED_TRACE(childUnlocks ? "the child unlocks its copy" : "the child holds its copy open");
        orvane::test::TempDir dir;
        const auto lockFile = dir.path() / ".store.lock";
        int ready[2], hold[2], end[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(end, O_CLOEXEC), 0);
        // Waits for a byte or the end of the pipe, 10 s at most: 1, 0 (ended), or -1.
        const auto readOne = [](int fd) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) return -1;
            char byte = 0;
            return static_cast<int>(::read(fd, &byte, 1));
        };
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            ::close(end[1]);
            markProgramProcess();
            FileLock held;
            if (!held.lock(lockFile)) ::_exit(2);
            if (::fork() == 0) {
                if (childUnlocks) held.unlock();
                const char byte = 'c';
                (void)!::write(ready[1], &byte, 1);
                char wait = 0;
                (void)!::read(hold[0], &wait, 1);  // until the test lets it end
                ::_exit(0);
            }
            ::close(ready[1]);
            ::close(hold[0]);
            char wait = 0;
            (void)!::read(end[0], &wait, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        ::close(end[0]);
        ASSERT_EQ(readOne(ready[0]), 1) << "the child did not start";
        FileLock mine;
        EXPECT_FALSE(mine.lock(lockFile, std::chrono::milliseconds(20))) << "the child let go of the lock";

        ::close(end[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(holder, &status, 0), holder);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // The child still runs (its end of `hold` is open): the lock is free all the same.
        EXPECT_TRUE(mine.lock(lockFile, std::chrono::milliseconds(0))) << "the forked child kept the lock";
        ::close(hold[1]);
        EXPECT_EQ(readOne(ready[0]), 0);  // the child ended
        ::close(ready[0]);
    }
}

TEST(FileLockTest, ExcludesASecondDescriptorInOneProcess) {
    orvane::test::TempDir dir;
    const auto lockFile = dir.path() / ".store.lock";
    FileLock first;
    ASSERT_TRUE(first.lock(lockFile));
    FileLock second;
    EXPECT_FALSE(second.lock(lockFile, std::chrono::milliseconds(20)));
    first.unlock();
    EXPECT_TRUE(second.lock(lockFile, std::chrono::milliseconds(5000)));
}
