// The console program with a plugin whose texts carry terminal escapes, line
// ends and bytes that are not UTF-8, inside a private network namespace: the
// terminal and the log file show every such text escaped on one line, the
// controllers with an empty or too long id are left out and named, and the
// plugin's lines come at most once a second with a count.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "apps/console/e2e_tests/console_program.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;

namespace {

using orvane::test::ConsoleProgram;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The bytes a terminal acts on, and a line that the plugin tried to start.
void expectNothingRaw(const std::string& name, const std::string& text) {
    SCOPED_TRACE(name);
    for (const char byte : {'\x1b', '\x07', '\xff', '\xc3'}) {
        EXPECT_EQ(text.find(byte), std::string::npos) << "raw byte " << static_cast<int>(byte) << " in\n" << text;
    }
    // The log file ends its lines with CR LF; nothing else may carry a CR.
    for (std::size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
        EXPECT_EQ(text.substr(at, 2), "\r\n") << text;
    }
    for (const char* line : {"\nforged line", "\nnewline", "\nsecond line"}) EXPECT_FALSE(contains(text, line)) << text;
}

TEST(ConsolePluginText, PluginTextsReachTheTerminalAndTheLogEscaped) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    ConsoleProgram program;
    ASSERT_EQ(program.installPlugin(scratch.path(), ORVANE_TEST_TEXT_PLUGIN, "com.example.text", "Text Laser",
                                    "TextLaser"),
              "");

    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 30s)) << program.transcript();
    // The plugin logs and reports on every send: its report's error lines come back with a count.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] { return contains(program.process().stderrText(), "times since the last line"); }, 30s))
        << program.transcript();
    // Its lines are error lines: their count is one too, and names the plugin.
    ASSERT_TRUE(orvane::test::waitUntil(
        [&] {
            const std::string err = program.process().stderrText();
            return contains(err, "[orvane] Plugin com.example.text: ") &&
                   contains(err, " error lines left out (more than 10 a second)\n");
        },
        30s))
        << program.transcript();
    program.stop();

    const std::string out = program.process().stdoutText();
    const std::string err = program.process().stderrText();
    const std::string log = program.log();
    expectNothingRaw("standard output", out);
    expectNothingRaw("standard error", err);
    expectNothingRaw("log file", log);

    const std::string created = R"([orvane] text plugin: \x1b[2J cleared\nforged line \xff end)";
    EXPECT_TRUE(contains(out, created + "\n")) << out;
    EXPECT_TRUE(contains(log, " INFO  " + created + "\r\n")) << log;
    const std::string sent = R"([orvane] send \x1b[1A\x1b[K\r\xc3)";
    EXPECT_TRUE(contains(err, sent + "\n")) << err;
    EXPECT_TRUE(contains(log, " ERROR " + sent + "\r\n")) << log;
    const std::string reported =
        R"([orvane] Plugin com.example.text: text\x1b[2J.code reported: message\x1b]0;title\x07 and\nnewline \xff)"
        R"( (controller tty\x1b[31m-1\xff))";
    EXPECT_TRUE(contains(err, reported + "\n")) << err;
    EXPECT_TRUE(contains(log, " ERROR " + reported + ", ")) << log;
    // That line is the report's only one: its controller event adds none.
    EXPECT_FALSE(contains(log, "controller event")) << log;
    const std::string refused =
        "[orvane] Plugin: com.example.text reported a controller with an empty id; left out: "
        "\"Nameless\"";
    EXPECT_TRUE(contains(err, refused + "\n")) << err;
    EXPECT_TRUE(contains(log, " ERROR " + refused + "\r\n")) << log;
    // An id that fills its array is its first 127 bytes, as the interface says.
    EXPECT_TRUE(contains(out, "[TextLaser:" + std::string(127, 'x') + "]")) << out;
    EXPECT_FALSE(contains(log, "Too long\"")) << log;
}

}  // namespace
