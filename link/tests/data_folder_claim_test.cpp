// One program at a time on a data folder: a live holder makes this process
// the second one, whatever files are deleted from the folder meanwhile; a
// holder killed with SIGKILL leaves nothing in the way, and a second program
// takes the claim over once it is free.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// A child process that claims the data folder as a program does and keeps it
// until it is killed; its process id once it holds it, else -1.
pid_t holdInChild() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The child's copy of this process's claim is its own: it asks afresh.
        orvane_link::releaseDataFolder();
        const char ok = orvane_link::claimDataFolder() == orvane_link::DataFolderUse::Sole ? '1' : '0';
        [[maybe_unused]] const auto written = ::write(ready[1], &ok, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = '0';
    const bool told = ::read(ready[0], &ok, 1) == 1;
    ::close(ready[0]);
    if (!told || ok != '1') {
        if (pid > 0) ::kill(pid, SIGKILL);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// What an operator tidying the folder might delete: every file in it.
void deleteEveryFileIn(const std::filesystem::path& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (!entry.is_directory()) std::filesystem::remove(entry.path());
}

TEST(DataFolderClaim, ALiveHolderMakesThisProgramTheSecondAndAKilledOneLeavesNothingInTheWay) {
    orvane::test::processUserFolders();
    orvane_link::releaseDataFolder();
    const std::string folder = orvane_link::dataDirectory();

    const pid_t holder = holdInChild();
    ASSERT_GT(holder, 0);
    deleteEveryFileIn(folder);
    EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
    EXPECT_EQ(orvane_link::sharedDataFolderText(),
              "Another Orvane Link program uses this data folder (" + folder + "); choices made here are not saved.");
    // Asked again while the holder lives: still the second.
    EXPECT_FALSE(orvane_link::takeDataFolderIfFree());
    EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
    EXPECT_EQ(orvane_link::dataFolderTakenText(), "");

    // Killed as by kill -9: the second program takes the folder over and says when.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    EXPECT_TRUE(orvane_link::takeDataFolderIfFree());
    EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Sole);
    const std::string taken = orvane_link::dataFolderTakenText();
    const std::string before = "The other Orvane Link program left this data folder (" + folder + ") at ";
    ASSERT_EQ(taken.rfind(before, 0), 0u) << taken;
    EXPECT_EQ(taken.substr(before.size() + 8), "; choices made here are saved from then on.") << taken;
    EXPECT_FALSE(orvane_link::takeDataFolderIfFree());  // once

    // Held now, with every file of the folder deleted: another holder cannot take it.
    deleteEveryFileIn(folder);
    EXPECT_LT(holdInChild(), 0);
    orvane_link::releaseDataFolder();
    EXPECT_EQ(orvane_link::dataFolderTakenText(), "");
    // Let go: the next program holds it.
    const pid_t next = holdInChild();
    EXPECT_GT(next, 0);
    if (next > 0) {
        ::kill(next, SIGKILL);
        ::waitpid(next, nullptr, 0);
    }
}

}  // namespace
