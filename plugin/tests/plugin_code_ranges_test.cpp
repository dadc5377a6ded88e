// The plugin code ranges: every library remembered is found by any address
// of its code, however many there are, also while another thread adds more;
// a library forgotten names nothing. Every library loaded from a plugin's
// package folder is the plugin's; one the plugin closed stays its code until
// something else is there.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dynamic_library.hpp"
#include "platform/forked_child.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/temp_dir.hpp"

namespace orvane::plugin {
namespace {

// Addresses no library of this process is mapped at: the code of library
// `n` is [base(n), base(n) + 4 KiB) and [base(n) + 8 KiB, base(n) + 12 KiB).
std::uintptr_t base(std::size_t n) { return std::uintptr_t{0x7e0000000000} + n * 0x10000; }

TEST(PluginCodeRanges, EveryLibraryIsFoundHoweverManyWhileMoreAreAddedAndNoneOnceForgotten) {
    constexpr std::size_t kLibraries = 300;  // several times what any fixed table held
    const std::string stem = test::ownInProcess("/plugins/ranges");
    const auto path = [&](std::size_t n) { return stem + "/lib" + std::to_string(n) + ".so"; };
    const auto id = [](std::size_t n) { return "com.example.ranges" + std::to_string(n); };

    // A reader looks up what is published while the writer adds.
    std::atomic<std::size_t> published{0};
    std::atomic<bool> wrong{false};
    std::thread reader([&] {
        while (published.load() < kLibraries) {
            const std::size_t known = published.load();
            if (known == 0) continue;
            const std::size_t n = known - 1;
            const PluginCode* code = pluginCodeHolding(base(n) + 0x2000 + 17);
            if (code == nullptr || code->pluginId != id(n)) wrong.store(true);
        }
    });
    for (std::size_t n = 0; n < kLibraries; ++n) {
        rememberPluginCode({}, id(n), path(n), base(n),
                           {{base(n), base(n) + 0x1000}, {base(n) + 0x2000, base(n) + 0x3000}});
        published.store(n + 1);
    }
    reader.join();
    EXPECT_FALSE(wrong.load()) << "a published library was not found";

    for (std::size_t n = 0; n < kLibraries; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n))), id(n));
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n) + 0x2fff)), id(n));
        // Between and after its ranges: nobody's.
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n) + 0x1000)), "");
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(n) + 0x3000)), "");
    }
    // Remembered twice, once; forgotten, nobody's, and another library may take its place.
    rememberPluginCode({}, "com.example.other", path(7), base(7), {{base(7), base(7) + 0x1000}});
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(7))), id(7));
    for (std::size_t n = 0; n < kLibraries; ++n) forgetPluginCode(path(n));
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(kLibraries - 1))), "");
    EXPECT_FALSE(pluginCodeRemembered(base(7)));
    rememberPluginCode({}, "com.example.later", path(7) + ".later", base(7), {{base(7), base(7) + 0x1000}});
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(base(7))), "com.example.later");
    forgetPluginCode(path(7) + ".later");
}

// A copy of the test dependency loaded from `path`, and the address of its function.
struct Opened {
    void* handle = nullptr;
    const void* code = nullptr;
};
Opened openCopy(const std::filesystem::path& path) {
    Opened opened;
    opened.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (opened.handle != nullptr) opened.code = ::dlsym(opened.handle, "orvane_test_dependency_value");
    return opened;
}

TEST(PluginCodeRanges, EveryLibraryLoadedFromAPackageFolderIsThePluginsCodeUntilItIsClosed) {
    namespace fs = std::filesystem;
    test::TempDir scratch;
    const fs::path package = scratch.path() / "packages" / "com.example.shipper" / "1";
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(package / "bin");
    fs::create_directories(elsewhere);
    for (const char* name : {"bin/libbefore.so", "bin/liblater.so"})
        fs::copy_file(ORVANE_TEST_DEPENDENCY, package / name);
    fs::copy_file(ORVANE_TEST_DEPENDENCY, elsewhere / "libout.so");
    // A link inside the folder to a library outside it: not the package's.
    fs::create_symlink(elsewhere / "libout.so", package / "bin" / "liblink.so");
    const std::string plugin = (package / "bin" / "libplugin.so").string();

    // Loaded before the package was known (with the plugin's library): entered with it.
    const Opened before = openCopy(package / "bin" / "libbefore.so");
    ASSERT_NE(before.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(before.code), "");
    rememberPackageFolder({}, "com.example.shipper", plugin, package.string());
    EXPECT_EQ(pluginIdOfCode(before.code), "com.example.shipper");
    const PluginCode* entered = pluginCodeHolding(reinterpret_cast<std::uintptr_t>(before.code));
    ASSERT_NE(entered, nullptr);
    EXPECT_EQ(entered->libraryPath, plugin) << "named after the plugin's own library";

    // Loaded later (a dlopen by the plugin's code): entered at once, and once.
    const Opened later = openCopy(package / "bin" / "liblater.so");
    ASSERT_NE(later.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(later.code), "com.example.shipper");
    rememberLoadedPackageCode();
    EXPECT_EQ(pluginCodeHolding(reinterpret_cast<std::uintptr_t>(before.code)), entered);

    const Opened linked = openCopy(package / "bin" / "liblink.so");
    ASSERT_NE(linked.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(linked.code), "") << "a link out of the folder";
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(&::dlopen)), "") << "the C library";

    // Closed, it stays the plugin's while nothing is mapped there (a thread
    // of the plugin's may run on there); the rest stay.
    ASSERT_EQ(::dlclose(later.handle), 0);
    EXPECT_EQ(pluginIdOfCode(later.code), "com.example.shipper");
    EXPECT_EQ(pluginIdOfCode(before.code), "com.example.shipper");
    // The plugin's library forgotten: its package's libraries with it, and no later load is entered.
    forgetPluginCode(plugin);
    EXPECT_EQ(pluginIdOfCode(before.code), "");
    const Opened again = openCopy(package / "bin" / "liblater.so");
    ASSERT_NE(again.code, nullptr) << ::dlerror();
    EXPECT_EQ(pluginIdOfCode(again.code), "");
    for (void* handle : {before.handle, linked.handle, again.handle}) EXPECT_EQ(::dlclose(handle), 0);
}

// A child forked from the program is not the program: a library it loads
// from a package's folder is no plugin's code, and its loads never touch the
// table (whose lock a thread it does not have may have held at the fork).
TEST(PluginCodeRanges, AForkedChildsLoadsLeaveTheTableAlone) {
    namespace fs = std::filesystem;
    test::TempDir scratch;
    const fs::path package = scratch.path() / "packages" / "com.example.forker" / "1";
    fs::create_directories(package / "bin");
    fs::copy_file(ORVANE_TEST_DEPENDENCY, package / "bin" / "libforked.so");
    const std::string plugin = (package / "bin" / "libplugin.so").string();
    // The program is played by a child of the test, so this process stays unmarked.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        platform::markProgramProcess();
        rememberPackageFolder({}, "com.example.forker", plugin, package.string());
        const pid_t child = ::fork();
        if (child == 0) {
            const Opened opened = openCopy(package / "bin" / "libforked.so");
            if (opened.code == nullptr) ::_exit(2);
            ::_exit(pluginIdOfCode(opened.code).empty() ? 0 : 3);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) ::_exit(4);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not loaded, 3: entered as the plugin's code, 4: the child was lost";
}

// What is mapped over a page of the closed library's code, with no load the table sees.
enum class Mapped { Nothing, Anonymous, File };

// A package library the plugin closed, and what happens at its code after.
struct UnloadedCase {
    const char* name;
    const char* named;       // the plugin named by an address of the closed library's code, "" for none
    bool objectLoadedThere;  // a library from elsewhere is loaded over it, then closed again
    Mapped mapped;           // mapped there for a while, then unmapped
    const char* namedWhileMapped;
    bool otherPluginThere;  // another plugin's library is remembered over it, then forgotten
    bool pluginForgotten;   // the plugin's own library is closed by the host
};

void PrintTo(const UnloadedCase& c, std::ostream* out) { *out << c.name; }

class UnloadedPackageCode : public ::testing::TestWithParam<UnloadedCase> {};

TEST_P(UnloadedPackageCode, NamesThePluginUntilAnotherObjectIsLoadedThere) {
    namespace fs = std::filesystem;
    const UnloadedCase& c = GetParam();
    test::TempDir scratch;
    const fs::path package = scratch.path() / "packages" / "com.example.unloader" / "1";
    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directories(package / "bin");
    fs::create_directories(elsewhere);
    fs::copy_file(ORVANE_TEST_DEPENDENCY, package / "bin" / "libshipped.so");
    const std::string plugin = (package / "bin" / "libplugin.so").string();
    rememberPackageFolder({}, "com.example.unloader", plugin, package.string());

    const Opened shipped = openCopy(package / "bin" / "libshipped.so");
    ASSERT_NE(shipped.code, nullptr) << ::dlerror();
    const auto image = platform::loadedImageHolding(shipped.code);
    ASSERT_TRUE(image);
    const CodeRanges codeRanges = image->codeSegments;
    ASSERT_EQ(pluginIdOfCode(shipped.code), "com.example.unloader");
    const auto word = reinterpret_cast<std::uintptr_t>(shipped.code);
    ASSERT_NE(loadedPluginCodeHolding(word), nullptr) << "a stack word into loaded code";
    ASSERT_EQ(::dlclose(shipped.handle), 0);
    ASSERT_FALSE(platform::loadedImageHolding(shipped.code)) << "still loaded";
    EXPECT_EQ(pluginIdOfCode(shipped.code), "com.example.unloader") << "closed, nothing there";
    // Whatever is placed there later (a thread's stack, an arena), a stack
    // word that points there names nobody: only the faulting address does.
    EXPECT_EQ(loadedPluginCodeHolding(word), nullptr) << "a stack word into unloaded code";

    std::vector<void*> copies;
    if (c.objectLoadedThere) {
        // The loader puts a library of the same size in the first hole it fits,
        // that one or one left before it.
        bool there = false;
        for (int n = 0; n < 32 && !there; ++n) {
            const fs::path copy = elsewhere / ("libcopy" + std::to_string(n) + ".so");
            fs::copy_file(ORVANE_TEST_DEPENDENCY, copy);
            const Opened opened = openCopy(copy);
            ASSERT_NE(opened.code, nullptr) << ::dlerror();
            copies.push_back(opened.handle);
            there = platform::loadedImageHolding(shipped.code).has_value();
        }
        ASSERT_TRUE(there) << "no copy was loaded where the library was";
        EXPECT_EQ(pluginIdOfCode(shipped.code), "") << "another object holds it";
        // Loaded and closed by code that is no plugin's: the program's dlopen
        // hands such a load to the system's untouched, so only its close is seen.
        for (void* handle : copies) EXPECT_EQ(::dlclose(handle), 0);
        ASSERT_FALSE(platform::loadedImageHolding(shipped.code));
    }
    if (c.mapped != Mapped::Nothing) {
        const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        void* page = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(shipped.code) & ~(pageSize - 1));
        const int fd = c.mapped == Mapped::File ? ::open(ORVANE_TEST_DEPENDENCY, O_RDONLY | O_CLOEXEC) : -1;
        const int flags = MAP_PRIVATE | MAP_FIXED_NOREPLACE | (fd < 0 ? MAP_ANONYMOUS : 0);
        void* mapped = ::mmap(page, pageSize, PROT_READ, flags, fd, 0);
        if (fd >= 0) ::close(fd);
        ASSERT_EQ(mapped, page);
        EXPECT_EQ(pluginIdOfCode(shipped.code), c.namedWhileMapped);
        EXPECT_EQ(loadedPluginCodeHolding(word), nullptr) << "a stack word into unloaded code";
        ASSERT_EQ(::munmap(mapped, pageSize), 0);
    }
    if (c.otherPluginThere) {
        const std::string other = (scratch.path() / "libother.so").string();
        rememberPluginCode({}, "com.example.other", other, image->base, codeRanges);
        EXPECT_EQ(pluginIdOfCode(shipped.code), "com.example.other");
        forgetPluginCode(other);
    }
    if (c.pluginForgotten) forgetPluginCode(plugin);
    EXPECT_EQ(pluginIdOfCode(shipped.code), c.named);
    forgetPluginCode(plugin);
    EXPECT_EQ(pluginIdOfCode(shipped.code), "");
}

const UnloadedCase kUnloadedCases[] = {
    {"nothing_loaded_there", "com.example.unloader", false, Mapped::Nothing, "", false, false},
    {"an_object_loaded_there_and_closed", "", true, Mapped::Nothing, "", false, false},
    // A stack or the heap mapped there since is no object.
    {"anonymous_memory_there", "com.example.unloader", false, Mapped::Anonymous, "com.example.unloader", false, false},
    // A file mapped there by a load the table did not see, while it is there.
    {"a_file_mapped_there_and_unmapped", "com.example.unloader", false, Mapped::File, "", false, false},
    {"another_plugins_library_there_and_forgotten", "", false, Mapped::Nothing, "", true, false},
    {"the_plugins_library_closed", "", false, Mapped::Nothing, "", false, true},
};

INSTANTIATE_TEST_SUITE_P(EachAfter, UnloadedPackageCode, ::testing::ValuesIn(kUnloadedCases),
                         [](const ::testing::TestParamInfo<UnloadedCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orvane::plugin
