// Libraries built for another machine: a package holding one is refused at
// install with both machines named and the store left as it was; a library
// that fails to load at start is named by its cause, and installing again is
// offered only where it mends something.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/dynamic_library.hpp"
#include "platform/elf_machine.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_notices.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::platform {
// Names the kinds in failures.
void PrintTo(ElfLoadKind kind, std::ostream* out) {
    *out << (kind == ElfLoadKind::Library ? "Library" : kind == ElfLoadKind::Executable ? "Executable" : "Other");
}
}  // namespace orvane::platform

namespace orvane::plugin {
namespace {

namespace fs = std::filesystem;

using test::readFile;

constexpr std::uint8_t kClass32 = 1, kClass64 = 2, kLittle = 1, kBig = 2;
constexpr std::uint16_t kX86 = 3, kX86_64 = 62, kAArch64 = 183, kRiscV = 243;

// A real library of this machine with its header saying it is built for another.
std::string builtFor(const char* library, std::uint8_t elfClass, std::uint8_t data, std::uint16_t machine) {
    std::string bytes = readFile(library);
    bytes[4] = static_cast<char>(elfClass);
    bytes[5] = static_cast<char>(data);
    const auto high = static_cast<char>(machine >> 8), low = static_cast<char>(machine & 0xFF);
    bytes[18] = data == kLittle ? low : high;
    bytes[19] = data == kLittle ? high : low;
    // e_type (ET_DYN) in the same byte order.
    bytes[16] = data == kLittle ? 3 : 0;
    bytes[17] = data == kLittle ? 0 : 3;
    return bytes;
}

constexpr std::uint16_t kEtRel = 1, kEtExec = 2, kEtDyn = 3;
constexpr std::uint16_t kS390 = 22, kMips = 8;
constexpr std::uint64_t kDf1Now = 0x1, kDf1NoDelete = 0x8, kDf1Pie = 0x08000000;

// An ELF file made byte by byte: its header, program headers (PT_INTERP when
// `interpreter`, a PT_LOAD over the whole file, PT_DYNAMIC when `dynamic`)
// and a dynamic table holding DT_DEBUG, DT_FLAGS and, when given, DT_FLAGS_1
// = `flags1`, then DT_NULL.
struct CraftedElf {
    std::uint8_t elfClass = kClass32;
    std::uint8_t data = kLittle;
    std::uint16_t type = kEtDyn;
    std::uint16_t machine = kX86;
    bool interpreter = false;
    bool dynamic = true;
    std::optional<std::uint64_t> flags1;
    bool flags1AfterNull = false;      // DT_FLAGS_1 only after the table's end
    std::size_t dynamicAt = 0;         // where the table lies; 0: right after the headers
    std::size_t padEntries = 0;        // DT_DEBUG entries before the others
    std::uint64_t dynamicOverrun = 0;  // PT_DYNAMIC says this many bytes more than the file has
    std::size_t tailBytes = 0;         // zeros after the table, within PT_DYNAMIC
};

std::string craft(const CraftedElf& e) {
    const bool wide = e.elfClass == kClass64;
    const std::size_t headerSize = wide ? 64 : 52, phdrSize = wide ? 56 : 32, word = wide ? 8 : 4;
    std::string out(headerSize, '\0');
    const auto put = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        if (out.size() < at + width) out.resize(at + width, '\0');
        for (std::size_t k = 0; k < width; ++k)
            out[at + (e.data == kLittle ? k : width - 1 - k)] = static_cast<char>((value >> (8 * k)) & 0xFF);
    };
    out.replace(0, 4,
                "\x7f"
                "ELF");
    out[4] = static_cast<char>(e.elfClass);
    out[5] = static_cast<char>(e.data);
    out[6] = 1;
    put(16, 2, e.type);
    put(18, 2, e.machine);
    put(20, 4, 1);
    const std::size_t count = (e.interpreter ? 1 : 0) + 1 + (e.dynamic ? 1 : 0);
    put(wide ? 32 : 28, word, headerSize);  // e_phoff
    put(wide ? 52 : 40, 2, headerSize);     // e_ehsize
    put(wide ? 54 : 42, 2, phdrSize);
    put(wide ? 56 : 44, 2, count);
    std::size_t next = headerSize + count * phdrSize;
    const std::string interpreter = "/lib/ld-linux.so.2";
    const std::size_t interpreterAt = next;
    if (e.interpreter) {
        out.resize(next + interpreter.size() + 1, '\0');
        out.replace(next, interpreter.size(), interpreter);
        next = out.size();
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries(e.padEntries, {21, 0});  // DT_DEBUG
    entries.emplace_back(21, 0);
    entries.emplace_back(30, 8);  // DT_FLAGS = DF_BIND_NOW
    if (e.flags1 && !e.flags1AfterNull) entries.emplace_back(0x6ffffffb, *e.flags1);
    entries.emplace_back(0, 0);
    if (e.flags1 && e.flags1AfterNull) entries.emplace_back(0x6ffffffb, *e.flags1);
    const std::size_t dynamicAt = e.dynamicAt != 0 ? e.dynamicAt : (next + word - 1) / word * word;
    if (e.dynamic) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            put(dynamicAt + 2 * k * word, word, entries[k].first);
            put(dynamicAt + (2 * k + 1) * word, word, entries[k].second);
        }
    }
    out.resize(out.size() + e.tailBytes, '\0');
    const std::uint64_t fileSize = out.size();
    const auto phdr = [&](std::size_t k, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
        const std::size_t at = headerSize + k * phdrSize;
        put(at, 4, type);
        if (wide) {
            put(at + 4, 4, 4);  // PF_R
            for (const std::size_t field : {8, 16, 24}) put(at + field, 8, offset);
            for (const std::size_t field : {32, 40}) put(at + field, 8, size);
            put(at + 48, 8, word);
        } else {
            for (const std::size_t field : {4, 8, 12}) put(at + field, 4, offset);
            for (const std::size_t field : {16, 20}) put(at + field, 4, size);
            put(at + 24, 4, 4);
            put(at + 28, 4, word);
        }
    };
    std::size_t k = 0;
    if (e.interpreter) phdr(k++, 3, interpreterAt, interpreter.size() + 1);
    phdr(k++, 1, 0, fileSize);
    if (e.dynamic) phdr(k++, 2, dynamicAt, fileSize - dynamicAt + e.dynamicOverrun);
    return out;
}

// A file's content as a short key that still tells any change.
std::string contentKey(const std::string& bytes) {
    return std::to_string(bytes.size()) + ":" + std::to_string(std::hash<std::string>{}(bytes));
}

// Every file and folder below `root`: relative path to size and hash of its content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : "")] =
            e.is_regular_file() ? contentKey(readFile(e.path())) : "";
    return out;
}

const std::string kHere = platform::elfTargetName(platform::runningElfTarget());

TEST(ForeignLibrary, APackageWithALibraryForAnotherMachineIsRefusedAndTheStoreStaysAsItWas) {
    struct Case {
        const char* name;
        std::string library;                    // bin/linux/libexample.so
        std::vector<test::ZipEntrySpec> extra;  // beside the test package's files
        std::string refusal;                    // empty: installed
    };
    const std::string good = readFile(ORVANE_EXAMPLE_PLUGIN);
    const std::string aarch64 = builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kLittle, kAArch64);
    const std::string x86 = builtFor(ORVANE_EXAMPLE_PLUGIN, kClass32, kLittle, kX86);
    const auto refused = [](const std::string& path, const std::string& machine) {
        return "its library " + path + " is built for " + machine + "; this machine runs " + kHere +
               ". Nothing was installed.";
    };
    const Case cases[] = {
        {"AArch64 entry library", aarch64, {}, refused("bin/linux/libexample.so", "AArch64 (64-bit ARM)")},
        {"32-bit x86 entry library", x86, {}, refused("bin/linux/libexample.so", "x86 (32-bit)")},
        // Found by its header, whatever it is called.
        {"bundled library without .so",
         good,
         {test::zipFile("bin/linux/helper.bin", aarch64)},
         refused("bin/linux/helper.bin", "AArch64 (64-bit ARM)")},
        {"big-endian library of this processor",
         good,
         {test::zipFile("lib/libswap.so", builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kBig, kX86_64))},
         refused("lib/libswap.so", "x86-64, big-endian")},
        {"unknown machine",
         good,
         {test::zipFile("lib/libodd.so", builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kLittle, 4711))},
         refused("lib/libodd.so", "machine 4711")},
        {"RISC-V, 32-bit",
         good,
         {test::zipFile("lib/librv.so", builtFor(ORVANE_EXAMPLE_PLUGIN, kClass32, kLittle, kRiscV))},
         refused("lib/librv.so", "RISC-V (32-bit)")},
        // Not libraries: a header too short to tell, and an ELF file that is not a shared object.
        {"short and non-library ELF files",
         good,
         {test::zipFile("docs/short.so", aarch64.substr(0, 19)), test::zipFile("docs/object.o",
                                                                               [&] {
                                                                                   std::string object = aarch64;
                                                                                   object[16] = 1;  // ET_REL
                                                                                   return object;
                                                                               }())},
         ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const std::string store = (dir.path() / "store").string();
        // A store that already holds a plugin: nothing of it may change.
        test::TestPackageOptions installed;
        installed.id = "com.example.installed";
        installed.libraryBytes = good;
        const auto first = installPluginPackageAt(store,
                                                  test::writeTestPackage(dir.path() / "a.orvaneplugin", installed));
        ASSERT_TRUE(first.ok) << first.message;
        const auto before = tree(store);

        test::TestPackageOptions options;
        options.libraryBytes = c.library;
        test::ZipLayout layout = test::testPackage(options);
        for (const auto& e : c.extra) layout.entries.push_back(e);
        const auto package = dir.path() / ("p" + std::to_string(n++) + ".orvaneplugin");
        test::writeZip(package, layout);
        const StoreResult result = installPluginPackageAt(store, package.string());
        if (c.refusal.empty()) {
            EXPECT_TRUE(result.ok) << result.message;
            continue;
        }
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, c.refusal);
        EXPECT_EQ(tree(store), before);
    }
}

// The result of installing the test package with `extra` entries beside its
// own (and `entrypoint` added to its manifest, when given): empty when it
// installed, else the refusal.
std::string installWith(const std::vector<test::ZipEntrySpec>& extra, const std::string& entrypoint = {}) {
    test::TempDir dir;
    test::TestPackageOptions options;
    options.libraryBytes = readFile(ORVANE_EXAMPLE_PLUGIN);
    test::ZipLayout layout = test::testPackage(options);
    for (auto& e : layout.entries)
        if (e.name == "manifest.json" && !entrypoint.empty()) {
            const std::string ours = R"({"os": "linux", "arch": "x86_64", "path": "bin/linux/libexample.so"})";
            const auto at = e.data.find(ours);
            if (at == std::string::npos) return "the test package's manifest changed: " + e.data;
            e.data.insert(at + ours.size(), ", " + entrypoint);
        }
    for (const auto& e : extra) layout.entries.push_back(e);
    test::writeZip(dir.path() / "p.orvaneplugin", layout);
    const auto result = installPluginPackageAt((dir.path() / "store").string(),
                                               (dir.path() / "p.orvaneplugin").string());
    return result.ok ? std::string() : result.message;
}

std::string refusal(const std::string& path, const std::string& machine) {
    return "its library " + path + " is built for " + machine + "; this machine runs " + kHere +
           ". Nothing was installed.";
}

// Executables are never loaded as libraries, PIE or not, static or dynamic:
// a package may ship them built for any machine. Libraries still count,
// whatever their program headers hold.
TEST(ForeignLibrary, AnExecutableIsNoLibraryWhateverMachineItIsBuiltFor) {
    struct Case {
        const char* name;
        std::string path;
        CraftedElf elf;
        std::string refused;  // the machine named; empty: installed
    };
    const Case cases[] = {
        {"32-bit x86 PIE helper", "bin/linux/helper32", {.interpreter = true, .flags1 = kDf1Now | kDf1Pie}, ""},
        // The table lies past the first chunk the package's reader delivers.
        {"32-bit x86 static-pie helper", "bin/linux/helper32-static", {.flags1 = kDf1Pie, .dynamicAt = 200000}, ""},
        {"64-bit big-endian PIE tool",
         "tools/s390x-tool",
         {.elfClass = kClass64, .data = kBig, .machine = kS390, .interpreter = true, .flags1 = kDf1Pie},
         ""},
        {"32-bit x86 fixed executable", "bin/linux/helper32-fixed", {.type = kEtExec, .interpreter = true}, ""},
        {"AArch64 library with a dynamic table",
         "lib/libarm.so",
         {.elfClass = kClass64, .machine = kAArch64, .flags1 = kDf1NoDelete},
         "AArch64 (64-bit ARM)"},
        // An interpreter makes no executable: libc has one too.
        {"32-bit x86 library with an interpreter",
         "bin/linux/libc32.so",
         {.interpreter = true, .flags1 = kDf1Now},
         "x86 (32-bit)"},
        {"PIE flag only after the table's end",
         "bin/linux/helper-late",
         {.flags1 = kDf1Pie, .flags1AfterNull = true},
         "x86 (32-bit)"},
        // What the file does not hold is no evidence: its header says library.
        {"dynamic table past the file's end",
         "bin/linux/helper-cut",
         {.flags1 = kDf1Pie, .dynamicOverrun = 8},
         "x86 (32-bit)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(installWith({test::zipFile(c.path, craft(c.elf))}),
                  c.refused.empty() ? "" : refusal(c.path, c.refused));
    }
}

// A package with a build for each of two machines: the other machine's
// libraries, and everything in its folder, subfolders included, are theirs;
// what lies in this build's own folder is judged even when theirs holds it.
TEST(ForeignLibrary, TheLibrariesOfAnotherMachinesEntrypointAreNotLookedAt) {
    const std::string arm = builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kLittle, kAArch64);
    const auto armEntry = [](const std::string& path) {
        return R"({"os": "linux", "arch": "arm64", "path": ")" + path + R"("})";
    };
    struct Case {
        const char* name;
        std::string entrypoint;  // the other build's entry library
        std::vector<std::string> armFiles;
        std::string refused;  // the path named; empty: installed
    };
    const Case cases[] = {
        {"beside its entry library",
         "bin/linux-arm64/libexample.so",
         {"bin/linux-arm64/libexample.so", "bin/linux-arm64/libhelper.so"},
         ""},
        {"in a subfolder of its folder",
         "bin/linux-arm64/libexample.so",
         {"bin/linux-arm64/libexample.so", "bin/linux-arm64/lib/libdep.so", "bin/linux-arm64/lib/deep/libmore.so"},
         ""},
        {"their folder holds this build's",
         "bin/libexample-arm64.so",
         {"bin/libexample-arm64.so", "bin/tools/libarm.so"},
         ""},
        {"in this build's folder below theirs",
         "bin/libexample-arm64.so",
         {"bin/libexample-arm64.so", "bin/linux/lib/libdep.so"},
         "bin/linux/lib/libdep.so"},
        {"beside theirs at the root", "libexample-arm64.so", {"libexample-arm64.so", "libhelper-arm64.so"}, ""},
        // The root is every build's: a folder of its own it is not.
        {"below the root, theirs at the root",
         "libexample-arm64.so",
         {"libexample-arm64.so", "lib/libdep.so"},
         "lib/libdep.so"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<test::ZipEntrySpec> extra;
        for (const auto& path : c.armFiles) extra.push_back(test::zipFile(path, arm));
        EXPECT_EQ(installWith(extra, armEntry(c.entrypoint)),
                  c.refused.empty() ? "" : refusal(c.refused, "AArch64 (64-bit ARM)"));
    }
}

// The cause of a failed load, from the system loader's real text for a real
// file, and the way out that works.
TEST(ForeignLibrary, AFailedLoadNamesItsCauseAndOffersInstallingAgainOnlyWhereThatMendsIt) {
    test::TempDir dir;
    const fs::path revision = dir.path() / "packages" / "com.example.broken" / "1.0.0-abc";
    const fs::path folder = revision / "bin/linux";
    fs::create_directories(folder);
    const std::string reinstall = "Install its package again to repair it, or remove it.";
    // A library that loaded and refused itself is refused again when installed again.
    const std::string askMaker =
        "Installing the same package again cannot mend this: ask its maker for a corrected package, or remove it.";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;  // in bin/linux: the entry library is libplugin.so
        bool opened = false;                       // the library loaded; its entry or table did not pass
        std::string error;                         // when opened: the loader's text
        std::optional<std::uint32_t> interfaceVersion;
        bool damaged = false;
        std::string expected;  // the whole text, or (system library) its start
    };
    const std::string missingDependency = readFile(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN);
    const auto otherMachine = [&](const std::string& path, const std::string& machine) {
        return "Its library " + path + " is built for " + machine + "; this machine runs " + kHere +
               ". Remove it, or install a package of it built for this machine.";
    };
    const Case cases[] = {
        {"AArch64 library",
         {{"libplugin.so", builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kLittle, kAArch64)}},
         false,
         "",
         {},
         false,
         otherMachine("bin/linux/libplugin.so", "AArch64 (64-bit ARM)")},
        {"32-bit library",
         {{"libplugin.so", builtFor(ORVANE_EXAMPLE_PLUGIN, kClass32, kLittle, kX86)}},
         false,
         "",
         {},
         false,
         otherMachine("bin/linux/libplugin.so", "x86 (32-bit)")},
        {"bundled library for another machine",
         {{"libplugin.so", missingDependency},
          {"liborvane_test_dependency.so", builtFor(ORVANE_TEST_DEPENDENCY, kClass64, kLittle, kAArch64)}},
         false,
         "",
         {},
         false,
         otherMachine("bin/linux/liborvane_test_dependency.so", "AArch64 (64-bit ARM)")},
        {"system library missing",
         {{"libplugin.so", missingDependency}},
         false,
         "",
         {},
         false,
         "It needs the library liborvane_test_dependency.so, which is not installed on this machine "
         "(liborvane_test_dependency.so: cannot open shared object file"},
        {"library missing", {}, false, "", {}, false, "Its library bin/linux/libplugin.so is missing. " + reinstall},
        // Whatever the cause looks like, changed files are mended by installing again.
        {"changed to another machine's",
         {{"libplugin.so", builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kLittle, kAArch64)}},
         false,
         "",
         {},
         true,
         ""},
        {"wrong interface version",
         {},
         true,
         "ABI version mismatch (plugin=2, host=1)",
         2u,
         false,
         "Its library speaks plugin interface version 2; this program speaks version 1. Remove it, or install a "
         "package of it built for interface version 1."},
        {"no entry symbol",
         {},
         true,
         "Missing orvane_plugin_get_api symbol",
         {},
         false,
         "Missing orvane_plugin_get_api symbol. " + askMaker},
        {"identity differs",
         {},
         true,
         "Native identity does not match manifest.json",
         {},
         false,
         "Native identity does not match manifest.json. " + askMaker},
    };
    const std::string library = (folder / "libplugin.so").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
        for (const auto& [name, bytes] : c.files) test::writeBytes(folder / name, bytes);
        std::string error = c.error;
        std::optional<platform::DynamicLibrary::SearchPathOnly> searched;
        if (!c.opened) {
            platform::DynamicLibrary attempt;
            ASSERT_FALSE(attempt.openFromOwnFolder(library));
            error = attempt.error();
            searched = attempt.searchPathOnly();
        }
        const std::string text = loadFailureText(
            {library, revision.string(), error, c.opened, c.interfaceVersion, c.damaged, searched});
        if (c.damaged) {
            EXPECT_EQ(text, withReinstallWayOut(error));
        } else if (std::string(c.name) == "system library missing") {
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
            EXPECT_TRUE(text.ends_with("). Install liborvane_test_dependency.so, or remove it.")) << text;
        } else {
            EXPECT_EQ(text, c.expected) << error;
        }
    }
}

// A dependency the package does not ship beside its library: installing
// the same package again would put it where it was, so the way out is its
// maker. What the loader refused, with the loader's real text for real files.
TEST(ForeignLibrary, ADependencyNotShippedBesideItsLibraryAsksItsMakerForAPackageThatDoes) {
    const std::string dependency = "liborvane_test_dependency.so";
    struct Case {
        const char* name;
        std::vector<std::string> shippedAt;  // in the revision folder
        bool onSearchPath = false;           // a copy in an LD_LIBRARY_PATH folder
        std::string where;                   // empty: the system library's text
    };
    const Case cases[] = {
        {"shipped in another folder",
         {"lib/" + dependency},
         false,
         "its copy at lib/" + dependency + " is not where the loader looks for it"},
        {"shipped in two other folders",
         {"lib/x/" + dependency, "bin/linux-arm64/lib/" + dependency},
         false,
         "its copy at bin/linux-arm64/lib/" + dependency + " is not where the loader looks for it"},
        {"only on LD_LIBRARY_PATH", {}, true, "the copy in LD_LIBRARY_PATH (@) is not taken"},
        {"nowhere", {}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path revision = dir.path() / "packages" / "com.example.broken" / "1.0.0-abc";
        fs::create_directories(revision / "bin/linux");
        const std::string library = (revision / "bin/linux/libplugin.so").string();
        test::writeBytes(library, readFile(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN));
        for (const auto& at : c.shippedAt) {
            fs::create_directories((revision / at).parent_path());
            fs::copy_file(ORVANE_TEST_DEPENDENCY, revision / at);
        }
        const fs::path searched = dir.path() / "search";
        fs::create_directories(searched);
        if (c.onSearchPath) fs::copy_file(ORVANE_TEST_DEPENDENCY, searched / dependency);
        test::ScopedEnv path("LD_LIBRARY_PATH", searched.string());
        platform::DynamicLibrary attempt;
        ASSERT_FALSE(attempt.openFromOwnFolder(library));
        const std::string text = loadFailureText(
            {library, revision.string(), attempt.error(), false, {}, false, attempt.searchPathOnly()});
        EXPECT_EQ(text.find("again"), std::string::npos) << text;
        if (c.where.empty()) {
            EXPECT_TRUE(text.starts_with("It needs the library " + dependency +
                                         ", which is not installed on this "
                                         "machine (" +
                                         dependency + ": cannot open shared object file"))
                << text;
            continue;
        }
        std::string where = c.where;
        if (const auto at = where.find('@'); at != std::string::npos) where.replace(at, 1, searched.string());
        EXPECT_EQ(text, "It needs the library " + dependency +
                            ", which its package lacks beside its library bin/linux/libplugin.so; " + where +
                            ". Ask its maker for a package that ships " + dependency + " there, or remove it.");
    }
}

// What the loader makes of a file, from crafted headers of every class and
// byte order and from this program's own files. Every read lies within the
// file and is no longer than a header or the table limit.
TEST(ForeignLibrary, WhetherAnElfFileIsALibraryIsReadOnlyWithinItsBytes) {
    using Kind = platform::ElfLoadKind;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Kind> kind;
        const char* file = nullptr;  // read from there instead
    };
    const auto spoiled = [](std::string bytes, std::size_t at, std::string with) {
        bytes.replace(at, with.size(), with);
        return bytes;
    };
    const std::string pie32 = craft({.interpreter = true, .flags1 = kDf1Now | kDf1Pie});
    const std::string pie64 = craft({.elfClass = kClass64, .machine = kX86_64, .flags1 = kDf1Pie});
    const Case cases[] = {
        {"32-bit PIE", pie32, Kind::Executable},
        {"32-bit static-pie", craft({.flags1 = kDf1Pie}), Kind::Executable},
        {"64-bit PIE", pie64, Kind::Executable},
        {"64-bit big-endian PIE", craft({.elfClass = kClass64, .data = kBig, .machine = kS390, .flags1 = kDf1Pie}),
         Kind::Executable},
        {"32-bit big-endian PIE", craft({.data = kBig, .machine = kMips, .flags1 = kDf1Pie}), Kind::Executable},
        {"fixed executable", craft({.type = kEtExec}), Kind::Executable},
        {"PIE table past 64 KiB", craft({.flags1 = kDf1Pie, .dynamicAt = 100000}), Kind::Executable},
        // Only the first 64 KiB of a longer table are read.
        {"PIE flag within the read part of a long table", craft({.flags1 = kDf1Pie, .tailBytes = 100000}),
         Kind::Executable},
        {"PIE flag past the read part of a long table",
         craft({.elfClass = kClass64, .machine = kX86_64, .flags1 = kDf1Pie, .padEntries = 4096}), Kind::Library},
        {"library with flags", craft({.elfClass = kClass64, .machine = kAArch64, .flags1 = kDf1NoDelete}),
         Kind::Library},
        {"library without DT_FLAGS_1", craft({.data = kBig, .machine = kMips}), Kind::Library},
        {"library with an interpreter", craft({.interpreter = true}), Kind::Library},
        {"no dynamic table", craft({.dynamic = false}), Kind::Library},
        {"PIE flag after DT_NULL", craft({.flags1 = kDf1Pie, .flags1AfterNull = true}), Kind::Library},
        {"dynamic table past the end", craft({.flags1 = kDf1Pie, .dynamicOverrun = 1}), Kind::Library},
        {"program headers past the end", spoiled(pie32, 28, std::string("\xf0\xff\xff\x7f", 4)), Kind::Library},
        {"64-bit program headers far past the end", spoiled(pie64, 32, std::string(8, '\xff')), Kind::Library},
        {"entry size not the loader's", spoiled(pie32, 42, std::string("\x28\x00", 2)), Kind::Library},
        {"entry count from the section table", spoiled(pie32, 44, std::string("\xff\xff", 2)), Kind::Library},
        {"no program headers", spoiled(pie32, 44, std::string(2, '\0')), Kind::Library},
        {"header cut short", pie64.substr(0, 40), Kind::Library},
        {"object file", craft({.type = kEtRel, .flags1 = kDf1Pie}), Kind::Other},
        {"header too short", pie32.substr(0, platform::kElfTargetBytes - 1), std::nullopt},
        {"not ELF", std::string(200, 'x'), std::nullopt},
        {"this machine's library", {}, Kind::Library, ORVANE_EXAMPLE_PLUGIN},
        // This test program: a PIE or a fixed executable, as it was linked.
        {"this program", {}, Kind::Executable, "/proc/self/exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ifstream file;
        if (c.file != nullptr) file.open(c.file, std::ios::binary);
        const std::uint64_t size = c.file != nullptr ? fs::file_size(c.file) : c.bytes.size();
        const auto kind = platform::elfLoadKind(size, [&](std::uint64_t offset, std::size_t length,
                                                          unsigned char* out) {
            EXPECT_LE(offset, size);
            EXPECT_LE(length, size - std::min(offset, size));
            EXPECT_LE(length, platform::kElfTableReadBytes);
            if (offset > size || length > size - offset) return false;
            if (c.file == nullptr) {
                std::memcpy(out, c.bytes.data() + offset, length);
                return true;
            }
            file.seekg(static_cast<std::streamoff>(offset));
            return static_cast<bool>(file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(length)));
        });
        EXPECT_EQ(kind, c.kind);
    }
    // A file that cannot be read is not judged.
    EXPECT_EQ(platform::elfLoadKind(pie32.size(), [](std::uint64_t, std::size_t, unsigned char*) { return false; }),
              std::nullopt);
}

TEST(ForeignLibrary, AnElfHeaderIsReadOnlyAsFarAsItsBytesGo) {
    const std::string real = readFile(ORVANE_EXAMPLE_PLUGIN);
    const auto* bytes = reinterpret_cast<const unsigned char*>(real.data());
    const auto header = platform::readElfHeader(bytes, real.size());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->target, platform::runningElfTarget());
    EXPECT_TRUE(header->sharedObject);
    EXPECT_FALSE(platform::readElfHeader(bytes, platform::kElfTargetBytes - 1));
    EXPECT_FALSE(platform::readElfHeader(nullptr, 0));
    std::string badClass = real.substr(0, platform::kElfTargetBytes);
    badClass[4] = 3;
    EXPECT_FALSE(platform::readElfHeader(reinterpret_cast<const unsigned char*>(badClass.data()), badClass.size()));
}

}  // namespace
}  // namespace orvane::plugin
