// The console program serving two emulated Ether Dreams over IDN, inside a
// private network namespace, started twice on one data folder: at the second
// start unit A is gone, and unit B is still served under the service id it
// had, which show software finds in the service map and whose points B alone
// draws.

#include <gtest/gtest.h>

#include <chrono>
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
    std::cout << "[ figures  ] first start: A " << first.at(kIdnServiceA) << ", B " << idB << " (B drew "
              << drawnFirst << " lit points sent to it); second start without A: B "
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

}  // namespace
