// A global locale a plugin sets changes no number of a diagnostic line.

#include <gtest/gtest.h>

#include "drivers/etherdream/etherdream_diagnostics.hpp"
#include "test_support/german_locale.hpp"

using namespace orvane::etherdream;

TEST(EtherDreamTxHistory, RecordTextGroupsNoDigitsUnderAPluginsGermanLocale) {
    orvane::test::ScopedGermanLocale german;
    // Without the locale in force, the check below could pass and prove nothing.
    ASSERT_TRUE(german.active());
    EtherDreamTxRecord begin;
    begin.valid = true;
    begin.seq = 12345;
    begin.cmd = 'b';
    begin.rate = 30000;
    begin.localRate = 30000;
    const std::string text = txRecordText(&begin, 0);
    // rfind from position 0 can match only at the start, so 0 means the prefix fits; German
    // grouping would write 12345 as 12.345 and break it.
    EXPECT_EQ(
        text.rfind("{seq=12345 cmd=b bytes=0 age_ms=0 local_rate=30000 last_sent_rate=0 begin_flags=0 rate=30000 ", 0),
        0u)
        << text;
}
