// A plugin's libraries come from its own folder: a copy that LD_LIBRARY_PATH
// offers loses to the shipped one, one that is not shipped is not taken from
// LD_LIBRARY_PATH at all, and one shipped without a SONAME, which the system
// loader could not match, is refused. LD_LIBRARY_PATH is read when a process starts,
// so the checks run in a fresh copy of this test program.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/dynamic_library.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kChildFlag = "ORVANE_DEPENDENCY_CHILD";

// The checks, in the copy started with the decoy on LD_LIBRARY_PATH.
int childChecks() {
    orvane::test::TempDir dir;
    const fs::path alone = dir.path() / "alone";
    const fs::path shipped = dir.path() / "shipped";
    fs::create_directories(alone);
    fs::create_directories(shipped);
    fs::copy_file(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN, alone / "libplugin.so");
    fs::copy_file(ORVANE_TEST_MISSING_DEPENDENCY_PLUGIN, shipped / "libplugin.so");
    fs::copy_file(ORVANE_TEST_DEPENDENCY, shipped / fs::path(ORVANE_TEST_DEPENDENCY).filename());

    // Not shipped: refused, naming the library and where it would have come from.
    orvane::platform::DynamicLibrary refused;
    if (refused.openFromOwnFolder((alone / "libplugin.so").string())) return 10;
    if (refused.error().find("liborvane_test_dependency.so is not shipped next to the library") == std::string::npos)
        return 11;
    // Shipped: taken from the plugin's folder, not the decoy (which answers 99).
    orvane::platform::DynamicLibrary plugin;
    if (!plugin.openFromOwnFolder((shipped / "libplugin.so").string())) return 20;
    void* dependency = ::dlopen("liborvane_test_dependency.so", RTLD_NOW | RTLD_NOLOAD);
    if (dependency == nullptr) return 21;
    auto value = reinterpret_cast<int (*)()>(::dlsym(dependency, "orvane_test_dependency_value"));
    if (value == nullptr) return 22;
    if (value() != 7) return 23;

    // Shipped without a SONAME: the system loader would bind the decoy, so the
    // plugin is refused with how to mend it, before either copy is loaded.
    const fs::path plain = dir.path() / "plain";
    fs::create_directories(plain);
    fs::copy_file(ORVANE_TEST_PLAIN_DEPENDENCY_PLUGIN, plain / "libplugin.so");
    fs::copy_file(ORVANE_TEST_PLAIN_DEPENDENCY, plain / fs::path(ORVANE_TEST_PLAIN_DEPENDENCY).filename());
    orvane::platform::DynamicLibrary unnamed;
    if (unnamed.openFromOwnFolder((plain / "libplugin.so").string())) return 30;
    if (unnamed.error().find("liborvane_test_plain_dependency.so is shipped next to the library without a SONAME") ==
            std::string::npos ||
        unnamed.error().find("-Wl,-soname,liborvane_test_plain_dependency.so") == std::string::npos)
        return 31;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("liborvane_test_plain_dependency.so") != std::string::npos) return 32;
    return 0;
}

TEST(PluginDependencies, ComeFromThePluginsOwnFolderOnly) {
    if (std::getenv(kChildFlag) != nullptr) std::_Exit(childChecks());
    const std::string decoyFolder = fs::path(ORVANE_TEST_DEPENDENCY_DECOY).parent_path().string();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("LD_LIBRARY_PATH", (decoyFolder + ":").c_str(), 1);
        ::setenv(kChildFlag, "1", 1);
        const char* argv[] = {"plugin_tests", "--gtest_filter=PluginDependencies.*", nullptr};
        ::execv("/proc/self/exe", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        FAIL() << "the checking copy did not end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    // 1x: the unshipped library was taken; 2x: the shipped one lost to the decoy;
    // 3x: the one without a SONAME was loaded, or refused without the remedy.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
