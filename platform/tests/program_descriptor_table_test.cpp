// The table of the program's descriptors: a number is the program's while it
// names the file it was noted with, in any chunk of the table, and threads
// that open and close at once neither lose nor keep one another's.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/program_descriptor_table.hpp"

namespace {

using namespace orvane::platform;

TEST(ProgramDescriptorTable, ANumberIsTheProgramsWhileItNamesTheFileItWasNotedWith) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Past the table's first chunk too, where it grows.
    const int far = ::fcntl(fd, F_DUPFD_CLOEXEC, 5000);
    ASSERT_GE(far, 5000);
    for (const int number : {fd, far}) {
        SCOPED_TRACE(number);
        noteProgramDescriptor(number);
        EXPECT_TRUE(programOwnsDescriptor(number));
        EXPECT_EQ(nextProgramDescriptor(number), number);
    }
    // Reused for another file behind the table's back: no longer the program's.
    const int other = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::dup3(other, far, O_CLOEXEC), far);
    EXPECT_FALSE(programOwnsDescriptor(far));
    forgetHeldDescriptor(fd);
    EXPECT_FALSE(programOwnsDescriptor(fd));
    EXPECT_FALSE(programOwnsDescriptor(-1));
    EXPECT_FALSE(programOwnsDescriptor(kProgramDescriptorBound));
    for (const int number : {fd, far, other}) ::close(number);
}

TEST(ProgramDescriptorTable, ThreadsThatOpenAndCloseAtOnceKeepEachTheirOwn) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                noteProgramDescriptor(fd);
                if (!programOwnsDescriptor(fd)) wrong.fetch_add(1);
                forgetHeldDescriptor(fd);
                if (programOwnsDescriptor(fd)) wrong.fetch_add(1);
                ::close(fd);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
