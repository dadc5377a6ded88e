// Inspection and extraction of whole package files: a valid package, every
// refusal with its message, and nothing left on disk after a refusal.

#include "plugin/package_inspection.hpp"
#include "plugin/package_extraction.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;
using test::zipFile;
using test::ZipLayout;

using test::readFile;

// Hashes with the system's sha256sum tool, so the expected value does not come from the code under
// test. The path is put in single quotes for the shell and so must not contain one itself. If the
// tool cannot be started the result is empty, which fails the comparison in the test.
std::string sha256sum(const fs::path& p) {
    std::string cmd = "sha256sum '" + p.string() + "'";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) return {};
    char buf[65] = {};
    // The tool prints the digest first and the file name after it. A 256-bit digest is 256 / 4 =
    // 64 hex digits, so 64 bytes are exactly the digest; after a short read only the n bytes
    // received are returned.
    const std::size_t n = std::fread(buf, 1, 64, pipe);
    ::pclose(pipe);
    return std::string(buf, n);
}

// Every regular file below `root`, relative path to content.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Directories are recorded as well, as a name with a trailing slash and empty content.
    // Comparing two such maps therefore reveals missing files, extra files and stray directories
    // alike. Slashes are the generic kind, which matches the names used inside a package.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : "")] = e.is_regular_file()
                                                                                                 ? readFile(e.path())
                                                                                                 : "";
    return out;
}

// Takes one good package through inspection, hashing and extraction, and checks that the three
// agree with each other.
TEST(PackageInspection, AValidPackageInspectsHashesAndExtractsByteForByte) {
    test::TempDir dir;
    // The extension is in upper case on purpose: it must be recognised without regard to case.
    const auto package = dir.path() / "Laser.ORVANEPLUGIN";
    test::writeTestPackage(package);

    const PackageInspection inspection = inspectPackage(package.string());
    ASSERT_TRUE(inspection.valid) << inspection.message;
    EXPECT_EQ(inspection.message, "OK: Example Laser 1.0.0");
    // The manifest also names a Windows library; the one chosen must be that of the running build,
    // so this test expects to run on linux-x86_64.
    EXPECT_EQ(inspection.entrypoint, "bin/linux/libexample.so");
    EXPECT_EQ(inspection.manifest.id, "com.example.laser");
    EXPECT_EQ(inspection.sha256, sha256sum(package));
    EXPECT_EQ(inspection.sha256, hashPackageFile(package.string(), nullptr));

    // None of the three levels exists, so extraction has to create the missing parents too.
    const auto dest = dir.path() / "not" / "yet" / "there";
    PackageInspection received;
    std::string message = "untouched";
    ASSERT_TRUE(extractPackage(package.string(), dest.string(), &received, &message));
    EXPECT_EQ(message, "untouched");
    // Extraction hands out the same inspection result that a separate call gave, including the
    // hash, so a caller need not inspect the package again.
    EXPECT_EQ(received, inspection);
    // Every file entry byte for byte; the docs/ directory entry adds nothing of its own.
    std::map<std::string, std::string> expected{{"bin/", ""}, {"bin/linux/", ""}, {"bin/x64/", ""}, {"docs/", ""}};
    // The directories listed above come from the paths of the files; the loop adds the files
    // themselves and skips names that end in a slash.
    for (const auto& e : test::testPackage().entries)
        if (e.name.back() != '/') expected[e.name] = e.data;
    EXPECT_EQ(tree(dest), expected);
}

// Every row starts from the valid test package and applies one edit, so the expected text is the
// answer to that edit alone. One row keeps the package valid and marks the upper bound of the
// manifest size.
TEST(PackageInspection, EachRefusalWithItsMessage) {
    test::TempDir dir;
    using Edit = std::function<void(ZipLayout&)>;
    // The three helpers return functions that run later, inside the loop, so they capture their
    // text by value. They count on the manifest being entry 0 of the layout.
    auto replaceManifest = [](const std::string& text) -> Edit {
        return [text](ZipLayout& s) { s.entries[0].data = text; };
    };
    auto manifestWith = [](const std::string& from, const std::string& to) -> Edit {
        return [=](ZipLayout& s) {
            // A reference, so that the replacement changes the layout itself. The text to replace
            // must occur in the manifest: if find fails, replace throws std::out_of_range.
            auto& m = s.entries[0].data;
            m.replace(m.find(from), from.size(), to);
        };
    };
    auto drop = [](const std::string& name) -> Edit {
        // Matches the exact name. The manifest still refers to the removed file, which is the
        // condition the row wants.
        return [=](ZipLayout& s) { std::erase_if(s.entries, [&](const auto& e) { return e.name == name; }); };
    };
    std::string bigManifest = test::testManifest();
    // Inserted right behind the opening brace, so the manifest stays valid JSON. The key with its
    // quotes, colon and space takes 8 bytes and the closing quote with the comma takes 2, which is
    // the 10 subtracted to land on exactly 1048576 bytes.
    bigManifest.insert(1, "\"pad\": \"" + std::string(1048576 - bigManifest.size() - 10, ' ') + "\",");
    ASSERT_EQ(bigManifest.size(), 1048576u);

    struct Case {
        const char* name;
        Edit edit;
        std::string expected;
    };
    // The oversized manifest is the accepted one plus a trailing space, still valid JSON, so only
    // its length can be refused. Names are matched with their case: "Manifest.json" does not count
    // as the manifest, nor "docs/readme.md" as the document "docs/README.md". The row that drops
    // the .dll shows that every entrypoint in the manifest must exist, not only the one for this
    // build.
    const Case cases[] = {
        {"manifest only in a folder", [](ZipLayout& s) { s.entries[0].name = "meta/manifest.json"; },
         "Package does not contain manifest.json at its root"},
        {"manifest in another case", [](ZipLayout& s) { s.entries[0].name = "Manifest.json"; },
         "Package does not contain manifest.json at its root"},
        {"reserved archive name", [](ZipLayout& s) { s.entries.push_back(zipFile("archive.orvaneplugin", "x")); },
         "Package contains the reserved archive.orvaneplugin path"},
        {"manifest of exactly 1 MiB", replaceManifest(bigManifest), "OK: Example Laser 1.0.0"},
        {"manifest one byte over 1 MiB", replaceManifest(bigManifest + " "), "Plugin manifest is too large"},
        {"manifest not strict JSON", replaceManifest("{\"schemaVersion\": 1,}"), "Invalid manifest JSON: "},
        {"manifest breaks a field rule", manifestWith("\"1.0.0\"", "\"1.0\""),
         "Plugin version must be valid semantic versioning"},
        {"an entrypoint never chosen is missing", drop("bin/x64/example.dll"),
         "An entrypoint referenced by the manifest is missing"},
        {"no entrypoint for this build",
         [](ZipLayout& s) {
             auto& m = s.entries[0].data;
             const std::string linux =
                 "    {\"os\": \"linux\", \"arch\": \"x86_64\", \"path\": \"bin/linux/libexample.so\"}\n";
             // The search text includes the indentation and the line break, so it has to match the
             // line in the test manifest exactly.
             m.erase(m.find(linux), linux.size());
             // With the last element gone, the one before it ends in a comma that strict JSON
             // forbids. The search starts at the first closing bracket and goes backwards to that
             // comma, which requires the entrypoints to be the first array that closes in the
             // manifest.
             m.erase(m.rfind(',', m.find(']')), 1);
         },
         "Package has no entrypoint for linux-x86_64"},
        {"readme stored in another case", [](ZipLayout& s) { s.entries[4].name = "docs/readme.md"; },
         "A document referenced by the manifest is missing: docs/README.md"},
        {"damaged manifest CRC", [](ZipLayout& s) { s.entries[0].crc = 1; }, "ZIP data or CRC validation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so that edits do not add up.
        ZipLayout layout = test::testPackage();
        c.edit(layout);
        const auto package = dir.path() / "p.orvaneplugin";
        test::writeZip(package, layout);
        const auto inspection = inspectPackage(package.string());
        // Only as much of the message as the row gives is compared, because the JSON error
        // continues with details of the parser.
        EXPECT_EQ(inspection.message.substr(0, c.expected.size()), c.expected);
        // Validity follows from the expected text: true exactly for rows that begin with "OK: ".
        EXPECT_EQ(inspection.valid, c.expected.rfind("OK: ", 0) == 0);
    }
}

// Covers the checks on the package file itself: its kind, its name and its size, together with the
// failure path of the hash function.
TEST(PackageInspection, FileChecks) {
    test::TempDir dir;
    const auto good = dir.path() / "good.orvaneplugin";
    test::writeTestPackage(good);
    test::writeBytes(dir.path() / "empty.orvaneplugin", "");
    // The content is a valid package, but the whole name is the extension. std::filesystem treats
    // a leading dot as part of the stem, so such a file has no extension at all.
    test::writeBytes(dir.path() / ".orvaneplugin", test::buildZip(test::testPackage()));
    test::writeBytes(dir.path() / "laser.zip", test::buildZip(test::testPackage()));
    fs::create_directories(dir.path() / "folder.orvaneplugin");
    // The link points to a good package and is accepted, so the check for a regular file follows
    // links.
    fs::create_symlink(good, dir.path() / "link.orvaneplugin");
    // Sparse: a file one byte over 1 GiB costs no disk.
    {
        std::ofstream big(dir.path() / "big.orvaneplugin", std::ios::binary);
        // Seeking to 1073741824 and writing one byte there makes the file 1073741825 bytes long.
        // The enclosing block closes the stream, so the size is final before the file is
        // inspected.
        big.seekp(1073741824);
        big.put('\0');
    }
    struct Case {
        const char* file;
        std::string expected;
    };
    // The folder has the right extension and laser.zip the right content, so each is refused for
    // its one fault.
    const Case cases[] = {
        {"missing.orvaneplugin", "Plugin package is not a regular file"},
        {"folder.orvaneplugin", "Plugin package is not a regular file"},
        {"laser.zip", "Plugin package must use the .orvaneplugin extension"},
        {".orvaneplugin", "Plugin package must use the .orvaneplugin extension"},
        {"empty.orvaneplugin", "Plugin package has an invalid size"},
        {"big.orvaneplugin", "Plugin package has an invalid size"},
        {"link.orvaneplugin", "OK: Example Laser 1.0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(inspectPackage((dir.path() / c.file).string()).message, c.expected);
    }
    std::string message;
    // An empty string is the sign of failure here, and the reason goes into the message.
    EXPECT_EQ(hashPackageFile((dir.path() / "missing").string(), &message), "");
    EXPECT_EQ(message, "Failed to open package for hashing");
    // The extension is given without its dot.
    EXPECT_EQ(pluginPackageExtension(), "orvaneplugin");
}

// Validation has to refuse the archive before or while it is unpacked, and in either case the
// destination must not exist afterwards.
TEST(PackageExtraction, HostilePackagesLeaveNothingBehind) {
    test::TempDir dir;
    // The extra entries go behind a complete valid package, so nothing but the added entry can be
    // the cause of the refusal.
    auto withPackage = [](std::vector<test::ZipEntrySpec> extra) {
        ZipLayout layout = test::testPackage();
        for (auto& e : extra) layout.entries.push_back(std::move(e));
        return layout;
    };
    test::ZipEntrySpec badCrc = zipFile("bin/data.bin", "payload");
    badCrc.crc = 7;
    struct Case {
        const char* name;
        ZipLayout layout;
        std::string expected;
    };
    const Case cases[] = {
        {"traversal", withPackage({zipFile("../../escape.so", "x")}),
         "Package contains an unsafe path: ../../escape.so"},
        {"symbolic link", withPackage({test::zipSymlink("bin/l.so", "/etc/passwd")}),
         "Package contains a link or special file: bin/l.so"},
        {"damaged CRC", withPackage({badCrc}), "ZIP data or CRC validation failed"},
        {"bomb", withPackage({zipFile("bomb", std::string(4u << 20, 'a'))}),
         "Package contains a suspicious compression ratio"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto package = dir.path() / "p.orvaneplugin";
        test::writeZip(package, c.layout);
        const auto dest = dir.path() / "out";
        std::string message;
        EXPECT_FALSE(extractPackage(package.string(), dest.string(), nullptr, &message));
        EXPECT_EQ(message, c.expected);
        // Also a condition for the next row: it extracts to the same place, and a leftover
        // directory would change its message to "Extraction destination already exists".
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(dir.path() / "escape.so"));
    }
}

TEST(PackageExtraction, RefusesAnExistingDestinationAndWritesOnlyThePackagesFiles) {
    test::TempDir dir;
    const auto package = test::writeTestPackage(dir.path() / "p.orvaneplugin");
    const auto existing = dir.path() / "existing";
    fs::create_directories(existing);
    std::string message;
    // Even an empty directory is refused, and it must still be there and empty afterwards, so the
    // clean-up after a refusal must not touch a directory that extraction did not create.
    EXPECT_FALSE(extractPackage(package, existing.string(), nullptr, &message));
    EXPECT_EQ(message, "Extraction destination already exists");
    EXPECT_TRUE(fs::is_empty(existing));

    // A package of a manifest and one library, no directory entries.
    ZipLayout minimal;
    // The manifest names no documents and only the Linux entrypoint, and its path must match the
    // second entry below. The line breaks inside the raw string are plain white space to JSON.
    minimal.entries.push_back(zipFile("manifest.json", R"({"schemaVersion":1,"id":"a","version":"1.0.0","name":"A",
        "vendor":"V","controllerType":"A","orvane":{"abiVersion":1},
        "entrypoints":[{"os":"linux","arch":"x86_64","path":"bin/x64/plugin.so"}]})"));
    minimal.entries.push_back(zipFile("bin/x64/plugin.so", "lib"));
    // A directory entry with no file below it. Extraction makes directories only as parents of
    // files, so this one must not appear on disk.
    minimal.entries.push_back(test::zipDirectory("empty/"));
    test::writeZip(dir.path() / "m.orvaneplugin", minimal);
    const auto dest = dir.path() / "m";
    ASSERT_TRUE(extractPackage((dir.path() / "m.orvaneplugin").string(), dest.string(), nullptr, &message)) << message;
    EXPECT_EQ(readFile(dest / "bin" / "x64" / "plugin.so"), "lib");
    EXPECT_FALSE(fs::exists(dest / "empty"));

    // An invalid package reports the inspection's message and creates nothing.
    test::writeZip(dir.path() / "p.zip", minimal);
    // The bytes are those of the package just extracted successfully, so only the file name can be
    // the reason.
    EXPECT_FALSE(extractPackage((dir.path() / "p.zip").string(), (dir.path() / "z").string(), nullptr, &message));
    EXPECT_EQ(message, "Plugin package must use the .orvaneplugin extension");
    EXPECT_FALSE(fs::exists(dir.path() / "z"));
}

// Calls the chunk writer directly, because gaps and overlaps are hard to provoke through a real
// archive.
TEST(PackageExtraction, ChunksAreWrittenInOrderAndWithinTheDeclaredSize) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::string bytes;
        std::uint64_t declared;
        std::size_t expected;
    };
    // Three bytes are already written, so the next offset must be 3. With a declared size of 6 the
    // chunk "def" ends at 3 + 3 = 6 and fits, while "defg" would end at 7. A refused chunk returns
    // 0, not the part that would still fit.
    const Case cases[] = {
        {"at the write position", 3, "def", 6, 3},
        {"a gap", 4, "ef", 6, 0},
        {"an overlap", 2, "cd", 6, 0},
        {"beyond the declared size", 3, "defg", 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        // Written through the stream and not passed to the constructor, which would leave the
        // write position at 0 instead of 3.
        out << "abc";
        EXPECT_EQ(writeExtractedChunk(out, c.offset, c.bytes.data(), c.bytes.size(), c.declared), c.expected);
    }
    std::ostringstream broken;
    // Offset and size are valid here, so the 0 can come only from the failed stream.
    broken.setstate(std::ios::badbit);
    EXPECT_EQ(writeExtractedChunk(broken, 0, "x", 1, 1), 0u);
}

// The bound on what a package unpacks to is counted on the bytes written, not
// on what the archive declares: the chunk that would cross it is not written.
TEST(PackageExtraction, NothingPastTheExpandedBoundIsWritten) {
    test::TempDir dir;
    ZipLayout layout = test::testPackage();
    // Sums the unpacked sizes of the standard entries; directories have no data and add nothing.
    // The limits below are built on it, so they stay right when the test package changes.
    std::uint64_t base = 0;
    for (const auto& e : layout.entries) base += e.data.size();
    // Three files of 40,960 bytes each, well under 1 MiB, so the rule on compression ratios does
    // not apply to them.
    constexpr std::uint64_t kFile = 40 * 1024;
    for (const char* name : {"bin/a.bin", "bin/b.bin", "bin/c.bin"})
        layout.entries.push_back(zipFile(name, std::string(kFile, 'z')));
    const auto package = dir.path() / "p.orvaneplugin";
    test::writeZip(package, layout);
    struct Case {
        std::uint64_t limit;
        std::string expected;  // empty: extracted
    };
    // The bound is inclusive: a limit equal to the total succeeds. One byte less fails at c.bin,
    // the last file. With base + 2 * kFile - 1 there is room for a.bin but not for all of b.bin,
    // so b.bin is named. This relies on files being extracted in archive order.
    const Case cases[] = {
        {base + 3 * kFile, ""},
        {base + 3 * kFile - 1, "Failed to extract bin/c.bin: the package unpacks to more than " +
                                   std::to_string(base + 3 * kFile - 1) + " bytes"},
        {base + 2 * kFile - 1, "Failed to extract bin/b.bin: the package unpacks to more than " +
                                   std::to_string(base + 2 * kFile - 1) + " bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const auto dest = dir.path() / "out";
        std::string message;
        const bool ok = extractPackage(package.string(), dest.string(), nullptr, &message, c.limit);
        EXPECT_EQ(ok, c.expected.empty());
        // On success the message is replaced by an empty string, so the row's empty text matches.
        EXPECT_EQ(c.expected.empty() ? std::string() : message, c.expected);
        // In the failing rows several files had already been unpacked, and they must be gone
        // together with the destination.
        EXPECT_EQ(fs::exists(dest), c.expected.empty());
        // Clears the way for the next row, since an existing destination is refused. Removing a
        // path that does not exist is not an error.
        fs::remove_all(dest);
    }
}

TEST(PackageExtraction, AWriteFailureRemovesTheDestination) {
    test::TempDir dir;
    ZipLayout layout = test::testPackage();
    // 256 KiB unpacked is four times the file-size limit set below. The package itself is written
    // before the limit applies, in the parent process.
    layout.entries.push_back(zipFile("bin/big.bin", std::string(256 * 1024, 'b')));
    const auto package = dir.path() / "p.orvaneplugin";
    test::writeZip(package, layout);
    const auto dest = dir.path() / "out";
    // A file-size limit makes the write fail as a full disk would; the child
    // process keeps the limit away from the test runner.
    const auto extractUnderLimit = [&] {
        // By default this signal ends the process as soon as a write crosses the limit. Ignored,
        // it lets the write fail with an error that the extraction code can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = 64 * 1024;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string message;
        const bool ok = extractPackage(package.string(), dest.string(), nullptr, &message);
        // EXPECT_EXIT matches its pattern against the child's standard error, so the message has
        // to be printed there.
        std::cerr << message << std::endl;
        // Leaves at once, without exit handlers or static destructors inherited from the test
        // runner. The code is 0 when extraction failed as intended and 1 when it wrongly
        // succeeded.
        std::_Exit(ok ? 1 : 0);
    };
    EXPECT_EXIT(extractUnderLimit(), ::testing::ExitedWithCode(0), "Failed to extract bin/big.bin: File too large");
    // The parent sees the same file system, so this checks the child's clean-up. The message
    // matched above shows that extraction had got as far as big.bin, so the destination is not
    // missing merely because an earlier check refused the package.
    EXPECT_FALSE(fs::exists(dest));
}

}  // namespace
}  // namespace orvane::plugin
