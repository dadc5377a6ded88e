#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "apps/console/console_options.hpp"

using namespace orvane_link;
using namespace orvane_link::console;

namespace {

struct Run {
    int result = 0;
    LinkOptions options;
    std::string out;
    std::string err;
};

Run parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orvane-link-cli");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    Run run;
    std::ostringstream out;
    std::ostringstream err;
    run.result = parseCommandLine(static_cast<int>(argv.size()), argv.data(), run.options, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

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
    EXPECT_EQ(r.options.disabledControllerTypes, std::set<std::string>{"IDN"});
    EXPECT_TRUE(r.out.empty());
    EXPECT_TRUE(r.err.empty());
}

struct NumericCase {
    std::vector<std::string> args;
    std::uint64_t LinkOptions::*wide = nullptr;
    std::uint32_t LinkOptions::*narrow = nullptr;
    std::uint64_t expected = 0;
};

void PrintTo(const NumericCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << a << ' ';
}

class ConsoleNumericOption : public ::testing::TestWithParam<NumericCase> {};

TEST_P(ConsoleNumericOption, ClampsToItsBounds) {
    const auto& c = GetParam();
    auto r = parse(c.args);
    ASSERT_EQ(r.result, ParseRun) << r.err;
    const std::uint64_t actual = c.wide ? r.options.*(c.wide) : r.options.*(c.narrow);
    EXPECT_EQ(actual, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, ConsoleNumericOption,
    ::testing::Values(NumericCase{{"--slice-us", "5"}, nullptr, &LinkOptions::sliceUs, 1000},
                      NumericCase{{"--slice-us", "5000000000"}, nullptr, &LinkOptions::sliceUs, 4294967295u},
                      NumericCase{{"--discovery-timeout-ms", "5000000000"}, nullptr, &LinkOptions::discoveryTimeoutMs,
                                  4294967295u},
                      NumericCase{{"--discovery-timeout-ms", "0"}, nullptr, &LinkOptions::discoveryTimeoutMs, 0},
                      NumericCase{{"--max-queue-points", "10"}, &LinkOptions::maxQueuePoints, nullptr, 1000},
                      NumericCase{{"--latency-ms", "20000"}, nullptr, &LinkOptions::latencyMs, 10000},
                      NumericCase{{"--max-latency-ms", "99999"}, nullptr, &LinkOptions::maxLatencyMs, 30000},
                      NumericCase{{"--max-dacs", "0"}, &LinkOptions::maxDacs, nullptr, 0},
                      NumericCase{{"--max-dacs", "18446744073709551615"}, &LinkOptions::maxDacs, nullptr,
                                  18446744073709551615ull},
                      NumericCase{{"--max-dacs", " 7"}, &LinkOptions::maxDacs, nullptr, 7},
                      NumericCase{{"--max-dacs", "2", "--max-dacs", "3"}, &LinkOptions::maxDacs, nullptr, 3},
                      NumericCase{{"--latency-ms", "200", "--max-latency-ms", "100"}, nullptr,
                                  &LinkOptions::maxLatencyMs, 200},
                      NumericCase{{"--max-latency-ms", "100", "--latency-ms", "200"}, nullptr,
                                  &LinkOptions::maxLatencyMs, 200}));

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
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(hasUsage(r), c.usage) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ConsoleOptionError,
    ::testing::Values(
        ErrorCase{{"--help"}, ParseHelp, "", true},
        ErrorCase{{"--help", "--bogus"}, ParseHelp, "", true},
        ErrorCase{{"--max-dacs"}, ParseError, "Missing value for --max-dacs\n", true},
        ErrorCase{{"--bogus"}, ParseError, "Missing value for --bogus\n", true},
        ErrorCase{{"--bogus", "12"}, ParseError, "Unknown option: --bogus\n", true},
        ErrorCase{{"--bogus", "word"}, ParseError, "Invalid numeric value for --bogus: word\n", false},
        ErrorCase{{"--max-dacs", "3x"}, ParseError, "Invalid numeric value for --max-dacs: 3x\n", false},
        ErrorCase{{"--max-dacs", "3 "}, ParseError, "Invalid numeric value for --max-dacs: 3 \n", false},
        ErrorCase{{"--max-dacs", "18446744073709551616"}, ParseError,
                  "Invalid numeric value for --max-dacs: 18446744073709551616\n", false},
        ErrorCase{{"--virtual-controller-opt", "=x"}, ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got =x\n",
                  false},
        ErrorCase{{"--virtual-controller-opt", "k="}, ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got k=\n",
                  false},
        ErrorCase{{"--virtual-controller-opt", "k"}, ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got k\n",
                  false},
        ErrorCase{{"--virtual-controller-opt", ""}, ParseError,
                  "Invalid virtual controller host option for --virtual-controller-opt: expected key=value, got \n",
                  false},
        ErrorCase{{"--virtual-controller", "nope"}, ParseError, "Unknown virtual controller host: nope\n", true},
        ErrorCase{{"--virtual-controller", "nope", "--max-dacs", "x"}, ParseError,
                  "Invalid numeric value for --max-dacs: x\n", false},
        ErrorCase{{"--no-auto-latency"}, ParseRun, "", false}));

TEST(ConsoleOptions, HostOptionsAndFamilies) {
    auto r = parse({"--virtual-controller-opt", "a=b=c", "--virtual-controller-opt", "a=d", "--virtual-controller-opt",
                    "k=v", "--enable-controller-type", "IDN", "--disable-controller-type", "Nobody",
                    "--enable-controller-type", "Absent"});
    ASSERT_EQ(r.result, ParseRun);
    EXPECT_EQ(r.options.virtualControllerOptions.at("a"), "d");
    EXPECT_EQ(r.options.virtualControllerOptions.at("k"), "v");
    EXPECT_EQ(r.options.disabledControllerTypes, std::set<std::string>{"Nobody"});
    auto eq = parse({"--virtual-controller-opt", "a=b=c"});
    EXPECT_EQ(eq.options.virtualControllerOptions.at("a"), "b=c");
}

TEST(ConsoleOptions, ParseUnsignedAcceptsWhatStoullAccepts) {
    std::uint64_t v = 99;
    EXPECT_TRUE(parseUnsigned("  42", v));
    EXPECT_EQ(v, 42u);
    EXPECT_TRUE(parseUnsigned("+5", v));
    EXPECT_EQ(v, 5u);
    v = 99;
    EXPECT_FALSE(parseUnsigned("", v));
    EXPECT_FALSE(parseUnsigned("abc", v));
    EXPECT_FALSE(parseUnsigned("1e3", v));
    EXPECT_EQ(v, 99u);
}

}  // namespace
