// The input rate a target reports follows the sender: it falls to 0 once no
// points arrived for a second, whichever way they came, and comes back with
// the next points.

#include <gtest/gtest.h>

#include <functional>

#include "core/laser_controller.hpp"
#include "link/orvane_target.hpp"
#include "link/tests/link_test_env.hpp"
#include "platform/clock.hpp"

using namespace orvane_link;
using orvane::core::LaserPoint;
using virtual_controller::FrameSubmission;
using virtual_controller::PointChunk;

namespace {

class IdleController : public orvane::core::LaserController {
public:
    // Stopped here and not left to the base destructor: once this destructor has finished, a
    // virtual call to run() no longer reaches this class.
    ~IdleController() override { stopThread(); }

protected:
    // Returns at once, so no worker asks for points: the tests move the reported rate only by what
    // they submit and by the clock.
    void run() override {}
};

PointChunk chunk(std::size_t n, std::uint32_t rate) {
    PointChunk c;
    c.points.assign(n, LaserPoint{0.1f, 0.2f, 1, 1, 1, 1, 0, 0});
    c.pointRate = rate;
    return c;
}

FrameSubmission frame(std::size_t n, std::uint32_t rate) {
    FrameSubmission f;
    f.slices.push_back(chunk(n, rate));
    f.pointRate = rate;
    return f;
}

struct Submission {
    const char* label;
    std::function<void(OrvaneTarget&)> send;
};

class TargetInputRate : public ::testing::TestWithParam<Submission> {
protected:
    void SetUp() override { orvane::test::linkTestFolders(); }
    std::shared_ptr<OrvaneTarget> make() {
        orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 100000);
        return makeOrvaneTarget(std::make_shared<IdleController>(), info, {}, std::make_shared<RuntimeLogger>());
    }
    // Must be declared before the override, which is built from it and destroyed first, as members
    // go in reverse order. Both exist before a test body calls make(), so the target starts out on
    // this clock.
    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride clockOverride{clock};
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// Submission; a failing case then prints its label.
void PrintTo(const Submission& s, std::ostream* os) { *os << s.label; }

}  // namespace

TEST_P(TargetInputRate, FallsToZeroASecondAfterTheLastPointsAndReturnsWithTheNext) {
    auto target = make();
    GetParam().send(*target);
    EXPECT_EQ(target->stats().inputPointRate, 24000u);
    // The limit is inclusive: at exactly 1000 ms the rate still stands, and one more millisecond,
    // 1001 in all, brings 0 in both stats() and rawStats().
    clock.advanceMs(1000);
    EXPECT_EQ(target->stats().inputPointRate, 24000u) << "a second is not yet a pause";
    clock.advanceMs(1);
    EXPECT_EQ(target->stats().inputPointRate, 0u);
    EXPECT_EQ(target->rawStats().inputPointRate, 0u);
    EXPECT_EQ(target->pointRate(), 24000u) << "the output keeps its rate";

    clock.advanceMs(20000);
    GetParam().send(*target);
    EXPECT_EQ(target->stats().inputPointRate, 24000u);
}

// The label becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ways, TargetInputRate,
    ::testing::Values(Submission{"stream", [](OrvaneTarget& target) { target.submitContinuous(chunk(480, 24000)); }},
                      Submission{"replaced_frame",
                                 [](OrvaneTarget& target) { target.replaceFrame(frame(480, 24000)); }},
                      Submission{"queued_frame", [](OrvaneTarget& target) { target.submitFrame(frame(480, 24000)); }}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

// A target no sender ever fed (a route no software uses) shows no input
// once its first second is over; a reset starts that second again.
TEST(TargetInputRateUnfed, NoSenderMeansNoInputAfterASecond) {
    orvane::test::linkTestFolders();
    orvane::platform::ManualClock clock;
    orvane::platform::ScopedClockOverride clockOverride{clock};
    orvane::core::ControllerInfo info("EtherDream", "dac-1", "Dac One", 100000);
    auto target = makeOrvaneTarget(std::make_shared<IdleController>(), info, {}, std::make_shared<RuntimeLogger>());
    // Nothing was submitted, so 30000 is the target's own starting rate, reported until the first
    // second is over.
    EXPECT_EQ(target->stats().inputPointRate, 30000u);
    clock.advanceMs(1001);
    EXPECT_EQ(target->stats().inputPointRate, 0u);
    target->reset();
    EXPECT_EQ(target->stats().inputPointRate, 30000u);
    clock.advanceMs(1001);
    EXPECT_EQ(target->stats().inputPointRate, 0u);
}
