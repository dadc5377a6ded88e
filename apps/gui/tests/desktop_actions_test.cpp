/*
 * Throwaway shell scripts take the place of the desktop's dialog and opener programs, so a test
 * decides what such a program prints and how it exits, and needs no desktop. Each script lives in
 * a temporary folder and its path is passed as the last argument of the function under test. The
 * dialog cases compare the returned outcome and path, while the opener script records its first
 * argument in a file that the test polls. Argument building and the document type check run no
 * program and are tested on plain values.
 */
#include "apps/gui/desktop_actions.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace orvane::gui;
namespace fs = std::filesystem;

namespace {

// A file that does not exist reads as an empty string, so a caller can poll for one that is still
// to be written.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stand-in program: a shell script with the given body.
fs::path script(const fs::path& dir, const std::string& name, const std::string& body) {
    const auto p = dir / name;
    // The temporary stream closes at the end of this statement. The text is then on file and no
    // longer open for writing here, which matters because Linux refuses to execute a file open for
    // writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
}

struct DialogCase {
    const char* name;
    std::string body;  // empty: no such program
    FileChoice::Outcome outcome;
    std::string path;
};

void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class FileDialog : public ::testing::TestWithParam<DialogCase> {};

}  // namespace

TEST(FileDialogArguments, PackagePatternFirstThenEveryFile) {
    EXPECT_EQ(fileDialogArguments("Choose", {"*.orvaneplugin"}),
              (std::vector<std::string>{"zenity", "--file-selection", "--title=Choose",
                                        "--file-filter=Allowed files (*.orvaneplugin) | *.orvaneplugin",
                                        "--file-filter=All files | *"}));
    // An empty title and an empty pattern list each drop their argument altogether.
    EXPECT_EQ(fileDialogArguments("", {}),
              (std::vector<std::string>{"zenity", "--file-selection", "--file-filter=All files | *"}));
}

TEST_P(FileDialog, OutcomeFollowsTheDialogProgram) {
    const auto& c = GetParam();
    orvane::test::TempDir dir;
    const auto program = c.body.empty() ? (dir.path() / "missing").string()
                                        : script(dir.path(), "dialog", c.body).string();
    const auto choice = openFileDialog("Choose", {"*.orvaneplugin"}, program);
    EXPECT_EQ(choice.outcome, c.outcome);
    EXPECT_EQ(choice.path, c.path);
}

// A bare echo exits with 0 but prints only a newline, which counts as cancelled, like exit 1; exit
// 5 counts as unavailable.
INSTANTIATE_TEST_SUITE_P(Cases, FileDialog,
                         ::testing::Values(DialogCase{"Chosen", "echo '/home/u/my plugin.orvaneplugin'",
                                                      FileChoice::Outcome::Chosen, "/home/u/my plugin.orvaneplugin"},
                                           DialogCase{"Cancelled", "exit 1", FileChoice::Outcome::Cancelled, ""},
                                           DialogCase{"EmptyAnswer", "echo", FileChoice::Outcome::Cancelled, ""},
                                           DialogCase{"DialogFails", "exit 5", FileChoice::Outcome::Unavailable, ""},
                                           DialogCase{"NoDialogProgram", "", FileChoice::Outcome::Unavailable, ""}),
                         [](const auto& testInfo) { return testInfo.param.name; });

TEST(OpenableDocument, OnlyDocumentTypes) {
    for (const char* yes : {"README.md", "LICENSE.txt", "guide.PDF", "a/b/index.html", "x.htm", "NOTES.markdown"}) {
        EXPECT_TRUE(isOpenableDocument(yes)) << yes;
    }
    // Only the last extension counts, so page.html.desktop is refused, and the trailing slash in
    // readme.md/ leaves no file name.
    for (const char* no : {"LICENSE", "run.sh", "plugin.so", "setup.exe", "page.html.desktop", "readme.md/"}) {
        EXPECT_FALSE(isOpenableDocument(no)) << no;
    }
}

// The opener gets one absolute path as its only argument; no shell reads it, and
// anything that is not a folder or a document opens the folder that holds it.
TEST(OpenPathInShell, DocumentsAndFoldersOpenOthersShowTheirFolder) {
    orvane::test::TempDir dir;
    const auto out = dir.path() / "opened";
    const auto opener = script(dir.path(), "opener", "printf '%s' \"$1\" > '" + out.string() + "'");
    const auto docs = dir.path() / "pkg";
    fs::create_directories(docs);
    // If a shell read this path, the semicolon would end the first command and touch would create
    // pwned.md in the working directory.
    const auto readme = docs / "a; touch pwned.md";
    const auto tool = docs / "install.sh";
    std::ofstream(readme) << "hello";
    std::ofstream(tool) << "echo hi";

    const std::vector<std::pair<fs::path, fs::path>> cases{{readme, readme}, {docs, docs}, {tool, docs}};
    for (const auto& [path, expected] : cases) {
        // The last two cases both expect docs, so a leftover file would let the third pass without
        // its opener having run.
        fs::remove(out);
        std::string error;
        ASSERT_TRUE(openPathInShell(path.string(), error, opener.string())) << error;
        ASSERT_TRUE(orvane::test::waitUntil([&out, &want = expected] { return slurp(out) == want.string(); }))
            << slurp(out);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "pwned.md"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned.md"));

    std::string error;
    EXPECT_FALSE(openPathInShell((docs / "gone.md").string(), error, opener.string()));
    EXPECT_FALSE(openPathInShell(readme.string(), error, (dir.path() / "no-opener").string()));
    EXPECT_FALSE(error.empty());
}
