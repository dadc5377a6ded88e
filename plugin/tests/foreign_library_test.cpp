// Libraries built for another machine: a package holding one is refused at
// install with both machines named and the store left as it was; a library
// that fails to load at start is named by its cause, and installing again is
// offered only where it mends something.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/dynamic_library.hpp"
#include "platform/elf_machine.hpp"
#include "plugin/store_install.hpp"
#include "plugin/store_notices.hpp"
#include "test_support/plugin/plugin_test_env.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/temp_dir.hpp"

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

// A package with a build for each of two machines: the other machine's
// libraries, and those beside them, are theirs.
TEST(ForeignLibrary, TheLibrariesOfAnotherMachinesEntrypointAreNotLookedAt) {
    test::TempDir dir;
    test::TestPackageOptions options;
    options.libraryBytes = readFile(ORVANE_EXAMPLE_PLUGIN);
    test::ZipLayout layout = test::testPackage(options);
    const std::string arm = builtFor(ORVANE_EXAMPLE_PLUGIN, kClass64, kLittle, kAArch64);
    for (auto& e : layout.entries)
        if (e.name == "manifest.json") {
            const std::string ours = R"({"os": "linux", "arch": "x86_64", "path": "bin/linux/libexample.so"})";
            const auto at = e.data.find(ours);
            ASSERT_NE(at, std::string::npos) << e.data;
            e.data.insert(at + ours.size(),
                          R"(, {"os": "linux", "arch": "arm64", "path": "bin/linux-arm64/libexample.so"})");
        }
    layout.entries.push_back(test::zipFile("bin/linux-arm64/libexample.so", arm));
    layout.entries.push_back(test::zipFile("bin/linux-arm64/libhelper.so", arm));
    test::writeZip(dir.path() / "two.orvaneplugin", layout);
    const auto result = installPluginPackageAt((dir.path() / "store").string(),
                                               (dir.path() / "two.orvaneplugin").string());
    EXPECT_TRUE(result.ok) << result.message;
}

// The cause of a failed load, from the system loader's real text for a real
// file, and the way out that works.
TEST(ForeignLibrary, AFailedLoadNamesItsCauseAndOffersInstallingAgainOnlyWhereThatMendsIt) {
    test::TempDir dir;
    const fs::path revision = dir.path() / "packages" / "com.example.broken" / "1.0.0-abc";
    const fs::path folder = revision / "bin/linux";
    fs::create_directories(folder);
    const std::string reinstall = "Install its package again to repair it, or remove it.";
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
         "Missing orvane_plugin_get_api symbol. " + reinstall},
        {"identity differs",
         {},
         true,
         "Native identity does not match manifest.json",
         {},
         false,
         "Native identity does not match manifest.json. " + reinstall},
    };
    const std::string library = (folder / "libplugin.so").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(folder)) fs::remove(e.path());
        for (const auto& [name, bytes] : c.files) test::writeBytes(folder / name, bytes);
        std::string error = c.error;
        if (!c.opened) {
            platform::DynamicLibrary attempt;
            ASSERT_FALSE(attempt.openFromOwnFolder(library));
            error = attempt.error();
        }
        const std::string text = loadFailureText(
            {library, revision.string(), error, c.opened, c.interfaceVersion, c.damaged});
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
