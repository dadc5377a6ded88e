// The trial load of many plugin libraries, inside a private network namespace
// (only loopback): the time trialLoadLibraries takes for N copies of the
// example plugin's library (each at a path of its own), and the whole console
// program's time from its start to "Link running." with N packages installed
// (the example plugin and N - 1 copies of its library under ids of their own,
// which the program's identity check then refuses after their load), against
// a start with the example plugin alone.
//
// Usage: plugin_trial_program [--libraries 20] [--runs 5] [--max-load 4]
// It waits until the 1-minute load average is below --max-load (0: never
// waits) before it measures.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "plugin/containment/trial_load.hpp"
#include "test_support/e2e/network_namespace.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kInsideVariable = "ORVANE_BENCH_PRIVATE_NETWORK";

struct Options {
    int libraries = 20;
    int runs = 5;
    double maxLoad = 4;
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
        } else if (arg == "--max-load") {
            options.maxLoad = std::atof(value.c_str());
        } else {
            return false;
        }
    }
    return options.libraries > 0 && options.runs > 0;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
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

// One console start with the example plugin and `copies` copies; ms to "Link running.", or a negative value.
double consoleStart(int copies) {
    orvane::test::ConsoleProgram run;
    if (!run.installExamplePlugin(run.root(), ORVANE_EXAMPLE_MANIFEST, ORVANE_EXAMPLE_PLUGIN).empty()) return -1;
    for (int k = 0; k < copies; ++k) {
        char id[64];
        std::snprintf(id, sizeof id, "com.example.copy%02d", k);
        if (!run.installPlugin(run.root(), ORVANE_EXAMPLE_PLUGIN, id, "Copy", "Copy").empty()) return -1;
    }
    const auto t0 = Clock::now();
    if (!run.start({"--discovery-timeout-ms", "500"})) return -1;
    const bool running = run.waitForOutputWhileRunning("Link running.\n", 120s);
    const double took = ms(Clock::now() - t0);
    if (run.process().running()) {
        run.process().signal(SIGINT);
        if (!run.process().waitExit(30s)) run.process().kill();
    }
    if (!running || run.out().find("example-1") == std::string::npos) {
        std::printf("a start did not link the example's unit:\n%s\n", run.transcript().c_str());
        return -1;
    }
    return took;
}

int inside(const Options& options) {
    std::string error;
    if (!orvane::test::enterPrivateNetwork(error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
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
        std::fprintf(stderr, "usage: %s [--libraries N] [--runs N] [--max-load L]\n", argv[0]);
        return 2;
    }
    const char* insideFlag = std::getenv(kInsideVariable);
    if (insideFlag != nullptr && std::strcmp(insideFlag, "1") == 0) return inside(options);

    if (options.maxLoad > 0) {
        for (double load = loadAverage(); load >= options.maxLoad; load = loadAverage()) {
            std::printf("load average %.2f, waiting for it to drop below %.1f\n", load, options.maxLoad);
            std::fflush(stdout);
            std::this_thread::sleep_for(30s);
        }
    }
    std::printf("load average %.2f at the start, %u cores\n", loadAverage(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    const auto prefix = orvane::test::networkNamespacePrefix();
    if (!prefix) {
        std::fprintf(stderr, "no private network namespace can be made here (unshare -n, unshare -r -n)\n");
        return 1;
    }
    std::vector<std::string> command = *prefix;
    command.push_back(orvane::test::ownExecutable());
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& c : command) raw.push_back(c.data());
    raw.push_back(nullptr);
    ::setenv(kInsideVariable, "1", 1);
    ::execvp(raw[0], raw.data());
    std::perror("execvp");
    return 1;
}
