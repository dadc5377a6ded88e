// orvane-link as a whole program under Xvfb in a private network namespace:
// a linked Ether Dream whose emulator stops while a sender streams shows as
// lost (its row leaves "Linked" and its wire stops moving), and shows as
// linked and moving again once the emulator is back. A screenshot of the
// lost unit's row is kept in the build's artifacts.

#include <atomic>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "apps/gui/e2e_tests/gui_program.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/program_bound.hpp"

using namespace std::chrono_literals;
using namespace orvane::gui::e2e;

namespace {

constexpr const char* kUnit = "001122AABBCC";

// Streams the test pattern over IDN in one-second sessions until stopped, so
// that a stop waits at most one of them.
class Sender {
public:
    Sender()
        : thread_([this] {
              const auto pattern = orvane::test::squarePattern();
              orvane::test::PatternStream stream;
              stream.duration = 1000ms;
              while (!stop_.load()) {
                  std::string error;
                  if (!orvane::test::sendPatternOverIdn(7255, 1, pattern, stream, error)) failures_.fetch_add(1);
              }
          }) {}
    ~Sender() {
        stop_.store(true);
        thread_.join();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    int failures() const { return failures_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> failures_{0};
    std::thread thread_;
};

// The rectangle the program reports for the unit's name on its card.
std::optional<std::vector<int>> nameRect(const std::string& out) {
    for (const auto& [id, r] : reportedRects(out, "row", "name")) {
        if (id == kUnit) return r;
    }
    return std::nullopt;
}

// Waits for "row <unit> <what>" to be printed after the first `from`
// characters of the output; how long it took.
std::optional<std::chrono::milliseconds> waitRowLine(GuiProgram& program, std::size_t from, const std::string& what,
                                                     std::chrono::milliseconds bound) {
    const std::string line = std::string("row ") + kUnit + " " + what + "\n";
    const auto t0 = std::chrono::steady_clock::now();
    const bool seen = orvane::test::waitUntil(
        [&] { return program.process().stdoutText().find(line, from) != std::string::npos; }, bound);
    if (!seen) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace

TEST(GuiProgramUnitState, ALostUnitShowsAsLostAndAsLinkedOnceBack) {
    RUN_IN_PRIVATE_NETWORK_WITHIN(90s);
    VirtualDisplay display;
    ASSERT_NO_FATAL_FAILURE(startDisplay(display));
    std::optional<orvane::test::EtherDreamEmulator> unit;
    unit.emplace(orvane::test::etherDreamOnDefaultPorts());
    GuiProgram program;
    // The unit was switched on in an earlier run.
    std::filesystem::create_directories(program.dataFolder());
    std::ofstream(program.dataFolder() / "enabled-controllers.txt") << kUnit << "\n";
    ASSERT_TRUE(program.start(display.name()));
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit->connected(); }, 30s)) << program.transcript();
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return program.linkLog().find("Link running.") != std::string::npos; }, 20s))
        << program.linkLog() << program.transcript();

    Sender sender;
    ASSERT_TRUE(waitRowLine(program, 0, "traffic 1", 20s)) << program.transcript();
    ASSERT_TRUE(waitRowLine(program, 0, "state Linked", 5s)) << program.transcript();

    // The unit goes away while the sender goes on.
    std::size_t mark = program.process().stdoutText().size();
    unit.reset();
    const auto lost = waitRowLine(program, mark, "state Reconnecting", 10s);
    ASSERT_TRUE(lost) << "the row still says the unit is linked\n" << program.transcript();
    const auto still = waitRowLine(program, mark, "traffic 0", 10s);
    ASSERT_TRUE(still) << "the wire still moves with the unit gone\n" << program.transcript();
    std::printf("unit lost: row state after %lld ms, traffic stopped after %lld ms (from the stop)\n",
                static_cast<long long>(lost->count()), static_cast<long long>(lost->count() + still->count()));
    // The log says which unit failed.
    const std::regex named(std::string("controller event error network\\.connect_failed .* unit .*\\[") + kUnit +
                           "\\]");
    EXPECT_TRUE(orvane::test::waitUntil([&] { return std::regex_search(program.linkLog(), named); }, 10s))
        << program.linkLog();

    // The lost unit's card: the unavailable red fill and dot, as saved for the artifacts.
    const auto r = nameRect(program.process().stdoutText());
    ASSERT_TRUE(r) << program.transcript();
    const Picture shot = screenshot(display.name(), "lost-unit");
    ASSERT_EQ(shot.width, 800);
    const int x0 = (*r)[0] - 12, y0 = (*r)[1] - 4, x1 = (*r)[2] + 56, y1 = (*r)[3] + 4;
    const int redFill = shot.count(x0, y0, x1, y1, [](int red, int g, int b) {
        return red >= 50 && red <= 68 && g >= 20 && g <= 36 && b >= 20 && b <= 38;
    });
    const int greenFill = shot.count(x0, y0, x1, y1, [](int red, int g, int b) {
        return red >= 14 && red <= 26 && g >= 42 && g <= 54 && b >= 33 && b <= 45;
    });
    EXPECT_GE(redFill, 1000) << "the card is not drawn as unavailable";
    EXPECT_EQ(greenFill, 0) << "the card is still drawn as linked";
    std::string toolOut;
    EXPECT_EQ(runTool({"/usr/bin/convert", std::string(ORVANE_GUI_ARTIFACTS) + "/gui-lost-unit.png", "-crop",
                       "800x" + std::to_string(y1 - y0 + 24) + "+0+" + std::to_string(y0 - 12), "+repage",
                       std::string(ORVANE_GUI_ARTIFACTS) + "/gui-lost-unit-card.png"},
                      display.name(), &toolOut),
              0)
        << toolOut;

    // The unit comes back: linked, and the wire moves again.
    mark = program.process().stdoutText().size();
    unit.emplace(orvane::test::etherDreamOnDefaultPorts());
    const auto back = waitRowLine(program, mark, "state Linked", 20s);
    EXPECT_TRUE(back) << program.transcript();
    const auto moving = waitRowLine(program, mark, "traffic 1", 20s);
    EXPECT_TRUE(moving) << program.transcript();
    if (back && moving) {
        std::printf("unit back: row linked after %lld ms, traffic after %lld ms (from the restart)\n",
                    static_cast<long long>(back->count()), static_cast<long long>(back->count() + moving->count()));
    }
    EXPECT_TRUE(orvane::test::waitUntil([&] { return unit->connected(); }, 20s));

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGTERM, 20s));
    EXPECT_EQ(sender.failures(), 0);
}
