// One program at a time on a data folder: a live holder makes this process
// the second one; a holder killed with SIGKILL leaves nothing in the way.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"
#include "test_support/temp_dir.hpp"

namespace {

// A child process that holds the data folder's lock until it is killed;
// its process id once it holds it.
pid_t holdInChild(const std::string& lockFile) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls between fork and the end.
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
        const char ok = (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ? '1' : '0';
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

TEST(DataFolderClaim, ALiveHolderMakesThisProgramTheSecondAndAKilledOneLeavesNothingInTheWay) {
    orvane::test::processUserFolders();
    orvane_link::releaseDataFolder();
    const std::string lockFile = (std::filesystem::path(orvane_link::dataDirectory()) / ".program.lock").string();

    const pid_t holder = holdInChild(lockFile);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
    EXPECT_EQ(orvane_link::sharedDataFolderText(), "Another Orvane Link program uses this data folder (" +
                                                       orvane_link::dataDirectory() +
                                                       "); choices made here are not saved.");

    // Killed as by kill -9: the next claim holds the folder.
    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
    orvane_link::releaseDataFolder();
    EXPECT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Sole);
    // Held now: another holder cannot take it.
    EXPECT_LT(holdInChild(lockFile), 0);
    orvane_link::releaseDataFolder();
}

}  // namespace
