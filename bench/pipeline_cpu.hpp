#pragma once
// CPU of the link alone. The benchmark's process also runs the emulated
// units ("emu-..." threads), the test senders ("send-...") and its own poller
// ("bench-...") and driver (the main thread); the link is everything else.
// Link threads come and go (sessions, restarts) and take their CPU time with
// them, so the link's share is the process's time minus that of the threads
// outside it, which are long-lived and sampled one by one.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::bench {

struct ThreadSample {
    int tid = 0;
    std::string name;
    std::int64_t cpuNs = 0;
};

// Every thread of this process now, and the process's own CPU time (ended
// threads included).
std::vector<ThreadSample> sampleThreads();
std::int64_t processCpuNs();

// Outside the link: the emulators, the senders and the benchmark itself.
bool outsideLink(std::string_view threadName);
// "idn-feed 12" and "ovp-session" alike: the name without a trailing number.
std::string threadGroup(std::string_view threadName);

struct CpuSplit {
    double processS = 0;
    double linkS = 0;
    double emulatorS = 0;  // "emu-..."
    double senderS = 0;    // "send-..."
    double benchS = 0;     // "bench-..." and the main thread
    // Threads outside the link that ended between the samples: their time
    // after the first sample is counted as the link's.
    int outsideEnded = 0;
    // The link's time by thread group; "(ended)" holds that of link threads
    // gone by the second sample.
    std::map<std::string, double> linkByGroup;
};

// Splits the process time between the samples taken at two moments.
CpuSplit splitCpu(std::int64_t processBeforeNs, const std::vector<ThreadSample>& before, std::int64_t processAfterNs,
                  const std::vector<ThreadSample>& after, int mainTid);

}  // namespace orvane::bench
