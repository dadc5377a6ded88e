// A global locale a plugin sets changes no number of a log line.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "core/log.hpp"
#include "test_support/german_locale.hpp"

using orvane::log::joinLogWords;

TEST(JoinLogWords, KeepTheirPointAndGroupNoDigitsUnderAPluginsGermanLocale) {
    orvane::test::ScopedGermanLocale german;
    ASSERT_TRUE(german.active());
    // The locale is in force: the C library writes a decimal comma now.
    char c[16];
    std::snprintf(c, sizeof c, "%.1f", 0.5);
    ASSERT_STREQ(c, "0,5");
    EXPECT_EQ(joinLogWords("[EtherDream] connected", "target", "127.0.0.2", static_cast<std::uint16_t>(7765)),
              "[EtherDream] connected target 127.0.0.2 7765");
    EXPECT_EQ(joinLogWords("local_rate", 30000u, "in_fps", 25.5, "big", 1234567ll),
              "local_rate 30000 in_fps 25.5 big 1234567");
}
