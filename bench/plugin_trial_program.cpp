// The trial load of many plugin libraries, inside a private network namespace
// (only loopback): the time trialLoadLibraries takes for N copies of the
// example plugin's library (each at a path of its own), and the whole console
// program's time from its start to "Link running." with N packages installed
// (the example plugin and N - 1 copies of its library under ids of their own,
// which the program's identity check then refuses after their load), against
// a start with the example plugin alone.
//
// With --spin N it times instead the console's start to "Link running."
// with the example plugin and N libraries whose constructors use 4 s of
// processor time each (in their trial and again in the program), on an idle
// machine and beside --busy busy loops (8 by default); and the first start
// with one library whose constructor sleeps for good beside the example.
//
// With --poll 1 it times the first console start with one library whose
// constructor polls for a device for ever (a 100 ms sleep, then 2 ms of work)
// beside the example, on the machine as it is and beside --busy busy loops.
//
// Usage: plugin_trial_program [--libraries 20] [--runs 5] [--max-load 4]
//                             [--spin 16 [--busy 8]] [--poll 1 [--busy 8]]
// It waits until the 1-minute load average is below --max-load (0: never
// waits) before it measures.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "bench/private_network_program.hpp"
#include "platform/process_spawn.hpp"
#include "plugin/containment/trial_load.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    int libraries = 20;
    int runs = 5;
    double maxLoad = 4;
    int spin = 0;
    int poll = 0;
    int busy = 8;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--libraries") {
            options.libraries = std::atoi(value.c_str());
        } else if (arg == "--runs") {
            options.runs = std::atoi(value.c_str());
        } else if (arg == "--spin") {
            options.spin = std::atoi(value.c_str());
        } else if (arg == "--poll") {
            options.poll = std::atoi(value.c_str());
        } else if (arg == "--busy") {
            options.busy = std::atoi(value.c_str());
        } else if (arg == "--max-load") {
            options.maxLoad = std::atof(value.c_str());
        } else {
            return false;
        }
    }
    return options.libraries > 0 && options.runs > 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void printRow(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-44s min %7.1f ms  median %7.1f ms  max %7.1f ms  (%zu runs)\n", what, values.front(),
                values[values.size() / 2], values.back(), values.size());
    std::fflush(stdout);
}

// trialLoadLibraries of `count` copies of the example library.
void trialInProcess(const Options& options) {
    orvane::test::TempDir dir;
    std::vector<std::string> libraries;
    for (int k = 0; k < options.libraries; ++k) {
        const auto path = dir.path() / ("libcopy" + std::to_string(k) + ".so");
        std::filesystem::copy_file(ORVANE_EXAMPLE_PLUGIN, path);
        libraries.push_back(path.string());
    }
    std::vector<double> took;
    for (int run = 0; run < options.runs; ++run) {
        const auto t0 = Clock::now();
        const auto outcomes = orvane::plugin::trialLoadLibraries(libraries);
        took.push_back(ms(Clock::now() - t0));
        const auto passed = std::count_if(outcomes.begin(), outcomes.end(), [](const auto& o) {
            return o.result == orvane::plugin::TrialResult::Passed;
        });
        if (passed != options.libraries) std::printf("run %d: only %ld of %d passed\n", run, passed, options.libraries);
    }
    const std::string what = "trial load of " + std::to_string(options.libraries) + " libraries";
    printRow(what.c_str(), took);
}

// Busy-looping processes for as long as this lives.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int k = 0; k < count; ++k) {
            std::string error;
            const auto pid = orvane::platform::spawnProcess({"sh", {"sh", "-c", "while :; do :; done"}}, error);
            if (pid) pids_.push_back(*pid);
        }
    }
    ~BusyLoops() {
        for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (const pid_t pid : pids_) orvane::platform::waitChild(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

// A console start with the example plugin and `library` installed `count`
// times under ids of their own (whose identity check then refuses them after
// their load); ms to "Link running." (the example's unit linked), or a
// negative value. `held` gets the start's hold lines.
double consoleStartWith(const char* library, int count, const std::map<std::string, std::string>& environment,
                        std::string& held) {
    orvane::test::ConsoleProgram run;
    if (!run.installExamplePlugin(run.root(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN).empty()) return -1;
    for (int k = 0; k < count; ++k) {
        char id[64];
        std::snprintf(id, sizeof id, "com.example.copy%02d", k);
        if (!run.installPlugin(run.root(), library, id, "Copy", "Copy").empty()) return -1;
    }
    const auto t0 = Clock::now();
    if (!run.start({"--discovery-timeout-ms", "500"}, environment)) return -1;
    const bool running = run.waitForOutputWhileRunning("Link running.\n", 600s);
    const double took = ms(Clock::now() - t0);
    if (run.process().running()) {
        run.process().signal(SIGINT);
        if (!run.process().waitExit(30s)) run.process().kill();
    }
    held.clear();
    const std::string log = run.log();
    for (std::size_t at = log.find("it is held"); at != std::string::npos; at = log.find("it is held", at + 1)) {
        const auto begin = log.rfind('\n', at);
        held += log.substr(begin == std::string::npos ? 0 : begin + 1, log.find('\n', at) - begin) + "\n";
    }
    if (!running || run.out().find("example-1") == std::string::npos) {
        std::printf("a start did not link the example's unit:\n%s\n", run.transcript().c_str());
        return -1;
    }
    return took;
}

// One console start with the example plugin and `copies` copies of its library.
double consoleStart(int copies) {
    std::string held;
    return consoleStartWith(ORVANE_EXAMPLE_PLUGIN, copies, {}, held);
}

int timedStarts(const Options& options) {
    for (const int busy : {0, options.busy}) {
        const BusyLoops loops(busy);
        std::string held;
        const double took = consoleStartWith(ORVANE_TEST_SPIN_LOAD_PLUGIN, options.spin, {}, held);
        std::printf("console start to \"Link running.\", %d libraries of 4 s processor time, %d busy loops: %.1f s\n%s",
                    options.spin, busy, took / 1000, held.c_str());
        std::fflush(stdout);
        if (took < 0) return 1;
    }
    std::string held;
    const double took = consoleStartWith(ORVANE_TEST_SLEEP_LOAD_PLUGIN, 1, {{"ORVANE_TEST_LOAD_MS", "100000000"}},
                                         held);
    std::printf("first console start to \"Link running.\" with one library that sleeps for good: %.1f s\n%s",
                took / 1000, held.c_str());
    return took < 0 ? 1 : 0;
}

int pollStarts(const Options& options) {
    for (const int busy : {0, options.busy}) {
        const BusyLoops loops(busy);
        std::string held;
        const double took = consoleStartWith(ORVANE_TEST_POLL_LOAD_PLUGIN, 1, {}, held);
        std::printf(
            "first console start to \"Link running.\" with one library that polls for ever, %d busy loops: "
            "%.1f s\n%s",
            busy, took / 1000, held.c_str());
        std::fflush(stdout);
        if (took < 0) return 1;
    }
    return 0;
}

int inside(const Options& options) {
    if (options.poll > 0) return pollStarts(options);
    if (options.spin > 0) return timedStarts(options);
    trialInProcess(options);
    for (const int copies : {0, options.libraries - 1}) {
        std::vector<double> took;
        for (int run = 0; run < options.runs; ++run) {
            const double t = consoleStart(copies);
            if (t < 0) return 1;
            took.push_back(t);
        }
        const std::string what = "console start to \"Link running.\", " + std::to_string(copies + 1) + " plugins";
        printRow(what.c_str(), took);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--libraries N] [--runs N] [--max-load L] [--spin N [--busy N]] [--poll 1]\n",
                     argv[0]);
        return 2;
    }
    return orvane::bench::runInPrivateNetwork(argc, argv, options.maxLoad, [&] { return inside(options); });
}
