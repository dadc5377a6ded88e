/*
 * Reads CPU time per thread from /proc and for the whole process from getrusage, then divides what
 * was spent between two moments among the benchmark, the emulators, the senders and the link. A
 * caller takes sampleThreads and processCpuNs at both moments and passes the two pairs to
 * splitCpu, which matches threads by id and name. Groups are told apart by name prefix, so a
 * thread outside the link that lacks its prefix is charged to the link, unless it is the main one.
 * Nothing is kept between calls.
 */
#include "bench/pipeline_cpu.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

namespace orvane::bench {

namespace {

// Reads at most size - 1 characters, with the newline if it fits. The buffer may be left unset on
// failure, so callers must check the result.
bool readLine(const std::string& path, char* buffer, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    const bool ok = std::fgets(buffer, static_cast<int>(size), f) != nullptr;
    std::fclose(f);
    return ok;
}

// Run time in nanoseconds; from the scheduler's account where the kernel
// keeps one, else from the tick counts in stat.
std::int64_t threadCpuNs(const std::string& folder) {
    char line[512];
    if (readLine(folder + "/schedstat", line, sizeof line)) {
        char* end = nullptr;
        // The first number in schedstat is the run time in nanoseconds. If no digits were read,
        // end still equals line and the tick counts are used instead.
        const long long ns = std::strtoll(line, &end, 10);
        if (end != line) return ns;
    }
    // A thread can end between being listed and being read; it then counts as 0.
    if (!readLine(folder + "/stat", line, sizeof line)) return 0;
    // The name in parentheses may hold spaces: fields follow its last ')'.
    const std::string text(line);
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    unsigned long long utime = 0, stime = 0;
    // Skips the state and the ten numbers after it, then reads user and system ticks. Skipped
    // fields don't count in the result, so success is exactly 2.
    if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return 0;
    const long tick = ::sysconf(_SC_CLK_TCK);
    // At 100 ticks per second a tick is 10,000,000 ns, so 250 ticks give 2.5 s.
    return static_cast<std::int64_t>((utime + stime) *
                                     (1'000'000'000ULL / static_cast<unsigned long long>(tick > 0 ? tick : 100)));
}

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::vector<ThreadSample> sampleThreads() {
    std::vector<ThreadSample> out;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string folder = std::string("/proc/self/task/") + e->d_name;
        ThreadSample s;
        s.tid = std::atoi(e->d_name);
        char name[64] = {};
        // The kernel ends the name with a newline, which has to go before names are compared or
        // grouped.
        if (readLine(folder + "/comm", name, sizeof name)) {
            s.name = name;
            while (!s.name.empty() && (s.name.back() == '\n' || s.name.back() == ' ')) s.name.pop_back();
        }
        s.cpuNs = threadCpuNs(folder);
        out.push_back(std::move(s));
    }
    ::closedir(dir);
    return out;
}

std::int64_t processCpuNs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Seconds are widened to 64 bits before the multiplication, which would overflow 32 bits from
    // the third second on.
    return (static_cast<std::int64_t>(u.ru_utime.tv_sec) + u.ru_stime.tv_sec) * 1'000'000'000 +
           (static_cast<std::int64_t>(u.ru_utime.tv_usec) + u.ru_stime.tv_usec) * 1'000;
}

// Goes by name alone, so callers check for the main thread by its id.
bool outsideLink(std::string_view name) {
    return startsWith(name, "emu-") || startsWith(name, "send-") || startsWith(name, "bench-");
}

std::string threadGroup(std::string_view name) {
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
    // Separators are cut only after a number was: "idn-feed 12" becomes "idn-feed", while a name
    // ending in '-' stays whole. A name made of digits alone is kept as it is.
    if (end < name.size()) {
        while (end > 0 && (name[end - 1] == ' ' || name[end - 1] == '-' || name[end - 1] == '_')) --end;
    }
    return end == 0 ? std::string(name) : std::string(name.substr(0, end));
}

CpuSplit splitCpu(std::int64_t processBeforeNs, const std::vector<ThreadSample>& before, std::int64_t processAfterNs,
                  const std::vector<ThreadSample>& after, int mainTid) {
    CpuSplit split;
    split.processS = static_cast<double>(processAfterNs - processBeforeNs) / 1e9;
    std::unordered_map<int, const ThreadSample*> earlier;
    for (const auto& s : before) earlier[s.tid] = &s;
    double outside = 0, namedLink = 0;
    for (const auto& s : after) {
        // A thread first seen now (or a reused id under a new name) ran all
        // its time since the first sample.
        const auto it = earlier.find(s.tid);
        // Id and name must both match before the earlier time is subtracted, or a new thread under
        // a reused id would be charged too little.
        const bool same = it != earlier.end() && it->second->name == s.name;
        const double spent = static_cast<double>(s.cpuNs - (same ? it->second->cpuNs : 0)) / 1e9;
        // What remains in the map after the loop are the threads that ended between the samples.
        if (same) earlier.erase(it);
        if (s.tid == mainTid || startsWith(s.name, "bench-")) {
            split.benchS += spent;
        } else if (startsWith(s.name, "emu-")) {
            split.emulatorS += spent;
        } else if (startsWith(s.name, "send-")) {
            split.senderS += spent;
        } else {
            split.linkByGroup[threadGroup(s.name)] += spent;
            namedLink += spent;
            continue;
        }
        // Reached only by the benchmark, emulator and sender branches; the link's branch continues
        // before it.
        outside += spent;
    }
    for (const auto& [tid, s] : earlier) {
        if (tid == mainTid || outsideLink(s->name)) ++split.outsideEnded;
    }
    // With 10 s for the process, 6 s outside and 3.5 s in named link threads, the link gets 4 s
    // and "(ended)" 0.5 s.
    split.linkS = split.processS - outside;
    const double ended = split.linkS - namedLink;
    // The process and thread clocks aren't read at one instant, so a remainder of up to 0.1 ms, or
    // a negative one, is dropped.
    if (ended > 1e-4) split.linkByGroup["(ended)"] += ended;
    return split;
}

}  // namespace orvane::bench
