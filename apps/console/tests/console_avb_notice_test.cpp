// The console's AVB start-up load: a settings file that selects interfaces
// in a build without an audio back end is answered by one line saying that
// no AVB controller will be found.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "apps/console/console_platform.hpp"
#include "drivers/avb/avb_runtime.hpp"
#include "test_support/temp_dir.hpp"

namespace {

TEST(ConsoleAvbSettings, SelectedInterfacesWithoutAnAudioBackEndGetOneLine) {
    orvane::test::TempDir dir;
    const auto path = dir.path() / "avb-settings.txt";
    struct Case {
        const char* contents;
        const char* expected;
    };
    const Case cases[] = {
        {"device \"Desk A\" 48000\ndevice \"Desk B\" 96000\n",
         "AVB settings select 2 audio interface(s), but this build has no audio back end: no AVB controller will "
         "be found.\n"},
        {"# nothing selected\n", ""},
        // Not text: not taken at all (a damaged text file is said in the log).
        {"device \"x\"48000\x01\n", "Invalid AVB setting on line 1 of {path}.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        orvane::avb::setSelectedInterfaces({});
        {
            std::ofstream out(path, std::ios::binary);
            out << c.contents;
        }
        std::ostringstream err;
        orvane_link::console::loadAvbSettingsForConsole(path, err);
        std::string expected = c.expected;
        if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path.string());
        EXPECT_EQ(err.str(), expected);
    }
    std::ostringstream err;
    orvane_link::console::loadAvbSettingsForConsole(dir.path() / "missing.txt", err);
    EXPECT_EQ(err.str(), "");
    orvane::avb::setSelectedInterfaces({});
}

}  // namespace
