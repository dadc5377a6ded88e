// The IDN server's error and warning lines are coloured on a terminal only:
// in a redirected output's file the codes would be noise.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_support/idn/console_capture.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"

namespace {

// Standard output goes to `fd` for the life of the object.
class StdoutTo {
public:
    explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        ::dup2(fd, STDOUT_FILENO);
    }
    ~StdoutTo() {
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    StdoutTo(const StdoutTo&) = delete;
    StdoutTo& operator=(const StdoutTo&) = delete;

private:
    int saved_;
};

// The far end of a new pseudo-terminal, or -1.
int openTerminal(int& master) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -1;
    const char* name = ::ptsname(master);
    return name != nullptr ? ::open(name, O_RDWR | O_NOCTTY) : -1;
}

TEST(IdnConsoleColour, ErrorsAndWarningsAreColouredOnATerminalOnly) {
    struct Case {
        const char* name;
        bool terminal;
    };
    for (const Case c : {Case{"terminal", true}, Case{"file", false}}) {
        SCOPED_TRACE(c.name);
        int master = -1;
        const int fd = c.terminal ? openTerminal(master) : ::open("/dev/null", O_WRONLY);
        ASSERT_GE(fd, 0);
        orvane::test::idn::ConsoleCapture console;
        {
            StdoutTo redirect(fd);
            ODFEnvironment env;
            env.writeLog(ODF_LOG_ERROR, "bad");
            env.writeLog(ODF_LOG_WARNING, "odd");
            env.writeLog(ODF_LOG_INFO, "fine");
        }
        ::close(fd);
        if (master >= 0) ::close(master);
        const std::string expected = c.terminal ? "\x1b[1;31mbad\x1b[0m\n\x1b[1;33modd\x1b[0m\nfine\n"
                                                : "bad\nodd\nfine\n";
        EXPECT_EQ(console.text(), expected);
    }
}

}  // namespace
