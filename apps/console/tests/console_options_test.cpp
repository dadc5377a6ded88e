/*
 * Runs the console's command-line parser in process on made-up argument lists and compares its
 * result code, the options it filled in and the exact text it wrote. Most tests go through one
 * helper that builds an argv, gives the parser string streams in place of the console's, and
 * returns everything in one record. Two tables drive the parameterised tests: one of numbers that
 * are taken, one of lines that end in an error, in help or in a plain run. The tests on virtual
 * controller hosts first register a small host of their own, because the parser checks host ids
 * and option keys against the registered hosts. The last tests call the unknown-key report and the
 * number reader directly.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/console/console_options.hpp"
#include "test_support/param_name.hpp"
#include "virtual_controller/host.hpp"

using namespace orvane_link;
using namespace orvane_link::console;
namespace vc = orvane_link::virtual_controller;

namespace {

// What one parse left behind: its result code, the options, the text of both streams, and the two
// lists of family keys given by hand. A test can so check that a stream stayed empty as well as
// what was written.
struct Run {
    int result = 0;
    LinkOptions options;
    std::string out;
    std::string err;
    std::vector<std::string> askedFor;
    std::vector<std::string> disabledByHand;
};

// Takes the list by value because it puts the program name in front, where a real argv has it. The
// pointers are collected after that insert: they point into the strings of args, which an insert
// may move, so args must not change between the loop and the parse.
Run parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvane-link-cli");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    Run run;
    std::ostringstream out;
    std::ostringstream err;
    // The count includes the program name, so an empty list arrives as 1 argument, as when the
    // program is started without any.
    run.result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), run.options, out, err, &run.askedFor,
                                  &run.disabledByHand);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// rfind with start position 0 can match at the very beginning alone, so this is a prefix test: a
// usage text that comes after other output does not count.
bool hasUsage(const Run& r) { return r.out.rfind("Usage: orvane-link-cli [options]\n", 0) == 0; }

TEST(ConsoleOptions, DefaultsWithoutArguments) {
    auto r = parse({});
    EXPECT_EQ(r.result, ParseRun);
    EXPECT_EQ(r.options.discoveryTimeoutMs, 5000u);
    EXPECT_EQ(r.options.maxDacs, 0u);
    EXPECT_EQ(r.options.sliceUs, 15000u);
    EXPECT_EQ(r.options.maxQueuePoints, 300000u);
    EXPECT_EQ(r.options.latencyMs, 50u);
    EXPECT_EQ(r.options.maxLatencyMs, 1500u);
    EXPECT_TRUE(r.options.autoLatency);
    // The IDN family is off without any argument, which is why tests further down enable it and
    // then expect it gone from this set.
    EXPECT_EQ(r.options.disabledControllerTypes, std::set<std::string>{"IDN"});
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

// One accepted command line and the number it must leave in one option. Options are stored in 64
// or 32 bits, so a case sets the member pointer of the matching width and leaves the other null;
// with both null the test would read through a null member pointer.
struct NumericCase {
    std::vector<std::string> args;
    std::uint64_t LinkOptions::*wide = nullptr;
    std::uint32_t LinkOptions::*narrow = nullptr;
    std::uint64_t expected = 0;
};

// GoogleTest finds this overload through the type's namespace and prints the arguments with it,
// instead of the raw bytes of the struct.
void PrintTo(const NumericCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class ConsoleNumericOption : public ::testing::TestWithParam<NumericCase> {};

TEST_P(ConsoleNumericOption, ClampsToItsBounds) {
    // A refused line stops the test here with the parser's message, since the option's value would
    // then say nothing about the bounds.
    const auto& c = GetParam();
    auto r = parse(c.args);
    ASSERT_EQ(r.result, ParseRun) << r.err;
    // The conditional widens a 32-bit option to 64 bits, so both widths are compared with the
    // expected value without loss.
    const std::uint64_t actual = c.wide ? r.options.*(c.wide) : r.options.*(c.narrow);
    EXPECT_EQ(actual, c.expected);
}

// The edge values of the ranges must be taken unchanged, and an option given twice keeps its last
// value. The last two cases adjust a number: a maximum latency of 100 below a latency of 200 is
// raised to 200. It comes out the same in both orders, so the two must be reconciled whichever
// option is read last.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ConsoleNumericOption,
    ::testing::Values(
        NumericCase{{"--slice-us", "1000"}, nullptr, &LinkOptions::sliceUs, 1000},
        NumericCase{{"--slice-us", "4294967295"}, nullptr, &LinkOptions::sliceUs, 4294967295u},
        NumericCase{{"--discovery-timeout-ms", "4294967295"}, nullptr, &LinkOptions::discoveryTimeoutMs, 4294967295u},
        NumericCase{{"--discovery-timeout-ms", "0"}, nullptr, &LinkOptions::discoveryTimeoutMs, 0},
        NumericCase{{"--max-queue-points", "1000"}, &LinkOptions::maxQueuePoints, nullptr, 1000},
        NumericCase{{"--latency-ms", "10000"}, nullptr, &LinkOptions::latencyMs, 10000},
        NumericCase{{"--max-latency-ms", "30000"}, nullptr, &LinkOptions::maxLatencyMs, 30000},
        NumericCase{{"--max-dacs", "0"}, &LinkOptions::maxDacs, nullptr, 0},
        NumericCase{{"--max-dacs", "18446744073709551615"}, &LinkOptions::maxDacs, nullptr, 18446744073709551615ull},
        NumericCase{{"--max-dacs", " 7"}, &LinkOptions::maxDacs, nullptr, 7},
        NumericCase{{"--max-dacs", "2", "--max-dacs", "3"}, &LinkOptions::maxDacs, nullptr, 3},
        NumericCase{{"--latency-ms=20"}, nullptr, &LinkOptions::latencyMs, 20},
        NumericCase{{"--max-dacs=4", "--max-dacs", "5"}, &LinkOptions::maxDacs, nullptr, 5},
        NumericCase{{"--latency-ms", "200", "--max-latency-ms", "100"}, nullptr, &LinkOptions::maxLatencyMs, 200},
        NumericCase{{"--max-latency-ms", "100", "--latency-ms", "200"}, nullptr, &LinkOptions::maxLatencyMs, 200}),
    orvane::test::PrintedName());

// One command line with its result code, the whole text expected on the error stream, and whether
// the usage must stand at the start of the output stream. The result is a field because help and a
// plain run are in the table too.
struct ErrorCase {
    std::vector<std::string> args;
    int result;
    std::string err;
    bool usage;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << '[' << a << ']';
}

class ConsoleOptionError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ConsoleOptionError, ReportsMessageAndUsage) {
    const auto& c = GetParam();
    auto r = parse(c.args);
    EXPECT_EQ(r.result, c.result);
    // The whole text is compared, so a second message or a changed line ending fails the case, and
    // an empty expectation proves silence.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(hasUsage(r), c.usage) << r.out;
}

// Builds the parser's refusal of a number. The value is repeated as typed, blanks included: "3 "
// keeps its trailing blank in the message.
std::string invalidNumber(const std::string& option, const std::string& value, const std::string& range) {
    return "Invalid numeric value for " + option + ": " + value + " (expected a whole number from " + range + ")\n";
}

// The ranges for options bounded just by their storage width, 32 and 64 bits; a case whose option
// has a tighter limit spells out its own range.
const std::string kU32Range = "0 to 4294967295";
const std::string kU64Range = "0 to 18446744073709551615";

// Bad numbers and malformed host options get the message alone, while unknown options, missing
// values and unknown hosts bring the usage as well. Reading stops at --help, so the --bogus after
// it is not reported. A host id is looked up after the other arguments were read: with "nope"
// followed by --max-dacs x, the number is the error named. Values one past the width, such as
// 4294967296 for --slice-us, must be refused and not wrap round to 0.
INSTANTIATE_TEST_SUITE_P(
    Messages, ConsoleOptionError,
    ::testing::Values(
        ErrorCase{{"--help"}, ParseHelp, "", true}, ErrorCase{{"--help", "--bogus"}, ParseHelp, "", true},
        ErrorCase{{"--max-dacs"}, ParseError, "Missing value for --max-dacs\n", true},
        // Unknown options and stray words are named as such, whatever follows.
        ErrorCase{{"--bogus"}, ParseError, "Unknown option: --bogus\n", true},
        ErrorCase{{"--bogus", "12"}, ParseError, "Unknown option: --bogus\n", true},
        ErrorCase{{"--bogus", "word"}, ParseError, "Unknown option: --bogus\n", true},
        ErrorCase{{"stray"}, ParseError, "Unknown option: stray\n", true},
        ErrorCase{{"--max-dacs", "1", "stray"}, ParseError, "Unknown option: stray\n", true},
        ErrorCase{{"--bogus=3"}, ParseError, "Unknown option: --bogus\n", true},
        ErrorCase{{"--no-auto-latency=1"},
                  ParseError,
                  "Option --no-auto-latency takes no value: --no-auto-latency=1\n",
                  true},
        // Numbers: no sign, nothing after, within each option's range.
        ErrorCase{{"--max-dacs", "3x"}, ParseError, invalidNumber("--max-dacs", "3x", kU64Range), false},
        ErrorCase{{"--max-dacs", "3 "}, ParseError, invalidNumber("--max-dacs", "3 ", kU64Range), false},
        ErrorCase{{"--max-dacs", "18446744073709551616"},
                  ParseError,
                  invalidNumber("--max-dacs", "18446744073709551616", kU64Range),
                  false},
        ErrorCase{{"--max-dacs", "-1"}, ParseError, invalidNumber("--max-dacs", "-1", kU64Range), false},
        ErrorCase{{"--latency-ms", "-5"}, ParseError, invalidNumber("--latency-ms", "-5", "0 to 10000"), false},
        ErrorCase{{"--latency-ms", "+5"}, ParseError, invalidNumber("--latency-ms", "+5", "0 to 10000"), false},
        ErrorCase{{"--latency-ms", "10001"}, ParseError, invalidNumber("--latency-ms", "10001", "0 to 10000"), false},
        ErrorCase{{"--latency-ms=x"}, ParseError, invalidNumber("--latency-ms", "x", "0 to 10000"), false},
        ErrorCase{
            {"--max-latency-ms", "30001"}, ParseError, invalidNumber("--max-latency-ms", "30001", "0 to 30000"), false},
        ErrorCase{{"--slice-us", "-1"}, ParseError, invalidNumber("--slice-us", "-1", "1000 to 4294967295"), false},
        ErrorCase{{"--slice-us", "999"}, ParseError, invalidNumber("--slice-us", "999", "1000 to 4294967295"), false},
        ErrorCase{{"--slice-us", "4294967296"},
                  ParseError,
                  invalidNumber("--slice-us", "4294967296", "1000 to 4294967295"),
                  false},
        ErrorCase{{"--discovery-timeout-ms", "-1"},
                  ParseError,
                  invalidNumber("--discovery-timeout-ms", "-1", kU32Range),
                  false},
        ErrorCase{{"--max-queue-points", "999"},
                  ParseError,
                  invalidNumber("--max-queue-points", "999", "1000 to 18446744073709551615"),
                  false},
        ErrorCase{{"--virtual-controller-opt", "=x"},
                  ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got =x\n",
                  false},
        ErrorCase{{"--virtual-controller-opt", "k="},
                  ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got k=\n",
                  false},
        ErrorCase{{"--virtual-controller-opt", "k"},
                  ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got k\n",
                  false},
        ErrorCase{{"--virtual-controller-opt", ""},
                  ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got \n",
                  false},
        ErrorCase{{"--virtual-controller", ""},
                  ParseError,
                  "Invalid value for --virtual-controller: the host id is empty\n",
                  true},
        ErrorCase{{"--virtual-controller="},
                  ParseError,
                  "Invalid value for --virtual-controller: the host id is empty\n",
                  true},
        ErrorCase{{"--virtual-controller", "nope"}, ParseError, "Unknown virtual controller host: nope\n", true},
        ErrorCase{{"--virtual-controller", "nope", "--max-dacs", "x"},
                  ParseError,
                  invalidNumber("--max-dacs", "x", kU64Range),
                  false},
        ErrorCase{{"--no-auto-latency"}, ParseRun, "", false}),
    orvane::test::PrintedName());

TEST(ConsoleOptions, ExitCodes) {
    EXPECT_EQ(exitCodeForParse(ParseHelp), 0);
    EXPECT_EQ(exitCodeForParse(ParseError), 1);
}

// A host that takes the keys "a", "k" and "port" (a number up to 65535).
const char* optionsHost() {
    // A static's initialiser runs once per process, so several tests can ask for the host, in
    // whatever order or selection they run, and it is registered a single time.
    static const bool registered = [] {
        vc::VirtualControllerHostRegistration reg;
        reg.id = "options-host";
        reg.displayName = "Options Host";
        reg.optionKeys = {"a", "k", "port"};
        // Returns the reason for a refusal. The length is tested before the conversion, so an
        // empty text or one too long for a number type does not reach std::stoul, which throws on
        // both. 99999 has five digits, gets converted, and fails the comparison with 65535.
        reg.checkOption = [](std::string_view key, std::string_view value) -> std::string {
            if (key == "port" && (value.empty() || value.size() > 5 || std::stoul(std::string(value)) > 65535))
                return "expected a port";
            // An empty text means the value is accepted; the keys "a" and "k" take any value.
            return {};
        };
        // These tests parse command lines and do not run a host, so the factory has nothing to
        // create.
        reg.factory = [](const vc::VirtualControllerHostConfig&) { return nullptr; };
        return vc::registerVirtualControllerHost(std::move(reg), nullptr);
    }();
    (void)registered;
    return "options-host";
}

TEST(ConsoleOptions, HostOptionKeysAndValuesAreCheckedAgainstTheChosenHost) {
    const std::string host = optionsHost();
    struct Case {
        std::vector<std::string> args;
        int result;
        std::string err;
    };
    // The first case gives the option before the host it belongs to, so the check has to wait
    // until the host is known. In the second, --virtual-controller-opt=bogus=1 is split at its
    // first equals sign into option and value, and the rest, bogus=1, into key and value.
    const Case cases[] = {
        {{"--virtual-controller-opt", "port=7255", "--virtual-controller", host}, ParseRun, ""},
        {{"--virtual-controller", host, "--virtual-controller-opt=bogus=1"},
         ParseError,
         "Unknown option key for virtual controller host options-host: bogus (it takes: a, k, port)\n"},
        {{"--virtual-controller", host, "--virtual-controller-opt", "port=99999"},
         ParseError,
         "Invalid virtual controller host option for --virtual-controller-opt: port=99999 (expected a port)\n"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.args);
        SCOPED_TRACE(c.err);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.err, c.err);
    }
    std::ostringstream usage;
    printUsage("cli", usage);
    // The usage lists registered hosts with their keys, so this relies on optionsHost() having
    // been called above.
    EXPECT_NE(usage.str().find("  options-host  Options Host\n    options: a, k, port\n"), std::string::npos)
        << usage.str();
}

TEST(ConsoleOptions, HostOptionsAndFamilies) {
    auto r = parse({"--virtual-controller", optionsHost(), "--virtual-controller-opt", "a=b=c",
                    "--virtual-controller-opt", "a=d", "--virtual-controller-opt", "k=v", "--enable-controller-type",
                    "IDN", "--disable-controller-type", "Nobody", "--enable-controller-type", "Absent"});
    ASSERT_EQ(r.result, ParseRun);
    // The key "a" was given twice, first as b=c and then as d: the later value replaces the
    // earlier one.
    EXPECT_EQ(r.options.virtualControllerOptions.at("a"), "d");
    EXPECT_EQ(r.options.virtualControllerOptions.at("k"), "v");
    // Enabling took the default IDN out of the set and disabling put Nobody in; enabling Absent,
    // which was not in the set, changes nothing here but is still recorded as asked for.
    EXPECT_EQ(r.options.disabledControllerTypes, std::set<std::string>{"Nobody"});
    EXPECT_EQ(r.askedFor, (std::vector<std::string>{"IDN", "Absent"}));
    // Named twice, once; disabled later on the line, not asked for.
    auto asked = parse({"--enable-controller-type", "a.b", "--enable-controller-type=c.d", "--enable-controller-type",
                        "a.b", "--disable-controller-type", "c.d"});
    EXPECT_EQ(asked.askedFor, std::vector<std::string>{"a.b"});
    // A separate parse, since the later a=d above hides this value. The text splits at the first
    // equals sign, so a=b=c gives the key "a" and the value "b=c".
    auto eq = parse({"--virtual-controller", optionsHost(), "--virtual-controller-opt", "a=b=c"});
    EXPECT_EQ(eq.options.virtualControllerOptions.at("a"), "b=c");
}

// Keys given by hand against the families a start has: a key no family has
// is said once, with the keys; a plugin's id with its family's key; an enable
// that ended a hold is no mistake. Nothing else is said.
TEST(ConsoleOptions, AKeyNoFamilyHasIsSaidWithTheKeys) {
    // The line mixes a key no family has, given twice, a plugin id that is disabled and later
    // enabled, two real keys, and the id of a plugin whose hold was ended.
    const auto given = parse({"--disable-controller-type", "Nobody", "--disable-controller-type", "com.example.point",
                              "--disable-controller-type=EtherDream", "--disable-controller-type", "Nobody",
                              "--enable-controller-type", "IDN", "--enable-controller-type", "com.example.held",
                              "--enable-controller-type", "com.example.point", "--enable-controller-type", "Absent"});
    ASSERT_EQ(given.result, ParseRun);
    // Nobody is listed once, and com.example.point stays although a later argument enables it:
    // this list keeps what was typed, so the mistaken key can still be reported.
    EXPECT_EQ(given.disabledByHand, (std::vector<std::string>{"Nobody", "com.example.point", "EtherDream"}));
    ControllerFamilies families;
    // The key Held differs from the plugin id com.example.held, so enabling that id matches no
    // key. It goes unreported because the call below names it among the ended holds.
    families.keys = {"EtherDream", "ExamplePoint", "Held", "IDN"};
    families.keyOfPlugin = {{"com.example.point", "ExamplePoint"}, {"com.example.held", "Held"}};
    const std::string keys = ". Family keys: EtherDream, ExamplePoint, Held, IDN.";
    // Lines for disabled keys come first, then those for enabled ones, both in command-line order.
    // EtherDream and IDN are family keys and get no line.
    EXPECT_EQ(
        unknownControllerTypeLines(given.disabledByHand, given.askedFor, {"com.example.held"}, families),
        (std::vector<std::string>{
            "--disable-controller-type Nobody: no controller family has this key" + keys,
            "--disable-controller-type com.example.point: no controller family has this key; "
            "com.example.point is a plugin id, its family key is ExamplePoint" +
                keys,
            "--enable-controller-type com.example.point: no controller family has this key and no held "
            "plugin this id; com.example.point is a plugin id, its family key is ExamplePoint" +
                keys,
            "--enable-controller-type Absent: no controller family has this key and no held plugin this id" + keys,
        }));
    // Nothing is applied in a key's place (no ExamplePoint); an id enabled later is no longer disabled.
    EXPECT_EQ(given.options.disabledControllerTypes, (std::set<std::string>{"Nobody", "EtherDream"}));
    // With known keys alone the result is empty: the list of family keys is not given on its own.
    EXPECT_TRUE(unknownControllerTypeLines({"EtherDream"}, {"IDN"}, {}, families).empty());
}

// The value 99 is a marker that no input here spells. It is set again after the successful read,
// and the check at the end shows that six refused texts left it untouched, so a caller's number
// survives a failed read.
TEST(ConsoleOptions, ParseUnsignedTakesPlainDigitsAfterBlanks) {
    std::uint64_t v = 99;
    EXPECT_TRUE(parseUnsigned("  42", v));
    EXPECT_EQ(v, 42u);
    v = 99;
    EXPECT_FALSE(parseUnsigned("+5", v));
    EXPECT_FALSE(parseUnsigned("-1", v));
    EXPECT_FALSE(parseUnsigned(" -1", v));
    EXPECT_FALSE(parseUnsigned("", v));
    EXPECT_FALSE(parseUnsigned("abc", v));
    EXPECT_FALSE(parseUnsigned("1e3", v));
    EXPECT_EQ(v, 99u);
}

}  // namespace
