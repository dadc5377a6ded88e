#pragma once
// The IO trace: one text line per point batch that passes through a link
// target (submissions from hosts, batches handed to controllers), with counts,
// ranges and a fingerprint of the points. Off unless ORVANE_LINK_TRACE_IO is
// set; the decision and the file path are fixed at first use.
//
// The trace mutex is taken after a target's mutex, never before.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/laser_point.hpp"
#include "platform/folders.hpp"

namespace orvane_link {

inline constexpr std::string_view kIoTraceHeader = "# Orvane Link IO trace";
inline constexpr std::string_view kIoTraceFileName = "orvane-link-io.log";

// Unset or empty: false; "0", "false", "off", "no" in any letter case: false;
// any other value: true.
bool isTruthyEnvironmentValue(std::string_view name);
bool isTruthyValue(std::string_view value);

// ORVANE_LINK_TRACE_PATH when set and not empty, else the temporary folder
// joined with "orvane-link-io.log".
std::string computeIoTracePath(const orvane::platform::EnvironmentLookup& env);

bool ioTraceEnabled();
const std::string& ioTracePath();

// Creates or empties the trace file and writes the header line; false when
// it cannot. The first failure to write after a restart is logged as an
// error, with the file and the reason; later ones are not.
bool restartIoTrace();
void writeIoTraceLine(std::string_view phase, std::string_view targetName,
                      std::span<const orvane::core::LaserPoint> points, std::string_view extra);
void appendIoTraceLine(std::string_view line);

// 64-bit FNV-1a over the 32 bytes of every point, with its own start value.
std::uint64_t hashPoints(std::span<const orvane::core::LaserPoint> points);
inline constexpr std::uint64_t kPointHashStart = 0x14650fb0739d0383ULL;

// The trace line without the leading time piece ("phase=... hash=0x...").
std::string formatIoTraceBody(std::string_view phase, std::string_view targetName,
                              std::span<const orvane::core::LaserPoint> points, std::string_view extra);

// Tests turn the trace on or off and point it at a file of their own, in
// place of the process-wide decision, for the lifetime of this object.
class ScopedIoTraceOverride {
public:
    ScopedIoTraceOverride(bool enabled, std::string path);
    ~ScopedIoTraceOverride();
    ScopedIoTraceOverride(const ScopedIoTraceOverride&) = delete;
    ScopedIoTraceOverride& operator=(const ScopedIoTraceOverride&) = delete;

    bool enabled;
    std::string path;

private:
    const ScopedIoTraceOverride* previous_;
};

}  // namespace orvane_link
