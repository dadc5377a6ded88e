#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include "platform/file_lock.hpp"
#include "platform/file_replace.hpp"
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
