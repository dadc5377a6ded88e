// orvane-link as a whole program under Xvfb in a private network namespace,
// serving two emulated Ether Dreams over IDN. Each change that restarts the
// IDN host without unit A (its power button, its route moved to the Orvane
// protocol, a start while it is missing) leaves unit B under the service id it
// had: the service map lists it there, and points sent to that id are drawn
// by B alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/idn_service_ids.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

using orvane::test::EtherDreamEmulator;
using orvane::test::kIdnServiceA;
using orvane::test::kIdnServiceB;
using orvane::test::kIdnUnitA;
using orvane::test::kIdnUnitB;

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Opens unit A's route menu (the host card right of its power button) and
// picks the Orvane protocol.
void routeAToOrvane(GuiProgram& program, const VirtualDisplay& display) {
    const auto power = lastPoint(program.process().stdoutText(), std::string("row ") + kIdnUnitA + " power ");
    ASSERT_TRUE(power) << program.transcript();
    const std::string x = std::to_string(std::stoi(power->first) + 80);
    xdotool(display, {"mousemove", "--window", "%1", x, power->second, "click", "1"});
    ASSERT_TRUE(program.process().waitForOutput("item route:Orvane Protocol ", 20s)) << program.transcript();
    const auto item = reportedItem(program, "route:Orvane Protocol");
    ASSERT_TRUE(item) << program.transcript();
    xdotool(display, {"mousemove", "--window", "%1", std::to_string(((*item)[0] + (*item)[2]) / 2),
                      std::to_string(((*item)[1] + (*item)[3]) / 2), "click", "1"});
}

// B alone is served, under `idB`, and points sent there reach B only.
void expectBAloneUnder(unsigned idB, const EtherDreamEmulator& unitB, const EtherDreamEmulator* unitA,
                       const std::string& when, GuiProgram& program) {
    SCOPED_TRACE(when);
    const auto map = orvane::test::waitForIdnServices({kIdnServiceB}, 20s);
    std::cout << "[ figures  ] " << when << ": B "
              << (map.count(kIdnServiceB) ? std::to_string(map.at(kIdnServiceB)) : "not listed") << ", " << map.size()
              << " service(s) listed\n";
    ASSERT_EQ(map.size(), 1u) << orvane::test::describeIdnServices(map) << "\n" << program.transcript();
    EXPECT_EQ(map.at(kIdnServiceB), idB) << program.transcript();
    orvane::test::expectDrawnOnlyBy(static_cast<std::uint8_t>(idB), unitB, unitA);
}

TEST(GuiIdnServiceIds, ALaserKeepsItsServiceIdWhenAnotherLeavesTheHostOrIsMissing) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(180s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    auto unitA = std::make_unique<EtherDreamEmulator>(orvane::test::idnUnitA());
    EtherDreamEmulator unitB(orvane::test::idnUnitB());
    GuiProgram program;
    const std::string both = std::string(kIdnUnitA) + "\n" + kIdnUnitB + "\n";
    writeFile(program.dataFolder() / "enabled-controllers.txt", both);
    const std::map<std::string, std::string> env{{"ORVANE_GUI_TEST_ITEMS", "route:"}};
    ASSERT_TRUE(program.start(display.name(), {}, env));
    ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + kIdnUnitA + " state Linked\n", 60s))
        << program.transcript();
    ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + kIdnUnitB + " state Linked\n", 30s))
        << program.transcript();

    const auto first = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 20s);
    ASSERT_TRUE(first.count(kIdnServiceA) && first.count(kIdnServiceB))
        << orvane::test::describeIdnServices(first) << "\n"
        << program.transcript();
    const unsigned idA = first.at(kIdnServiceA), idB = first.at(kIdnServiceB);
    std::cout << "[ figures  ] both served: A " << idA << ", B " << idB << "\n";
    EXPECT_EQ(idA, 1u);
    EXPECT_EQ(idB, 2u);
    orvane::test::expectDrawnOnlyBy(static_cast<std::uint8_t>(idB), unitB, unitA.get());

    // A turned off with its power button, then on again: it comes back under its own id.
    ASSERT_NO_FATAL_FAILURE(clickPower(program, display, kIdnUnitA));
    ASSERT_NO_FATAL_FAILURE(expectBAloneUnder(idB, unitB, unitA.get(), "A turned off", program));
    ASSERT_NO_FATAL_FAILURE(clickPower(program, display, kIdnUnitA));
    const auto again = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 20s);
    EXPECT_EQ(again, first) << program.transcript();
    orvane::test::expectDrawnOnlyBy(static_cast<std::uint8_t>(idA), *unitA, &unitB);

    // A's route moved to the Orvane protocol.
    ASSERT_NO_FATAL_FAILURE(routeAToOrvane(program, display));
    ASSERT_NO_FATAL_FAILURE(expectBAloneUnder(idB, unitB, unitA.get(), "A routed to the Orvane protocol", program));
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));

    // The next start, with both enabled on IDN again and A missing.
    unitA.reset();
    writeFile(program.dataFolder() / "enabled-controllers.txt", both);
    std::filesystem::remove(program.dataFolder() / "controller-host-routes.txt");
    ASSERT_TRUE(program.startAfresh(display.name(), {}, env));
    ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + kIdnUnitB + " state Linked\n", 60s))
        << program.transcript();
    ASSERT_NO_FATAL_FAILURE(expectBAloneUnder(idB, unitB, nullptr, "a start without A", program));
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    EXPECT_EQ(program.linkLog().find("[IDN] Cannot save "), std::string::npos) << program.linkLog();
}

}  // namespace

namespace {

// What a laser's virtual controller card shows as its host once it is served.
std::string hostLineFor(unsigned serviceId) { return "IDN \xc2\xb7 Service ID " + std::to_string(serviceId); }

}  // namespace

// Each IDN laser's card, and the tooltip of its host badge, name the service
// id laser software reaches it under: the one an IDN service map request
// reports. B kept id 1 from an earlier start, so the ids are not the rows'
// order.
TEST(GuiIdnServiceIds, EachLaserShowsTheServiceIdTheServiceMapReports) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    EtherDreamEmulator unitA(orvane::test::idnUnitA());
    EtherDreamEmulator unitB(orvane::test::idnUnitB());
    GuiProgram program;
    writeFile(program.dataFolder() / "enabled-controllers.txt", std::string(kIdnUnitA) + "\n" + kIdnUnitB + "\n");
    writeFile(program.dataFolder() / "idn-service-ids.txt", std::string("1\t1\t") + kIdnUnitB + "\n");
    ASSERT_TRUE(program.start(display.name()));
    for (const char* unit : {kIdnUnitA, kIdnUnitB}) {
        ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + unit + " state Linked\n", 60s))
            << program.transcript();
    }
    const auto map = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 20s);
    ASSERT_TRUE(map.count(kIdnServiceA) && map.count(kIdnServiceB)) << orvane::test::describeIdnServices(map) << "\n"
                                                                    << program.transcript();
    std::cout << "[ figures  ] service map: " << orvane::test::describeIdnServices(map) << "\n";
    EXPECT_EQ(map.at(kIdnServiceB), 1u);
    EXPECT_EQ(map.at(kIdnServiceA), 2u);
    for (const auto& [unit, service] : {std::pair{kIdnUnitA, kIdnServiceA}, std::pair{kIdnUnitB, kIdnServiceB}}) {
        EXPECT_TRUE(program.process().waitForOutput(
            std::string("row ") + unit + " host " + hostLineFor(map.at(service)) + "\n", 20s))
            << program.transcript();
    }

    // A's host badge hovered: its tooltip names the id too.
    const auto badge = lastPoint(program.process().stdoutText(), std::string("row ") + kIdnUnitA + " badge ");
    ASSERT_TRUE(badge) << program.transcript();
    xdotool(display, {"mousemove", "--window", "%1", badge->first, badge->second});
    EXPECT_TRUE(program.process().waitForOutput(
        std::string("row ") + kIdnUnitA + " tooltip service id " + std::to_string(map.at(kIdnServiceA)) + "\n", 20s))
        << program.transcript();
    screenshot(display.name(), "idn-service-ids");
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
}

// B kept id 3, and the ids file was cut in the middle of A's line; the list
// of enabled lasers was cut short too. The window says of both files that
// they were damaged, and which laser got a new id: B's card still shows 3,
// A's the lowest free id; both lasers are linked from the whole lines.
TEST(GuiIdnServiceIds, DamagedFilesAreSaidInTheWindowAndOnlyTheDamagedLaserGetsANewId) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(120s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    EtherDreamEmulator unitA(orvane::test::idnUnitA());
    EtherDreamEmulator unitB(orvane::test::idnUnitB());
    GuiProgram program;
    const auto folder = program.dataFolder();
    const std::string enabled = std::string(kIdnUnitA) + "\n" + kIdnUnitB + "\n0011";
    const std::string ids = std::string("3\t1\t") + kIdnUnitB + "\n5\t1\t00112200";
    writeFile(folder / "enabled-controllers.txt", enabled);
    writeFile(folder / "idn-service-ids.txt", ids);
    ASSERT_TRUE(program.start(display.name()));
    for (const auto& [unit, id] : {std::pair{kIdnUnitA, 1u}, std::pair{kIdnUnitB, 3u}}) {
        ASSERT_TRUE(program.process().waitForOutput(std::string("row ") + unit + " state Linked\n", 60s))
            << program.transcript();
        EXPECT_TRUE(
            program.process().waitForOutput(std::string("row ") + unit + " host " + hostLineFor(id) + "\n", 20s))
            << program.transcript();
    }
    const auto map = orvane::test::waitForIdnServices({kIdnServiceA, kIdnServiceB}, 20s);
    std::cout << "[ figures  ] service map after the damaged file: " << orvane::test::describeIdnServices(map) << "\n";
    EXPECT_EQ(map.count(kIdnServiceA) ? map.at(kIdnServiceA) : 0u, 1u);
    EXPECT_EQ(map.count(kIdnServiceB) ? map.at(kIdnServiceB) : 0u, 3u);
    const std::string idsNotice =
        "notice idn-service-ids.txt was damaged (line 2 has no line end: it was cut short): "
        "it was set aside as " +
        (folder / "idn-service-ids.txt.damaged").string() +
        "; the lasers whose lines were whole keep their service ids. Lasers given a new "
        "service id: " +
        kIdnUnitA + " now has service id 1.\n";
    EXPECT_TRUE(program.process().waitForOutput(idsNotice, 20s)) << program.transcript();
    EXPECT_TRUE(program.process().waitForOutput(
        "notice enabled-controllers.txt was damaged (line 3 has no line end: it was cut short): it was set aside as " +
            (folder / "enabled-controllers.txt.damaged").string() +
            "; the choices on its whole lines are kept and saved anew.\n",
        20s))
        << program.transcript();
    screenshot(display.name(), "damaged-files");
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    EXPECT_EQ(orvane::test::readWholeFile(folder / "idn-service-ids.txt.damaged"), ids);
    EXPECT_EQ(orvane::test::readWholeFile(folder / "enabled-controllers.txt.damaged"), enabled);
    const std::string text = orvane::test::readWholeFile(folder / "idn-service-ids.txt");
    EXPECT_EQ(text.substr(text.find('\n') + 1).find("00112200\n"), std::string::npos) << text;
    EXPECT_NE(program.linkLog().find("[IDN] idn-service-ids.txt: Lasers given a new service id: " +
                                     std::string(kIdnUnitA) + " now has service id 1."),
              std::string::npos)
        << program.linkLog();
}
