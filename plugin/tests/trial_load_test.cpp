// The trial load: the helper's answer read as untrusted text, how each end of
// a helper counts, and real libraries tried in the helper program (a
// constructor that hangs, crashes, exits or forks, destructors that are slow
// or crash, a good plugin and one whose table is refused), all at once;
// helpers that are missing, damaged or say nothing useful.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/bounded_child.hpp"
#include "platform/process_spawn.hpp"
#include "plugin/containment/trial_load.hpp"
#include "test_support/plugin/check_helpers.hpp"
#include "test_support/plugin/misbehaving_plugins.hpp"
#include "test_support/plugin/timed_plugins.hpp"
#include "test_support/starved_core.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

// The formatter and the parser check each other here: a formatted answer has to parse back to its
// own value, and each shorter prefix of it has to parse to nothing. A helper that dies in the
// middle of a write can therefore not be taken for one that answered.
TEST(TrialAnswer, OnlyAWholeAnswerOfItsVersionIsRead) {
    // The values are listed by hand, so a new answer is covered only once it is added here.
    for (const TrialAnswer answer :
         {TrialAnswer::Loaded, TrialAnswer::OpenFailed, TrialAnswer::NoEntry, TrialAnswer::Rejected}) {
        const std::string text = formatTrialAnswer(answer);
        // Stops the test on failure, because the prefix loop below proves nothing if the whole
        // text is not readable either.
        ASSERT_EQ(parseTrialAnswer(text), answer) << text;
        // Cut anywhere: no answer.
        for (std::size_t n = 0; n < text.size(); ++n) EXPECT_EQ(parseTrialAnswer(text.substr(0, n)), std::nullopt) << n;
    }
    const std::string good = formatTrialAnswer(TrialAnswer::Loaded);
    // The short entries each stray from the format in a small way: header missing, another version
    // number, unknown word, trailing space, second end line, carriage returns, text before or
    // after. The entry with a zero byte passes its length, 22 + 14 + 1 + 1 + 4 = 42, because a
    // string built from the bare literal would stop at that byte and be just another cut answer.
    const std::string garbage[] = {
        "",
        "loaded\n",
        "orvane-plugin-check 2\noutcome loaded\nend\n",
        "orvane-plugin-check 1\noutcome sure\nend\n",
        "orvane-plugin-check 1\noutcome loaded \nend\n",
        "orvane-plugin-check 1\noutcome loaded\nend\nend\n",
        "orvane-plugin-check 1\r\noutcome loaded\r\nend\r\n",
        std::string("orvane-plugin-check 1\noutcome loaded\0\nend\n", 42),
        "plugin says hi\n" + good,
        good + "plugin says hi\n",
        // Longer than any answer, whole or not.
        good + std::string(kMaxTrialAnswerBytes, 'x'),
        "orvane-plugin-check 1\noutcome " + std::string(kMaxTrialAnswerBytes, 'l') + "\nend\n",
    };
    for (const auto& text : garbage) EXPECT_EQ(parseTrialAnswer(text), std::nullopt) << text;
}

TEST(TrialAnswer, AnExitAnswerCarriesOneStatusOfAByte) {
    // Both ends of the range a process exit status can have, and one value between them.
    for (const int status : {0, 3, 255}) {
        const std::string text = formatTrialExitAnswer(status);
        ASSERT_EQ(parseTrialExitAnswer(text), status) << text;
        // The two parsers must not overlap: an exit report is no load answer, and a load answer is
        // no exit report. Either text still shows that the load began, since both start with the
        // header.
        EXPECT_EQ(parseTrialAnswer(text), std::nullopt) << text;
        EXPECT_TRUE(trialLoadBegan(text));
        for (std::size_t n = 0; n < text.size(); ++n) EXPECT_EQ(parseTrialExitAnswer(text.substr(0, n)), std::nullopt);
    }
    EXPECT_EQ(parseTrialExitAnswer(formatTrialAnswer(TrialAnswer::Loaded)), std::nullopt);
    // The status has one spelling only: 256 is one past the range, and a sign, a leading zero, a
    // space or trailing text is refused rather than skipped.
    for (const char* status : {"256", "-1", "03", "", "3x", " 3", "1000", "+3"}) {
        // Built on the real header and the real ending, so that the status word alone can be the
        // cause of the refusal.
        const std::string text = std::string(kTrialAnswerHeader) + "outcome exited " + status + "\nend\n";
        EXPECT_EQ(parseTrialExitAnswer(text), std::nullopt) << text;
    }
    // The line break belongs to the header: without it the load does not count as begun.
    EXPECT_FALSE(trialLoadBegan(""));
    EXPECT_FALSE(trialLoadBegan("orvane-plugin-check 1"));
}

// Only the library's own failure is held; every other end is no verdict.
TEST(TrialLoad, OnlyACrashAnExitItReportedOrAHangByWhatItDidCountAgainstTheLibrary) {
    using End = platform::BoundedRun::End;
    using platform::HangVerdict;
    // The header alone is the output of a helper that began the load and got no further. It
    // decides who is blamed: SIGSEGV after it counts as the library's crash, while SIGSEGV with
    // empty output gives no verdict.
    const std::string began(kTrialAnswerHeader);
    // The defaults stand for "does not apply", so a case names only what its ending needs.
    const auto run = [](End end, std::string out, int exitCode = -1, int signal = 0,
                        HangVerdict hang = HangVerdict::Working, bool stopped = false) {
        platform::BoundedRun r;
        r.end = end;
        r.out = std::move(out);
        r.exitCode = exitCode;
        r.signal = signal;
        r.hang = hang;
        r.stoppedFromOutside = stopped;
        // Only a run that never started carries an error text. The "not started" case looks for a
        // piece of it in the detail, so the judge has to pass it on.
        r.error = end == End::NotStarted ? "cannot start /x/orvane-plugin-check: Exec format error" : "";
        return r;
    };
    struct Case {
        const char* name;
        platform::BoundedRun run;
        TrialResult result;
        std::string reason;  // the hold's, or a part of the detail when not checked
    };
    // The cases are judged without a bound of their own, so the 5 s in the expected texts is the
    // default. An exit counts against the library only if the reported status matches the real
    // one: report 3 with exit 3 is held, report 3 with exit 4 is no verdict. A load answer
    // likewise needs exit code 0. Being stopped from outside excuses a run that was too slow, but
    // not one that used up its processor time.
    const std::vector<Case> cases{
        {"loaded", run(End::Exited, formatTrialAnswer(TrialAnswer::Loaded), 0), TrialResult::Passed, ""},
        {"refused table", run(End::Exited, formatTrialAnswer(TrialAnswer::Rejected), 0), TrialResult::Passed, ""},
        {"SIGSEGV", run(End::Signalled, began, -1, SIGSEGV), TrialResult::Crashed, "crashed while loading (SIGSEGV)"},
        {"SIGBUS", run(End::Signalled, began, -1, SIGBUS), TrialResult::Crashed, "crashed while loading (SIGBUS)"},
        {"SIGILL", run(End::Signalled, began, -1, SIGILL), TrialResult::Crashed, "crashed while loading (SIGILL)"},
        {"SIGFPE", run(End::Signalled, began, -1, SIGFPE), TrialResult::Crashed, "crashed while loading (SIGFPE)"},
        {"SIGABRT", run(End::Signalled, began, -1, SIGABRT), TrialResult::Crashed, "crashed while loading (SIGABRT)"},
        {"SIGSYS", run(End::Signalled, began, -1, SIGSYS), TrialResult::Crashed, "crashed while loading (SIGSYS)"},
        {"SIGTRAP", run(End::Signalled, began, -1, SIGTRAP), TrialResult::Crashed, "crashed while loading (SIGTRAP)"},
        {"exit it reported", run(End::Exited, formatTrialExitAnswer(3), 3), TrialResult::Exited,
         "exited while loading (exit code 3)"},
        {"exit 0 it reported", run(End::Exited, formatTrialExitAnswer(0), 0), TrialResult::Exited,
         "exited while loading (exit code 0)"},
        // A hang, by what the helper did (beside others or alone alike).
        {"used its processor time", run(End::TimedOut, began, -1, 0, HangVerdict::UsedItsTime), TrialResult::Hung,
         "its library did not finish loading: used 5 s of processor time"},
        {"used none", run(End::TimedOut, began, -1, 0, HangVerdict::Idle), TrialResult::Hung,
         "its library did not finish loading: 5 s without using processor time"},
        {"too slow", run(End::TimedOut, began, -1, 0, HangVerdict::TooSlow), TrialResult::Hung,
         "its library did not finish loading: too slow: not within 60 s"},
        {"used its processor time while stopped", run(End::TimedOut, began, -1, 0, HangVerdict::UsedItsTime, true),
         TrialResult::Hung, "its library did not finish loading: used 5 s of processor time"},
        // Not the library's doing, or no evidence that it was.
        {"past the cap stopped from outside", run(End::TimedOut, began, -1, 0, HangVerdict::TooSlow, true),
         TrialResult::NotChecked, "stopped from outside"},
        {"SIGKILL from outside", run(End::Signalled, began, -1, SIGKILL), TrialResult::NotChecked,
         "the check program was ended by SIGKILL"},
        {"SIGINT", run(End::Signalled, began, -1, SIGINT), TrialResult::NotChecked, "SIGINT"},
        {"SIGTERM", run(End::Signalled, began, -1, SIGTERM), TrialResult::NotChecked, "SIGTERM"},
        {"SIGHUP", run(End::Signalled, began, -1, SIGHUP), TrialResult::NotChecked, "SIGHUP"},
        {"crash before the load", run(End::Signalled, "", -1, SIGSEGV), TrialResult::NotChecked,
         "crashed (SIGSEGV) before it began the load"},
        {"usage error", run(End::Exited, "", 2), TrialResult::NotChecked,
         "ended (exit code 2) before it began the load"},
        {"exit without an answer", run(End::Exited, began, 0), TrialResult::NotChecked, "without a readable answer"},
        {"malformed answer", run(End::Exited, began + "outcome sure\nend\n", 0), TrialResult::NotChecked,
         "without a readable answer"},
        {"answer and an exit code", run(End::Exited, formatTrialAnswer(TrialAnswer::Loaded), 1),
         TrialResult::NotChecked, "exit code 1"},
        {"reported exit that is not its end", run(End::Exited, formatTrialExitAnswer(3), 4), TrialResult::NotChecked,
         "exit code 4"},
        {"long answer", run(End::TooMuchOutput, began), TrialResult::NotChecked, "longer than"},
        {"no start of the load", run(End::TimedOut, "", -1, 0, HangVerdict::Idle), TrialResult::NotChecked,
         "did not begin the load (5 s without using processor time)"},
        {"not started", run(End::NotStarted, ""), TrialResult::NotChecked, "Exec format error"},
        {"cancelled", run(End::Cancelled, began), TrialResult::Cancelled, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrialOutcome judged = judgeTrialRun(c.run);
        EXPECT_EQ(judged.result, c.result) << judged.detail;
        // These three results alone lead to a hold. For the others the reason must be empty,
        // including Passed and Cancelled, whose detail is not looked at.
        const bool held = c.result == TrialResult::Crashed || c.result == TrialResult::Exited ||
                          c.result == TrialResult::Hung;
        EXPECT_EQ(trialHoldReason(judged), held ? c.reason : "");
        if (c.result == TrialResult::NotChecked) {
            // For an unchecked library the expected text is only a part of the detail, so the
            // wording around it may change freely.
            EXPECT_NE(judged.detail.find(c.reason), std::string::npos) << judged.detail;
        }
    }
    // The bound goes to both calls, the judging and the wording. With 3 s in place of the default
    // the text has to say 3 s.
    EXPECT_EQ(
        trialHoldReason(judgeTrialRun(run(End::TimedOut, began, -1, 0, HangVerdict::Idle), std::chrono::seconds(3)),
                        std::chrono::seconds(3)),
        "its library did not finish loading: 3 s without using processor time");
}

// With no child at all, waitpid fails with ECHILD. A result of 0 would mean a child still runs,
// and a process id that an ended one had not been collected. It looks at the whole test process,
// so it belongs after everything the test started has ended. The errno check must directly follow
// the call's own check.
void expectNoChildLeft() {
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(TrialLoad, EachLibraryIsTriedInAProcessOfItsOwnAndAHangIsJudgedBesideOthers) {
    using namespace std::chrono_literals;
    using test::kCtorCrash;
    using test::kCtorExit;
    using test::kCtorHang;
    const auto bound = 2s;
    const auto started = std::chrono::steady_clock::now();
    // Results are matched to libraries by position, so the indexes below follow this list. The
    // hanging library stands at 0 and again at 4, which shows that the same path can be tried
    // twice in one call and that each entry gets its own verdict.
    const auto outcomes = trialLoadLibraries({kCtorHang.library, kCtorCrash.library, ORVANE_EXAMPLE_PLUGIN,
                                              ORVANE_TEST_WRONG_ABI_PLUGIN, kCtorHang.library, kCtorExit.library,
                                              test::kDtorSlow.library, test::kDtorCrash.library},
                                             bound);
    // Used only as a lower limit: no hang may be declared before the bound has passed. An upper
    // limit would depend on how busy the machine is.
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(outcomes.size(), 8u);
    EXPECT_EQ(outcomes[0].result, TrialResult::Hung) << outcomes[0].detail;
    EXPECT_EQ(trialHoldReason(outcomes[0], bound), "its library did not finish loading within 2 s");
    EXPECT_EQ(outcomes[1].result, TrialResult::Crashed) << outcomes[1].detail;
    // The bound can be left out here, because the reason for a crash names no time.
    EXPECT_EQ(trialHoldReason(outcomes[1]), "crashed while loading (SIGSEGV)");
    // A refused table is the program's to name: the library itself loaded.
    EXPECT_EQ(outcomes[2].result, TrialResult::Passed) << outcomes[2].detail;
    EXPECT_EQ(outcomes[3].result, TrialResult::Passed) << outcomes[3].detail;
    EXPECT_EQ(outcomes[4].result, TrialResult::Hung) << outcomes[4].detail;
    // The helper's exit hook said so.
    EXPECT_EQ(outcomes[5].result, TrialResult::Exited) << outcomes[5].detail;
    EXPECT_EQ(trialHoldReason(outcomes[5]), "exited while loading (exit code 3)");
    // The library is never unloaded: its destructors are not part of its load.
    EXPECT_EQ(outcomes[6].result, TrialResult::Passed) << outcomes[6].detail;
    EXPECT_EQ(outcomes[7].result, TrialResult::Passed) << outcomes[7].detail;
    // A hang beside others is judged as one alone: by what it did.
    EXPECT_GE(took, bound);
    expectNoChildLeft();
}

// Libraries whose loads keep using processor time pass, however starved the
// machine: here four trials share one processor with four busy loops, each
// needing 300 ms of it against a bound of 1 s.
TEST(TrialLoad, LibrariesThatWorkOnAStarvedMachinePass) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    std::vector<std::string> libraries;
    for (int k = 0; k < 4; ++k) {
        // Each trial gets a file of its own, libspin0.so to libspin3.so. The path is added first
        // because the copy below takes its target from the end of the list.
        libraries.push_back((dir.path() / ("libspin" + std::to_string(k) + ".so")).string());
        std::filesystem::copy_file(test::kSpinLoad.library, libraries.back());
    }
    ::setenv("ORVANE_TEST_LOAD_MS", "300", 1);
    // Declared outside the block, so the outcomes outlive the starved processor and are checked
    // after it is released.
    std::vector<TrialOutcome> outcomes;
    {
        const test::StarvedCore starved(4);
        // Without the busy loops running, the trials would pass easily and prove nothing about a
        // starved machine.
        ASSERT_TRUE(starved.ready(4));
        // Eight parties share one processor, so with even shares a trial needs about 8 × 300 ms =
        // 2.4 s of real time for its 300 ms of work. That is well past the 1 s bound, so a bound
        // that simply counted elapsed time would call these libraries hung.
        outcomes = trialLoadLibraries(libraries, 1s);
    }
    ::unsetenv("ORVANE_TEST_LOAD_MS");
    ASSERT_EQ(outcomes.size(), libraries.size());
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome.result, TrialResult::Passed) << outcome.detail << trialHoldReason(outcome, 1s);
    }
    expectNoChildLeft();
}

// A library that starts a process of its own while it loads: that process
// ends with the helper, though the helper ended normally.
TEST(TrialLoad, WhatALibraryStartsEndsWithItsHelper) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const auto pidFile = dir.path() / "forked";
    ::setenv("ORVANE_TEST_FORK_PID", pidFile.c_str(), 1);
    // The library itself loads normally, so the result is Passed; what is tested is the process it
    // leaves behind.
    const auto outcomes = trialLoadLibraries({test::kForkLoad.library});
    ::unsetenv("ORVANE_TEST_FORK_PID");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, TrialResult::Passed) << outcomes[0].detail;
    // The library writes the id of its process to this file. An empty file means nothing was
    // started, and the wait below would then have nothing to watch.
    const std::string text = test::readFile(pidFile);
    ASSERT_FALSE(text.empty()) << "the library started nothing";
    const pid_t forked = static_cast<pid_t>(std::stol(text));
    // Gone, or a zombie waiting for whoever adopted it.
    const auto ended = [&] {
        // The state follows the program name, which stands in brackets and may itself contain
        // brackets or spaces, so the last closing bracket is searched for. In "1234 (sh) Z 1" it
        // is at position 8, and the four characters from there are ") Z ".
        const std::string stat = test::procText("/proc/" + std::to_string(forked) + "/stat");
        const auto close = stat.rfind(')');
        // An empty text means the process is gone. The position is tested before the comparison,
        // because comparing from npos would throw.
        return stat.empty() || (close != std::string::npos && stat.compare(close, 4, ") Z ") == 0);
    };
    EXPECT_TRUE(test::waitUntil(ended, 10s)) << "process " << forked << " outlived the helper";
    // Ends the process when the expectation above has failed, so that a failing run does not leave
    // it behind.
    if (!ended()) ::kill(forked, SIGKILL);
    expectNoChildLeft();
}

TEST(TrialLoad, AHelperThatIsMissingOrDamagedOrDoesNotAnswerChecksNothingAndHoldsNothing) {
    using namespace std::chrono_literals;
    const auto missing = trialLoadWith("/nonexistent/orvane-plugin-check", {ORVANE_EXAMPLE_PLUGIN}, 2s);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].result, TrialResult::NotChecked);
    // The detail has to name the program that could not be used, since that is what someone must
    // repair.
    EXPECT_NE(missing[0].detail.find("/nonexistent/orvane-plugin-check"), std::string::npos) << missing[0].detail;

    test::TempDir dir;
    std::string lookedIn;
    const auto helper = findPluginCheckProgram(lookedIn);
    // The helper's path is dereferenced below, so the test stops here if none was found and prints
    // the text filled in by the search.
    ASSERT_TRUE(helper) << lookedIn;
    // The real helper cut short: within its headers, and within its code.
    const auto cut = [&](std::size_t size) {
        // The size is part of the name, so the two cuts do not overwrite each other.
        const auto path = dir.path() / ("cut-" + std::to_string(size));
        const std::string bytes = test::readFile(*helper);
        // The size must not exceed that of the helper, as this many bytes are taken from the
        // buffer. The stream is a temporary and closes at the end of the statement, so the file is
        // complete and no longer open for writing when it is run.
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    };
    const auto script = [&](const std::string& name, const std::string& body) {
        const auto path = dir.path() / name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        return path;
    };
    // These programs end without a word, print something else, fail, crash before any header, get
    // killed after it, stay silent past the bound or write without a line of sense. The last entry
    // is only a path at this point; its file is written below.
    const std::filesystem::path helpers[] = {
        "/bin/true",
        "/bin/echo",
        "/bin/false",
        cut(100),
        cut(40000),
        script("garbage", "echo garbage"),
        script("crashes", "kill -SEGV $$"),
        script("killed", "printf 'orvane-plugin-check 1\\n'; kill -KILL $$"),
        script("silent", "exec sleep 60"),
        script("long", "exec head -c 100000 /dev/zero"),
        dir.path() / "not-executable",
    };
    std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
    for (const auto& path : helpers) {
        // Files written through a stream are not executable, so the cuts and scripts need the
        // permission before they can start. The folder check keeps the system's own programs
        // untouched, and the name check leaves one file that cannot be executed.
        if (path.parent_path() == dir.path() && path.filename() != "not-executable") {
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
    }
    for (const auto& path : helpers) {
        SCOPED_TRACE(path.string());
        // The second library would crash if it were really loaded. None of these helpers may turn
        // that into a hold, and there must be an outcome for each library even when the helper
        // cannot start.
        const auto outcome = trialLoadWith(path, {ORVANE_EXAMPLE_PLUGIN, test::kCtorCrash.library}, 1s);
        ASSERT_EQ(outcome.size(), 2u);
        for (const auto& o : outcome) {
            EXPECT_EQ(o.result, TrialResult::NotChecked) << o.detail;
            EXPECT_EQ(trialHoldReason(o), "");
            EXPECT_FALSE(o.detail.empty());
        }
    }
    expectNoChildLeft();
}

// The helper asks to die with its program, then looks whether the program it
// was started for is still its parent: one started for a program that is
// gone ends at once, before it loads anything.
TEST(TrialLoad, AHelperWhoseParentIsNotTheProgramItWasStartedForEndsAtOnce) {
    using namespace std::chrono_literals;
    test::TempDir dir;
    const auto mark = dir.path() / "inside";
    std::string lookedIn;
    const auto helper = findPluginCheckProgram(lookedIn);
    ASSERT_TRUE(helper) << lookedIn;
    ::setenv("ORVANE_TEST_STUCK_MARK", mark.c_str(), 1);
    // A real process id, but the wrong one: the helper's parent is this test, not the test's own
    // parent.
    const std::string notItsParent = std::to_string(::getppid());
    // Runs the helper directly, because the arguments have to be chosen here. The library is one
    // that hangs, so a helper that went on to load it would leave the mark and run into the 30 s
    // instead of exiting by itself.
    const auto runs = platform::runAllBounded(
        {{helper->string(), {kPluginCheckProgramName, "--parent", notItsParent, test::kCtorHang.library}},
         {helper->string(), {kPluginCheckProgramName, "--parent", "x1", test::kCtorHang.library}}},
        kMaxTrialAnswerBytes, platform::HangRule::within(30s));
    ::unsetenv("ORVANE_TEST_STUCK_MARK");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].end, platform::BoundedRun::End::Exited);
    EXPECT_NE(runs[0].exitCode, 0);
    // Not even the header was written, which is why judging this run at the end of the test gives
    // no verdict against the library.
    EXPECT_EQ(runs[0].out, "");
    // A parent that is not a number is a usage error.
    EXPECT_EQ(runs[1].end, platform::BoundedRun::End::Exited);
    EXPECT_EQ(runs[1].exitCode, 2);
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the library was loaded";
    EXPECT_EQ(judgeTrialRun(runs[0]).result, TrialResult::NotChecked);
}

// Whether a process runs with `argument` on its command line.
bool processWithArgument(const std::string& argument) {
    // The arguments in cmdline are separated by zero bytes, which a string search passes over. If
    // a process ends during the walk or an entry has no such file, the text is empty and matches
    // nothing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (line.find(argument) != std::string::npos && line.find(kPluginCheckProgramName) != std::string::npos)
            return true;
    }
    return false;
}

// A program killed from outside while a constructor hangs in its helper
// leaves no helper behind. The program here is a shell that started the helper.
TEST(TrialLoad, AHelperEndsWithTheProgramThatStartedIt) {
    test::TempDir dir;
    // A copy in the test's own folder gives the helper a command line no other test shares, so the
    // search for it cannot find a helper started elsewhere.
    const std::string library = (dir.path() / "libhang-at-load.so").string();
    std::filesystem::copy_file(test::kCtorHang.library, library);
    const std::string mark = (dir.path() / "inside").string();
    std::string lookedIn;
    const auto helper = findPluginCheckProgram(lookedIn);
    ASSERT_TRUE(helper) << lookedIn;
    ::setenv("ORVANE_TEST_STUCK_MARK", mark.c_str(), 1);
    std::string error;
    // After the script text, the shell takes the helper's path as $0 and the library as $1. The
    // helper runs in the background and the shell waits for it, so the shell stays alive as its
    // parent until it is killed.
    const auto program = platform::spawnProcess(
        {"/bin/sh", {"sh", "-c", "\"$0\" \"$1\" >/dev/null 2>&1 & wait", helper->string(), library}}, error);
    ::unsetenv("ORVANE_TEST_STUCK_MARK");
    ASSERT_TRUE(program) << error;
    // The kill must come only once the constructor is running, or the helper might be ended before
    // the load it is meant to hang in. The result is kept and asserted later, so the shell is
    // killed and collected even when the mark never appears.
    const bool inside = test::waitUntil([&] { return std::filesystem::exists(mark); }, std::chrono::seconds(30));
    ::kill(*program, SIGKILL);
    // The shell carries the same two paths on its own command line, so it has to be gone before
    // the search below can speak for the helper alone.
    platform::waitChild(*program, nullptr, 0);
    ASSERT_TRUE(inside) << "the constructor never ran";
    // The helper ends shortly after its parent, not in the same instant, so the search is repeated
    // for up to 10 s.
    EXPECT_TRUE(test::waitUntil([&] { return !processWithArgument(library); }, std::chrono::seconds(10)))
        << "the helper outlived its program";
}

// Installed, the programs are in bin/ and the helper in libexec/orvane-link/.
TEST(TrialLoad, TheHelperIsLookedForBesideTheProgramAndWhereItIsInstalled) {
    const auto places = pluginCheckPlaces("/opt/orvane/bin/orvane-link");
    // Further places may follow; only the first two and their order are fixed here. The first
    // replaces the program's file name within its folder, and the second goes one folder up from
    // bin and then down into libexec.
    ASSERT_GE(places.size(), 2u);
    EXPECT_EQ(places[0], std::filesystem::path("/opt/orvane/bin/orvane-plugin-check"));
    EXPECT_EQ(places[1], std::filesystem::path("/opt/orvane/libexec/orvane-link/orvane-plugin-check"));
}

}  // namespace
}  // namespace orvane::plugin
