// The console program serving two emulated Ether Dreams over IDN, inside a
// private network namespace, started twice on one data folder: at the second
// start unit A is gone, and unit B is still served under the service id it
// had, which show software finds in the service map and whose points B alone
// draws. A run on a data folder that another process holds gives ids but
// writes none there. On a full disk the ids are said to be unsaved, saved
// once space returns, and said to be lost when the run ends first. A damaged
// ids file costs only the lasers whose lines were damaged, and says so.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/idn_service_ids.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

// Whether the ids file `text` has the line "<id>\t<a use count>\t<controller>".
// No std::regex: GCC 12 warns inside <regex> in the sanitizer builds.
bool hasIdLine(const std::string& text, const std::string& id, const std::string& controller) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto first = line.find('\t');
        const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
        if (second == std::string::npos || second == first + 1) continue;
        const std::string count = line.substr(first + 1, second - first - 1);
        if (line.substr(0, first) == id && count.find_first_not_of("0123456789") == std::string::npos &&
            line.substr(second + 1) == controller) {
            return true;
        }
    }
    return false;
}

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

// One run of the console on a full data folder (two emulated units): the ids
// are given, and the log says they could not be saved.
void startOnAFullDisk(orvane::test::ConsoleProgram& program, bool fresh, const std::filesystem::path& filler) {
    // What the program makes at its start, before no block is left.
    std::filesystem::create_directories(program.dataFolder() / "logs");
    ASSERT_EQ(orvane::test::SmallDisk::fill(filler), ENOSPC);
    ASSERT_NO_FATAL_FAILURE(startLinked(program, fresh));
    const std::string cannot = "[IDN] Cannot save " + (program.dataFolder() / "idn-service-ids.txt").string() +
                               ": cannot write ";
    EXPECT_TRUE(orvane::test::waitUntil([&] { return program.err().find(cannot) != std::string::npos; },
                                        orvane::test::programBound(10s)))
        << program.transcript();
    EXPECT_EQ(orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 10s).size(), 2u) << program.transcript();
}

TEST(ConsoleIdnServiceIds, IdsThatCannotBeSavedAreTriedAgainAndNeverLostWithoutAWord) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    orvane::test::ConsoleProgram program;
    orvane::test::SmallDisk disk(program.dataFolder(), 256 * 1024);
    ASSERT_EQ(disk.error(), "");
    const auto ids = program.dataFolder() / "idn-service-ids.txt";
    const auto filler = program.dataFolder() / "filler";
    EtherDreamEmulator unitA(orvane::test::idnUnitA());
    EtherDreamEmulator unitB(orvane::test::idnUnitB());

    // Still full when the run ends: said to be lost.
    ASSERT_NO_FATAL_FAILURE(startOnAFullDisk(program, false, filler));
    program.stop();
    EXPECT_NE(program.err().find("[IDN] " + ids.string() + " could not be saved (cannot write "), std::string::npos)
        << program.transcript();
    EXPECT_NE(program.err().find("No space left on device): the service ids given in this run are lost; a laser "
                                 "may be given another id at the next start.\n"),
              std::string::npos)
        << program.transcript();
    EXPECT_FALSE(std::filesystem::exists(ids));

    // Space returns while it runs: saved within seconds, and nothing is lost.
    std::filesystem::remove(filler);
    ASSERT_NO_FATAL_FAILURE(startOnAFullDisk(program, true, filler));
    std::filesystem::remove(filler);
    const auto freed = std::chrono::steady_clock::now();
    const std::string saved = "[IDN] Saved " + ids.string() + " after all: the lasers keep their service ids\n";
    ASSERT_TRUE(orvane::test::waitUntil([&] { return program.out().find(saved) != std::string::npos; },
                                        orvane::test::programBound(10s)))
        << program.transcript();
    std::cout << "[ figures  ] console: service ids saved "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed).count()
              << " ms after the space was freed\n";
    program.stop();
    EXPECT_EQ(program.err().find("are lost"), std::string::npos) << program.transcript();
    const std::string text = orvane::test::readWholeFile(ids);
    EXPECT_TRUE(hasIdLine(text, "1", "0011220000AA")) << text;
    EXPECT_TRUE(hasIdLine(text, "2", "0011220000BB")) << text;
}

// B kept id 3 and A id 5, then A's line was damaged: the next start serves B
// under 3 still, gives A the lowest free id (1), says so, sets the file aside
// and writes no stub back.
TEST(ConsoleIdnServiceIds, ADamagedIdsFileCostsOnlyTheLasersWhoseLinesWereDamagedAndSaysSo) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(150s);
    orvane::test::ConsoleProgram program;
    EtherDreamEmulator unitA(orvane::test::idnUnitA());
    EtherDreamEmulator unitB(orvane::test::idnUnitB());
    const auto ids = program.dataFolder() / "idn-service-ids.txt";
    const std::string lineB = std::string("3\t1\t") + orvane::test::kIdnUnitB + "\n";
    const struct {
        const char* name;
        std::string text;
        std::string damage;
    } cases[] = {
        {"cut in the middle of a line", lineB + "5\t1\t00112200", "line 2 has no line end: it was cut short"},
        {"a field missing", lineB + "5\t" + orvane::test::kIdnUnitA + "\n", "line 2 is not a service id (1 to 255)"},
        {"an id out of 1 to 255", lineB + "300\t1\t" + orvane::test::kIdnUnitA + "\n",
         "line 2 is not a service id (1 to 255)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(program.dataFolder());
        std::filesystem::remove(ids.string() + ".damaged");
        std::ofstream(ids, std::ios::binary | std::ios::trunc) << c.text;
        ASSERT_NO_FATAL_FAILURE(startLinked(program, &c != &cases[0]));
        const auto map = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 10s);
        std::cout << "[ figures  ] " << c.name << ": " << orvane::test::describeIdnServices(map) << "\n";
        ASSERT_EQ(map.size(), 2u) << orvane::test::describeIdnServices(map) << "\n" << program.transcript();
        EXPECT_EQ(map.at(kIdnServiceB), 3u);
        EXPECT_EQ(map.at(kIdnServiceA), 1u);
        const std::string said = "[IDN] " + ids.string() + " was damaged (" + c.damage;
        const std::string cost = "[IDN] idn-service-ids.txt: Lasers given a new service id: " +
                                 std::string(orvane::test::kIdnUnitA) + " now has service id 1.";
        EXPECT_TRUE(orvane::test::waitUntil([&] { return program.err().find(cost + "\n") != std::string::npos; },
                                            orvane::test::programBound(10s)))
            << program.transcript();
        program.stop();
        EXPECT_NE(program.err().find(said), std::string::npos) << program.transcript();
        EXPECT_NE(program.err().find("): it was set aside as " + ids.string() +
                                     ".damaged; the lasers whose lines were whole keep their service ids.\n"),
                  std::string::npos)
            << program.transcript();
        EXPECT_NE(program.log().find(cost), std::string::npos) << program.log();
        EXPECT_EQ(orvane::test::readWholeFile(ids.string() + ".damaged"), c.text);
        // No stub: the laser lines written back are A's and B's, whole.
        const std::string text = orvane::test::readWholeFile(ids);
        EXPECT_TRUE(hasIdLine(text, "1", orvane::test::kIdnUnitA)) << text;
        EXPECT_TRUE(hasIdLine(text, "3", orvane::test::kIdnUnitB)) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
    }
}

}  // namespace
