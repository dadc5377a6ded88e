// Which plugin started the process that sent a stop signal: a child its code
// started, or one that child started, is the plugin's, also once the child
// was reaped; the test's own parent, a child of the program's own code and a
// process whose parent line breaks are nobody's.

#include "plugin/containment/plugin_children.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"

extern char** environ;

namespace orvane::plugin {
namespace {

// Code of a plugin at an address no library of this process is mapped at.
constexpr std::uintptr_t kCode = 0x7d0000000000;
const std::string kId = "com.example.children";
const std::string kLibrary = "/plugins/children/libchildren.so";
const std::string kStore = "/plugins/children-store";
const void* pluginCaller() { return reinterpret_cast<const void*>(kCode + 0x10); }

// A child that waits until the write end of its pipe closes in this
// process; with `grandchild`, it starts one that does the same and tells its
// id over `told`.
pid_t waitingChild(const int hold[2], bool grandchild = false, int told = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(hold[1]);
    if (grandchild) {
        const pid_t inner = ::fork();
        if (inner == 0) {
            char byte;
            while (::read(hold[0], &byte, 1) > 0) {
            }
            ::_exit(0);
        }
        (void)!::write(told, &inner, sizeof inner);
    }
    char byte;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
}

class PluginChildren : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::pipe(hold_), 0);
        rememberPluginCode(kStore, kId, kLibrary, kCode, {{kCode, kCode + 0x1000}});
    }
    void TearDown() override {
        ::close(hold_[1]);
        ::close(hold_[0]);
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        forgetPluginChildren();
        forgetPluginCode(kLibrary);
    }
    int hold_[2] = {-1, -1};
};

TEST_F(PluginChildren, AChildPluginCodeStartedAndWhatItStartedAreThePlugins) {
    int told[2];
    ASSERT_EQ(::pipe(told), 0);
    const pid_t child = waitingChild(hold_, true, told[1]);
    ASSERT_GT(child, 0);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(told[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    ::close(told[0]);
    ::close(told[1]);
    const pid_t unnoted = waitingChild(hold_);
    ASSERT_GT(unnoted, 0);
    orvane_plugin_child_started(pluginCaller(), child);
    // Told by the program's own code: not noted.
    orvane_plugin_child_started(reinterpret_cast<const void*>(&waitingChild), unnoted);

    for (const pid_t sender : {child, grandchild}) {
        SCOPED_TRACE(sender == child ? "the child" : "its child");
        const auto found = pluginThatStarted(sender);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pluginId, kId);
        EXPECT_EQ(found->libraryPath, kLibrary);
        EXPECT_EQ(found->storeDirectory, kStore);
        EXPECT_EQ(found->call, kOwnThreadCall);
    }
    for (const pid_t sender : {unnoted, ::getppid(), ::getpid(), pid_t{0}, pid_t{-1}}) {
        SCOPED_TRACE(sender);
        EXPECT_FALSE(pluginThatStarted(sender));
    }
}

TEST_F(PluginChildren, AChildStartedInsideACallIsNamedWithTheCallAndStillKnownOnceReaped) {
    pid_t child = 0;
    {
        const PluginCallHere call({}, MarkedPluginCall{kId, kLibrary, "connect_controller"});
        child = waitingChild(hold_);
        ASSERT_GT(child, 0);
        // The program's own code started it, but inside the plugin's call.
        orvane_plugin_child_started(reinterpret_cast<const void*>(&waitingChild), child);
    }
    auto found = pluginThatStarted(child);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->call, "connect_controller");
    // Gone and reaped: the child noted itself still counts.
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    found = pluginThatStarted(child);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pluginId, kId);
}

// Every way the program's hooks start a child notes it: posix_spawn, popen
// (its shell says its own id) and fork, each inside a call of the plugin's.
TEST_F(PluginChildren, EveryWayToStartAChildInsideACallIsNoted) {
    const auto spawned = [] {
        pid_t pid = 0;
        char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("exit 0"), nullptr};
        if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return pid_t{0};
        ::waitpid(pid, nullptr, 0);
        return pid;
    };
    const auto opened = [] {
        FILE* shell = ::popen("echo $$", "r");
        if (shell == nullptr) return pid_t{0};
        int pid = 0;
        if (std::fscanf(shell, "%d", &pid) != 1) pid = 0;
        ::pclose(shell);
        return static_cast<pid_t>(pid);
    };
    const auto forked = [] {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        return pid;
    };
    for (const auto& [how, start] :
         {std::pair<const char*, pid_t (*)()>{"posix_spawn", +spawned}, {"popen", +opened}, {"fork", +forked}}) {
        SCOPED_TRACE(how);
        pid_t child = 0;
        {
            const PluginCallHere call({}, MarkedPluginCall{kId, kLibrary, "discover"});
            child = start();
        }
        ASSERT_GT(child, 0);
        const auto found = pluginThatStarted(child);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->pluginId, kId);
        EXPECT_EQ(found->call, "discover");
        // Outside any call, by the test's own code: nobody's.
        const pid_t own = start();
        ASSERT_GT(own, 0);
        EXPECT_FALSE(pluginThatStarted(own));
    }
}

TEST_F(PluginChildren, OnlyTheNewestChildrenAreKnown) {
    const pid_t first = waitingChild(hold_);
    ASSERT_GT(first, 0);
    orvane_plugin_child_started(pluginCaller(), first);
    // As many more as are kept, noted with ids of no process.
    for (std::size_t n = 0; n < kMaxNotedChildren; ++n)
        orvane_plugin_child_started(pluginCaller(), 0x3fff0000 + static_cast<int>(n));
    EXPECT_FALSE(pluginThatStarted(first));
}

}  // namespace
}  // namespace orvane::plugin
