// The console program serving two emulated Ether Dreams over IDN, inside a
// private network namespace, started twice on one data folder: at the second
// start unit A is gone, and unit B is still served under the service id it
// had, which show software finds in the service map and whose points B alone
// draws. A run on a data folder that another process holds gives ids but
// writes none there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/idn_service_ids.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::EtherDreamEmulator;
using orvane::test::kIdnServiceA;
using orvane::test::kIdnServiceB;

void startLinked(orvane::test::ConsoleProgram& program, bool fresh) {
    const auto options = orvane::test::discoveryWithin(5s);
    ASSERT_TRUE(fresh ? program.startAfresh(options) : program.start(options));
    ASSERT_TRUE(program.waitForOutputWhileRunning("Link running.\n", orvane::test::programBound(30s)))
        << program.transcript();
}

TEST(ConsoleIdnServiceIds, ALaserKeepsItsServiceIdWhenAnotherIsMissingAtTheNextStart) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::ConsoleProgram program;
    auto unitA = std::make_unique<EtherDreamEmulator>(orvane::test::idnUnitA());
    EtherDreamEmulator unitB(orvane::test::idnUnitB());

    ASSERT_NO_FATAL_FAILURE(startLinked(program, false));
    const auto first = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 10s);
    ASSERT_TRUE(first.count(kIdnServiceA) && first.count(kIdnServiceB))
        << orvane::test::describeIdnServices(first) << "\n"
        << program.transcript();
    const unsigned idB = first.at(kIdnServiceB);
    // Served in the order of their ids: A first, so B's is not 1.
    EXPECT_EQ(first.at(kIdnServiceA), 1u);
    EXPECT_EQ(idB, 2u);
    const auto drawnFirst = orvane::test::expectDrawnOnlyBy(static_cast<std::uint8_t>(idB), unitB, unitA.get());
    program.stop();

    // A is gone: the next start serves B alone, under the same id.
    unitA.reset();
    ASSERT_NO_FATAL_FAILURE(startLinked(program, true));
    const auto second = orvane::test::waitForIdnServices({kIdnServiceB}, 10s);
    std::cout << "[ figures  ] first start: A " << first.at(kIdnServiceA) << ", B " << idB << " (B drew " << drawnFirst
              << " lit points sent to it); second start without A: B "
              << (second.count(kIdnServiceB) ? std::to_string(second.at(kIdnServiceB)) : "not listed") << "\n";
    ASSERT_EQ(second.size(), 1u) << orvane::test::describeIdnServices(second) << "\n" << program.transcript();
    EXPECT_EQ(second.at(kIdnServiceB), idB) << program.transcript();
    orvane::test::expectDrawnOnlyBy(static_cast<std::uint8_t>(idB), unitB, nullptr);
    // Nothing sent to the id A held reaches B.
    const std::size_t before = orvane::test::litPlayed(unitB);
    orvane::test::PatternStream stream;
    stream.duration = 300ms;
    std::string error;
    EXPECT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, orvane::test::squarePattern(), stream, error)) << error;
    program.stop();
    EXPECT_EQ(orvane::test::litPlayed(unitB), before);
    EXPECT_NE(program.log().find("via IDN -> " + std::string(kIdnServiceB)), std::string::npos) << program.log();
}

// The folder held (as another program holds it) while the console serves B:
// B is served, and the ids file is not written; once the folder is free, the
// next run writes it.
TEST(ConsoleIdnServiceIds, ARunThatDoesNotHoldTheDataFolderWritesNoIds) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    orvane::test::ConsoleProgram program;
    EtherDreamEmulator unitB(orvane::test::idnUnitB());
    const auto ids = program.dataFolder() / "idn-service-ids.txt";
    std::filesystem::create_directories(program.dataFolder());
    const int held = ::open(program.dataFolder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    ASSERT_NO_FATAL_FAILURE(startLinked(program, false));
    EXPECT_NE(program.out().find("this run only adds to the log"), std::string::npos) << program.transcript();
    EXPECT_EQ(orvane::test::waitForIdnServices({kIdnServiceB}, 10s).size(), 1u) << program.transcript();
    program.stop();
    EXPECT_FALSE(std::filesystem::exists(ids));

    ::close(held);
    ASSERT_NO_FATAL_FAILURE(startLinked(program, true));
    EXPECT_EQ(orvane::test::waitForIdnServices({kIdnServiceB}, 10s).size(), 1u) << program.transcript();
    program.stop();
    const std::string text = orvane::test::readWholeFile(ids);
    EXPECT_NE(text.find("1\t"), std::string::npos) << text;
    EXPECT_NE(text.find("\t0011220000BB\n"), std::string::npos) << text;
}

}  // namespace
