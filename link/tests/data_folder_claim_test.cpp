// One program at a time on a data folder: a live holder makes this process
// the second one, whatever files are deleted from the folder meanwhile; a
// holder killed with SIGKILL leaves nothing in the way, and a second program
// takes the claim over once it is free. The second program speaks of another
// Orvane Link program only when one holds the folder; a child of the raw
// fork system call, or any other process, that holds it is named.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "link/data_folder_claim.hpp"
#include "link/runtime_logger.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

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

// Reads a pid the child writes; -1 when it wrote none (it ended, or exec'd:
// the pipe is closed on exec).
pid_t readPid(int fd) {
    pid_t pid = -1;
    const bool told = ::read(fd, &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid);
    ::close(fd);
    return told ? pid : -1;
}

// The ways a process comes to hold the data folder, each started by the
// test process; the pid that holds it, -1 when it could not be set up.
// Every holder is a child of this process (a subreaper), so the test reaps it.
pid_t programThatHolds() { return holdInChild(); }

// A program holds the folder and forks by the raw system call (no fork
// handlers run), then ends by _exit as a program that ends at once does:
// its child holds the folder on. The pid of that child.
pid_t rawForkedChildOfAnEndedProgram() {
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return -1;
    const pid_t program = ::fork();
    if (program == 0) {
        orvane_link::releaseDataFolder();
        if (orvane_link::claimDataFolder() != orvane_link::DataFolderUse::Sole) ::_exit(1);
        const long child = ::syscall(SYS_fork);
        if (child == 0) {
            for (;;) ::pause();
        }
        const pid_t pid = static_cast<pid_t>(child);
        [[maybe_unused]] const auto written = ::write(told[1], &pid, sizeof pid);
        ::_exit(0);
    }
    ::close(told[1]);
    const pid_t child = readPid(told[0]);
    if (program > 0) ::waitpid(program, nullptr, 0);
    return child;
}

// Another program file takes the lock itself (a shell's flock(1) would):
// the pid once it runs that file.
pid_t otherProgramThatLocks() {
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return -1;
    const std::string folder = orvane_link::dataDirectory();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        const pid_t failed = -1;
        [[maybe_unused]] const auto written = ::write(told[1], &failed, sizeof failed);
        ::_exit(1);
    }
    ::close(told[1]);
    // Nothing read: the pipe closed at the exec (or the child ended).
    char byte = 0;
    const bool execd = ::read(told[0], &byte, 1) == 0;
    ::close(told[0]);
    if (!execd || ::waitpid(pid, nullptr, WNOHANG) != 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// The test process reaps whatever holder it started, the raw fork's child too.
class DataFolderHolderLookup : public ::testing::Test {
protected:
    void SetUp() override {
        orvane::test::processUserFolders();
        orvane_link::releaseDataFolder();
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        end(program_);
        end(holder_);
        orvane_link::releaseDataFolder();
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    static void end(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    pid_t holder_ = -1;
    pid_t program_ = -1;
};

std::string commOf(pid_t pid) {
    std::string comm = orvane::test::readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
}

struct HolderCase {
    const char* name;
    std::function<pid_t()> start;  // null: nothing holds the folder
    bool programRuns;
};

TEST_F(DataFolderHolderLookup, AProgramThatHoldsTheFolderIsAnotherProgramAndAnyOtherHolderIsNamed) {
    const std::string folder = orvane_link::dataDirectory();
    const HolderCase cases[] = {
        {"a live program", programThatHolds, true},
        {"the raw fork's child of an ended program", rawForkedChildOfAnEndedProgram, false},
        {"another program file", otherProgramThatLocks, false},
        {"nothing", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.start) {
            holder_ = c.start();
            ASSERT_GT(holder_, 0);
        }
        const auto found = orvane_link::findDataFolderHolders(folder);
        EXPECT_EQ(found.programRuns, c.programRuns);
        if (!c.start || c.programRuns) {
            EXPECT_TRUE(found.processes.empty());
        } else {
            ASSERT_EQ(found.processes.size(), 1u);
            EXPECT_EQ(found.processes[0].pid, holder_);
            EXPECT_EQ(found.processes[0].name, commOf(holder_));
            EXPECT_EQ(found.processes[0].program,
                      std::filesystem::read_symlink("/proc/" + std::to_string(holder_) + "/exe").string());
        }
        if (c.start) {
            // This process is the second; what it says follows who holds the folder.
            ASSERT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
            const std::string said = orvane_link::sharedDataFolderText();
            const std::string logged = orvane_link::sharedDataFolderText(orvane_link::SecondProgramKeeps::OnlyItsLog);
            if (c.programRuns) {
                EXPECT_EQ(said, "Another Orvane Link program uses this data folder (" + folder +
                                    "); choices made here are not saved.");
                EXPECT_EQ(logged, "Another Orvane Link program uses this data folder (" + folder +
                                      "); this run only adds to its log.");
            } else {
                const auto& p = found.processes.at(0);
                const std::string named = "This data folder (" + folder + ") is held by process " +
                                          std::to_string(holder_) + " (" + p.name + ", " + p.program +
                                          "), not by a running Orvane Link program; ";
                EXPECT_EQ(said, named +
                                    "choices made here are not saved. End that process and this program takes "
                                    "the folder over.");
                EXPECT_EQ(logged, named + "this run only adds to the log. End that process, then start again.");
            }
        }
        end(holder_);
        orvane_link::releaseDataFolder();
    }
}

// The program that held the folder ends, the raw fork's child holds it on:
// the next try names the child; once the child ends, the folder is taken and
// the sentence says the process let go of it.
TEST_F(DataFolderHolderLookup, WhenTheProgramEndsAndItsRawForksChildHoldsOnTheNextTryNamesTheChild) {
    const std::string folder = orvane_link::dataDirectory();
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    int ending[2];
    ASSERT_EQ(::pipe2(ending, O_CLOEXEC), 0);
    program_ = ::fork();
    if (program_ == 0) {
        ::close(ending[1]);
        orvane_link::releaseDataFolder();
        if (orvane_link::claimDataFolder() != orvane_link::DataFolderUse::Sole) ::_exit(1);
        const long child = ::syscall(SYS_fork);
        if (child == 0) {
            for (;;) ::pause();
        }
        const pid_t pid = static_cast<pid_t>(child);
        [[maybe_unused]] const auto written = ::write(told[1], &pid, sizeof pid);
        // Runs until the test closes its end of the pipe.
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(ending[0], &byte, 1);
        ::_exit(0);
    }
    ::close(told[1]);
    ::close(ending[0]);
    holder_ = readPid(told[0]);
    ASSERT_GT(holder_, 0);

    ASSERT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
    EXPECT_EQ(orvane_link::sharedDataFolderText(),
              "Another Orvane Link program uses this data folder (" + folder + "); choices made here are not saved.");
    EXPECT_FALSE(orvane_link::takeDataFolderIfFree());
    EXPECT_EQ(orvane_link::sharedDataFolderText().rfind("Another Orvane Link program", 0), 0u);

    ::close(ending[1]);
    ASSERT_EQ(::waitpid(program_, nullptr, 0), program_);
    program_ = -1;
    EXPECT_FALSE(orvane_link::takeDataFolderIfFree());
    const std::string named = "This data folder (" + folder + ") is held by process " + std::to_string(holder_) + " (";
    EXPECT_EQ(orvane_link::sharedDataFolderText().rfind(named, 0), 0u) << orvane_link::sharedDataFolderText();

    end(holder_);
    EXPECT_TRUE(orvane_link::takeDataFolderIfFree());
    const std::string taken = orvane_link::dataFolderTakenText();
    const std::string before = "The process that held this data folder (" + folder + ") let go of it at ";
    ASSERT_EQ(taken.rfind(before, 0), 0u) << taken;
    EXPECT_EQ(taken.substr(before.size() + 8), "; choices made here are saved from then on.") << taken;
}

// A holder whose main thread ends alone once `ending` is closed, while a
// thread of it runs on: /proc then shows none of its descriptors, though that
// thread still holds them, the lock among them, as a process that has begun
// to end does until it has ended. A program, or the raw fork's child of a
// program that ended. The holder's pid, -1 when it could not be set up.
pid_t holderThatBeginsToEnd(bool rawForkedChild, const int (&ending)[2]) {
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return -1;
    const pid_t program = ::fork();
    if (program == 0) {
        ::close(ending[1]);
        orvane_link::releaseDataFolder();
        if (orvane_link::claimDataFolder() != orvane_link::DataFolderUse::Sole) ::_exit(1);
        if (rawForkedChild && ::syscall(SYS_fork) != 0) ::_exit(0);
        std::thread([] {
            for (;;) ::pause();
        }).detach();
        const pid_t pid = ::getpid();
        [[maybe_unused]] const auto written = ::write(told[1], &pid, sizeof pid);
        char byte = 0;
        [[maybe_unused]] const auto read = ::read(ending[0], &byte, 1);
        ::syscall(SYS_exit, 0);  // this thread only
    }
    ::close(told[1]);
    const pid_t holder = readPid(told[0]);
    if (rawForkedChild && program > 0) ::waitpid(program, nullptr, 0);
    return holder;
}

// A holder that has begun to end holds the folder until it has ended: what
// the second program says of it stays, and changes once it has ended.
TEST_F(DataFolderHolderLookup, AHolderThatIsEndingIsStillTheOneThatHoldsTheFolder) {
    const std::string folder = orvane_link::dataDirectory();
    struct Case {
        const char* name;
        bool rawForkedChild;
        std::string heldBy;  // what the sentence begins with while it holds the folder
        std::string left;    // and once the folder is taken
    };
    const Case cases[] = {
        {"a program", false, "Another Orvane Link program uses this data folder (" + folder + ")",
         "The other Orvane Link program left this data folder (" + folder + ") at "},
        {"the raw fork's child of an ended program", true, "This data folder (" + folder + ") is held by process ",
         "The process that held this data folder (" + folder + ") let go of it at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ending[2];
        ASSERT_EQ(::pipe2(ending, O_CLOEXEC), 0);
        holder_ = holderThatBeginsToEnd(c.rawForkedChild, ending);
        ::close(ending[0]);
        ASSERT_GT(holder_, 0);
        const std::string heldBy = c.rawForkedChild ? c.heldBy + std::to_string(holder_) + " (" : c.heldBy;

        ASSERT_EQ(orvane_link::claimDataFolder(), orvane_link::DataFolderUse::Shared);
        EXPECT_EQ(orvane_link::sharedDataFolderText().rfind(heldBy, 0), 0u) << orvane_link::sharedDataFolderText();

        ::close(ending[1]);
        const std::string stat = "/proc/" + std::to_string(holder_) + "/stat";
        ASSERT_TRUE(orvane::test::waitUntil(
            [&] {
                const std::string text = orvane::test::readFile(stat);
                const auto name = text.rfind(')');
                return name != std::string::npos && text.compare(name, 3, ") Z") == 0;
            },
            std::chrono::seconds(10)));
        EXPECT_FALSE(orvane_link::takeDataFolderIfFree());
        EXPECT_EQ(orvane_link::sharedDataFolderText().rfind(heldBy, 0), 0u) << orvane_link::sharedDataFolderText();

        end(holder_);
        EXPECT_TRUE(orvane_link::takeDataFolderIfFree());
        const std::string taken = orvane_link::dataFolderTakenText();
        EXPECT_EQ(taken.rfind(c.left, 0), 0u) << taken;
        orvane_link::releaseDataFolder();
    }
}

}  // namespace
