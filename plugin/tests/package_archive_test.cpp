// The archive rules: paths, entry kinds, duplicates, sizes, ratios and data
// integrity, each refusal with its exact message.

#include "plugin/package_archive.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace orvane::plugin {
namespace {

using test::zipDirectory;
using test::ZipEntrySpec;
using test::zipFile;
using test::ZipLayout;

// Each row runs one path through checkPackagePath and checks both the result and the message. The
// rows also fix which verdict wins when a path has more than one problem.
TEST(PackagePath, JudgesEveryComponent) {
    struct Case {
        std::string path;
        bool isDirectory;
        const char* expected;  // nullptr: accepted
    };
    // A refusal is one of these two prefixes followed by the path exactly as it was passed in, so
    // "bin/" refused as a file ends in "bin/" with its slash.
    const std::string unsafe = "Package contains an unsafe path: ";
    const std::string portable = "Package path is not portable: ";
    // One trailing slash belongs to directories: "bin/" passes with isDirectory true and is unsafe
    // with false, while "bin//" is unsafe even for a directory. Device names count in any
    // component and with any ending, as in "docs/con.txt", but "com0" and "com10" are ordinary
    // names. "a?/.." is reported as not portable although its second component alone would be
    // unsafe. The length bound is inclusive: 1024 bytes pass, 1025 do not.
    const Case cases[] = {
        {"bin/plugin.dll", false, nullptr},
        {"bin/", true, nullptr},
        {"bin/", false, "unsafe"},
        {"bin//", true, "unsafe"},
        {"", false, "unsafe"},
        {"/x", false, "unsafe"},
        {"\\x", false, "unsafe"},
        {"bin\\x.dll", false, "unsafe"},
        {"bin//x", false, "unsafe"},
        {"./x", false, "unsafe"},
        {"bin/../x", false, "unsafe"},
        {"..", false, "unsafe"},
        {"bin/x.", false, "unsafe"},
        {"bin/x ", false, "unsafe"},
        {"CON", false, "unsafe"},
        {"docs/con.txt", false, "unsafe"},
        {"Aux.tar.gz", false, "unsafe"},
        {"lpt9.dll", false, "unsafe"},
        {"com0", false, nullptr},
        {"com10/console/con_1", false, nullptr},
        {"C:/x", false, "portable"},
        {"a?b", false, "portable"},
        {"caf\xC3\xA9.txt", false, "portable"},
        {"tab\tname", false, "portable"},
        {"a?/..", false, "portable"},  // the first failing component decides
        {std::string(1024, 'a'), false, nullptr},
        {std::string(1025, 'a'), false, "unsafe"},
    };
    for (const auto& c : cases) {
        // The trace shows at most 40 characters, which keeps the rows with 1024 and 1025 letters
        // from flooding a failure report.
        SCOPED_TRACE(c.path.substr(0, 40));
        // The marker text shows that an accepted path leaves the caller's message alone; an empty
        // start value could not tell that apart from a message being cleared.
        std::string message = "untouched";
        const bool ok = checkPackagePath(c.path, c.isDirectory, &message);
        if (c.expected == nullptr) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(message, "untouched");
        } else {
            EXPECT_FALSE(ok);
            // The parentheses matter because + binds tighter than ?:, so without them the path
            // would be appended to the second prefix only. The std::string around c.expected makes
            // == compare text instead of pointers.
            EXPECT_EQ(message, (std::string(c.expected) == "unsafe" ? unsafe : portable) + c.path);
        }
    }
}

// The name is judged by the part before its first dot, without regard to case: "Aux.tar.gz" counts
// as "Aux" and "lpt9.dll" as "lpt9".
TEST(PackagePath, ReservedDeviceNames) {
    for (const char* name : {"CON", "con", "con.txt", "Aux.tar.gz", "lpt9.dll", "PRN", "nul", "COM1"})
        EXPECT_TRUE(isReservedDeviceName(name)) << name;
    // Near misses must stay usable: a digit 0 or two digits after "com", "lpt" with no digit, a
    // longer word that merely begins with "con", and ".con", whose part before the first dot is
    // empty.
    for (const char* name : {"com0", "com10", "con_1", "console", "lpt", ".con", ""})
        EXPECT_FALSE(isReservedDeviceName(name)) << name;
}

// Fixture that turns a described or hand-made archive into a file, runs validateZipArchive on it
// and reduces the outcome to one string, so that tables can compare it with a single expected
// text. The entry list and the name map of the last call stay in the members for tests that look
// at them afterwards. GoogleTest builds a new fixture for each test, so nothing carries over
// between tests.
class ArchiveRules : public ::testing::Test {
protected:
    // Validates `layout`; returns the message, or "OK".
    std::string validate(const ZipLayout& layout) { return validateBytes(test::buildZip(layout)); }
    // Takes raw bytes so that tests can also feed in data that no ZipLayout describes, such as
    // plain text or an archive with a byte in front.
    std::string validateBytes(const std::string& bytes) {
        const auto path = dir_.path() / "p.orvaneplugin";
        test::writeBytes(path, bytes);
        ZipReader reader;
        // Tests call this many times on one fixture, so both containers start empty; otherwise
        // counts such as the 512 entries checked further down could include those of an earlier
        // call.
        entries_.clear();
        names_.clear();
        std::string message;
        const bool ok = validateZipArchive(path.string(), reader, entries_, names_, &message);
        // Closed after success and refusal alike, before the next call overwrites the same path.
        reader.close();
        return ok ? "OK" : message;
    }

    test::TempDir dir_;
    std::vector<PackageEntry> entries_;
    PackageFileNames names_;
};

// The four helpers below take the spec by value and return the changed copy, so they can be nested
// inside a table row and leave the caller's spec as it was.
ZipEntrySpec withFlags(ZipEntrySpec e, std::uint16_t flags) {
    e.flags = flags;
    return e;
}
ZipEntrySpec withMethod(ZipEntrySpec e, std::uint16_t method) {
    e.method = method;
    return e;
}
// Changes only the declared sizes; the data stays as it is. A one-byte file can thus claim 256
// MiB, which lets the size rules be tested without building large archives.
ZipEntrySpec withSizes(ZipEntrySpec e, std::uint32_t compressed, std::uint32_t uncompressed) {
    e.compressedSize = compressed;
    e.uncompressedSize = uncompressed;
    return e;
}
// In ZIP external attributes the upper 16 bits carry the Unix mode when there is one, and the low
// byte carries the DOS attributes. Tests therefore shift a mode left by 16, but pass the DOS
// directory bit 0x10 unshifted.
ZipEntrySpec withAttributes(ZipEntrySpec e, std::uint32_t attributes) {
    e.externalAttributes = attributes;
    return e;
}

// Each row breaks one rule and expects the complete message. Where a row could trip two rules, its
// numbers are chosen so that the intended one answers.
TEST_F(ArchiveRules, HostileArchivesAreRefusedWithTheirMessage) {
    ZipEntrySpec damaged = zipFile("bin/x.so", std::string(4000, 'x') + "tail");
    damaged.damageData = true;
    // The payload is intact here and only the recorded checksum is wrong, whereas the spec above
    // has damaged data. Both must end in the same message.
    ZipEntrySpec badCrc = zipFile("bin/x.so", "payload");
    badCrc.crc = 0x12345678;
    const std::string bomb(8u << 20, '\0');  // deflates to about 8 KiB: ratio above 1000

    struct Case {
        const char* name;
        std::vector<ZipEntrySpec> entries;
        // Compared in full, so a row whose text ends after "unsafe path: " also states that the
        // name is not repeated. That is expected for a name with a NUL inside and for one of 4096
        // bytes.
        std::string expected;
    };
    // Files of exactly 1 MiB skip the ratio rule; each claims 1024 bytes packed.
    const auto smallBombs = [](int count) {
        // Each file claims 1048576 bytes from 1024, a ratio of 1024 that would be refused one byte
        // above 1 MiB. Only the total can stop them: 257 files claim 257 MiB. The numbered names
        // keep the duplicate rule out of the way.
        std::vector<ZipEntrySpec> files;
        for (int i = 0; i < count; ++i)
            files.push_back(withSizes(zipFile("f" + std::to_string(i), "x"), 1024, 1u << 20));
        return files;
    };
    // The explicit length 12 keeps the NUL and ".txt" in the name, since a plain literal would
    // stop at the NUL. "lib/" and "lib" clash as duplicates, so the trailing slash does not set
    // names apart. 268435457 is one byte over 256 MiB, and with 1 MiB packed its ratio is only
    // about 256, so the size rule answers. In the sum row two files of 134217728 bytes reach the
    // bound exactly and the single byte of "c" crosses it. A packed size of 0 gives no usable
    // ratio and is refused above 1 MiB.
    const Case cases[] = {
        {"path traversal", {zipFile("../evil.so", "x")}, "Package contains an unsafe path: ../evil.so"},
        {"traversal inside", {zipFile("bin/../../evil.so", "x")}, "Package contains an unsafe path: bin/../../evil.so"},
        {"absolute path", {zipFile("/etc/evil", "x")}, "Package contains an unsafe path: /etc/evil"},
        {"backslash", {zipFile("bin\\evil.dll", "x")}, "Package contains an unsafe path: bin\\evil.dll"},
        {"reserved name", {zipFile("bin/NUL.dll", "x")}, "Package contains an unsafe path: bin/NUL.dll"},
        {"drive letter", {zipFile("C:/evil", "x")}, "Package path is not portable: C:/evil"},
        {"NUL inside a name", {zipFile(std::string("evil.so\0.txt", 12), "x")}, "Package contains an unsafe path: "},
        {"name over 4095 bytes", {zipFile(std::string(4096, 'a'), "x")}, "Package contains an unsafe path: "},
        {"case-insensitive duplicate",
         {zipFile("Readme.md", "a"), zipFile("README.md", "b")},
         "Package contains duplicate paths: README.md"},
        {"directory and file of one name",
         {zipDirectory("lib/"), zipFile("lib", "b")},
         "Package contains duplicate paths: lib"},
        {"file then a path below it",
         {zipFile("lib", "a"), zipFile("lib/x.dll", "b")},
         "Package file collides with a directory: lib/x.dll"},
        {"path below then the file",
         {zipFile("lib/x.dll", "a"), zipFile("LIB", "b")},
         "Package file collides with a directory: LIB"},
        {"symbolic link",
         {test::zipSymlink("bin/link.so", "/etc/passwd")},
         "Package contains a link or special file: bin/link.so"},
        {"named pipe",
         {withAttributes(zipFile("fifo", ""), 010644u << 16)},
         "Package contains a link or special file: fifo"},
        {"encrypted", {withFlags(zipFile("a.so", "x"), 0x0001)}, "Package contains an encrypted or unsupported entry"},
        {"strongly encrypted",
         {withFlags(zipFile("a.so", "x"), 0x0040)},
         "Package contains an encrypted or unsupported entry"},
        {"patched data",
         {withFlags(zipFile("a.so", "x"), 0x0020)},
         "Package contains an encrypted or unsupported entry"},
        {"unsupported method",
         {withMethod(zipFile("a.so", "x"), 12)},
         "Package contains an encrypted or unsupported entry"},
        {"compression-ratio bomb", {zipFile("bomb.bin", bomb)}, "Package contains a suspicious compression ratio"},
        {"declared size over 256 MiB",
         {withSizes(zipFile("a", "x"), 1u << 20, 268435457u)},
         "Package exceeds the allowed expanded size"},
        {"sum over 256 MiB",
         {withSizes(zipFile("a", "x"), 1u << 20, 134217728u), withSizes(zipFile("b", "x"), 1u << 20, 134217728u),
          zipFile("c", "x")},
         "Package exceeds the allowed expanded size"},
        {"zero compressed size above 1 MiB",
         {withSizes(zipFile("a", "x"), 0, 1048577u)},
         "Package contains a suspicious compression ratio"},
        {"many small bombs past 256 MiB", smallBombs(257), "Package exceeds the allowed expanded size"},
        // Exactly at the bound the sizes pass; the made-up compressed sizes then
        // reach into the next entry, which is checked after every size rule.
        {"many small bombs up to 256 MiB", smallBombs(256), "Package contains overlapping entries: f1"},
        {"damaged data", {damaged}, "ZIP data or CRC validation failed"},
        {"damaged CRC", {badCrc}, "ZIP data or CRC validation failed"},
        {"data shorter than declared",
         {withSizes(withMethod(zipFile("a", "abc"), 0), 3, 4)},
         "ZIP data or CRC validation failed"},
        {"directory carrying data", {withAttributes(zipFile("d/", "data"), 0x10)}, "ZIP data or CRC validation failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The nullopt leaves the entry count in the end record true; the test of lying archives
        // passes a number there instead.
        EXPECT_EQ(validate(ZipLayout{c.entries, std::nullopt}), c.expected);
    }
}

// Each entry stands on bytes of its own, under a local header that says what
// the central directory says; otherwise one entry's data could be unpacked
// again and again under other names.
TEST_F(ArchiveRules, EntriesSharingBytesOrDisagreeingWithTheirLocalHeaderAreRefused) {
    const std::string data(64 * 1024, 'd');
    // Builds a central directory record with its own name but with the data, and so the sizes and
    // checksum, of the first entry. The local header it points at carries the name "f0", yet the
    // expected message is the one about overlap, not the one about disagreement.
    const auto sharing = [&](const std::string& name) {
        ZipEntrySpec e = zipFile(name, data);
        e.localOffset = 0;  // the first entry's local header
        return e;
    };
    // "b" stored whole inside the data of "a", its record pointing there.
    const ZipEntrySpec b = withMethod(zipFile("b", "hidden"), 0);
    // Cuts out just the local entry of "b": 30 bytes of fixed header, 1 byte of name and the 6
    // bytes of "hidden", 37 in all. The central directory behind it is dropped. The data size can
    // be used directly because "b" is stored and not deflated.
    const std::string bLocal = test::buildZip(ZipLayout{{b}, std::nullopt}).substr(0, 30 + 1 + b.data.size());
    ZipEntrySpec inner = b;
    // This holds only while "a" is the first entry, has a name of one byte and is stored, so that
    // the bytes of "b" stand unchanged in its data.
    inner.localOffset = 30 + 1;  // past the local header of "a"
    ZipEntrySpec renamed = zipFile("a.so", "x");
    // Only the local header gets the other name; the central directory keeps "a.so", which is the
    // name the message quotes.
    renamed.localName = "b.so";
    ZipEntrySpec descriptor = zipFile("a.so", "x");
    descriptor.localFlags = 0x0008;  // the library would then skip its size and CRC checks
    ZipEntrySpec nowhere = zipFile("a.so", "x");
    // Far beyond the end of this tiny archive, so no header can be found there.
    nowhere.localOffset = 100000;

    struct Case {
        const char* name;
        std::vector<ZipEntrySpec> entries;
        std::string expected;
    };
    // The last row is the counterpart: "f0" and "f1" have identical content but bytes of their
    // own, and "b" stands beside them under its own header. Equal data is therefore no reason for
    // a refusal, only shared bytes are.
    const Case cases[] = {
        {"records sharing one local entry",
         {zipFile("f0", data), sharing("f1"), sharing("f2")},
         "Package contains overlapping entries: f1"},
        {"an entry inside another's data",
         {withMethod(zipFile("a", bLocal), 0), inner},
         "Package contains overlapping entries: b"},
        {"another name in the local header", {renamed}, "Package entry disagrees with its local header: a.so"},
        {"other flags in the local header", {descriptor}, "Package entry disagrees with its local header: a.so"},
        {"no local header where the record points", {nowhere}, "Package entry disagrees with its local header: a.so"},
        {"entries side by side", {zipFile("f0", data), zipFile("f1", data), b}, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(ZipLayout{c.entries, std::nullopt}), c.expected);
    }
}

// Covers the bounds on the number of entries and files that are not well-formed archives. Results
// that contain text from the ZIP library are compared by their prefix.
TEST_F(ArchiveRules, EntryCountAndArchiveStructure) {
    // Puts the directories first and then empty stored files, all with different names, so that
    // the number of entries is the only thing that can be refused.
    auto many = [](std::size_t files, std::size_t dirs) {
        ZipLayout layout;
        for (std::size_t i = 0; i < dirs; ++i) layout.entries.push_back(zipDirectory("d" + std::to_string(i) + "/"));
        for (std::size_t i = 0; i < files; ++i)
            layout.entries.push_back(withMethod(zipFile("f" + std::to_string(i), ""), 0));
        return layout;
    };
    // Directories count like files: 500 + 12 = 512 is the largest number accepted, and 500 + 13 =
    // 513 is refused.
    EXPECT_EQ(validate(many(500, 12)), "OK");
    EXPECT_EQ(entries_.size(), 512u);
    EXPECT_EQ(validate(many(500, 13)), "Package has an invalid number of entries");
    // No entries (after a prefix byte: the ZIP library cannot find an end
    // record at offset 0, so a bare empty archive is refused as invalid).
    EXPECT_EQ(validateBytes("#" + test::buildZip(ZipLayout{})), "Package has an invalid number of entries");
    // A bare empty archive: minizip 1.1 finds no end record at offset 0, 1.3
    // finds it and reads no entries. Refused either way, and the text says why.
    const std::string bare = validate(ZipLayout{});
    // rfind with start position 0 can match only at the beginning, so comparing its result with 0
    // is a test for the prefix.
    EXPECT_TRUE(bare.rfind("Invalid ZIP archive: ", 0) == 0 || bare == "Package has an invalid number of entries")
        << bare;

    // An end record that claims more entries than the directory holds.
    ZipLayout lying{{zipFile("a", "x")}, std::uint16_t{2}};
    // One entry is present while the end record says 2. That number is within the allowed range,
    // so the lie shows up only when the entry metadata is read.
    EXPECT_EQ(validate(lying), "Failed to read ZIP entry metadata");
    EXPECT_EQ(validateBytes("not a zip at all").rfind("Invalid ZIP archive: ", 0), 0u);
    EXPECT_EQ(validateBytes("").rfind("Invalid ZIP archive: ", 0), 0u);
}

// Pairs with the refusals above: values that sit exactly on a bound must get past it, so changing
// a comparison from "greater" to "greater or equal" fails here.
TEST_F(ArchiveRules, LimitsAreInclusive) {
    // Lying sizes pass the per-entry rules and are caught by the data check,
    // which shows that the limit itself let them through.
    const std::string passedRules = "ZIP data or CRC validation failed";
    struct Case {
        const char* name;
        std::vector<ZipEntrySpec> entries;
        std::string expected;
    };
    // The ratio rows use 2 MiB, since files up to 1 MiB are exempt. 2097152 / 2096 is about 1000.5
    // and passes, while 2097152 / 2095 is about 1001.03 and is refused, so the ratio counts in
    // whole numbers: 1000 is allowed and 1001 is not. The exempt row claims 1048576 bytes from a
    // single one. The stored file really has its 1048586 bytes and passes everything.
    const Case cases[] = {
        {"256 MiB exactly", {withSizes(zipFile("a", "x"), 1u << 20, 268435456u)}, passedRules},
        {"256 MiB in total exactly",
         {withSizes(zipFile("a", "x"), 1u << 20, 134217728u), withSizes(zipFile("b", "x"), 1u << 20, 134217728u)},
         "Package contains overlapping entries: b"},  // checked after the sizes; "a" claims 1 MiB of the file
        {"1 MiB exactly with any ratio", {withSizes(zipFile("a", "x"), 1, 1048576u)}, passedRules},
        {"ratio 1000", {withSizes(zipFile("a", "x"), 2096, 2097152u)}, passedRules},
        {"ratio 1001",
         {withSizes(zipFile("a", "x"), 2095, 2097152u)},
         "Package contains a suspicious compression ratio"},
        {"stored file over 1 MiB", {withMethod(zipFile("big", std::string((1u << 20) + 10, 'z')), 0)}, "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(ZipLayout{c.entries, std::nullopt}), c.expected);
    }
}

// Checks what a successful validation hands back: the entries in archive order and a map from file
// names to their index.
TEST_F(ArchiveRules, ListsEntriesAndMapsFileNames) {
    ZipLayout layout = test::testPackage();
    // A directory marked only by its attribute stays out of the file map.
    layout.entries.push_back(withAttributes(withMethod(zipFile("extra", ""), 0), 0x10));
    // 0x20 sets no Unix type bits in the upper half, and such an entry must count as an ordinary
    // file, not as a special one.
    layout.entries.push_back(withAttributes(zipFile("dosfile.txt", "made on a system without Unix types"), 0x20));
    ASSERT_EQ(validate(layout), "OK");
    // Must be an ASSERT, because the loop and the fixed positions 3 and 6 below index both lists.
    ASSERT_EQ(entries_.size(), layout.entries.size());
    // Index i must describe the i-th entry of the layout, with the name unchanged, including the
    // trailing slash of "docs/".
    for (std::uint32_t i = 0; i < entries_.size(); ++i) {
        EXPECT_EQ(entries_[i].index, i);
        EXPECT_EQ(entries_[i].name, layout.entries[i].name);
    }
    EXPECT_TRUE(entries_[3].isDirectory);  // docs/
    EXPECT_TRUE(entries_[6].isDirectory);  // extra, by attribute
    // Directories are in entries_ but not in names_, whether a trailing slash or only the
    // attribute marks them.
    EXPECT_EQ(names_.count("docs/"), 0u);
    EXPECT_EQ(names_.count("extra"), 0u);
    EXPECT_EQ(names_.at("manifest.json"), 0u);
    // The test package fills positions 0 to 5 and "extra" is 6, so "dosfile.txt" gets 7.
    // Directories take up an index although the map leaves them out.
    EXPECT_EQ(names_.at("dosfile.txt"), 7u);
    EXPECT_EQ(entries_[0].uncompressedSize, test::testManifest().size());
}

}  // namespace
}  // namespace orvane::plugin

namespace orvane::plugin {
namespace {

// Entries larger than the reader's window and entries straddling its edges read
// back byte for byte, forwards, backwards and again, stored and deflated.
TEST(ZipReaderData, EntriesReadBackWholeInAnyOrder) {
    std::string noise;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300'000; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the fixed start value gives the
        // same bytes on every run. The top byte is used because the low bits of such a generator
        // repeat after very few steps; the lowest one simply alternates.
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>(x >> 24));
    }
    ZipLayout layout;
    // The sizes lie just below, at and above 65,536, mixed with tiny entries that shift where the
    // next one starts.
    const std::size_t sizes[] = {10, 70'000, 1, 65'536, 200'000, 65'535, 3};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        // The start moves by 7 bytes per entry, so reading the wrong entry gives different
        // content. The largest slice ends at 4 * 7 + 200,000 = 200,028, within the 300,000 bytes
        // of noise; past the end substr would quietly return less.
        ZipEntrySpec e = zipFile("f" + std::to_string(i), noise.substr(i * 7, sizes[i]));
        // Even positions are stored and odd ones deflated, so the 200,000-byte entry is read as
        // stored data and the 70,000-byte one is inflated.
        e.method = i % 2 == 0 ? 0 : 8;
        layout.entries.push_back(e);
    }
    test::TempDir dir;
    const auto path = dir.path() / "big.orvaneplugin";
    test::writeZip(path, layout);
    ZipReader reader;
    ASSERT_TRUE(reader.open(path.string(), nullptr));
    ASSERT_EQ(reader.entryCount(), std::size(sizes));
    // Runs forwards through all seven, reads the last one twice in a row, goes back over 4, 1 and
    // 0, and then jumps about, so no read can rely on the position left by the one before.
    const std::uint32_t order[] = {0, 1, 2, 3, 4, 5, 6, 6, 4, 1, 0, 5, 2, 3};
    for (const std::uint32_t index : order) {
        SCOPED_TRACE(index);
        ASSERT_TRUE(reader.seek(index));
        ZipReader::EntryInfo info;
        ASSERT_TRUE(reader.currentInfo(info));
        EXPECT_EQ(info.uncompressedSize, sizes[index]);
        std::string read;
        // Returning count reports the whole chunk as taken. The offset is ignored, so the bytes
        // are joined in the order in which they arrive.
        ASSERT_TRUE(reader.readCurrent(info.uncompressedSize, [&](std::uint64_t, const char* bytes, std::size_t count) {
            read.append(bytes, count);
            return count;
        })) << reader.lastError();
        // EXPECT_TRUE on the comparison keeps a mismatch from printing up to 200,000 bytes of
        // noise, as EXPECT_EQ would.
        EXPECT_TRUE(read == layout.entries[index].data);
    }
}

}  // namespace
}  // namespace orvane::plugin
