#pragma once
// The whole pipeline on one machine: emulated Ether Dream and LaserCube units
// on their own loopback addresses plus in-process devices, a LinkRuntime that
// discovers and links them all, both virtual controller hosts ("orvane" and
// an IDN host on a free loopback port), and one test sender per controller
// streaming tagged points at a fixed rate. Everything stays on 127.0.0.0/8.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/pipeline_probe.hpp"

namespace orvane::bench {

struct RigConfig {
    int controllers = 1;
    std::uint32_t rate = 30000;
    int etherDreams = -1;         // -1: min(2, controllers)
    int laserCubes = -1;          // -1: one when there are three or more controllers
    std::string hosts = "mixed";  // "orvane", "idn" or "mixed" (alternating)
    std::uint32_t latencyMs = 50;
    bool autoLatency = true;
    bool senders = true;
    // In-process devices pull a batch this often, as a USB frame device
    // takes a frame about every 10 ms.
    std::int64_t devicePeriodNs = 10'000'000;
    std::uint32_t chunkUs = 10000;  // what a sender writes at a time
    std::uint32_t sliceUs = 15000;  // the IDN host's slices
    int senderThreads = 0;          // 0: one per eight senders, at most four
    bool verbose = false;
    bool levels = false;  // sample what the targets hold through the window
};

struct RunResult {
    double seconds = 0;
    double sentPps = 0;       // per controller
    double deliveredPps = 0;  // per controller
    std::uint64_t underruns = 0;
    std::uint64_t emulatorUnderruns = 0;
    std::uint64_t deviceOverflow = 0;  // points an emulated unit had no room for
    std::uint64_t blankPoints = 0;
    std::uint64_t unmatched = 0;
    double p50Ms = 0, p99Ms = 0, maxMs = 0;
    std::uint64_t latencySamples = 0;
    // Of one core: the whole process, and its parts.
    double cpuPercent = 0;
    double linkCpuPercent = 0;  // the process less emulators, senders and the benchmark
    double emulatorCpuPercent = 0;
    double senderCpuPercent = 0;
    double benchCpuPercent = 0;   // the poller and the main thread
    int outsideThreadsEnded = 0;  // counted as link (see pipeline_cpu.hpp)
    // The link's CPU by thread group, largest first: "name 12.3%".
    std::vector<std::string> linkCpuByThread;
    double rssMb = 0;
    int threads = 0;
    int linkThreads = 0;  // those not outside the link (pipeline_cpu.hpp)
    int fds = 0;
    // Per path ("<device kind> via <host> (controllers)") and per controller
    // ("<id> <device kind> via <host>"): played, p50, p99, max, underruns of
    // the target and of the device, points the target dropped.
    std::vector<std::string> perPath;
    std::vector<std::string> perController;
};

struct ProcessLevels {
    int threads = 0;
    int fds = 0;
    double rssMb = 0;
    double heapMb = -1;      // allocated and not freed (-1: not known here)
    double heapHeldMb = -1;  // what the allocator holds from the system for it
};
// Returns freed memory to the system first where the C library keeps it in
// per-thread arenas, so that resident memory is what is in use.
ProcessLevels processLevels();

class PipelineRig {
public:
    explicit PipelineRig(RigConfig config);
    ~PipelineRig();
    PipelineRig(const PipelineRig&) = delete;
    PipelineRig& operator=(const PipelineRig&) = delete;

    // Starts the units, scans, links every controller and connects the senders.
    bool start(std::string& error);
    // Measures for `seconds` after the current moment.
    RunResult measure(double seconds);
    void stop();

    // --- faults for the soak run (any thread but the senders') ---
    int controllerCount() const;
    // Sender k closes its session and opens a new one.
    void reconnectSender(int k);
    // Device k drops off the network (or goes silent) and returns.
    void dropDevice(int k, std::int64_t forNs);
    // Links every controller but `k` (-1: all), in place.
    bool updateLink(int leaveOut, std::string& error);
    // Waits until every sender has a live session (bounded).
    bool waitSendersConnected(std::int64_t timeoutNs);
    std::string describe() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::bench
