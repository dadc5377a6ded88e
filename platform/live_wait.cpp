/*
 * Times waits against two clocks and judges whether a watched thread hangs. A LiveDeadline ends at
 * its live deadline or at a wider ceiling on the steady clock, whichever comes first, and
 * sleepUntilLive approaches it in short slices, reading both clocks again before each. HangWatch
 * carries totals from one look to the next, so its samples must come in time order. The remaining
 * functions read processor time, process state and run queue waits from /proc and thread clocks,
 * and report a failed reading instead of a made-up value.
 */
#include "platform/live_wait.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

namespace orvane::platform {

std::int64_t ceilingOf(std::int64_t boundNs) {
    // Four times this is about half of INT64_MAX, so the product cannot overflow and leaves room
    // to add a clock reading. A negative bound counts as 0 and gets the minimum ceiling.
    constexpr std::int64_t kMax = INT64_MAX / 8;
    return std::max(kMinCeilingNs, 4 * std::clamp<std::int64_t>(boundNs, 0, kMax));
}

LiveMark LiveMark::now(Clock& clock) {
    LiveMark mark;
    // Live first: a reading that ends a stop cuts it before the steady one is taken.
    mark.liveNs = clock.liveNs();
    mark.steadyNs = clock.nowNs();
    return mark;
}

bool boundPassed(Clock& clock, const LiveMark& since, std::int64_t boundNs) {
    return LiveDeadline(clock, since, boundNs).passed();
}

LiveDeadline::LiveDeadline(Clock& clock, std::int64_t boundNs) : LiveDeadline(clock, LiveMark::now(clock), boundNs) {}

// Only a pointer to the clock is kept, so the clock must outlive the deadline.
LiveDeadline::LiveDeadline(Clock& clock, const LiveMark& since, std::int64_t boundNs)
    : clock_(&clock), deadlineNs_(since.liveNs + boundNs), ceilingNs_(since.steadyNs + ceilingOf(boundNs)) {}

// The ceiling is counted from this call, using the live time still left as the bound. A deadline
// already behind gives a negative bound, and passed() is true at once through the live test.
LiveDeadline LiveDeadline::at(Clock& clock, std::int64_t liveDeadlineNs) {
    const LiveMark now = LiveMark::now(clock);
    LiveDeadline deadline(clock, now, liveDeadlineNs - now.liveNs);
    deadline.deadlineNs_ = liveDeadlineNs;
    return deadline;
}

bool LiveDeadline::passed() const { return clock_->liveNs() >= deadlineNs_ || clock_->nowNs() >= ceilingNs_; }

// Gives 0 once either limit is reached. The cap makes a sleeper come back to read the live clock
// again, since that clock may have fallen behind the steady one meanwhile.
std::int64_t LiveDeadline::sliceNs() const {
    const std::int64_t left = std::min(deadlineNs_ - clock_->liveNs(), ceilingNs_ - clock_->nowNs());
    return std::clamp<std::int64_t>(left, 0, kLiveSliceNs);
}

bool sleepUntilLive(Clock& clock, std::int64_t liveDeadlineNs, const Interrupt* interrupt) {
    const LiveDeadline deadline = LiveDeadline::at(clock, liveDeadlineNs);
    for (;;) {
        // Tested before the deadline, so a raised interrupt gives false even when the time is
        // already up.
        if (interrupt != nullptr && interrupt->raised()) return false;
        const std::int64_t slice = deadline.sliceNs();
        if (slice <= 0) return true;
        if (!clock.sleepFor(slice, interrupt)) return false;
    }
}

// Carries the steady time left over to the live clock: with steady 100, deadline 130 and live 70,
// the result is 100.
std::int64_t liveDeadlineOf(Clock& clock, std::int64_t steadyDeadlineNs) {
    const std::int64_t live = clock.liveNs();
    return live + (steadyDeadlineNs - clock.nowNs());
}

HangRule HangRule::within(std::chrono::milliseconds bound) {
    const std::int64_t ns = std::chrono::nanoseconds(bound).count();
    // A bound of 500 ms gives 500,000,000 ns for the first two limits and 6,000,000,000 ns for the
    // last.
    return HangRule{ns, ns, 12 * ns};
}

HangWatch::HangWatch(const HangRule& rule, std::int64_t liveNowNs, std::int64_t steadyNowNs)
    : rule_(rule), startNs_(liveNowNs), steadyStartNs_(steadyNowNs), progressNs_(liveNowNs), lastNs_(liveNowNs) {}

// Updates the totals first, then tests the limits in a fixed order: processor time used, time had,
// idle time, overall cap. The first one reached names the verdict.
HangVerdict HangWatch::look(const HangSample& sample) {
    const std::int64_t liveNowNs = sample.liveNs;
    // A live reading older than the last one counts as no time passed, so the totals never shrink.
    const std::int64_t passedNs = std::max<std::int64_t>(0, liveNowNs - lastNs_);
    lastNs_ = std::max(lastNs_, liveNowNs);
    if (sample.cpuNs > cpuNs_) {
        cpuNs_ = sample.cpuNs;
        progressNs_ = liveNowNs;
    } else if (sample.paused) {
        progressNs_ = liveNowNs;
    }
    // The thread is new with the watch: what it waited for a processor so
    // far it waited since the watch began. One unreadable look and the rest
    // is judged by the rule without waits.
    if (sample.waitedNs < 0) waitsRead_ = false;
    if (waitsRead_) {
        const std::int64_t waitedNs = std::max<std::int64_t>(0, sample.waitedNs - waitedNs_);
        waitedNs_ = std::max(waitedNs_, sample.waitedNs);
        // Time had is the time passed less the growth in waiting: 100 ms passed with 30 ms more
        // waited adds 70 ms. During a pause nothing is added, yet waitedNs_ has moved on, so that
        // wait is not subtracted from a later look.
        if (!sample.paused) hadNs_ += std::max<std::int64_t>(0, passedNs - waitedNs);
    }
    if (cpuNs_ >= rule_.cpuNs) return HangVerdict::UsedItsTime;
    // With both limits at 1000 ms, a thread that had 1000 ms and used 950 ends as UsedItsTime, and
    // one that used 400 as NotFinished.
    if (waitsRead_ && hadNs_ >= rule_.idleNs) {
        // One on a processor nearly all the time it had spun: processor time
        // is read a tick late, so it may show a little less than it used.
        return cpuNs_ >= hadNs_ / 10 * 9 ? HangVerdict::UsedItsTime : HangVerdict::NotFinished;
    }
    if (!waitsRead_ && liveNowNs - progressNs_ >= rule_.idleNs) return HangVerdict::Idle;
    // The cap holds during a pause as well, and the steady test ends the watch even if the live
    // clock stands still.
    if (liveNowNs - startNs_ >= rule_.capNs || sample.steadyNs - steadyStartNs_ >= ceilingOf(rule_.capNs)) {
        return HangVerdict::TooSlow;
    }
    return HangVerdict::Working;
}

// From "7 (a) b) S 1 ..." the state is S and the parent 1. A missing field or a doubled space
// refuses the whole text.
std::optional<ProcessCpu> parseProcessStat(std::string_view text, long ticksPerSecond) {
    // The name in parentheses may hold anything, parentheses and spaces too:
    // the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos || ticksPerSecond <= 0) return std::nullopt;
    text.remove_prefix(close + 1);
    std::array<std::string_view, 13> fields{};  // state .. stime
    for (auto& field : fields) {
        if (text.empty() || text.front() != ' ') return std::nullopt;
        text.remove_prefix(1);
        const auto end = std::min(text.find(' '), text.size());
        field = text.substr(0, end);
        if (field.empty()) return std::nullopt;
        text.remove_prefix(end);
    }
    const auto ticks = [](std::string_view digits) -> std::optional<std::int64_t> {
        // Eighteen digits always fit in 64 bits, and so does the sum of two such values.
        if (digits.size() > 18) return std::nullopt;
        std::int64_t value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    const auto user = ticks(fields[11]);
    const auto system = ticks(fields[12]);
    if (!user || !system || fields[0].size() != 1) return std::nullopt;
    ProcessCpu cpu;
    const std::int64_t total = *user + *system;
    // Whole seconds and the remainder are converted apart, because multiplying the full total
    // first would overflow far sooner. At 100 ticks a second, 250 ticks give 2 s plus 50 ticks, or
    // 2,500,000,000 ns.
    cpu.cpuNs = total / ticksPerSecond * 1'000'000'000 + total % ticksPerSecond * 1'000'000'000 / ticksPerSecond;
    // "T" is a process stopped by a signal, "t" one stopped by a tracer.
    cpu.stopped = fields[0] == "T" || fields[0] == "t";
    if (const auto parent = ticks(fields[1])) cpu.parent = static_cast<pid_t>(*parent);
    return cpu;
}

namespace {
// Digits only, at most 18 of them: no sign, no overflow.
std::optional<std::int64_t> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// Reads a short /proc file whole, up to the buffer; none when it cannot be read.
template <std::size_t N>
std::optional<std::string_view> readShort(const std::string& path, std::array<char, N>& buffer) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    // The view points into the caller's buffer, which must outlive it.
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    if (text.back() == '\n') text.remove_suffix(1);
    return text;
}
}  // namespace

std::optional<ThreadSched> parseSchedstat(std::string_view text) {
    // "<on a processor ns> <waiting on a run queue ns> <timeslices>"
    constexpr std::size_t kMaxBytes = 64;
    if (text.size() > kMaxBytes) return std::nullopt;
    std::array<std::optional<std::int64_t>, 3> fields{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto end = std::min(text.find(' '), text.size());
        fields[i] = decimal(text.substr(0, end));
        if (!fields[i]) return std::nullopt;
        text.remove_prefix(end);
        // Exactly one space must follow each field but the last; the check after the loop refuses
        // whatever is left over.
        if (i + 1 < fields.size()) {
            if (text.empty()) return std::nullopt;
            text.remove_prefix(1);
        }
    }
    if (!text.empty()) return std::nullopt;
    // Every field was checked as it was read.
    return ThreadSched{*fields[1]};  // NOLINT(bugprone-unchecked-optional-access)
}

std::optional<ThreadSched> readThreadSched(pid_t pid, pid_t tid) {
    std::array<char, 128> buffer{};
    const auto text = readShort("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat", buffer);
    if (!text) return std::nullopt;
    return parseSchedstat(*text);
}

pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::optional<ProcessCpu> readProcessCpu(pid_t pid) {
    std::array<char, 1024> buffer{};
    const auto text = readShort("/proc/" + std::to_string(pid) + "/stat", buffer);
    if (!text) return std::nullopt;
    // If sysconf fails it returns -1, which the parser refuses.
    return parseProcessStat(*text, ::sysconf(_SC_CLK_TCK));
}

std::optional<clockid_t> currentThreadCpuClock() {
    clockid_t clock{};
    // The id names this very thread's clock, so another thread can read it too;
    // CLOCK_THREAD_CPUTIME_ID would mean whichever thread asks.
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return std::nullopt;
    return clock;
}

std::int64_t readCpuClockNs(clockid_t clock) {
    timespec ts{};
    // -1 marks a failed reading, as processor time itself is not negative.
    if (::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace orvane::platform
