/*
 * Pins the text and the file behaviour of the IO trace. A batch of points is reduced to counts,
 * ranges and a hash, formatted into a body, and appended to the file as one line with a time in
 * front. The tests build up in that order: hash, on/off switch, path choice, line text, then the
 * file itself. The file tests choose the switch and the path through a scoped override, and call
 * the restart before they count or compare lines, since the restart empties the file and writes
 * the header.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "link/io_trace.hpp"
#include "link/tests/link_test_env.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane_link;
using orvane::core::LaserPoint;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the \r\n line ends that the tests compare. A file that cannot be opened gives
// an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The returned function owns the map, so it outlives the caller's copy. A missing name gives
// nullopt and an empty variable gives "", which lets the path cases tell unset from empty.
orvane::platform::EnvironmentLookup fakeEnv(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(IoTraceHash, KnownFingerprints) {
    EXPECT_EQ(hashPoints({}), 0x14650fb0739d0383ULL);
    // The padding point is black with intensity 1, so its hash differs from that of the
    // all-default point below.
    const std::vector<LaserPoint> pad{orvane::core::kPaddingPoint};
    EXPECT_EQ(hashPoints(pad), 0x7796e175f65e40aaULL);
    const std::vector<LaserPoint> zero{LaserPoint{}};
    EXPECT_EQ(hashPoints(zero), 0x171bb79dc8e18503ULL);
}

TEST(IoTraceHash, UnprintedChannelsAndOrderCount) {
    std::vector<LaserPoint> a{{0.1f, 0.2f, 1, 0, 0, 1, 0, 0}, {0.3f, 0.4f, 0, 1, 0, 1, 0, 0}};
    auto b = a;
    // u1 is not among the six values printed per point, so the hash is the only part of a line
    // that shows this change.
    b[1].u1 = 0.5f;
    EXPECT_NE(hashPoints(a), hashPoints(b));
    EXPECT_EQ(formatIoTraceBody("fill", "t", a, "").substr(0, 10), formatIoTraceBody("fill", "t", b, "").substr(0, 10));
    auto c = a;
    std::swap(c[0], c[1]);
    EXPECT_NE(hashPoints(a), hashPoints(c));
}

TEST(IoTraceSwitch, TruthyValues) {
    // The whole value is compared with the off words, ignoring case, and anything else switches
    // on. Nothing is trimmed or read as a number, hence "00" and " 0" are on.
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"0", false}, {"false", false}, {"False", false}, {"OFF", false},  {"no", false}, {"No", false},
        {"1", true}, {"on", true}, {"yes", true},    {"TRUE", true},   {"debug", true}, {"00", true},  {" 0", true},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(isTruthyValue(value), expected) << '"' << value << '"';

    {
        orvane::test::ScopedEnv unset("ORVANE_LINK_TEST_SWITCH", std::nullopt);
        EXPECT_FALSE(isTruthyEnvironmentValue("ORVANE_LINK_TEST_SWITCH"));
    }
    {
        orvane::test::ScopedEnv on("ORVANE_LINK_TEST_SWITCH", "Debug");
        EXPECT_TRUE(isTruthyEnvironmentValue("ORVANE_LINK_TEST_SWITCH"));
    }
    {
        orvane::test::ScopedEnv off("ORVANE_LINK_TEST_SWITCH", "oFf");
        EXPECT_FALSE(isTruthyEnvironmentValue("ORVANE_LINK_TEST_SWITCH"));
    }
}

TEST(IoTracePath, TakesTheSetPathElseTheFirstTemporaryFolderElseTmp) {
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    // An empty variable counts as unset and the search moves on. A separator is added only if the
    // folder does not end in one: "/t" and "/t/" both give /t/orvane-link-io.log, and a trailing
    // backslash is kept as it is.
    const Case cases[] = {
        {{{"ORVANE_LINK_TRACE_PATH", "/x/my trace.txt"}, {"TEMP", "/t"}}, "/x/my trace.txt"},
        {{{"ORVANE_LINK_TRACE_PATH", ""}, {"TEMP", "/t"}}, "/t/orvane-link-io.log"},
        {{{"TEMP", "/t/"}}, "/t/orvane-link-io.log"},
        {{{"TEMP", "C:\\Temp\\"}}, "C:\\Temp\\orvane-link-io.log"},
        {{{"TEMP", ""}, {"TMP", "/tmp2"}}, "/tmp2/orvane-link-io.log"},
        {{{"TMPDIR", "/tmp3"}}, "/tmp3/orvane-link-io.log"},
        {{}, "/tmp/orvane-link-io.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(computeIoTracePath(fakeEnv(c.env)), c.expected);
}

TEST(IoTraceLine, FiveLitPointsWithExtraText) {
    // Lit needs both colour and intensity: the first and fourth points have both, giving lit=2.
    // The third has colour but intensity 0, so it counts in rgb_nonzero and still as blank. Only
    // the second lies at the centre, giving noncenter=4. The middle point is index 5 / 2 = 2.
    const std::vector<LaserPoint> points{
        {-0.5f, 0.25f, 1, 0, 0, 1, 0, 0},    {0, 0, 0, 0, 0, 1, 0, 0},         {0.0005f, -1, 0, 0.5f, 0, 0, 0, 0},
        {1, 0.0f, 0, 0, 0.125f, 1, 0.5f, 0}, {0.75f, 1e-7f, 0, 0, 0, 0, 0, 1},
    };
    const std::string body = formatIoTraceBody("fill", "Ether Dream 1", points, "need_min=5 need_max=10");
    const std::string expected =
        "phase=fill target=\"Ether Dream 1\" count=5 lit=2 blank=3 rgb_nonzero=3 i_nonzero=3 noncenter=4"
        " x_range=[-0.5,1] y_range=[-1,0.25] hash=0x" +
        [&] {
            // Sixteen hex digits, leading zeros kept, plus the terminating null.
            char h[17];
            std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(hashPoints(points)));
            return std::string(h);
        }() +
        " need_min=5 need_max=10 first=(-0.5,0.25,1,0,0,1) mid=(0.0005,-1,0,0.5,0,0) last=(0.75,1e-07,0,0,0,0)";
    EXPECT_EQ(body, expected);
}

TEST(IoTraceLine, EmptyBatch) {
    // Without points the ranges fall back to 0, the first, mid and last fields are left out, and
    // empty extra text adds no trailing space.
    EXPECT_EQ(formatIoTraceBody("fill_short", "t", {}, ""),
              "phase=fill_short target=\"t\" count=0 lit=0 blank=0 rgb_nonzero=0 i_nonzero=0 noncenter=0"
              " x_range=[0,0] y_range=[0,0] hash=0x14650fb0739d0383");
}

TEST(IoTraceFile, RestartAppendAndOff) {
    orvane::test::TempDir dir;
    const fs::path file = dir.path() / "trace.log";
    const std::vector<LaserPoint> one{orvane::core::kPaddingPoint};
    {
        ScopedIoTraceOverride off(false, file.string());
        EXPECT_FALSE(ioTraceEnabled());
        writeIoTraceLine("fill", "t", one, "");
        EXPECT_FALSE(fs::exists(file));
    }
    ScopedIoTraceOverride on(true, file.string());
    EXPECT_TRUE(ioTraceEnabled());
    EXPECT_EQ(ioTracePath(), file.string());
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the restart has to remove it.
    std::ofstream(file, std::ios::binary) << "stale content\r\n";
    restartIoTrace();
    writeIoTraceLine("fill", "t", one, "wrote=1");
    const std::string text = readFile(file);
    // The time changes from run to run, so the shape fixes only its 13 places. A single point
    // serves as first, mid and last.
    const std::string shape =
        "\\# Orvane Link IO trace\r\n"
        "ms=############# phase=fill target=\"t\" count=1 lit=0 blank=1 * hash=0x7796e175f65e40aa wrote=1 "
        "first=(0,0,0,0,0,1) mid=(0,0,0,0,0,1) last=(0,0,0,0,0,1)\r\n";
    EXPECT_TRUE(orvane::test::matchesShape(text, shape)) << text;
}

// A trace that cannot be written says so once per start, with the file and
// the reason, and creates nothing.
TEST(IoTraceFile, ATraceThatCannotBeWrittenSaysSoOncePerStart) {
    orvane::test::TempDir dir;
    const std::string missing = (dir.path() / "missing" / "trace.log").string();
    struct Case {
        std::string path;
        bool headerFails;
        std::string error;
    };
    // The first path fails at the open because its folder does not exist. /dev/full opens but
    // refuses the data, which reaches the write error instead.
    const Case cases[] = {
        {missing, true, "cannot open " + missing + ": No such file or directory"},
        {"/dev/full", true, "cannot write /dev/full: No space left on device"},
    };
    std::vector<std::string> errors;
    // The error sink refers to the local vector, so the sinks must be reset before the test
    // returns.
    orvane::log::setSinks([](std::string_view) {}, [&](std::string_view line) { errors.emplace_back(line); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ScopedIoTraceOverride on(true, c.path);
        for (int start = 0; start < 2; ++start) {
            errors.clear();
            EXPECT_EQ(restartIoTrace(), !c.headerFails);
            // The failed restart has already reported the error; these five lines must add no
            // second message. The next restart reports it afresh.
            for (int k = 0; k < 5; ++k) appendIoTraceLine("line");
            EXPECT_EQ(errors, (std::vector<std::string>{"[IoTrace] Cannot write the IO trace: " + c.error + "\n"}));
        }
    }
    orvane::log::resetSinks();
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
    ScopedIoTraceOverride good(true, (dir.path() / "trace.log").string());
    EXPECT_TRUE(restartIoTrace());
}

TEST(IoTraceFile, LinesOfManyThreadsNeverInterleave) {
    orvane::test::TempDir dir;
    const fs::path file = dir.path() / "trace.log";
    ScopedIoTraceOverride on(true, file.string());
    restartIoTrace();
    std::vector<LaserPoint> batch(300, LaserPoint{0.5f, -0.5f, 1, 1, 1, 1, 0, 0});
    std::vector<std::thread> threads;
    threads.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // The thread number is copied because the loop changes it while threads run; what is
        // captured by reference lives until the joins.
        threads.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k)
                writeIoTraceLine("fill", "t" + std::to_string(t), batch, "k=" + std::to_string(k));
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream in(readFile(file));
    std::string line;
    int count = 0;
    // All threads write the same batch, so one hash fits all their lines, and a line cut into by
    // another would fail a check below.
    const std::string hash = "hash=0x" + [&] {
        char h[17];
        std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(hashPoints(batch)));
        return std::string(h);
    }();
    // getline splits at \n and leaves the \r. Taking the header here keeps it out of the count of
    // 4 x 50 = 200.
    std::getline(in, line);
    EXPECT_EQ(line, "# Orvane Link IO trace\r");
    while (std::getline(in, line)) {
        ++count;
        ASSERT_NE(line.find(hash), std::string::npos) << line;
        ASSERT_EQ(line.back(), '\r');
        ASSERT_EQ(line.rfind("ms=", 0), 0u);
    }
    EXPECT_EQ(count, 200);
}
