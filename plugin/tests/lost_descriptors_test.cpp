// A lock of the program's closed past its close while setup calls of two
// plugins run at once (each on a thread of its own, as callPluginWithin
// runs them): the plugin whose slot alone ran while it went is named with
// that slot and held, a bystander whose call merely overlapped never is, and
// when both plugins' slots ran, neither is. "Held" is said only once the hold
// is saved; the last look from the path a program dies on saves it first.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/forked_child.hpp"
#include "plugin/containment/lost_descriptors.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/containment/program_descriptors.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// Start sets up a descriptor watch and End drops it. Enter goes into a plugin slot and stays there
// until Leave, so other steps can happen while the slot runs.
enum class Action { Start, Enter, Leave, End };

// One setup call on a thread of its own, moved one step at a time.
class SetupCall {
public:
    // The thread starts in the body, when the mutex, the condition and the flags it uses are
    // already constructed.
    SetupCall(std::string pluginId, std::string store) : pluginId_(std::move(pluginId)), store_(std::move(store)) {
        thread_ = std::thread([this] { run(); });
    }
    // Works from any state, so a failed assertion does not hang the test: a call still inside a
    // slot sees quit_, returns from the slot, and the outer loop then ends as well.
    ~SetupCall() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            changed_.notify_all();
        }
        thread_.join();
    }
    // The thread holds a pointer to this object, so a copy would leave it working on the original.
    SetupCall(const SetupCall&) = delete;
    SetupCall& operator=(const SetupCall&) = delete;

    // Done on the call's thread; false when it did not finish in time.
    bool step(Action action, const char* slot = nullptr) {
        // Hands over one command and waits until done() clears pending_. The slot name is kept as
        // a pointer, so it must outlive the call; the tests pass string literals.
        std::unique_lock lock(mutex_);
        command_ = action;
        slot_ = slot;
        pending_ = true;
        changed_.notify_all();
        return changed_.wait_for(lock, 30s, [&] { return !pending_; });
    }

private:
    // Waits for the next command; false at the end of the test.
    bool next(Action& action) {
        // Leaves pending_ set, since it is the done() after the work that answers step(). A
        // command already waiting is carried out even when the end has been asked for.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return pending_ || quit_; });
        if (!pending_) return false;
        action = command_;
        return true;
    }
    void done() {
        std::lock_guard lock(mutex_);
        pending_ = false;
        changed_.notify_all();
    }

    void run() {
        // Lives across commands on this thread, so the watch is made and dropped on the thread
        // that also runs the slots. If the loop ends without an End, it is dropped here.
        std::optional<orvane::plugin::ProgramDescriptorsWatch> watch;
        Action action{};
        while (next(action)) {
            if (action == Action::Start) {
                // The watch is named "discover" while the closer's slot is "create_backend", so
                // the tests can tell whether the slot or the surrounding call gets the blame.
                watch.emplace(pluginId_, "/lib/" + pluginId_ + ".so", store_, "discover");
            } else if (action == Action::End) {
                watch.reset();
            } else if (action == Action::Enter) {
                // Reports Enter as done from inside the slot, so the test goes on while the slot
                // still runs. The inner wait takes the Leave, and the done() after the slot has
                // returned answers it. So a finished Leave means that the slot is over.
                orvane::plugin::callPluginSlot(slot_, [&] {
                    done();
                    Action inside{};
                    (void)next(inside);  // Leave
                });
            }
            done();
        }
    }

    std::string pluginId_;
    std::string store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Action command_{};
    const char* slot_ = nullptr;
    bool pending_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// Two distinct IDs, neither contained in the other, so counting log lines by ID shows who was
// named.
constexpr const char* kBystander = "com.example.bystander";
constexpr const char* kCloser = "com.example.closer";

struct Step {
    int who;  // 0 the bystander, 1 the closer, -1 the lock goes (the system call, by anyone)
    Action action;
    const char* slot;
};

// The name becomes part of the test's name, where GoogleTest accepts letters, digits and
// underscores but no spaces or dashes.
struct BlameCase {
    const char* name;
    std::vector<Step> steps;
    bool closerHeld;  // else no one
};

// GoogleTest finds this through the argument's namespace and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const BlameCase& c, std::ostream* out) { *out << c.name; }

// The negative who makes the test close the descriptor itself; the action and the slot are not
// looked at.
constexpr Step kLockGoes{-1, Action::Start, nullptr};

// In the first three orders the closer's slot is the one that ran while the lock went, and what
// differs is the moment at which the loss can first be noticed. In the last, both slots are open
// at that point, so the blame cannot be settled.
const BlameCase kBlameCases[] = {
    {"found_after_the_closers_slot_while_the_bystanders_call_waits_outside_its_slots",
     {{0, Action::Start, nullptr},
      {1, Action::Start, nullptr},
      {1, Action::Enter, "create_backend"},
      kLockGoes,
      {1, Action::Leave, nullptr},
      {0, Action::End, nullptr},
      {1, Action::End, nullptr}},
     true},
    {"found_at_the_bystanders_end_while_the_closers_slot_runs",
     {{0, Action::Start, nullptr},
      {1, Action::Start, nullptr},
      {1, Action::Enter, "create_backend"},
      kLockGoes,
      {0, Action::End, nullptr},
      {1, Action::Leave, nullptr},
      {1, Action::End, nullptr}},
     true},
    {"found_at_the_bystanders_start_while_the_closers_slot_runs",
     {{1, Action::Start, nullptr},
      {1, Action::Enter, "create_backend"},
      kLockGoes,
      {0, Action::Start, nullptr},
      {0, Action::End, nullptr},
      {1, Action::Leave, nullptr},
      {1, Action::End, nullptr}},
     true},
    {"both_plugins_slots_ran_while_it_went",
     {{0, Action::Start, nullptr},
      {1, Action::Start, nullptr},
      {0, Action::Enter, "discover"},
      {1, Action::Enter, "create_backend"},
      kLockGoes,
      {1, Action::Leave, nullptr},
      {0, Action::Leave, nullptr},
      {1, Action::End, nullptr},
      {0, Action::End, nullptr}},
     false},
};

class LostDescriptors : public ::testing::TestWithParam<BlameCase> {
protected:
    // Comes before the lock is opened and before any watch starts.
    void SetUp() override { orvane::plugin::keepProgramDescriptorsFromPlugins(); }
    orvane::test::TempDir folder_;
};

TEST_P(LostDescriptors, OnlyThePluginWhoseSlotAloneRanIsBlamed) {
    const std::string store = (folder_.path() / "store").string();
    fs::create_directories(store);
    // Opened through the program's own helper, so it counts as the program's descriptor. The raw
    // system call used later closes it behind that helper's back.
    const int lock = orvane::platform::openHeldFromForkedChildren("/dev/null", O_RDONLY);
    ASSERT_GE(lock, 0);
    orvane::test::LogCapture log;
    {
        // The inner block ends both calls and joins their threads before the log and the store are
        // read, so nothing is still being written then.
        SetupCall bystander(kBystander, store);
        SetupCall closer(kCloser, store);
        SetupCall* calls[] = {&bystander, &closer};
        for (const Step& s : GetParam().steps) {
            if (s.who < 0) {
                ::syscall(SYS_close, lock);
                continue;
            }
            ASSERT_TRUE(calls[s.who]->step(s.action, s.slot));
        }
    }
    // The two sides have to agree: when the closer is held, the bystander must not appear in the
    // log at all, and when nobody can be blamed, it must be mentioned.
    EXPECT_EQ(log.count(kBystander) == 0, GetParam().closerHeld) << ::testing::PrintToString(log.errorLines());
    const auto held = orvane::plugin::readHeldPlugins(store);
    // Without a clear culprit the store stays empty and the log says so exactly once, although two
    // watches were there to notice the loss.
    if (!GetParam().closerHeld) {
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(log.count("which plugin closed them is not known, so none is held"), 1U)
            << ::testing::PrintToString(log.errorLines());
        return;
    }
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].pluginId, kCloser);
    EXPECT_EQ(held[0].call, "create_backend");  // the slot that ran, not the call it ran in
    EXPECT_EQ(log.count("Plugin com.example.closer: its create_backend closed or replaced descriptor(s) " +
                        std::to_string(lock) + " of the program's, past the program's close; it is held"),
              1U)
        << ::testing::PrintToString(log.errorLines());
}

// Uses the name of each case in place of a running number, so a failing order can be read from the
// test's name.
INSTANTIATE_TEST_SUITE_P(EachOrder, LostDescriptors, ::testing::ValuesIn(kBlameCases),
                         [](const ::testing::TestParamInfo<BlameCase>& row) { return std::string(row.param.name); });

class LostDescriptorsHold : public ::testing::Test {
protected:
    void SetUp() override { orvane::plugin::keepProgramDescriptorsFromPlugins(); }
    orvane::test::TempDir folder_;
};

// Runs the closer's clear case against a folder that does not exist. The loss must still be
// reported with its slot and descriptor, but with the reason why the hold failed in place of the
// words "it is held".
TEST_F(LostDescriptorsHold, AHoldThatCouldNotBeSavedIsNeverSaidToBeHeld) {
    const std::string store = (folder_.path() / "no store here").string();  // never made: the write fails
    const int lock = orvane::platform::openHeldFromForkedChildren("/dev/null", O_RDONLY);
    ASSERT_GE(lock, 0);
    orvane::test::LogCapture log;
    {
        SetupCall closer(kCloser, store);
        ASSERT_TRUE(closer.step(Action::Start));
        ASSERT_TRUE(closer.step(Action::Enter, "create_backend"));
        ::syscall(SYS_close, lock);
        ASSERT_TRUE(closer.step(Action::Leave));
        ASSERT_TRUE(closer.step(Action::End));
    }
    EXPECT_EQ(log.count("it is held"), 0U) << ::testing::PrintToString(log.errorLines());
    EXPECT_EQ(log.count("Plugin com.example.closer: its create_backend closed or replaced descriptor(s) " +
                        std::to_string(lock) +
                        " of the program's, past the program's close; it could not be held: the list of held "
                        "plugins could not be written: "),
              1U)
        << ::testing::PrintToString(log.errorLines());
    // The failed save must not create the missing folder either.
    EXPECT_FALSE(fs::exists(store));
}

// Here the slot never returns before the check, so neither its end nor the end of the watch can
// have saved the hold.
TEST_F(LostDescriptorsHold, TheLastLookOnTheWayOutSavesAndSaysTheHoldOfASlotStillRunning) {
    const std::string store = (folder_.path() / "store").string();
    fs::create_directories(store);
    const int lock = orvane::platform::openHeldFromForkedChildren("/dev/null", O_RDONLY);
    ASSERT_GE(lock, 0);
    orvane::test::LogCapture log;
    // Not in a block of its own, unlike in the tests above: the call must still be inside its slot
    // while the store and the log are read.
    SetupCall closer(kCloser, store);
    ASSERT_TRUE(closer.step(Action::Start));
    ASSERT_TRUE(closer.step(Action::Enter, "create_backend"));
    ::syscall(SYS_close, lock);
    // The program dies of it now, the slot still running.
    orvane::plugin::settleLostProgramDescriptors(10000);
    // Read before Leave, so an entry found here was written by the settling call above.
    const auto held = orvane::plugin::readHeldPlugins(store);
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].pluginId, kCloser);
    EXPECT_EQ(held[0].call, "create_backend");
    EXPECT_EQ(log.count("Plugin com.example.closer: its create_backend closed"), 1U)
        << ::testing::PrintToString(log.errorLines());
    // The save may leave nothing but the list itself in the folder, so a leftover working file
    // would fail here.
    for (const auto& entry : fs::directory_iterator(store))
        EXPECT_EQ(entry.path().filename(), ".plugin-held") << "left behind";
    // Lets the slot and the watch end in the normal order once everything has been checked.
    ASSERT_TRUE(closer.step(Action::Leave));
    ASSERT_TRUE(closer.step(Action::End));
}

// The display connection is no socket the program made itself: closed under
// the program, it counts only on the way out it causes.
TEST_F(LostDescriptorsHold, TheDescriptorTheProgramDiesOfCountsOnceClosed) {
    const std::string store = (folder_.path() / "store").string();
    fs::create_directories(store);
    // Opened with the plain system call and not with the helper the locks use, so the program has
    // to name this descriptor itself when it settles.
    const int connection = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(connection, 0);
    orvane::test::LogCapture log;
    SetupCall closer(kCloser, store);
    ASSERT_TRUE(closer.step(Action::Start));
    ASSERT_TRUE(closer.step(Action::Enter, "create_backend"));
    // Still open: nothing to lay on anyone.
    orvane::plugin::settleLostProgramDescriptors(10000, connection);
    // The first look names the descriptor while it is open and must hold nobody. It also shows
    // that the entry found later comes from the close and not from merely naming it.
    EXPECT_TRUE(orvane::plugin::readHeldPlugins(store).empty());
    ::syscall(SYS_close, connection);
    // The same call as before, and the descriptor's state is what changed. The closer's slot is
    // still running, so the hold falls on "create_backend".
    orvane::plugin::settleLostProgramDescriptors(10000, connection);
    const auto held = orvane::plugin::readHeldPlugins(store);
    ASSERT_EQ(held.size(), 1U);
    EXPECT_EQ(held[0].call, "create_backend");
    EXPECT_EQ(log.count("Plugin com.example.closer: its create_backend closed or replaced descriptor(s) " +
                        std::to_string(connection) + " of the program's"),
              1U)
        << ::testing::PrintToString(log.errorLines());
    ASSERT_TRUE(closer.step(Action::Leave));
    ASSERT_TRUE(closer.step(Action::End));
}

}  // namespace
