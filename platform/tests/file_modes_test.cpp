// What the program creates gets its own modes, narrowed by the mask it
// started with, whatever mask a plugin set since.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"
#include "test_support/file_modes.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::platform;
namespace fs = std::filesystem;
using orvane::test::modeOf;

TEST(FileModes, FoldersAndReplacedFilesTakeTheStartMaskWhateverMaskIsSetNow) {
    const mode_t folder = kOwnFolderMode & ~startUmask();
    const mode_t file = kOwnFileMode & ~startUmask();
    // A plugin's umask(0), a narrower one, and one that lets the group write.
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{002}}) {
        // The failure message shows the mask in decimal, so 077 appears as 63.
        SCOPED_TRACE(mask);
        orvane::test::TempDir dir;
        const fs::path made = dir.path() / "store" / "packages" / "com.example.laser";
        fs::create_directory(dir.path() / "kept");
        ::chmod((dir.path() / "kept").c_str(), 0700);
        // Set only after the temporary folder and "kept" exist, so just the calls under test run
        // with the changed mask. Declared after dir, it is also destroyed before dir.
        orvane::test::ScopedUmask plugins(mask);
        std::error_code ec;
        ASSERT_TRUE(createOwnFolders(made, ec)) << ec.message();
        ASSERT_TRUE(createOwnFolders(made, ec)) << "a folder already there is no failure: " << ec.message();
        ASSERT_TRUE(createOwnFolders(dir.path() / "kept", ec)) << ec.message();
        ASSERT_TRUE(replaceFileContents(made / "state.json", "{}\n").ok);
        ASSERT_TRUE(createOwnFolder(made / "staging", ec)) << ec.message();
        // Unlike createOwnFolders, the single-folder call fails when the folder is already there,
        // and a caller can tell this from other failures by EEXIST.
        EXPECT_FALSE(createOwnFolder(made / "staging", ec));
        EXPECT_EQ(ec.value(), EEXIST);

        // The parents made on the way are checked too, since each level must get the same mode as
        // the last one.
        for (const fs::path& p : {dir.path() / "store", dir.path() / "store" / "packages", made, made / "staging"})
            EXPECT_EQ(modeOf(p), folder) << p;
        EXPECT_EQ(modeOf(made / "state.json"), file);
        EXPECT_EQ(modeOf(dir.path() / "kept"), 0700u) << "a folder already there keeps its mode";
    }
}

TEST(FileModes, OwnModesNeverCarryWriteForOthersNorSpecialBits) {
    for (const mode_t asked : {mode_t{07777}, mode_t{0777}, mode_t{04755}, mode_t{0666}}) {
        // Any bit outside 0755 fails: 0666 unfiltered would leave 022, and 04755 would leave
        // 04000.
        EXPECT_EQ(ownMode(asked) & ~mode_t{0755}, 0u) << asked;
    }
    // The start mask still narrows an allowed mode: a start mask of 027 turns 0755 into 0750.
    EXPECT_EQ(ownMode(0755), 0755 & ~startUmask());
}

TEST(FileModes, AFileInThePlaceOfAFolderIsAFailure) {
    orvane::test::TempDir dir;
    ASSERT_TRUE(replaceFileContents(dir.path() / "file", "x").ok);
    std::error_code ec;
    // A regular file stands where a parent folder is needed, so both the result and ec must report
    // the failure.
    EXPECT_FALSE(createOwnFolders(dir.path() / "file" / "below", ec));
    EXPECT_TRUE(ec);
}
