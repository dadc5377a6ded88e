// Plugin texts made safe to show, the limiter that keeps a plugin's log
// lines to a few a second, and the per-plugin budgets of the log callback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "plugin/plugin_text.hpp"

namespace orvane::plugin {
namespace {

TEST(PluginText, ControlsAndBrokenUtf8AreShownEscaped) {
    struct Case {
        const char* name;
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "Laser 1 (front) C:\\dir", "Laser 1 (front) C:\\dir"},
        {"UTF-8 of every length", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\x89",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\x89"},
        {"terminal escape", "\x1b[2Jcleared", "\\x1b[2Jcleared"},
        {"line ends and tab", "a\nb\r\tc", "a\\nb\\r\\tc"},
        {"bell, DEL and C1 CSI", "\x07\x7f\xc2\x9b", "\\x07\\x7f\\u009b"},
        {"bidirectional override, line separator", "\xe2\x80\xae\xe2\x80\xa8x", "\\u202e\\u2028x"},
        {"byte that is never UTF-8",
         "a\xff"
         "b",
         "a\\xffb"},
        {"sequence cut short", "a\xc3", "a\\xc3"},
        {"lead byte before ASCII", "\xe6\x97z", "\\xe6\\x97z"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three bytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"stray continuation", "\x80x", "\\x80x"},
        {"NUL inside a view", std::string("a\0b", 3), "a\\x00b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = safePluginText(std::string_view(c.raw));
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(safePluginText(std::string_view(shown)), shown) << "not stable when passed again";
    }
    EXPECT_EQ(safePluginText(static_cast<const char*>(nullptr)), "");
}

TEST(PluginText, LongTextsAreCutWholeCharactersOnly) {
    struct Case {
        const char* name;
        std::string raw;
        std::size_t maxBytes;
        std::string shown;
    };
    const Case cases[] = {
        {"fits", "abcde", 5, "abcde"},
        {"one byte over", "abcdef", 5, "abcde[...]"},
        {"cut inside a character", "abcd\xc3\xa9", 5, "abcd[...]"},
        {"cut inside a four-byte character", "ab\xf0\x9f\x8e\x89z", 4, "ab[...]"},
        {"broken byte at the cut",
         "abcd\xff"
         "f",
         5, "abcd\\xff[...]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(safePluginText(std::string_view(c.raw), c.maxBytes), c.shown);
        EXPECT_EQ(safePluginText(c.raw.c_str(), c.maxBytes), c.shown);
    }
    // A text without an end is read no further than one byte past the limit.
    const char unended[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(safePluginText(unended, 3), "abc[...]");
}

TEST(LogLimiter, LetsTheGivenLinesThroughPerKindAndIntervalAndCountsTheRest) {
    platform::ManualClock clock;
    platform::ScopedClockOverride useClock(clock);
    LogLimiter limiter(1000, 2, 2);
    auto admit = [&](const char* kind) {
        const auto pass = limiter.admit(kind);
        return pass.log ? static_cast<long long>(pass.leftOut) : -1;  // -1: left out
    };
    EXPECT_EQ(admit("a"), 0);
    EXPECT_EQ(admit("a"), 0);
    EXPECT_EQ(admit("a"), -1);
    EXPECT_EQ(admit("a"), -1);
    EXPECT_EQ(admit("b"), 0);  // another kind has its own lines
    clock.advanceMs(999);
    EXPECT_EQ(admit("a"), -1);
    clock.advanceMs(1);
    EXPECT_EQ(admit("a"), 3);  // resumes with the count left out
    EXPECT_EQ(admit("a"), 0);
    // Past two kinds, new ones share one entry.
    EXPECT_EQ(admit("c"), 0);
    EXPECT_EQ(admit("d"), 0);
    EXPECT_EQ(admit("e"), -1);
    EXPECT_EQ(admit("b"), 0);
    // A clock that went back starts a new interval.
    clock.setNowNs(clock.nowNs() - 5'000'000'000LL);
    EXPECT_EQ(admit("a"), 0);
}

constexpr std::int64_t kSecondNs = 1'000'000'000;
constexpr std::int64_t kMsNs = 1'000'000;
using Count = PluginLogBudget::Count;

// Fills a budget: `lines` lines of one plugin and level at `atNs`; how many passed.
int logLines(PluginLogBudget& budget, const std::string& plugin, bool error, int lines, std::int64_t atNs,
             std::vector<Count>& due) {
    int passed = 0;
    for (int k = 0; k < lines; ++k) passed += budget.admit(plugin, error, atNs, due) ? 1 : 0;
    return passed;
}

// Which lines share a budget: after the first plugin used up its budget of
// one level, does a line of the second plugin and level still pass? Budget:
// 10 info and 10 error lines a second, two plugins with budgets of their own.
TEST(PluginLogBudget, EachPluginAndLevelHasABudgetOfItsOwn) {
    struct Case {
        const char* name;
        const char* first;
        bool firstError;
        const char* second;
        bool secondError;
        bool secondPasses;
    };
    const Case cases[] = {
        {"info never uses up the room of errors", "a", false, "a", true, true},
        {"errors never use up the room of info", "a", true, "a", false, true},
        {"another plugin's info", "a", false, "b", false, true},
        {"another plugin's error", "a", false, "b", true, true},
        {"the same plugin's info", "a", false, "a", false, false},
        {"errors are bounded too", "a", true, "a", true, false},
        {"an unknown caller's info", "a", false, "", false, true},
        {"past the plugins with budgets: shared with the unknown", "", false, "c", false, false},
        {"two plugins past the cap share one budget", "c", false, "d", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PluginLogBudget budget(kSecondNs, 10, 10, 2);
        std::vector<Count> due;
        ASSERT_TRUE(budget.admit("a", false, 0, due));
        ASSERT_TRUE(budget.admit("b", false, 0, due));
        const int room = c.first == std::string("a") && !c.firstError ? 9 : 10;
        EXPECT_EQ(logLines(budget, c.first, c.firstError, 1000, 5 * kMsNs, due), room);
        EXPECT_EQ(budget.admit(c.second, c.secondError, 500 * kMsNs, due), c.secondPasses);
        EXPECT_TRUE(due.empty());
        EXPECT_LE(budget.pluginCount(), 3u);
    }
}

// A count is due once its second has ended, whoever logs next; it is handed
// out once, names its plugin and level, and a new second has a full budget.
TEST(PluginLogBudget, TheCountIsDueWhenItsSecondEndsAndIsHandedOutOnce) {
    PluginLogBudget budget(kSecondNs, 10, 10, 64);
    std::vector<Count> due;
    EXPECT_FALSE(budget.nextDueNs());
    EXPECT_EQ(logLines(budget, "chatty", false, 1000, 100 * kMsNs, due), 10);
    EXPECT_EQ(logLines(budget, "chatty", true, 12, 300 * kMsNs, due), 10);
    EXPECT_EQ(budget.nextDueNs(), 1100 * kMsNs);

    budget.takeDue(1100 * kMsNs - 1, due);
    EXPECT_TRUE(due.empty());
    // The next line of another plugin hands out the info count.
    EXPECT_TRUE(budget.admit("quiet", false, 1100 * kMsNs, due));
    EXPECT_EQ(due, (std::vector<Count>{{"chatty", false, 990}}));
    EXPECT_EQ(budget.nextDueNs(), 1300 * kMsNs);
    due.clear();
    // Nobody logs: takeDue at the end of the error window.
    budget.takeDue(1300 * kMsNs, due);
    EXPECT_EQ(due, (std::vector<Count>{{"chatty", true, 2}}));
    due.clear();
    budget.takeDue(5 * kSecondNs, due);
    EXPECT_TRUE(due.empty());
    EXPECT_FALSE(budget.nextDueNs());

    EXPECT_EQ(logLines(budget, "chatty", false, 11, 5 * kSecondNs, due), 10);
    // A clock that went back ends the window.
    EXPECT_TRUE(budget.admit("chatty", false, 4 * kSecondNs, due));
    EXPECT_EQ(due, (std::vector<Count>{{"chatty", false, 1}}));
}

}  // namespace
}  // namespace orvane::plugin
