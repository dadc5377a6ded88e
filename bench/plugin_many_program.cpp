// The whole console program with a plugin whose discover reports 10,000
// controllers (the host keeps 256), run inside a private network namespace
// (only loopback), once per virtual controller host. For each run: the time
// to "Link running." (or to the program's end or "Link stopped.") and the
// units linked, the peak thread count and resident memory, the program's CPU
// during the start and over a steady window after it, and the time from
// SIGINT to the exit, the exit code and the calls named as "did not return".
// CPU is user + system time of all the program's threads over the wall time,
// read from /proc, in % of one core. --units N links at most N (--max-dacs).
//
// Usage: plugin_many_program [--hosts orvane,idn] [--units 0] [--steady-seconds 10]
//                            [--start-bound-seconds 300] [--stop-bound-seconds 120]
//                            [--max-load 4]
// It waits until the 1-minute load average is below --max-load (0: never
// waits) before it measures, so the figures are those of a quiet machine.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/console/e2e_tests/console_program.hpp"
#include "bench/private_network_program.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    std::vector<std::string> hosts{"orvane", "idn"};
    double steadySeconds = 10;
    double startBoundSeconds = 300;
    double maxLoad = 4;
    double stopBoundSeconds = 120;
    long long units = 0;  // 0: every unit the plugin keeps
};

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        if (!part.empty()) parts.push_back(part);
    }
    return parts;
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--hosts") {
            options.hosts = splitCommas(value);
        } else if (arg == "--steady-seconds") {
            options.steadySeconds = std::atof(value.c_str());
        } else if (arg == "--start-bound-seconds") {
            options.startBoundSeconds = std::atof(value.c_str());
        } else if (arg == "--stop-bound-seconds") {
            options.stopBoundSeconds = std::atof(value.c_str());
        } else if (arg == "--units") {
            options.units = std::atoll(value.c_str());
        } else if (arg == "--max-load") {
            options.maxLoad = std::atof(value.c_str());
        } else {
            return false;
        }
    }
    return !options.hosts.empty();
}

// The program's CPU time (all threads) in clock ticks, its thread count and
// its peak resident memory in KiB; none once it is gone.
struct Sample {
    long long cpuTicks = 0;
    int threads = 0;
    long long peakKib = 0;
};

std::optional<Sample> sample(pid_t pid) {
    Sample s;
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return std::nullopt;
        // Fields after the command name, which ends with the last ')'.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string x; fields >> x;) f.push_back(x);
        // utime and stime are fields 14 and 15; f[0] is field 3.
        if (f.size() < 13) return std::nullopt;
        s.cpuTicks = std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) s.threads = std::atoi(line.c_str() + 8);
        if (line.rfind("VmHWM:", 0) == 0) s.peakKib = std::atoll(line.c_str() + 6);
    }
    return s;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string lastLines(const std::string& text, int count) {
    std::size_t at = text.size();
    for (int n = 0; n <= count && at != std::string::npos && at > 0; ++n) at = text.rfind('\n', at - 1);
    return at == std::string::npos ? text : text.substr(at + 1);
}

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void runOnce(const Options& options, const std::string& host, const std::string& libraryPath) {
    orvane::test::ConsoleProgram run;
    const std::string installError = run.installPlugin(run.root(), libraryPath, "com.example.many", "Many Laser",
                                                       "ManyLaser");
    if (!installError.empty()) {
        std::printf("%-7s the package did not install: %s\n", host.c_str(), installError.c_str());
        return;
    }
    std::vector<std::string> arguments{"--discovery-timeout-ms", "3000"};
    if (options.units > 0) {
        arguments.push_back("--max-dacs");
        arguments.push_back(std::to_string(options.units));
    }
    if (host != "idn") {
        arguments.push_back("--virtual-controller");
        arguments.push_back(host);
    }
    if (!run.start(arguments)) {
        std::printf("%-7s the console program did not start\n", host.c_str());
        return;
    }
    auto& child = run.process();
    const pid_t pid = child.pid();
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const auto t0 = Clock::now();
    Sample last;
    int peakThreads = 0;
    const auto note = [&](const Sample& s) {
        last = s;
        if (s.threads > peakThreads) peakThreads = s.threads;
    };

    // The start: until "Link running.", "Link stopped.", the program's end or the bound.
    std::string outcome = "bound reached";
    for (;;) {
        const auto s = sample(pid);
        if (s) note(*s);
        const std::string out = run.out();
        if (contains(out, "Link running.\n")) {
            outcome = "Link running.";
            break;
        }
        if (contains(out, "Link stopped.\n") || contains(out, "Link start cancelled.\n")) {
            outcome = "failed";
            break;
        }
        if (!child.running()) {
            outcome = "program ended";
            break;
        }
        if (seconds(Clock::now() - t0) >= options.startBoundSeconds) break;
        std::this_thread::sleep_for(50ms);
    }
    const auto started = Clock::now();
    const double startSeconds = seconds(started - t0);
    const double startCpu = 100.0 * static_cast<double>(last.cpuTicks) / hz / startSeconds;
    std::printf("%-7s start: %s after %.2f s, %zu units linked, cpu %.0f %% of a core, peak threads %d\n", host.c_str(),
                outcome.c_str(), startSeconds, occurrences(run.out(), "Linked "), startCpu, peakThreads);
    if (outcome != "Link running.") {
        std::printf("        last lines of the output:\n%s", lastLines(run.out(), 3).c_str());
        std::printf("        last lines of the errors:\n%s", lastLines(run.err(), 3).c_str());
    }

    const auto stopBound = std::chrono::milliseconds(static_cast<long long>(options.stopBoundSeconds * 1000));
    if (outcome == "failed" || outcome == "program ended") {
        // A failed start ends the program by itself.
        const auto status = child.waitExit(stopBound);
        if (!status) {
            std::printf("%-7s still running %.1f s after the failed start (killed)\n", host.c_str(),
                        seconds(Clock::now() - started));
            child.kill();
            return;
        }
        std::printf("%-7s ended by itself %.2f s after the failed start, exit %d\n", host.c_str(),
                    seconds(Clock::now() - started), *status);
        return;
    }

    // Steady: a window after the start, the program left alone.
    if (child.running()) {
        const Sample before = last;
        const auto w0 = Clock::now();
        while (seconds(Clock::now() - w0) < options.steadySeconds && child.running()) {
            if (const auto s = sample(pid)) note(*s);
            std::this_thread::sleep_for(100ms);
        }
        const double window = seconds(Clock::now() - w0);
        std::printf("%-7s steady: cpu %.1f %% of a core over %.1f s, threads %d, peak threads %d, peak rss %lld MiB\n",
                    host.c_str(), 100.0 * static_cast<double>(last.cpuTicks - before.cpuTicks) / hz / window, window,
                    last.threads, peakThreads, last.peakKib / 1024);
    }

    // The stop.
    if (!child.running()) {
        const auto status = child.waitExit(0ms);
        std::printf("%-7s ended by itself, exit %d\n", host.c_str(), status ? *status : -1);
        return;
    }
    child.signal(SIGINT);
    const auto i0 = Clock::now();
    const auto status = child.waitExit(stopBound);
    if (!status) {
        std::printf("%-7s SIGINT: still running after %.1f s (killed)\n", host.c_str(), seconds(Clock::now() - i0));
        child.kill();
        return;
    }
    const double stopSeconds = seconds(Clock::now() - i0);
    std::printf("%-7s SIGINT: exit %d after %.2f s, %zu \"did not return\" lines\n", host.c_str(), *status, stopSeconds,
                occurrences(run.log(), "did not return"));
}

int inside(const Options& options) {
    for (const auto& host : options.hosts) runOnce(options, host, ORVANE_TEST_MANY_PLUGIN);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--hosts orvane,idn] [--units N] [--steady-seconds S] [--start-bound-seconds S] "
                     "[--stop-bound-seconds S] [--max-load L]\n",
                     argv[0]);
        return 2;
    }
    return orvane::bench::runInPrivateNetwork(argc, argv, options.maxLoad, [&] { return inside(options); });
}
