// The host callbacks seen from a plugin that is careless with them: a
// host_controller kept past its controller, a thread of its own that calls
// while the controller goes and through the process's exit, a flood of log
// lines. Also which plugin a log line is counted against.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "platform/dynamic_library.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/host_controllers.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_controller.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/plugin/fake_plugin.hpp"
#include "test_support/wait.hpp"

namespace orvane::plugin {
namespace {

using test::FakePlugin;

constexpr const char* kLibrary = "/plugins/fake/libfake.so";

// Counts the plugin events report_error records.
class EventCount {
public:
    EventCount() {
        previous_ = setPluginControllerHooks({[this](const std::string&, const std::string&, const std::string&) {
                                                  std::lock_guard lock(mutex_);
                                                  ++events_;
                                              },
                                              {}});
    }
    ~EventCount() { setPluginControllerHooks(previous_); }
    int events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    PluginControllerHooks previous_;
    mutable std::mutex mutex_;
    int events_ = 0;
};

TEST(HostControllerCallbacks, ActOnlyOnAControllerThatIsAliveNow) {
    test::LogCapture logs;
    EventCount recorded;
    FakePlugin fake;
    const auto live = PluginController::create(fake.api(), nullptr, test::makeFakeDescriptor("live"), kLibrary);
    PluginController direct(fake.api(), nullptr, test::makeFakeDescriptor("direct"), kLibrary);
    void* gone = nullptr;
    {
        const auto c = PluginController::create(fake.api(), nullptr, test::makeFakeDescriptor("gone"), kLibrary);
        gone = c.get();
    }
    struct Case {
        const char* name;
        void* pointer;
        bool acts;
    };
    const Case cases[] = {
        {"a live controller", live.get(), true},
        {"null", nullptr, false},
        // Dereferencing it would crash.
        {"a pointer no controller has", reinterpret_cast<void*>(0x10), false},
        {"a controller destroyed since", gone, false},
        {"a controller the host did not make", &direct, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = recorded.events();
        hostReportError(c.pointer, "device.hot", "too hot");
        hostReportLatency(c.pointer, 3'000'000);
        EXPECT_EQ(recorded.events() - before, c.acts ? 1 : 0);
    }
    EXPECT_EQ(live->eventCount("device.hot"), 1u);
    const auto stats = live->latencyStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->sampleCount, 1u);
    EXPECT_EQ(direct.eventCount("device.hot"), 0u);
}

// A plugin thread that goes on reporting with the pointer while the last
// owner lets the controller go, and after: nothing reaches the controller
// once its destructor has begun (a sanitizer build sees any read).
TEST(HostControllerCallbacks, APluginThreadReportingWhileItsControllerGoesNeverReachesIt) {
    test::LogCapture logs;
    EventCount recorded;
    FakePlugin fake;
    const std::size_t controllersBefore = hostControllerCount();
    for (int round = 0; round < 20; ++round) {
        auto controller = PluginController::create(fake.api(), nullptr, test::makeFakeDescriptor("dev-1"), kLibrary);
        void* pointer = controller.get();
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread reporter([&] {
            while (!stop.load()) {
                hostReportError(pointer, "device.hot", "too hot");
                hostReportLatency(pointer, 1'000'000);
                calls.fetch_add(1);
            }
        });
        ASSERT_TRUE(test::waitUntil([&] { return calls.load() >= 20; }));
        controller.reset();
        const int afterwards = calls.load();
        EXPECT_TRUE(test::waitUntil([&] { return calls.load() >= afterwards + 20; }));
        stop.store(true);
        reporter.join();
    }
    EXPECT_EQ(hostControllerCount(), controllersBefore);
    EXPECT_GT(recorded.events(), 0);
}

// Set once the static destructors of the exit have begun to destroy what
// was made before the first controller.
std::atomic<bool> staticsGoing{false};
struct StaticsGoing {
    // Gives the plugin's threads time to call before the rest is destroyed.
    ~StaticsGoing() {
        staticsGoing.store(true);
        (void)test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    }
};

// In a process of its own: a plugin's threads log and report through the
// exit's static destructors, on a controller that lives on (as one whose
// worker was left behind does). No callback reaches the controller's hooks
// once statics made before it are being destroyed (exit code 3 if one does).
TEST(HostCallbacksAtExit, PluginThreadsCallingThroughTheExitNeverCrashIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setPluginControllerHooks({[](const std::string&, const std::string&, const std::string&) {
                                          if (staticsGoing.load()) std::_Exit(3);
                                      },
                                      {}});
            static StaticsGoing watch;
            // Kept for good, as a plugin and a controller left behind are.
            static auto* fake = new FakePlugin;
            static auto* kept = new std::shared_ptr<PluginController>(
                PluginController::create(fake->api(), nullptr, test::makeFakeDescriptor("kept"), kLibrary));
            static auto* calls = new std::atomic<int>(0);
            void* pointer = kept->get();
            for (int t = 0; t < 4; ++t) {
                std::thread([pointer] {
                    for (;;) {
                        hostLog(ORVANE_LOG_INFO, "plugin thread line");
                        hostLog(ORVANE_LOG_ERROR, "plugin thread error");
                        hostReportError(pointer, "exit.code", "at exit");
                        hostReportLatency(pointer, 1'000'000);
                        calls->fetch_add(1);
                    }
                }).detach();
            }
            if (!test::waitUntil([&] { return calls->load() > 1000; })) std::_Exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The plugin libraries a test here checked: one stays loaded, and known, for
// the rest of the process, so only the first check sees it unknown.
std::set<std::string>& librariesChecked() {
    static std::set<std::string> checked;
    return checked;
}

// Which plugin a log line is counted against: the one whose library holds
// the code the call returns to.
TEST(HostLogCaller, ALineIsCountedAgainstThePluginWhoseLibraryCalls) {
    struct Case {
        const char* library;
        const char* pluginId;
    };
    const Case cases[] = {
        {ORVANE_TEST_CHATTY_PLUGIN, "com.example.chatty"},
        {ORVANE_TEST_ONE_ERROR_PLUGIN, "com.example.quiet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pluginId);
        platform::DynamicLibrary library;
        ASSERT_TRUE(library.open(c.library)) << library.error();
        const auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(library.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
        ASSERT_NE(entry, nullptr);
        const orvane_plugin_api* table = entry();
        if (librariesChecked().insert(c.library).second) {
            ASSERT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(table->discover)), "") << "known before its check";
        }
        ASSERT_EQ(validatePluginApi(table), "");
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(table->discover)), c.pluginId);
        EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(entry)), c.pluginId);
        library.release();  // loaded plugins stay, as the loader keeps them
    }
    // The host's own code, and a table the host's image holds, name no plugin.
    FakePlugin fake;
    ASSERT_EQ(validatePluginApi(fake.api()), "");
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(fake.api()->discover)), "");
    EXPECT_EQ(pluginIdOfCode(reinterpret_cast<const void*>(&hostLog)), "");
    EXPECT_EQ(pluginIdOfCode(nullptr), "");
}

// A library whose constructor runs holds the system loader's lock until it
// returns: naming the caller of a log line must not wait for it. Here a
// constructor waits for the test while another thread asks.
TEST(HostLogCaller, TheCallerIsNamedWhileAnotherLibrarysConstructorHoldsTheLoader) {
    platform::DynamicLibrary chatty;
    ASSERT_TRUE(chatty.open(ORVANE_TEST_CHATTY_PLUGIN)) << chatty.error();
    const auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(chatty.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
    ASSERT_NE(entry, nullptr);
    const orvane_plugin_api* table = entry();
    librariesChecked().insert(ORVANE_TEST_CHATTY_PLUGIN);
    ASSERT_EQ(validatePluginApi(table), "");
    chatty.release();

    int entered[2];
    int gate[2];
    ASSERT_EQ(::pipe(entered), 0);
    ASSERT_EQ(::pipe(gate), 0);
    ::setenv("ORVANE_TEST_CTOR_ENTERED_FD", std::to_string(entered[1]).c_str(), 1);
    ::setenv("ORVANE_TEST_CTOR_GATE_FD", std::to_string(gate[0]).c_str(), 1);
    std::thread loading([] {
        platform::DynamicLibrary gated;
        (void)gated.open(ORVANE_TEST_CTOR_GATE_PLUGIN);
    });
    char byte = 0;
    ASSERT_EQ(::read(entered[0], &byte, 1), 1) << "the constructor never ran";

    std::promise<std::string> named;
    auto answer = named.get_future();
    std::thread asking([&] {
        hostLog(ORVANE_LOG_INFO, "a line while a library loads");
        named.set_value(pluginIdOfCode(reinterpret_cast<const void*>(table->discover)));
    });
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Let the constructor end either way, so both threads can.
    ASSERT_EQ(::write(gate[1], "x", 1), 1);
    loading.join();
    asking.join();
    ::unsetenv("ORVANE_TEST_CTOR_ENTERED_FD");
    ::unsetenv("ORVANE_TEST_CTOR_GATE_FD");
    for (int fd : {entered[0], entered[1], gate[0], gate[1]}) ::close(fd);
    ASSERT_TRUE(answered) << "the lookup waited for the loader";
    EXPECT_EQ(answer.get(), "com.example.chatty");
}

// In a process of its own, whose log budgets no other test used: 25 lines at
// once from a caller that names no plugin, then silence. The count of those
// left out is written when the second ends, with no later line.
std::string floodThenWaitForTheCount() {
    test::LogCapture logs;
    for (int k = 0; k < 25; ++k) hostLog(ORVANE_LOG_INFO, "flood");
    const std::string prefix = "Plugin (unknown): ";
    const std::string suffix = " log lines left out (more than 10 a second)";
    const auto shown = [&] {
        std::size_t lines = logs.infoContaining("flood").size();
        for (const auto& line : logs.infoContaining("left out")) {
            if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + suffix.size() ||
                line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
                continue;
            }
            const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
            if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
                lines += std::stoul(number);
            }
        }
        return lines;
    };
    // Every line is either shown or counted, and the count comes by itself.
    if (!test::waitUntil([&] { return shown() == 25; })) return "shown or counted: " + std::to_string(shown());
    if (logs.infoContaining("left out").empty() || logs.infoContaining("flood").size() < kHostLogLinesPerSecond) {
        return "lines: " + std::to_string(logs.infoLines().size());
    }
    return {};
}

TEST(HostLogCounts, TheCountIsWrittenWhenItsSecondEndsEvenIfNoLineFollows) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string why = floodThenWaitForTheCount();
            std::fprintf(stderr, "%s\n", why.c_str());
            std::_Exit(why.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A plugin's signal handler that calls back, where the signal lands: on a
// thread inside the log (a sink that holds its own lock, as the link's
// logger does), or on one in no callback. The thread is never held up
// (exit 3 says it was); what the handler asked for arrives a moment later:
// the line, the latency sample, the event.
namespace handler {

std::atomic<void*> controller{nullptr};
enum Calls : int { kAll, kErrorOnly, kLogOnly };
std::atomic<int> calls{kAll};
void callsBack(int) {
    if (calls.load() != kErrorOnly) hostLog(ORVANE_LOG_INFO, "a line from the handler");
    if (calls.load() == kAll) hostReportLatency(controller.load(), 2'000'000);
    if (calls.load() != kLogOnly) hostReportError(controller.load(), "handler.code", "from the handler");
}

// Exit codes: 0 everything arrived, 1 the line, 2 the sample or event, 3 the thread was held, 4 a
// line came changed.
int callBackFromTheHandler(bool insideTheLog) {
    std::thread([] {
        (void)test::waitUntil([] { return false; }, std::chrono::seconds(20));
        std::_Exit(3);
    }).detach();
    // Never destroyed: the plugin-log thread may still write as the process ends.
    static auto* sinkMutexKept = new std::mutex;
    static auto* linesKept = new std::vector<std::string>;
    std::mutex& sinkMutex = *sinkMutexKept;
    std::vector<std::string>& lines = *linesKept;
    const auto sink = [mutex = sinkMutexKept, kept = linesKept](std::string_view text) {
        std::lock_guard lock(*mutex);
        kept->emplace_back(text);
        if (text == "raise here\n") ::pthread_kill(::pthread_self(), SIGUSR1);
    };
    log::setSinks(sink, sink);
    (void)hostApi();  // handed to the plugin, as create_backend is
    FakePlugin fake;
    const auto live = PluginController::create(fake.api(), nullptr, test::makeFakeDescriptor("live"), kLibrary);
    controller.store(live.get());
    struct sigaction action {};
    action.sa_handler = callsBack;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGUSR1, &action, nullptr);
    if (insideTheLog) {
        log::logInfo("raise here");
    } else {
        ::pthread_kill(::pthread_self(), SIGUSR1);
    }
    const bool line = test::waitUntil([&] {
        std::lock_guard lock(sinkMutex);
        return std::find(lines.begin(), lines.end(), "a line from the handler\n") != lines.end();
    });
    const bool reported = test::waitUntil(
        [&] { return live->eventCount("handler.code") == 1 && live->latencyStats().has_value(); });
    if (!line) return 1;
    if (!reported) return 2;
    // Every place of the queue taken by an error (its code and message),
    // then lines, within their budget: each arrives whole.
    calls.store(kErrorOnly);
    for (std::uint64_t round = 2; round <= kDeferredCalls + 1; ++round) {
        ::pthread_kill(::pthread_self(), SIGUSR1);
        if (!test::waitUntil([&] { return live->eventCount("handler.code") == round; })) return 2;
    }
    calls.store(kLogOnly);
    for (std::size_t round = 2; round <= kHostLogLinesPerSecond / 2; ++round) {
        ::pthread_kill(::pthread_self(), SIGUSR1);
        const bool whole = test::waitUntil([&] {
            std::lock_guard lock(sinkMutex);
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "a line from the handler\n")) ==
                   round;
        });
        if (!whole) return 4;
    }
    log::resetSinks();
    return 0;
}

}  // namespace handler

TEST(HostCallbacksFromSignalHandlers, NeverHoldTheThreadAndArriveAMomentLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool insideTheLog : {true, false}) {
        SCOPED_TRACE(insideTheLog ? "on a thread inside the log" : "on a thread in no callback");
        EXPECT_EXIT(std::_Exit(handler::callBackFromTheHandler(insideTheLog)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace orvane::plugin
