/*
 * Turns batches of laser points into text lines and appends them to one log file. writeIoTraceLine
 * puts a time in front of what formatIoTraceBody builds and hands the line to appendIoTraceLine,
 * which writes it under the trace mutex. Both do nothing while tracing is off, but restartIoTrace
 * does not check, so its caller has to. The switch and the path come from the current
 * ScopedIoTraceOverride if there is one, else from values worked out once per process.
 */
#include "link/io_trace.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.hpp"
#include "platform/file_replace.hpp"

namespace orvane_link {

using orvane::core::LaserPoint;

namespace {

std::mutex& traceMutex() {
    static std::mutex m;
    return m;
}

// The override in force, or null. It is a bare pointer, so the object must outlive any trace call
// that may have loaded it.
std::atomic<const ScopedIoTraceOverride*> traceOverride{nullptr};

bool processTraceEnabled() {
    static const bool enabled = isTruthyEnvironmentValue("ORVANE_LINK_TRACE_IO");
    return enabled;
}

const std::string& processTracePath() {
    static const std::string path = computeIoTracePath(orvane::platform::processEnvironment());
    return path;
}

// Needs both intensity and a colour: a point with r = 1 and i = 0 counts as blank.
bool isLit(const LaserPoint& p) { return p.i > 0.0f && (p.r > 0.0f || p.g > 0.0f || p.b > 0.0f); }

void appendUnsigned(std::string& out, std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion always fits and its error code
    // needs no check.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// Six significant digits: 0.12345678 is written as 0.123457. Points that print alike can still
// differ, which the hash shows.
void appendFloat(std::string& out, float value) {
    char buffer[48];
    // As "%g" writes in the C locale, whatever locale a plugin set.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    if (result.ec == std::errc()) out.append(buffer, result.ptr);
}

void appendHex16(std::string& out, std::uint64_t value) {
    static constexpr char digits[] = "0123456789abcdef";
    char buffer[16];
    // Filled from the last digit backwards, so leading zeros stay: 0x1f gives 000000000000001f.
    for (int k = 15; k >= 0; --k) {
        buffer[k] = digits[value & 0xF];
        value >>= 4;
    }
    out.append(buffer, sizeof buffer);
}

// Leaves out u1 and u2, though hashPoints covers them: two batches can show the same pieces and
// still have different hashes.
void appendPointPiece(std::string& out, const char* word, const LaserPoint& p) {
    out.push_back(' ');
    out.append(word).append("=(");
    const float values[] = {p.x, p.y, p.r, p.g, p.b, p.i};
    for (std::size_t k = 0; k < 6; ++k) {
        if (k != 0) out.push_back(',');
        appendFloat(out, values[k]);
    }
    out.push_back(')');
}

// Set once a failure to write was logged; cleared at each restart.
std::atomic<bool> failureReported{false};

// Writes one whole line, CR LF on every platform. The error text when the
// write failed and no failure was reported since the last restart.
std::string writeLocked(std::string_view line, bool truncate, bool* ok = nullptr) {
    std::string text;
    text.reserve(line.size() + 2);
    text.append(line).append("\r\n");
    const auto written = orvane::platform::appendFileContents(ioTracePath(), text, truncate);
    if (ok != nullptr) *ok = written.ok;
    // The exchange runs only on a failed write and returns the old flag, so the first failure
    // gives its text and later ones give an empty string. A write that succeeds in between does
    // not clear the flag.
    if (written.ok || failureReported.exchange(true)) return {};
    return written.error;
}

// Logged outside the trace mutex.
void reportFailure(const std::string& error) {
    if (!error.empty()) orvane::log::logError("[IoTrace] Cannot write the IO trace: " + error);
}

}  // namespace

// Lowers ASCII letters by hand, so the locale has no say. Nothing is trimmed: " no" with a leading
// space counts as true.
bool isTruthyValue(std::string_view value) {
    if (value.empty()) return false;
    std::string lower(value);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return !(lower == "0" || lower == "false" || lower == "off" || lower == "no");
}

bool isTruthyEnvironmentValue(std::string_view name) {
    // The copy supplies the terminating null that getenv needs and a string_view may lack.
    const char* value = std::getenv(std::string(name).c_str());
    return value != nullptr && isTruthyValue(value);
}

std::string computeIoTracePath(const orvane::platform::EnvironmentLookup& env) {
    if (env) {
        if (auto explicitPath = env("ORVANE_LINK_TRACE_PATH"); explicitPath && !explicitPath->empty()) {
            return *explicitPath;
        }
    }
    std::string folder = orvane::platform::tempDirectory(env).string();
    // With no temporary folder the bare name is used, which is relative to the working directory.
    // Returning here also keeps back() below off an empty string.
    if (folder.empty()) return std::string(kIoTraceFileName);
    if (folder.back() != '/' && folder.back() != '\\') {
        folder.push_back(static_cast<char>(std::filesystem::path::preferred_separator));
    }
    folder.append(kIoTraceFileName);
    return folder;
}

bool ioTraceEnabled() {
    // The acquire pairs with the release store in the constructor, so the override's fields are
    // complete when read here.
    if (const auto* o = traceOverride.load(std::memory_order_acquire)) return o->enabled;
    return processTraceEnabled();
}

// The reference may point into the current override, so it must not be kept beyond that object's
// life.
const std::string& ioTracePath() {
    if (const auto* o = traceOverride.load(std::memory_order_acquire)) return o->path;
    return processTracePath();
}

bool restartIoTrace() {
    std::string error;
    bool ok = false;
    {
        std::lock_guard lock(traceMutex());
        // Cleared under the lock and before the header is written, so a header that fails is
        // itself reported.
        failureReported = false;
        error = writeLocked(kIoTraceHeader, true, &ok);
    }
    reportFailure(error);
    return ok;
}

void appendIoTraceLine(std::string_view line) {
    if (!ioTraceEnabled()) return;
    std::string error;
    {
        std::lock_guard lock(traceMutex());
        error = writeLocked(line, false);
    }
    reportFailure(error);
}

std::uint64_t hashPoints(std::span<const LaserPoint> points) {
    std::uint64_t h = kPointHashStart;
    for (const auto& p : points) {
        // Taken field by field, so padding or the order of fields in the struct cannot change the
        // hash. An empty batch returns kPointHashStart. Bits are hashed, not values: 0.0 and -0.0
        // differ.
        const float channels[8] = {p.x, p.y, p.r, p.g, p.b, p.i, p.u1, p.u2};
        for (float f : channels) {
            std::uint32_t bits;
            std::memcpy(&bits, &f, sizeof bits);
            // Little-endian byte order, whatever the host's.
            for (int k = 0; k < 4; ++k) {
                h ^= (bits >> (8 * k)) & 0xFFu;
                h *= 0x100000001b3ULL;
            }
        }
    }
    return h;
}

std::string formatIoTraceBody(std::string_view phase, std::string_view targetName, std::span<const LaserPoint> points,
                              std::string_view extra) {
    std::uint64_t lit = 0, rgbNonZero = 0, iNonZero = 0, nonCenter = 0;
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto& p = points[k];
        const bool rgb = p.r > 0.0f || p.g > 0.0f || p.b > 0.0f;
        if (rgb) ++rgbNonZero;
        if (p.i > 0.0f) ++iNonZero;
        if (isLit(p)) ++lit;
        if (std::fabs(p.x) > 0.001f || std::fabs(p.y) > 0.001f) ++nonCenter;
        // The first point sets the ranges. Starting from 0 would stretch them: x values 0.5 and
        // 0.7 must give [0.5,0.7], not [0,0.7]. An empty batch keeps zeros.
        if (k == 0) {
            minX = maxX = p.x;
            minY = maxY = p.y;
        } else {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minY = std::min(minY, p.y);
            maxY = std::max(maxY, p.y);
        }
    }
    const std::uint64_t count = points.size();

    std::string line;
    line.reserve(320 + targetName.size() + extra.size());
    line.append("phase=").append(phase);
    line.append(" target=\"").append(targetName).push_back('"');
    line.append(" count=");
    appendUnsigned(line, count);
    line.append(" lit=");
    appendUnsigned(line, lit);
    line.append(" blank=");
    appendUnsigned(line, count - lit);
    line.append(" rgb_nonzero=");
    appendUnsigned(line, rgbNonZero);
    line.append(" i_nonzero=");
    appendUnsigned(line, iNonZero);
    line.append(" noncenter=");
    appendUnsigned(line, nonCenter);
    line.append(" x_range=[");
    appendFloat(line, minX);
    line.push_back(',');
    appendFloat(line, maxX);
    line.append("] y_range=[");
    appendFloat(line, minY);
    line.push_back(',');
    appendFloat(line, maxY);
    line.append("] hash=0x");
    appendHex16(line, hashPoints(points));
    if (!extra.empty()) line.append(" ").append(extra);
    // front() and back() are undefined on an empty batch. With 4 points "mid" is index 2; with one
    // point all three pieces are the same.
    if (count > 0) {
        appendPointPiece(line, "first", points.front());
        appendPointPiece(line, "mid", points[count / 2]);
        appendPointPiece(line, "last", points.back());
    }
    return line;
}

void writeIoTraceLine(std::string_view phase, std::string_view targetName, std::span<const LaserPoint> points,
                      std::string_view extra) {
    // appendIoTraceLine checks again, but leaving here saves the formatting and hashing when
    // tracing is off.
    if (!ioTraceEnabled()) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::string line = "ms=";
    // A clock set before 1970 gives a negative count, which the cast would turn into a huge
    // number. The time is taken before the mutex, so lines from several threads may not be in time
    // order.
    appendUnsigned(line, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
    line.push_back(' ');
    line.append(formatIoTraceBody(phase, targetName, points, extra));
    appendIoTraceLine(line);
}

// Overrides nest: each remembers the one before it and its destructor puts that back. They must
// therefore end in reverse order, or a destroyed one would be restored. The pointer is published
// in the body, after all fields are set.
ScopedIoTraceOverride::ScopedIoTraceOverride(bool enabledIn, std::string pathIn)
    : enabled(enabledIn), path(std::move(pathIn)), previous_(traceOverride.load(std::memory_order_acquire)) {
    traceOverride.store(this, std::memory_order_release);
}

ScopedIoTraceOverride::~ScopedIoTraceOverride() { traceOverride.store(previous_, std::memory_order_release); }

}  // namespace orvane_link
