// orvane-link-cli as a whole program. Every case that lets the program touch
// the network runs this test program again inside a private network
// namespace (only loopback, brought up there), where the emulated Ether
// Dream, the console program and the test senders meet; the product's
// default broadcast destinations cannot leave it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/settings_file.hpp"
#include "plugin/store_install.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/example_plugin_points.hpp"
#include "test_support/e2e/network_namespace.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"
#include "test_support/program_bound.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

using namespace std::chrono_literals;
using orvane::test::ChildOptions;
using orvane::test::ChildProcess;

namespace {

// Cuts the text at each `end` and leaves the ends out. Text that finishes with an `end` gives no
// empty last line, while two ends in a row do give an empty line between them: "a\n\nb\n" split at
// "\n" gives "a", "" and "b". `end` must not be empty: an empty one is found at `begin` again and
// again, and the loop would not finish.
std::vector<std::string> splitLines(const std::string& text, const std::string& end) {
    std::vector<std::string> lines;
    std::size_t begin = 0;
    // The next search starts from `begin`, which the body has already moved past the end just
    // found, so an end of two characters is not looked into a second time.
    for (auto at = text.find(end); at != std::string::npos; at = text.find(end, begin)) {
        lines.push_back(text.substr(begin, at - begin));
        begin = at + end.size();
    }
    // A last piece without its end is kept, so a line cut short still reaches the checks. Empty
    // text gives an empty list, which is why callers check for that before they use back() or
    // front().
    if (begin < text.size()) lines.push_back(text.substr(begin));
    return lines;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using orvane::test::ConsoleProgram;

// ---------------------------------------------------------------- usage

TEST(ConsoleProgram, HelpPrintsTheUsageWithHostsAndControllerTypes) {
    // Parsing and the usage text touch no network: this one runs anywhere.
    ConsoleProgram program;
    ASSERT_TRUE(program.start({"--help"}));
    const auto status = program.process().waitExit(orvane::test::programBound(10s));
    // Without an exit inside the bound there is no status to read, so this has to stop the test
    // before the dereference below.
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(program.err(), "");
    // The whole text is compared, so a changed default, a new option, another host or another
    // controller family fails here until the expected text is changed with it. No plugin is
    // installed for this run, so the list holds the built-in families.
    EXPECT_EQ(program.out(),
              "Usage: orvane-link-cli [options]\n"
              "  --discovery-timeout-ms <ms>    Orvane discovery wait time (default 5000)\n"
              "  --max-dacs <count>             Limit number of linked controllers (default all)\n"
              "  --virtual-controller <id>      Virtual controller to expose (default idn)\n"
              "  --virtual-controller-opt <key=value>\n"
              "                                  Pass a custom option to the selected virtual controller\n"
              "  --slice-us <us>                Driver slice duration in microseconds (default 15000)\n"
              "  --max-queue-points <count>     Max queued translated points per controller (default 300000)\n"
              "  --latency-ms <ms>              Target buffered latency in milliseconds (default 50)\n"
              "  --max-latency-ms <ms>          Max auto latency in milliseconds (default 1500)\n"
              "  --no-auto-latency              Disable automatic latency increase on underrun\n"
              "  --disable-controller-type <id> Disable a Orvane controller manager type\n"
              "  --enable-controller-type <id>  Enable a default-disabled controller manager type\n"
              "  --help                         Show this message\n"
              "\n"
              "Available virtual controllers:\n"
              "  idn  IDN [default] - Expose linked controllers as IDN services.\n"
              "    options: none\n"
              "  orvane  Orvane Protocol - Expose linked controllers through the Orvane protocol.\n"
              "    options: listen_address, advertised_address, broadcast_addresses, discovery, tcp_port, "
              "discovery_port, broadcast_interval_ms, min_point_rate, max_point_rate, max_frame_points, "
              "max_record_payload_bytes, handshake_timeout_ms, session_timeout_ms, max_user_channels\n"
              "\n"
              "Available controller types:\n"
              "  AVB  AVB - Audio interface backed AVB controller outputs.\n"
              "  EtherDream  Ether Dream - Network DACs discovered from Ether Dream broadcasts.\n"
              "  Helios  Helios - Helios USB controllers.\n"
              "  IDN  IDN [default off] - Helios IDN network controllers.\n"
              "  LaserCubeNet  LaserCube Net - Network LaserCube controllers discovered by broadcast.\n"
              "  LaserCubeUSB  LaserCube USB - LaserCube controllers connected by USB.\n");
}

// A host id that does not exist is refused while the options are read: the message goes to stderr,
// the usage to stdout, and the log stays empty.
TEST(ConsoleProgram, OptionErrorsEndWithExitCodeOneBeforeAnythingStarts) {
    ConsoleProgram program;
    ASSERT_TRUE(program.start({"--virtual-controller", "nope"}));
    const auto status = program.process().waitExit(orvane::test::programBound(10s));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(program.err(), "Unknown virtual controller host: nope\n");
    // rfind with position 0 can match at the very start and nowhere else, so this asks whether the
    // output begins with the usage; text before it would give npos.
    EXPECT_EQ(program.out().rfind("Usage: orvane-link-cli [options]\n", 0), 0u);
    EXPECT_EQ(program.log(), "") << "nothing is started after an option error";
}

// Table of bad command lines, each with its exact stderr. Both spellings, "--name value" and
// "--name=value", are covered. In "--virtual-controller-opt=bogus=1" the first "=" ends the
// option's name and the second parts the key "bogus" from its value.
TEST(ConsoleProgram, OptionErrorsGiveTheirMessageAndExitCode) {
    // Each ends in the parse, before any network or file is touched.
    struct Case {
        std::vector<std::string> args;
        std::string err;
        // Whether the usage text follows on stdout. In the table it does for an unknown option or
        // key, a missing value and an empty host id; a number that is malformed or out of range
        // gets its message alone, which already gives the range.
        bool usage;
    };
    const std::string numbers = "Invalid numeric value for ";
    // The numbers sit outside the limits on purpose: 4294967296 is one more than the largest
    // slice, 4294967295, and would become 0 if it were cut to 32 bits. The -1 values must be
    // refused as well, not wrapped round to the largest unsigned number.
    const Case cases[] = {
        {{"--bogus"}, "Unknown option: --bogus\n", true},
        {{"stray", "1"}, "Unknown option: stray\n", true},
        {{"--max-dacs"}, "Missing value for --max-dacs\n", true},
        {{"--latency-ms", "-5"}, numbers + "--latency-ms: -5 (expected a whole number from 0 to 10000)\n", false},
        {{"--latency-ms=20000"}, numbers + "--latency-ms: 20000 (expected a whole number from 0 to 10000)\n", false},
        {{"--slice-us", "4294967296"},
         numbers + "--slice-us: 4294967296 (expected a whole number from 1000 to 4294967295)\n",
         false},
        {{"--max-dacs", "-1"},
         numbers + "--max-dacs: -1 (expected a whole number from 0 to 18446744073709551615)\n",
         false},
        {{"--virtual-controller", ""}, "Invalid value for --virtual-controller: the host id is empty\n", true},
        {{"--virtual-controller-opt", "tcp_port=1"},
         "Unknown option key for virtual controller host idn: tcp_port (it takes: none)\n",
         true},
        {{"--virtual-controller", "orvane", "--virtual-controller-opt", "tcp_port=99999999"},
         "Invalid virtual controller host option for --virtual-controller-opt: tcp_port=99999999 (expected a whole "
         "number from 0 to 65535)\n",
         false},
        {{"--virtual-controller", "orvane", "--virtual-controller-opt", "max_point_rate=-1"},
         "Invalid virtual controller host option for --virtual-controller-opt: max_point_rate=-1 (expected a whole "
         "number from 1 to 4294967295)\n",
         false},
        {{"--virtual-controller=orvane", "--virtual-controller-opt=bogus=1"},
         "Unknown option key for virtual controller host orvane: bogus (it takes: listen_address, advertised_address, "
         "broadcast_addresses, discovery, tcp_port, discovery_port, broadcast_interval_ms, min_point_rate, "
         "max_point_rate, max_frame_points, max_record_payload_bytes, handshake_timeout_ms, session_timeout_ms, "
         "max_user_channels)\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        // A new program for each case, so that output and log hold nothing from the case before.
        ConsoleProgram program;
        ASSERT_TRUE(program.start(c.args));
        const auto status = program.process().waitExit(orvane::test::programBound(10s));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(program.err(), c.err);
        // Compares two truth values, so the case fails both when an expected usage is absent and
        // when one is printed that should not be.
        EXPECT_EQ(program.out().rfind("Usage: orvane-link-cli [options]\n", 0) == 0, c.usage) << program.out();
        EXPECT_EQ(program.log(), "");
    }
}

// ---------------------------------------------------------------- data folder

TEST(ConsoleProgram, UnusableDataFolderIsReportedOnceAndTheProgramRunsOn) {
    RUN_IN_PRIVATE_NETWORK();
    ConsoleProgram program;
    // The data folder's parent is a file: no folder can be made under it.
    const auto blocker = program.root() / "blocker";
    // The temporary stream is closed at the end of this statement, so the file is on disk before
    // the program starts.
    std::ofstream(blocker) << "x";
    // Both variables point at the blocking file, so whichever of them the program takes its
    // settings root from, the data folder cannot be made.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "300"},
                              {{"APPDATA", blocker.string()}, {"XDG_CONFIG_HOME", blocker.string()}}));
    const auto status = program.process().waitExit(orvane::test::programBound(20s));
    ASSERT_TRUE(status) << program.transcript();
    // The exit code comes from the discovery that found no controller, as in
    // NoControllerEndsWithExitCodeOne; it does not show that the folder stopped the program.
    EXPECT_EQ(*status, 1) << program.transcript();
    const std::string line = "Data folder " + (blocker / "OrvaneLink").string() + " cannot be used (";
    const auto first = program.err().find(line);
    // Position 0 means the report is the very first thing on stderr, ahead of what discovery says
    // later.
    EXPECT_EQ(first, 0u) << program.transcript();
    // The search for a second report starts one character after the first. If there was no first,
    // npos + 1 wraps to 0 and the whole text is searched again, so a missing report fails the
    // check above and not this one.
    EXPECT_EQ(program.err().find(line, first + 1), std::string::npos) << "reported once:\n" << program.transcript();
    // It still ran: discovery started and found nothing.
    EXPECT_TRUE(contains(program.out(), "Discovering controllers...\n")) << program.transcript();
    EXPECT_TRUE(contains(program.err(), "No controllers discovered via Orvane.\n")) << program.transcript();
}

// ---------------------------------------------------------------- no controllers

TEST(ConsoleProgram, NoControllerEndsWithExitCodeOne) {
    RUN_IN_PRIVATE_NETWORK();
    ConsoleProgram program;
    // A limit above 0 lets the start give up by itself; with 0, as in the interrupt test below, it
    // would go on looking.
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "500"}));
    const auto status = program.process().waitExit(orvane::test::programBound(20s));
    ASSERT_TRUE(status) << program.transcript();
    EXPECT_EQ(*status, 1) << program.transcript();
    EXPECT_TRUE(contains(program.err(), "No controllers discovered via Orvane.\n")) << program.transcript();
    EXPECT_FALSE(contains(program.out(), "Link running.")) << program.transcript();
    // The USB families look too and find nothing, without an error of their own.
    EXPECT_FALSE(contains(program.err(), "libusb")) << program.transcript();
    // These prefixes mark lines from the USB managers. A machine without such units is an ordinary
    // case, so finding none must not put an error in front of the user.
    EXPECT_FALSE(contains(program.err(), "[HeliosManager]")) << program.transcript();
    EXPECT_FALSE(contains(program.err(), "[LaserCubeUsbManager]")) << program.transcript();
    EXPECT_TRUE(contains(program.out(), "Discovering controllers...\n")) << program.transcript();
}

// The AVB settings are loaded before the link starts; a damaged file is
// reported and the program carries on.
TEST(ConsoleProgram, AnInvalidAvbSettingsFileIsReportedAndTheStartGoesOn) {
    RUN_IN_PRIVATE_NETWORK();
    ConsoleProgram program;
    // The program has not run yet, so its data folder has to be made here before a file can be put
    // into it.
    std::filesystem::create_directories(program.dataFolder());
    {
        // The block closes the stream, so the settings are fully written before the program reads
        // them.
        std::ofstream out(program.dataFolder() / "avb-settings.txt", std::ios::binary);
        out << "# Orvane Link AVB interfaces and per-bank output settings\ndevice \"desk\" 0\n";
    }
    ASSERT_TRUE(program.start({"--discovery-timeout-ms", "500"}));
    const auto status = program.process().waitExit(orvane::test::programBound(20s));
    ASSERT_TRUE(status) << program.transcript();
    // The exit code 1 is that of a start without controllers. The damaged file shows in the
    // message and does not end the run: the discovery line checked below still comes.
    EXPECT_EQ(*status, 1) << program.transcript();
    const std::string file = (program.dataFolder() / "avb-settings.txt").string();
    EXPECT_NE(program.err().find("[AVB] " + file +
                                 " was damaged (line 2 is not a \"device\" or \"half-xy\" setting): the settings on "
                                 "its whole lines are used; it is left as it is for the GUI program to set aside.\n"),
              std::string::npos)
        << program.transcript();
    EXPECT_TRUE(std::filesystem::exists(file)) << "the console never sets it aside";
    EXPECT_TRUE(contains(program.err(), "No controllers discovered via Orvane.\n")) << program.transcript();
}

// Without a discovery limit only a signal ends a start that finds nothing;
// a closed terminal (SIGHUP) is such a signal.
TEST(ConsoleProgram, InterruptDuringAnUnlimitedDiscoveryEndsTheProgram) {
    RUN_IN_PRIVATE_NETWORK();
    // The two signals get a program each, as the first one ends its program.
    for (const int signal : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGHUP");
        ConsoleProgram program;
        ASSERT_TRUE(program.start({"--discovery-timeout-ms", "0"}));
        // The signal must reach a program that has begun its start; sent sooner, it could arrive
        // before the program is ready for it, and the orderly end would not be tested.
        ASSERT_TRUE(program.process().waitForOutput("Starting Orvane Link\n", 10s)) << program.transcript();
        // A fatal failure inside a helper returns from the helper alone. The macro carries it on,
        // so the test stops here instead of checking the output of a program that did not end as
        // it should.
        ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(signal, 10s));
        EXPECT_TRUE(contains(program.out(), "Link start cancelled.\n")) << program.transcript();
        // An interrupted search must be told as cancelled, not as one that ran to its end and
        // found nothing.
        EXPECT_FALSE(contains(program.err(), "No controllers discovered")) << program.transcript();
    }
}

// A closed terminal stops a running link as SIGINT and SIGTERM do: exit 0
// within 3 s, the stop's lines written, the unit let go.
TEST(ConsoleProgram, AHangupStopsTheLinkInOrder) {
    RUN_IN_PRIVATE_NETWORK();
    // Made before the program, so the unit is there when discovery begins, and destroyed after it,
    // so it outlives the link even when an assertion leaves the test early.
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());
    ConsoleProgram program;
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", orvane::test::programBound(20s)))
        << program.transcript();
    // "Link running." on the console does not by itself prove the unit's side of the connection.
    // Without this wait, the check for a dropped connection at the end could pass with a unit that
    // was never connected.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); })) << program.transcript();

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGHUP, 3s));
    const auto out = splitLines(program.out(), "\n");
    // back() on an empty list is undefined, so an empty output has to stop the test here.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Link stopped.") << program.transcript();
    // The same line is looked for in the log with its level and its CR LF, so the last message
    // must have been written to the file in full before the exit.
    EXPECT_TRUE(contains(program.log(), " INFO  Link stopped.\r\n")) << program.log();
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.connected(); })) << "the unit was never let go";
}

// ---------------------------------------------------------------- streaming

enum class Sender { Orvane, Idn };

// An emulated Ether Dream announces itself on the product's discovery port;
// the console program links it; a sender streams the test pattern; the unit
// must play that pattern; SIGINT ends the program cleanly.
void streamPatternThroughTheConsole(Sender sender) {
    orvane::test::EtherDreamEmulator unit(orvane::test::etherDreamOnDefaultPorts());

    // Stays empty for IDN, which needs no announcement. For Orvane the listener has to exist
    // before the program starts, because its port goes into the program's options.
    std::optional<orvane::test::AnnouncementListener> announcements;
    std::vector<std::string> options = orvane::test::discoveryWithin(3s);
    // Nothing is added for IDN: it is the default virtual controller, so the plain options already
    // choose it.
    if (sender == Sender::Orvane) {
        announcements.emplace();
        orvane::test::addOrvaneHost(options, announcements->port());
    }
    ConsoleProgram program;
    ASSERT_TRUE(program.start(options));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 20s)) << program.transcript();
    ASSERT_TRUE(orvane::test::waitUntil([&] { return unit.connected(); })) << program.transcript();

    const auto pattern = orvane::test::squarePattern();
    orvane::test::PatternStream stream;
    // Two seconds of pattern for 20,000 lit points: a loaded machine may lose
    // some to trimming while the sender catches up, which this test is not about.
    stream.duration = 2000ms;
    std::string error;
    if (sender == Sender::Orvane) {
        // As laser software does: the endpoint comes from an announcement.
        const auto heard = announcements->next(5s);
        // Stops before `heard` is read, as without an announcement there is neither a name nor a
        // port to send to.
        ASSERT_TRUE(heard) << "no announcement\n" << program.transcript();
        // The name is "OL - " and the controller's name; "aabbcc" is the last half of the unit's
        // id 001122AABBCC, which the log check below looks for.
        EXPECT_EQ(heard->announce.displayName, "OL - Ether Dream aabbcc");
        ASSERT_TRUE(orvane::test::sendPatternOverOrvane(heard->announce.tcpPort, pattern, stream, error)) << error;
    } else {
        ASSERT_TRUE(orvane::test::sendPatternOverIdn(7255, 1, pattern, stream, error)) << error;
    }

    // 20,000 of the points sent at 30000 points/s must play.
    const auto litPoints = [&] {
        // A point counts as lit if any colour is above 0. Dark points are left out, so moves
        // between shapes and idle output cannot make up the number. The count is taken afresh at
        // each poll.
        std::size_t lit = 0;
        for (const auto& p : unit.points()) lit += (p.r != 0 || p.g != 0 || p.b != 0) ? 1 : 0;
        return lit;
    };
    // Two seconds at 30000 points/s make 60,000 points, so a third of them is enough. This is not
    // fatal: on a timeout the analysis below still runs and describes what did arrive.
    EXPECT_TRUE(orvane::test::waitUntil([&] { return litPoints() >= 20000; }, 10s));
    // One copy is used for both the analysis and its description, so they speak of the same points
    // even if the unit is still playing.
    const auto received = unit.points();
    const auto report = orvane::test::analysePattern(received, pattern);
    const auto described = orvane::test::describePattern(report, received);
    EXPECT_GE(report.matching, 20000u) << described;
    // At most one lit point in a hundred may be off the pattern. Multiplying both sides avoids a
    // rounded division: with 20,400 lit points, at least 20,196 must match.
    EXPECT_GE(report.matching * 100, report.lit * 99) << "lit points off the pattern\n" << described;
    // The counts above would also pass with the right points in the wrong order; a run ten
    // patterns long would not survive that.
    EXPECT_GE(report.longestRun, 10 * pattern.size()) << "the pattern arrived out of order\n" << described;

    // The program has to end before its log is read, so that the file holds the stop's lines too.
    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));
    const auto out = splitLines(program.out(), "\n");
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "Link stopped.") << program.transcript();
    EXPECT_TRUE(orvane::test::waitUntil([&] { return !unit.connected(); })) << "the unit was never let go";

    // The persistent log: every line "date time LEVEL text" with CR LF ends.
    const auto log = program.log();
    // Must come before the next line: on an empty log, size() - 2 wraps to a huge position and
    // substr throws.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    const auto lines = splitLines(log, "\r\n");
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        // The log was split at CR LF, so a bare LF is still inside its line and is found here.
        EXPECT_FALSE(contains(line, "\n")) << "a line end without CR: " << line;
        // The date and time take 19 characters and the level with its spaces takes 7, so the text
        // starts at 26. A shorter line has to stop the test, as substr past the end throws.
        ASSERT_GE(line.size(), 26u) << line;
        const std::string level = line.substr(19, 7);
        EXPECT_TRUE(level == " INFO  " || level == " ERROR ") << line;
        texts.push_back(line.substr(26));
    }
    // Asks for a log line whose text is exactly this one, with nothing before or after it.
    const auto has = [&](const std::string& text) {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    };
    const std::string host = sender == Sender::Orvane ? "Orvane Protocol -> OL - Ether Dream aabbcc" : "IDN";
    EXPECT_TRUE(has("Starting Orvane Link")) << log;
    EXPECT_TRUE(has("Discovered 1 controller(s) via Orvane.")) << log;
    // Searched in the raw log, not in `texts`, so that the level is checked together with the
    // text.
    EXPECT_TRUE(contains(log, " INFO  Linked Ether Dream aabbcc [EtherDream:001122AABBCC] via " + host)) << log;
    EXPECT_TRUE(has("Link running.")) << log;
    EXPECT_EQ(texts.back(), "Link stopped.") << log;
    // The runtime logs its log path before the echo is on and again at the
    // start: twice in the file, once on the console.
    const auto persistent = std::count_if(texts.begin(), texts.end(),
                                          [](const std::string& t) { return t.rfind("Persistent log: ", 0) == 0; });
    EXPECT_EQ(persistent, 2) << log;
    EXPECT_EQ(texts.front().rfind("Persistent log: ", 0), 0u) << log;
    // The path is also the first line on the console, so a user sees where the log is before
    // anything else happens.
    EXPECT_EQ(out.front().rfind("Persistent log: ", 0), 0u) << program.transcript();
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string& t) { return t.rfind("Persistent log: ", 0) == 0; }),
              1)
        << program.transcript();
}

TEST(ConsoleProgram, StreamsOrvaneProtocolPointsToAnEmulatedEtherDream) {
    RUN_IN_PRIVATE_NETWORK();
    // A fatal failure in the function returns from it alone. Nothing follows the call here, so it
    // needs no ASSERT_NO_FATAL_FAILURE; a step added after it would.
    streamPatternThroughTheConsole(Sender::Orvane);
}

TEST(ConsoleProgram, StreamsIdnPointsToAnEmulatedEtherDream) {
    RUN_IN_PRIVATE_NETWORK();
    // The emulated unit uses the default ports, as in the Orvane case; the private network keeps
    // it clear of whatever holds those ports on the machine itself.
    streamPatternThroughTheConsole(Sender::Idn);
}

// ---------------------------------------------------------------- plugins

// The example plugin packaged as its README says, installed into the
// program's plugin store, with its count file stored as a plugin setting.
// Returns the count file.
std::filesystem::path installExamplePlugin(ConsoleProgram& program, const std::filesystem::path& scratch) {
    // The package and the count file have fixed names, so a second call with the same scratch
    // folder uses the same paths again.
    const auto package = scratch / "example.orvaneplugin";
    orvane::test::ZipLayout layout;
    layout.entries.push_back(
        orvane::test::zipFile("manifest.json", orvane::test::readWholeFile(ORVANE_EXAMPLE_MANIFEST)));
    layout.entries.push_back(orvane::test::zipDirectory("bin/"));
    layout.entries.push_back(orvane::test::zipDirectory("bin/linux/"));
    layout.entries.push_back(orvane::test::zipFile("bin/linux/libexample_point_plugin.so",
                                                   orvane::test::readWholeFile(ORVANE_EXAMPLE_PLUGIN)));
    orvane::test::writeZip(package, layout);
    const auto store = program.pluginFolder().string();
    // Installs straight into the store folder while the program is not running; it finds the
    // plugin at its next start.
    const auto installed = orvane::plugin::installPluginPackageAt(store, package.string());
    // Not an ASSERT, because that returns without a value and this function has to return a path.
    // The test therefore goes on after a failed install, and the message here tells the cause.
    EXPECT_TRUE(installed.ok) << installed.message;

    const auto countFile = scratch / "points.txt";
    // Done after the install, so the setting goes into a store that already holds the plugin. An
    // empty answer means that it was stored.
    EXPECT_EQ(orvane::test::countExamplePointsInto(store, countFile), "");
    return countFile;
}

TEST(ConsoleProgram, AnInstalledPluginIsListedLinkedAndStreamedTo) {
    RUN_IN_PRIVATE_NETWORK();
    orvane::test::TempDir scratch;
    {
        // The first program shows that the usage lists an installed plugin's family beside the
        // built-in ones. It ends with the block, before the second program is made.
        ConsoleProgram help;
        installExamplePlugin(help, scratch.path());
        ASSERT_TRUE(help.start({"--help"}));
        const auto status = help.process().waitExit(orvane::test::programBound(10s));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(contains(help.out(), "  ExamplePoint  Example Point Plugin - Counts the points it receives.\n"))
            << help.transcript();
    }

    ConsoleProgram program;
    // The plugin is installed again because the store belongs to the program object, and the one
    // for --help had its own.
    const auto countFile = installExamplePlugin(program, scratch.path());
    // No Ether Dream is emulated here, so the link can run on nothing but the plugin's own unit; a
    // start without any controller would have ended with exit code 1.
    ASSERT_TRUE(program.start(orvane::test::discoveryWithin(3s)));
    ASSERT_TRUE(program.process().waitForOutput("Link running.\n", 20s)) << program.transcript();

    std::string error;
    // The evidence comes from the plugin's side: the points are read from the file it counts into,
    // not from what the console program says about itself.
    EXPECT_TRUE(orvane::test::patternPointsArriveLit(countFile, error)) << error << "\n" << program.transcript();

    ASSERT_NO_FATAL_FAILURE(program.endInOrderBy(SIGINT, 15s));
    EXPECT_TRUE(contains(program.log(), "Plugin: loaded")) << program.log();
}

}  // namespace
