// One EtherDreamController streaming to the emulated unit on loopback, on the
// real clock, for a stretch of wall time at each rate: underflows of the
// unit, data commands per second, points per command, the buffer the unit
// still held when each command arrived, worker wake-ups (clock sleeps and
// voluntary context switches of the worker thread) and worker CPU. With
// --busy N it first starts N busy-looping child processes (and stops them by
// their ids afterwards), to see the stream on a loaded machine.
//
//   etherdream_rate_bench [--seconds S] [--rates 30000,100000] [--busy N|auto] [--revision R]
//
// auto = cores minus two. Beside the stream a stall detector thread (at the
// worker's priority) sleeps 1 ms at a time and records how late it wakes: a
// whole-process or machine stall shows there too, a fault of the driver or
// the unit does not. Every run-dry of the unit is printed with what each side
// saw in the 200 ms before it: the driver's writes and replies (through a
// recording transport), the worker's late wake-ups, the unit's arrivals and
// the detector's lateness. With ED_TRACE set, each of those events is listed.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "core/net/byte_order.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "platform/clock.hpp"
#include "platform/thread_priority.hpp"
#include "test_support/etherdream/emulated_unit_info.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"

namespace {

using namespace orvane;

// The real clock, counting the sleeps of one thread.
class CountingClock final : public platform::Clock {
public:
    std::int64_t nowNs() const override { return real_.nowNs(); }
    bool sleepUntil(std::int64_t deadlineNs, const platform::Interrupt* interrupt) override {
        if (std::this_thread::get_id() != watched_.load(std::memory_order_acquire))
            return real_.sleepUntil(deadlineNs, interrupt);
        sleeps_.fetch_add(1, std::memory_order_relaxed);
        const std::int64_t asked = real_.nowNs();
        const SchedStat before = schedStat();
        const int cpuBefore = sched_getcpu();
        const bool reached = real_.sleepUntil(deadlineNs, interrupt);
        const std::int64_t woke = real_.nowNs();
        // Late wake-ups and long sleeps are what could leave the unit dry.
        if (woke - deadlineNs > 1'000'000 || deadlineNs - asked > 20'000'000) {
            const SchedStat after = schedStat();
            std::lock_guard lock(mutex_);
            if (wakes_.size() < kMaxWakes)
                wakes_.push_back({asked, deadlineNs, woke, after.waitNs - before.waitNs, cpuBefore, sched_getcpu()});
        }
        return reached;
    }
    void watch(std::thread::id id) { watched_.store(id, std::memory_order_release); }
    std::uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }

    struct Wake {
        std::int64_t asked, deadline, woke;
        std::int64_t runQueueNs;  // spent runnable but not running (the kernel's schedstat)
        int cpuBefore, cpuAfter;
    };
    std::vector<Wake> takeWakes() {
        std::lock_guard lock(mutex_);
        std::vector<Wake> out;
        out.swap(wakes_);
        return out;
    }

private:
    struct SchedStat {
        std::int64_t runNs = 0, waitNs = 0;
    };
    // This thread's time on a processor and waiting for one. The file is
    // opened once per thread (the link resolves to the thread that opens
    // it) and read again from its start each time.
    static SchedStat schedStat() {
        struct File {
            int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
            ~File() {
                if (fd >= 0) ::close(fd);
            }
        };
        thread_local const File file;
        const int fd = file.fd;
        SchedStat s;
        char text[128];
        const ssize_t n = fd >= 0 ? ::pread(fd, text, sizeof text - 1, 0) : -1;
        if (n <= 0) return s;
        text[n] = '\0';
        long long run = 0, wait = 0;
        if (std::sscanf(text, "%lld %lld", &run, &wait) == 2) s = {run, wait};
        return s;
    }
    static constexpr std::size_t kMaxWakes = 100000;
    platform::SteadyClock real_;
    std::atomic<std::thread::id> watched_{};
    std::atomic<std::uint64_t> sleeps_{0};
    std::mutex mutex_;
    std::vector<Wake> wakes_;
};

std::int64_t steadyNs() { return platform::SteadyClock().nowNs(); }

// The TCP transport, recording when each command was written and when its
// reply came in.
class RecordingTransport final : public etherdream::EtherDreamTransport {
public:
    struct Write {
        std::uint8_t command = 0;
        std::size_t points = 0;
        std::int64_t start = 0, end = 0, replied = 0;
    };

    RecordingTransport()
        : tcp_(
              etherdream::makeTcpTransport(std::chrono::milliseconds(etherdream::EtherDreamController::kIoTimeoutMs))) {
    }

    std::error_code connect(const asio::ip::address& address, std::uint16_t port,
                            std::chrono::milliseconds timeout) override {
        return tcp_->connect(address, port, timeout);
    }
    std::error_code writeAll(const std::uint8_t* data, std::size_t size) override {
        Write w;
        w.command = size > 0 ? data[0] : 0;
        if (w.command == etherdream::kCmdData && size >= 3) w.points = net::read_u16_le(data + 1);
        w.start = steadyNs();
        const auto ec = tcp_->writeAll(data, size);
        w.end = steadyNs();
        pending_ = w;
        return ec;
    }
    std::error_code readExact(std::uint8_t* data, std::size_t size, std::size_t* got) override {
        const auto ec = tcp_->readExact(data, size, got);
        if (pending_.start != 0) {
            pending_.replied = steadyNs();
            std::lock_guard lock(mutex_);
            if (writes_.size() < kMaxWrites) writes_.push_back(pending_);
            pending_ = {};
        }
        return ec;
    }
    bool isConnected() override { return tcp_->isConnected(); }
    bool isOpen() override { return tcp_->isOpen(); }
    void close() override { tcp_->close(); }

    std::vector<Write> take() {
        std::lock_guard lock(mutex_);
        std::vector<Write> out;
        out.swap(writes_);
        return out;
    }

private:
    static constexpr std::size_t kMaxWrites = 1'000'000;
    std::unique_ptr<etherdream::EtherDreamTransport> tcp_;
    Write pending_;  // worker only
    std::mutex mutex_;
    std::vector<Write> writes_;
};

// Sleeps 1 ms at a time at the worker's priority and records how late it
// wakes; lateness the driver's worker and the unit share comes from the
// machine, not from either of them.
class StallDetector {
public:
    struct Late {
        std::int64_t at = 0;    // when it woke
        std::int64_t late = 0;  // past the 1 ms it asked for
    };

    StallDetector() : thread_([this] { loop(); }) {}
    ~StallDetector() {
        stop_.store(true, std::memory_order_release);
        thread_.join();
    }
    std::vector<Late> take() {
        std::lock_guard lock(mutex_);
        std::vector<Late> out;
        out.swap(late_);
        return out;
    }
    std::int64_t maxLateNs() const { return max_.load(std::memory_order_relaxed); }
    void resetMax() { max_.store(0, std::memory_order_relaxed); }

private:
    void loop() {
        platform::ThreadPriorityBoost boost;
        while (!stop_.load(std::memory_order_acquire)) {
            const std::int64_t asked = steadyNs();
            timespec ts{0, 1'000'000};
            nanosleep(&ts, nullptr);
            const std::int64_t late = steadyNs() - asked - 1'000'000;
            if (late > max_.load(std::memory_order_relaxed)) max_.store(late, std::memory_order_relaxed);
            if (late > 1'000'000) {
                std::lock_guard lock(mutex_);
                if (late_.size() < 1'000'000) late_.push_back({asked + 1'000'000 + late, late});
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> max_{0};
    std::mutex mutex_;
    std::vector<Late> late_;
    std::thread thread_;
};

// `sorted` ascending.
double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(static_cast<double>(sorted.size()) * p))];
}

std::int64_t threadCpuNs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Scheduling priority and nice value of a thread (fields 18 and 19 of its stat).
std::string schedulingOf(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return "?";
    std::stringstream fields(text.substr(close + 2));
    std::string f;
    std::vector<std::string> v;
    while (fields >> f) v.push_back(f);
    if (v.size() < 17) return "?";
    return "prio " + v[15] + " nice " + v[16];
}

long voluntarySwitches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return 0;
}

struct Worker {
    std::atomic<bool> known{false};
    clockid_t cpuClock{};
    pid_t tid = 0;
};

struct Result {
    std::uint32_t rate = 0;
    double seconds = 0;
    std::size_t underflows = 0;
    double dataPerSecond = 0;
    double pointsPerData = 0;
    double sleepsPerSecond = 0;
    double switchesPerSecond = 0;
    double cpuPercent = 0;
    double leftMedianMs = 0;
    double leftMinMs = 0;
    double gapP99Ms = 0;
    double gapP999Ms = 0;
    double gapMaxMs = 0;
    double wakeLateMaxMs = 0;  // worker's latest wake-up
    std::size_t wakesOver10Ms = 0;
    double wakeQueuedShare = 0;  // of the lateness of those wakes, the share spent runnable in the run queue
    double stallMaxMs = 0;
    double stallP999Ms = 0;
    std::size_t stallsOver10Ms = 0;
    double playedShare = 0;  // points accepted / points due at the rate
    std::string scheduling;
};

// Everything seen during one run, on the steady clock.
struct Seen {
    std::vector<test::EtherDreamReceivedCommand> arrivals;
    std::vector<test::EtherDreamUnderrun> underruns;
    std::vector<RecordingTransport::Write> writes;
    std::vector<CountingClock::Wake> wakes;
    std::vector<StallDetector::Late> stalls;
};

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// What most likely left the unit dry.
enum class DryCause { WorkerQueued, WorkerStalled, ReplyLate, Other };

// What each side saw in the 200 ms before one run-dry.
DryCause explainUnderrun(const Seen& seen, const test::EtherDreamUnderrun& u, std::int64_t t0, std::uint32_t rate,
                         bool list) {
    const std::int64_t from = u.dryNs - 200'000'000;
    const std::int64_t to = u.seenNs;
    auto in = [&](std::int64_t t) { return t >= from && t <= to; };
    std::printf("  run-dry at %.1f ms into the run, noticed %.2f ms later\n", ms(u.dryNs - t0), ms(u.seenNs - u.dryNs));
    // Driver writes: the last data write before the dry moment and the
    // longest spell between writes.
    std::int64_t lastWrite = 0, maxWriteGap = 0, prevWrite = 0, maxWriteTook = 0, maxReply = 0;
    for (const auto& w : seen.writes) {
        if (!in(w.start)) continue;
        if (list)
            std::printf("    driver  %+8.2f ms write %c %4zu pts took %.2f ms, reply after %.2f ms\n",
                        ms(w.start - u.dryNs), w.command, w.points, ms(w.end - w.start), ms(w.replied - w.end));
        if (prevWrite != 0) maxWriteGap = std::max(maxWriteGap, w.start - prevWrite);
        prevWrite = w.start;
        if (w.start <= u.dryNs) lastWrite = w.start;
        maxWriteTook = std::max(maxWriteTook, w.end - w.start);
        maxReply = std::max(maxReply, w.replied - w.end);
    }
    std::int64_t lastArrival = 0, maxArrivalGap = 0, prevArrival = 0, maxReadLag = 0;
    for (const auto& c : seen.arrivals) {
        if (!in(c.timeNs)) continue;
        if (list)
            std::printf("    unit    %+8.2f ms got %c %4zu pts (first byte %+.2f ms), held %u (%.2f ms)\n",
                        ms(c.timeNs - u.dryNs), c.command, c.points, ms(c.firstByteNs - u.dryNs), c.fullnessBefore,
                        1000.0 * c.fullnessBefore / rate);
        if (prevArrival != 0) maxArrivalGap = std::max(maxArrivalGap, c.timeNs - prevArrival);
        prevArrival = c.timeNs;
        if (c.timeNs <= u.dryNs) lastArrival = c.timeNs;
        maxReadLag = std::max(maxReadLag, c.timeNs - c.firstByteNs);
    }
    std::int64_t maxWakeLate = 0, longestSleep = 0, maxWakeQueued = 0;
    for (const auto& w : seen.wakes) {
        if (!in(w.woke)) continue;
        if (list)
            std::printf(
                "    worker  %+8.2f ms woke %.2f ms late from a %.2f ms sleep, %.2f ms runnable in the"
                " run queue, cpu %d -> %d\n",
                ms(w.woke - u.dryNs), ms(w.woke - w.deadline), ms(w.deadline - w.asked), ms(w.runQueueNs), w.cpuBefore,
                w.cpuAfter);
        if (w.woke - w.deadline > maxWakeLate) maxWakeQueued = w.runQueueNs;
        maxWakeLate = std::max(maxWakeLate, w.woke - w.deadline);
        longestSleep = std::max(longestSleep, w.deadline - w.asked);
    }
    std::int64_t maxStall = 0;
    for (const auto& s : seen.stalls) {
        if (!in(s.at)) continue;
        if (list) std::printf("    detector%+8.2f ms woke %.2f ms late\n", ms(s.at - u.dryNs), ms(s.late));
        maxStall = std::max(maxStall, s.late);
    }
    std::printf(
        "    driver: last write %.2f ms before, longest spell between writes %.2f ms, slowest write %.2f ms,"
        " slowest reply %.2f ms; worker woke up to %.2f ms late (%.2f ms of it runnable in the run queue;"
        " longest sleep asked %.2f ms)\n",
        lastWrite ? ms(u.dryNs - lastWrite) : -1.0, ms(maxWriteGap), ms(maxWriteTook), ms(maxReply), ms(maxWakeLate),
        ms(maxWakeQueued), ms(longestSleep));
    std::printf(
        "    unit: last arrival %.2f ms before, longest spell between arrivals %.2f ms, slowest read %.2f ms;"
        " stall detector up to %.2f ms late\n",
        lastArrival ? ms(u.dryNs - lastArrival) : -1.0, ms(maxArrivalGap), ms(maxReadLag), ms(maxStall));
    // The worker woke more than 5 ms late: runnable in the run queue for
    // most of it (other threads held the processors) or not even queued
    // (its processor itself did not run).
    if (maxWakeLate > 5'000'000)
        return 2 * maxWakeQueued >= maxWakeLate ? DryCause::WorkerQueued : DryCause::WorkerStalled;
    if (maxReply > 5'000'000) return DryCause::ReplyLate;
    return DryCause::Other;
}

Result runOnce(std::uint32_t rate, double seconds, std::uint16_t revision) {
    CountingClock clock;
    platform::ScopedClockOverride useClock(clock);
    core::ScopedControllerTiming timing(0, 2000);  // a running link's output latency

    test::EtherDreamEmulatorConfig config;
    config.address = "127.0.0.2";
    config.hardwareRevision = revision;
    config.maxPointRate = 100000;
    config.raisePriority = true;
    config.judgeAtArrival = true;  // the unit's thread shares the host; a real unit does not
    test::EtherDreamEmulator unit(config);

    const auto info = test::etherDreamInfoFor(unit);

    Worker worker;
    std::uint64_t next = 0;
    auto transport = std::make_unique<RecordingTransport>();
    RecordingTransport& recorder = *transport;
    auto controller = std::make_shared<etherdream::EtherDreamController>(info, std::move(transport));
    controller->setPointCallback([&](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
        if (!worker.known.load(std::memory_order_acquire)) {
            pthread_getcpuclockid(pthread_self(), &worker.cpuClock);
            worker.tid = static_cast<pid_t>(syscall(SYS_gettid));
            clock.watch(std::this_thread::get_id());
            worker.known.store(true, std::memory_order_release);
        }
        for (std::uint64_t k = 0; k < request.needMin; ++k, ++next) {
            const float x = static_cast<float>(next % 2000) / 1000.0f - 1.0f;
            out.push_back(core::LaserPoint{x, -x, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f});
        }
    });
    controller->setPointRate(rate);
    controller->setOutputEnabled(true);
    controller->connect(info);
    controller->startThread();
    const auto startDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((unit.status().playbackState != 2 || !worker.known.load()) &&
           std::chrono::steady_clock::now() < startDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    StallDetector detector;
    // Settle, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unit.clearRecords();
    recorder.take();
    clock.takeWakes();
    detector.take();
    detector.resetMax();
    const auto cpu0 = threadCpuNs(worker.cpuClock);
    const auto switches0 = voluntarySwitches(worker.tid);
    const auto sleeps0 = clock.sleeps();
    const auto t0 = std::chrono::steady_clock::now();
    const std::int64_t t0Ns = steadyNs();

    Seen seen;
    std::vector<double> leftMs;
    std::vector<double> gapsMs;  // between consecutive commands at the unit
    std::int64_t lastArrival = 0;
    std::size_t dataCommands = 0;
    std::size_t points = 0;
    const auto end = t0 + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto records = unit.takeRecords();
        for (const auto& c : records.commands) {
            if (lastArrival != 0) gapsMs.push_back(static_cast<double>(c.timeNs - lastArrival) / 1e6);
            lastArrival = c.timeNs;
            seen.arrivals.push_back(c);
            if (c.command != 'd') continue;
            ++dataCommands;
            if (c.accepted) points += c.points;
            if (c.playbackBefore == 2) leftMs.push_back(1000.0 * c.fullnessBefore / rate);
        }
        seen.underruns.insert(seen.underruns.end(), records.underruns.begin(), records.underruns.end());
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto cpu1 = threadCpuNs(worker.cpuClock);
    const auto switches1 = voluntarySwitches(worker.tid);
    const auto sleeps1 = clock.sleeps();
    const auto stats = unit.stats();
    const std::string scheduling = schedulingOf(worker.tid);
    const double stallMaxMs = ms(detector.maxLateNs());
    seen.stalls = detector.take();
    controller->stopThread();
    seen.writes = recorder.take();
    seen.wakes = clock.takeWakes();
    controller.reset();

    const bool list = std::getenv("ED_TRACE") != nullptr;
    std::size_t causes[4] = {};
    for (const auto& u : seen.underruns) ++causes[static_cast<int>(explainUnderrun(seen, u, t0Ns, rate, list))];
    if (!seen.underruns.empty())
        std::printf(
            "  run-dry causes: worker woke late, waiting for a processor %zu; worker woke late, not queued"
            " (processor stalled) %zu; a reply came late %zu; other %zu\n",
            causes[0], causes[1], causes[2], causes[3]);

    Result r;
    r.rate = rate;
    r.seconds = wall;
    r.underflows = stats.underruns;
    r.dataPerSecond = static_cast<double>(dataCommands) / wall;
    r.pointsPerData = dataCommands ? static_cast<double>(points) / static_cast<double>(dataCommands) : 0.0;
    r.sleepsPerSecond = static_cast<double>(sleeps1 - sleeps0) / wall;
    r.switchesPerSecond = static_cast<double>(switches1 - switches0) / wall;
    r.cpuPercent = 100.0 * static_cast<double>(cpu1 - cpu0) / (wall * 1e9);
    if (!leftMs.empty()) {
        std::sort(leftMs.begin(), leftMs.end());
        r.leftMedianMs = leftMs[leftMs.size() / 2];
        r.leftMinMs = leftMs.front();
    }
    std::sort(gapsMs.begin(), gapsMs.end());
    r.gapP99Ms = percentile(gapsMs, 0.99);
    r.gapP999Ms = percentile(gapsMs, 0.999);
    r.gapMaxMs = gapsMs.empty() ? 0.0 : gapsMs.back();
    // The detector wakes about 1000 times a second; only its late wakes
    // were kept, so its p99.9 is the late wake at that rank, else under 1 ms.
    std::vector<double> lateMs;
    for (const auto& s : seen.stalls) lateMs.push_back(ms(s.late));
    std::sort(lateMs.begin(), lateMs.end(), std::greater<>());
    const auto rank = static_cast<std::size_t>(wall);  // 1 in 1000 of about 1000 wakes a second
    r.stallP999Ms = rank < lateMs.size() ? lateMs[rank] : 0.0;
    r.stallMaxMs = stallMaxMs;
    r.stallsOver10Ms = static_cast<std::size_t>(
        std::count_if(lateMs.begin(), lateMs.end(), [](double v) { return v > 10.0; }));
    std::int64_t lateSum = 0, queuedSum = 0;
    for (const auto& w : seen.wakes) {
        const std::int64_t late = w.woke - w.deadline;
        r.wakeLateMaxMs = std::max(r.wakeLateMaxMs, ms(late));
        if (late <= 10'000'000) continue;
        ++r.wakesOver10Ms;
        lateSum += late;
        queuedSum += std::min(late, w.runQueueNs);
    }
    r.wakeQueuedShare = lateSum > 0 ? static_cast<double>(queuedSum) / static_cast<double>(lateSum) : 0.0;
    r.playedShare = static_cast<double>(points) / (wall * rate);
    r.scheduling = scheduling;
    return r;
}

std::vector<pid_t> startBusyLoops(int count) {
    std::vector<pid_t> children;
    for (int k = 0; k < count; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            volatile std::uint64_t spin = 0;
            for (;;) spin = spin + 1;
        }
        if (pid > 0) children.push_back(pid);
    }
    return children;
}

void stopBusyLoops(const std::vector<pid_t>& children) {
    for (const pid_t pid : children) kill(pid, SIGKILL);
    for (const pid_t pid : children) waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::vector<std::uint32_t> rates{30000, 100000};
    int busy = 0;
    std::uint16_t revision = 20;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool hasValue = a + 1 < argc;
        if (arg == "--seconds" && hasValue) {
            seconds = std::atof(argv[++a]);
        } else if (arg == "--rates" && hasValue) {
            rates.clear();
            std::stringstream list(argv[++a]);
            std::string item;
            while (std::getline(list, item, ',')) rates.push_back(static_cast<std::uint32_t>(std::stoul(item)));
        } else if (arg == "--busy" && hasValue) {
            const std::string value = argv[++a];
            busy = value == "auto" ? std::max(0, static_cast<int>(std::thread::hardware_concurrency()) - 2)
                                   : std::atoi(value.c_str());
        } else if (arg == "--revision" && hasValue) {
            revision = static_cast<std::uint16_t>(std::atoi(argv[++a]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--rates a,b] [--busy N|auto] [--revision R]\n", argv[0]);
            return 2;
        }
    }
    log::setSinks([](std::string_view) {}, [](std::string_view) {});
    const auto children = startBusyLoops(busy);
    std::printf("busy loops %d, %.0f s per rate, hardware revision %u\n", busy, seconds, revision);
    std::printf("%8s %6s %10s %8s %9s %9s %10s %8s %9s %9s %7s\n", "rate", "s", "underflows", "d/s", "pts/d",
                "sleeps/s", "switches/s", "cpu%", "left p50", "left min", "played");
    for (const auto rate : rates) {
        const Result r = runOnce(rate, seconds, revision);
        std::printf("%8u %6.1f %10zu %8.1f %9.1f %9.1f %10.1f %8.2f %7.2fms %7.2fms %6.1f%%\n", r.rate, r.seconds,
                    r.underflows, r.dataPerSecond, r.pointsPerData, r.sleepsPerSecond, r.switchesPerSecond,
                    r.cpuPercent, r.leftMedianMs, r.leftMinMs, 100.0 * r.playedShare);
        std::printf("         worker thread: %s; gap between commands p99 %.2f ms, p99.9 %.2f ms, max %.2f ms\n",
                    r.scheduling.c_str(), r.gapP99Ms, r.gapP999Ms, r.gapMaxMs);
        std::printf(
            "         worker: woke up to %.2f ms late, %zu times over 10 ms (%.0f %% of that lateness"
            " runnable in the run queue)\n",
            r.wakeLateMaxMs, r.wakesOver10Ms, 100.0 * r.wakeQueuedShare);
        std::printf("         stall detector: late p99.9 %.2f ms, max %.2f ms, %zu wakes over 10 ms late\n",
                    r.stallP999Ms, r.stallMaxMs, r.stallsOver10Ms);
        std::fflush(stdout);
    }
    stopBusyLoops(children);
    log::resetSinks();
    return 0;
}
