// pipeline_bench: the whole link under load, on loopback.
//
//   pipeline_bench [--controllers 1,8,64] [--rates 30000,100000] [--duration S]
//                  [--latency MS] [--hosts mixed|orvane|idn] [--etherdreams E]
//                  [--lasercubes L] [--fixed-latency] [--idle] [--strict]
//                  [--device-period-ms MS] [--slice-us US] [--chunk-us US] [--levels]
//   pipeline_bench --soak [S] [--controllers N] [--rate R] [--cycle-ms MS]
//
// One summary line per configuration: points per second sent and played by
// the devices (per controller), underruns, the latency from a point's send
// to its output at the device against the configured latency, CPU (of one
// core) of the process and of the link alone, and resident memory. --idle
// links the controllers with no sender and reports the CPU of the idle link.
// --soak keeps the link running while senders reconnect, devices drop and
// return and the link is updated (for three minutes unless told otherwise)
// and exits non-zero when threads or descriptors did not return to their
// level after start-up or memory in use grew after the first third of the run.
// --strict also exits non-zero on a missed goal.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bench/pipeline_rig.hpp"
#include "platform/clock.hpp"
#include "test_support/hang_watchdog.hpp"
#include "test_support/temp_dir.hpp"

using namespace orvane::bench;

namespace {

// A sanitizer holds freed memory back (quarantine, shadow), so resident
// memory says nothing about leaks there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Args {
    std::vector<int> controllers{1, 8};
    std::vector<std::uint32_t> rates{30000};
    double duration = 3.0;
    double warmup = 1.5;
    std::uint32_t latencyMs = 50;
    std::string hosts = "mixed";
    int etherDreams = -1;
    int laserCubes = -1;
    bool autoLatency = true;
    bool idle = false;
    bool strict = false;
    double soakSeconds = 0;
    int cycleMs = 1000;
    double devicePeriodMs = 10;
    std::uint32_t sliceUs = 15000;
    std::uint32_t chunkUs = 10000;
    bool verbose = false;
    bool levels = false;
};

template <typename T>
std::vector<T> parseList(const char* text) {
    std::vector<T> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(static_cast<T>(std::strtoull(item.c_str(), nullptr, 10)));
    }
    return out;
}

void usage() {
    std::fprintf(stderr,
                 "usage: pipeline_bench [--controllers N,..] [--rates R,..] [--duration S] [--warmup S]\n"
                 "                      [--latency MS] [--hosts mixed|orvane|idn] [--etherdreams E]\n"
                 "                      [--lasercubes L] [--fixed-latency] [--idle] [--strict] [--verbose]\n"
                 "                      [--levels]\n"
                 "                      [--device-period-ms MS] [--slice-us US] [--chunk-us US]\n"
                 "       pipeline_bench --soak [S] [--controllers N] [--rate R] [--cycle-ms MS]\n"
                 "\n"
                 "  --device-period-ms  in-process devices pull a batch this often (default 10)\n"
                 "  --slice-us          the IDN host's slice length (default 15000)\n"
                 "  --chunk-us          what a sender writes at a time (default 10000)\n"
                 "  --levels            with --verbose: per path, what the targets and controllers hold\n"
                 "Latency runs from a point's own send time to its output at the device (the\n"
                 "emulated units' play-out of their buffers, the in-process devices' pulls).\n"
                 "Link CPU is the process less the emu-, send- and bench- threads and the main one.\n");
}

bool parse(int argc, char** argv, Args& a) {
    for (int k = 1; k < argc; ++k) {
        const std::string arg = argv[k];
        auto value = [&]() -> const char* { return k + 1 < argc ? argv[++k] : nullptr; };
        const char* v = nullptr;
        if (arg == "--controllers" && (v = value())) {
            a.controllers = parseList<int>(v);
        } else if ((arg == "--rates" || arg == "--rate") && (v = value())) {
            a.rates = parseList<std::uint32_t>(v);
        } else if (arg == "--duration" && (v = value())) {
            a.duration = std::atof(v);
        } else if (arg == "--warmup" && (v = value())) {
            a.warmup = std::atof(v);
        } else if (arg == "--latency" && (v = value())) {
            a.latencyMs = static_cast<std::uint32_t>(std::atoi(v));
        } else if (arg == "--hosts" && (v = value())) {
            a.hosts = v;
        } else if (arg == "--etherdreams" && (v = value())) {
            a.etherDreams = std::atoi(v);
        } else if (arg == "--lasercubes" && (v = value())) {
            a.laserCubes = std::atoi(v);
        } else if (arg == "--soak") {
            // Three minutes unless a length follows.
            a.soakSeconds = 180;
            if (k + 1 < argc && std::atof(argv[k + 1]) > 0) a.soakSeconds = std::atof(argv[++k]);
        } else if (arg == "--device-period-ms" && (v = value())) {
            a.devicePeriodMs = std::atof(v);
        } else if (arg == "--slice-us" && (v = value())) {
            a.sliceUs = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--chunk-us" && (v = value())) {
            a.chunkUs = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10));
        } else if (arg == "--help" || arg == "-h") {
            return false;
        } else if (arg == "--cycle-ms" && (v = value())) {
            a.cycleMs = std::max(100, std::atoi(v));
        } else if (arg == "--fixed-latency") {
            a.autoLatency = false;
        } else if (arg == "--idle") {
            a.idle = true;
        } else if (arg == "--strict") {
            a.strict = true;
        } else if (arg == "--verbose") {
            a.verbose = true;
        } else if (arg == "--levels") {
            a.levels = true;
        } else {
            return false;
        }
    }
    if (a.controllers.empty() || a.rates.empty() || a.duration <= 0) return false;
    if (a.devicePeriodMs < 0.1 || a.devicePeriodMs > 1000 || a.chunkUs == 0 || a.chunkUs > 1'000'000) return false;
    if (a.hosts != "mixed" && a.hosts != "orvane" && a.hosts != "idn") return false;
    return true;
}

RigConfig rigConfig(const Args& a, int controllers, std::uint32_t rate) {
    RigConfig c;
    c.controllers = controllers;
    c.rate = rate;
    c.etherDreams = a.etherDreams;
    c.laserCubes = a.laserCubes;
    c.hosts = a.hosts;
    c.latencyMs = a.latencyMs;
    c.autoLatency = a.autoLatency;
    c.senders = !a.idle;
    c.verbose = a.verbose;
    c.levels = a.levels && a.verbose;  // printed only with --verbose; sampling disturbs the run
    c.devicePeriodNs = static_cast<std::int64_t>(a.devicePeriodMs * 1e6);
    c.sliceUs = a.sliceUs;
    c.chunkUs = a.chunkUs;
    return c;
}

void warmUp(double seconds) {
    auto& clock = orvane::platform::steadyClock();
    clock.sleepUntil(clock.nowNs() + static_cast<std::int64_t>(seconds * 1e9));
}

void printCpuDetail(const RunResult& r) {
    std::string groups;
    for (const auto& g : r.linkCpuByThread) groups += (groups.empty() ? "" : ", ") + g;
    std::printf("  link cpu by thread: %s\n", groups.c_str());
    if (r.outsideThreadsEnded > 0) {
        std::printf("  (%d emulator/sender threads ended in the window: their time there counts as link)\n",
                    r.outsideThreadsEnded);
    }
}

// Returns 0 when the run worked (and, with --strict, met its goals).
int runOne(const Args& a, int controllers, std::uint32_t rate) {
    PipelineRig rig(rigConfig(a, controllers, rate));
    std::string error;
    if (!rig.start(error)) {
        std::printf("pipeline n=%d rate=%u FAILED: %s\n", controllers, rate, error.c_str());
        return 2;
    }
    warmUp(a.warmup);
    const RunResult r = rig.measure(a.duration);
    if (a.idle) {
        const double per8 = r.linkCpuPercent * 8.0 / controllers;
        const bool ok = per8 < 2.0;
        std::printf(
            "idle n=%d (%s) %.1fs: link cpu=%.2f%% of one core, %.2f%% per 8 controllers [goal <2%%: %s]; "
            "process %.2f%% (emulators %.2f%%, bench %.2f%%) rss=%.1fMB threads=%d (link %d) fds=%d\n",
            controllers, rig.describe().c_str(), r.seconds, r.linkCpuPercent, per8, ok ? "ok" : "MISS", r.cpuPercent,
            r.emulatorCpuPercent, r.benchCpuPercent, r.rssMb, r.threads, r.linkThreads, r.fds);
        if (a.verbose) printCpuDetail(r);
        std::fflush(stdout);
        return (a.strict && !ok) ? 1 : 0;
    }
    const double delivered = r.sentPps > 0 ? r.deliveredPps / r.sentPps * 100.0 : 0.0;
    const bool underrunOk = r.underruns == 0 && r.emulatorUnderruns == 0;
    const double over = r.p99Ms - static_cast<double>(a.latencyMs);
    const bool latencyOk = over <= 2.0;
    std::printf(
        "pipeline n=%d rate=%u hosts=%s (%s) %.1fs: sent=%.0f/s played=%.0f/s (%.1f%%) per controller; "
        "underruns=%llu device_underruns=%llu device_overflow=%llu blank=%llu; latency to output cfg=%ums "
        "p50=%.2fms p99=%.2fms max=%.2fms (%llu samples); cpu=%.0f%% link=%.0f%% (emulators %.0f%%, senders "
        "%.0f%%, bench %.0f%%) rss=%.1fMB threads=%d (link %d) fds=%d [goals: underruns %s, p99 %s]\n",
        controllers, rate, a.hosts.c_str(), rig.describe().c_str(), r.seconds, r.sentPps, r.deliveredPps, delivered,
        static_cast<unsigned long long>(r.underruns), static_cast<unsigned long long>(r.emulatorUnderruns),
        static_cast<unsigned long long>(r.deviceOverflow), static_cast<unsigned long long>(r.blankPoints), a.latencyMs,
        r.p50Ms, r.p99Ms, r.maxMs, static_cast<unsigned long long>(r.latencySamples), r.cpuPercent, r.linkCpuPercent,
        r.emulatorCpuPercent, r.senderCpuPercent, r.benchCpuPercent, r.rssMb, r.threads, r.linkThreads, r.fds,
        underrunOk ? "ok" : "MISS",
        latencyOk ? "ok" : ("MISS +" + std::to_string(over - 2.0).substr(0, 5) + "ms").c_str());
    if (a.verbose) {
        for (const auto& line : r.perPath) std::printf("  %s\n", line.c_str());
        for (const auto& line : r.perController) std::printf("  %s\n", line.c_str());
        printCpuDetail(r);
    }
    std::fflush(stdout);
    // A run that moved no points is broken whatever the machine.
    if (r.sentPps <= 0 || r.latencySamples == 0) return 2;
    return (a.strict && !(underrunOk && latencyOk)) ? 1 : 0;
}

int soak(const Args& a) {
    auto& clock = orvane::platform::steadyClock();
    const int controllers = a.controllers.front();
    const std::uint32_t rate = a.rates.front();
    // Declared before the rig, so it still watches while the rig comes down.
    orvane::test::HangWatchdog teardown;
    PipelineRig rig(rigConfig(a, controllers, rate));
    std::string error;
    if (!rig.start(error)) {
        std::printf("soak n=%d rate=%u FAILED: %s\n", controllers, rate, error.c_str());
        return 2;
    }
    warmUp(std::min(a.warmup, 1.0));
    const ProcessLevels base = processLevels();
    const std::int64_t t0 = clock.nowNs();
    const auto total = static_cast<std::int64_t>(a.soakSeconds * 1e9);
    const std::int64_t cycle = static_cast<std::int64_t>(a.cycleMs) * 1'000'000;
    int reconnects = 0, drops = 0, updates = 0, leftOut = -1;
    // Levels at every sixth of the run, and at one third with the whole link
    // up as at the end.
    std::vector<ProcessLevels> trail;
    ProcessLevels third{};
    bool thirdTaken = false;
    for (std::int64_t step = 1;; ++step) {
        const std::int64_t at = t0 + step * cycle;
        if (at > t0 + total) break;
        clock.sleepUntil(at);
        rig.reconnectSender(static_cast<int>(step % controllers));
        ++reconnects;
        if (step % 2 == 0) {
            rig.dropDevice(static_cast<int>((step / 2) % controllers), 300'000'000);
            ++drops;
        }
        if (step % 3 == 0) {
            // Alternately leave one controller out and take it back.
            leftOut = leftOut < 0 ? static_cast<int>((step / 3) % controllers) : -1;
            if (!rig.updateLink(leftOut, error)) {
                std::printf("soak: %s\n", error.c_str());
                return 2;
            }
            ++updates;
        }
        if (clock.nowNs() - t0 >= total * static_cast<std::int64_t>(trail.size() + 1) / 6) {
            trail.push_back(processLevels());
        }
        if (!thirdTaken && leftOut < 0 && clock.nowNs() - t0 >= total / 3) {
            third = processLevels();
            thirdTaken = true;
        }
    }
    // Back to the full link with every sender connected, then let it settle.
    if (leftOut >= 0 && !rig.updateLink(-1, error)) {
        std::printf("soak: %s\n", error.c_str());
        return 2;
    }
    const bool senders = rig.waitSendersConnected(10'000'000'000);
    warmUp(1.0);
    ProcessLevels end = processLevels();
    const std::int64_t settleUntil = clock.nowNs() + 5'000'000'000;
    while ((end.threads != base.threads || end.fds > base.fds) && clock.nowNs() < settleUntil) {
        clock.sleepForMs(50);
        end = processLevels();
    }
    // Memory that start-up and the first churn brought in may stay (pools,
    // caches); what must not happen is growth after that. The measure is the
    // heap in use where the C library tells it: resident memory also grows
    // with the allocator's per-thread arenas as threads come and go, which is
    // not memory the program keeps (it stops with a single arena).
    if (!thirdTaken) third = base;
    const bool byHeap = third.heapMb >= 0 && end.heapMb >= 0;
    const double level3 = byHeap ? third.heapMb : third.rssMb;
    const double levelEnd = byHeap ? end.heapMb : end.rssMb;
    const double tolerance = std::max(1.0, level3 * 0.05);
    const bool threadsOk = end.threads == base.threads;
    // A descriptor that was open only in passing when the base was taken (a
    // connection being replaced) may be gone at the end; only growth leaks.
    const bool fdsOk = end.fds <= base.fds;
    const bool memoryOk = kSanitized || levelEnd <= level3 + tolerance;
    const RunResult r = rig.measure(std::min(2.0, std::max(0.5, a.duration)));
    const bool flowing = r.latencySamples > 0 && r.deliveredPps > 0.5 * r.sentPps;
    std::printf(
        "soak n=%d rate=%u (%s) %.0fs: %d reconnects, %d drops, %d link updates; threads %d->%d %s, fds "
        "%d->%d %s, %s %.1fMB at start, %.1fMB at 1/3 -> %.1fMB at the end (allowed +%.1fMB after 1/3) %s, "
        "rss %.1f -> %.1f -> %.1fMB; senders %s; after: played %.0f/s of %.0f/s, p99=%.2fms\n",
        controllers, rate, rig.describe().c_str(), a.soakSeconds, reconnects, drops, updates, base.threads, end.threads,
        threadsOk ? "ok" : "GREW", base.fds, end.fds, fdsOk ? "ok" : "GREW", byHeap ? "heap in use" : "rss",
        byHeap ? base.heapMb : base.rssMb, level3, levelEnd, tolerance,
        kSanitized ? "not judged (sanitizer)"
        : memoryOk ? "ok"
                   : "GREW",
        base.rssMb, third.rssMb, end.rssMb, senders ? "reconnected" : "NOT reconnected", r.deliveredPps, r.sentPps,
        r.p99Ms);
    std::string rssTrail, heapTrail, heldTrail;
    char item[32];
    trail.push_back(end);
    for (const auto& l : trail) {
        std::snprintf(item, sizeof item, " %.1f", l.rssMb);
        rssTrail += item;
        std::snprintf(item, sizeof item, " %.1f", l.heapMb);
        heapTrail += item;
        std::snprintf(item, sizeof item, " %.1f", l.heapHeldMb);
        heldTrail += item;
    }
    std::printf(
        "  by sixths of the run and after it: rss MB%s; heap in use MB%s; heap held MB%s (start: rss %.1f, "
        "heap %.1f, held %.1f)\n",
        rssTrail.c_str(), heapTrail.c_str(), heldTrail.c_str(), base.rssMb, base.heapMb, base.heapHeldMb);
    if (a.verbose) {
        for (const auto& line : r.perController) std::printf("  %s\n", line.c_str());
    }
    std::fflush(stdout);
    teardown.arm(std::chrono::seconds(30), "The soak's teardown");
    return (threadsOk && fdsOk && memoryOk && senders && flowing) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args a;
    if (!parse(argc, argv, a)) {
        usage();
        return 64;
    }
    // The link writes its persistent log into the user's data folder; keep
    // the benchmark's apart.
    orvane::test::TempDir folders;
    orvane::test::ScopedUserFolders useFolders(folders.path());

    if (a.soakSeconds > 0) return soak(a);
    int worst = 0;
    for (const int n : a.controllers) {
        for (const std::uint32_t rate : a.rates) worst = std::max(worst, runOne(a, n, rate));
    }
    return worst;
}
