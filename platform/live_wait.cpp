#include "platform/live_wait.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

namespace orvane::platform {

LiveDeadline::LiveDeadline(Clock& clock, std::int64_t boundNs)
    : clock_(&clock), deadlineNs_(clock.liveNs() + boundNs) {}

LiveDeadline LiveDeadline::at(Clock& clock, std::int64_t liveDeadlineNs) {
    LiveDeadline deadline;
    deadline.clock_ = &clock;
    deadline.deadlineNs_ = liveDeadlineNs;
    return deadline;
}

std::int64_t LiveDeadline::sliceNs() const {
    return std::clamp<std::int64_t>(deadlineNs_ - clock_->liveNs(), 0, kLiveSliceNs);
}

bool sleepUntilLive(Clock& clock, std::int64_t liveDeadlineNs, const Interrupt* interrupt) {
    const LiveDeadline deadline = LiveDeadline::at(clock, liveDeadlineNs);
    for (;;) {
        if (interrupt != nullptr && interrupt->raised()) return false;
        const std::int64_t slice = deadline.sliceNs();
        if (slice <= 0) return true;
        if (!clock.sleepFor(slice, interrupt)) return false;
    }
}

std::int64_t liveDeadlineOf(Clock& clock, std::int64_t steadyDeadlineNs) {
    const std::int64_t live = clock.liveNs();
    return live + (steadyDeadlineNs - clock.nowNs());
}

HangRule HangRule::within(std::chrono::milliseconds bound) {
    const std::int64_t ns = std::chrono::nanoseconds(bound).count();
    return HangRule{ns, ns, 12 * ns};
}

HangWatch::HangWatch(const HangRule& rule, std::int64_t liveNowNs)
    : rule_(rule), startNs_(liveNowNs), progressNs_(liveNowNs) {}

HangVerdict HangWatch::look(std::int64_t cpuNs, std::int64_t liveNowNs, bool paused) {
    if (cpuNs > cpuNs_) {
        cpuNs_ = cpuNs;
        progressNs_ = liveNowNs;
    } else if (paused) {
        progressNs_ = liveNowNs;
    }
    if (cpuNs_ >= rule_.cpuNs) return HangVerdict::UsedItsTime;
    if (liveNowNs - progressNs_ >= rule_.idleNs) return HangVerdict::Idle;
    if (liveNowNs - startNs_ >= rule_.capNs) return HangVerdict::TooSlow;
    return HangVerdict::Working;
}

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
    cpu.cpuNs = total / ticksPerSecond * 1'000'000'000 + total % ticksPerSecond * 1'000'000'000 / ticksPerSecond;
    cpu.stopped = fields[0] == "T" || fields[0] == "t";
    return cpu;
}

std::optional<ProcessCpu> readProcessCpu(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::array<char, 1024> buffer{};
    ssize_t n = 0;
    do {
        n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(n));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return parseProcessStat(text, ::sysconf(_SC_CLK_TCK));
}

std::optional<clockid_t> currentThreadCpuClock() {
    clockid_t clock{};
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return std::nullopt;
    return clock;
}

std::int64_t readCpuClockNs(clockid_t clock) {
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace orvane::platform
