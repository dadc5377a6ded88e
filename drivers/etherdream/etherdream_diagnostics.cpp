// Diagnostics of the Ether Dream controller: the TX history embedded in its
// diagnostic lines, the TX and RX lines, starvation and low-buffer bookkeeping
// after each point request, and the once-a-second health window.

#include "drivers/etherdream/etherdream_diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

#include "core/log.hpp"
#include "core/net/byte_order.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "platform/clock.hpp"

namespace orvane::etherdream {

namespace {

// A health window closes on the first check at least this long after it opened, so a window may
// run longer but never shorter.
constexpr std::int64_t kHealthWindowNs = 1'000'000'000;
// Shared by the acknowledgement and the miss path through lastStarvationLogTime_, so a line from
// one also holds back the other.
constexpr std::int64_t kStarvationLogThrottleNs = 500'000'000;
// The 3-byte header is the command plus a 16-bit point count, which leaves 18 bytes for the first
// point.
constexpr std::size_t kDataHexBytes = 21;  // header and first point

// Keeps the fraction: 2'500'000 ns becomes 2.5, which the duration rings and the tenths in the log
// lines rely on.
double nsToMs(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

}  // namespace

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

void EtherDreamTxHistory::clear() {
    // Emptying the slots also drops their valid flags, so find() cannot return a record from
    // before the clear.
    slots_ = {};
    index_ = 0;
}

// Works as a ring: after slot 7 the index wraps to 0 and the oldest record is overwritten. The
// slot comes back with valid false, so find() skips it until the caller sets that flag. The
// reference stays in the ring, and the eighth call after this one reuses the same slot.
EtherDreamTxRecord& EtherDreamTxHistory::next() {
    EtherDreamTxRecord& slot = slots_[static_cast<std::size_t>(index_)];
    index_ = (index_ + 1) % kSlots;
    slot = {};
    return slot;
}

// The valid check matters because an unused slot has seq 0 and would otherwise match a search for
// sequence 0. The pointer refers into the ring, so its contents change once next() reaches that
// slot again.
const EtherDreamTxRecord* EtherDreamTxHistory::find(std::uint64_t seq) const {
    for (const auto& slot : slots_) {
        if (slot.valid && slot.seq == seq) return &slot;
    }
    return nullptr;
}

std::string txRecordText(const EtherDreamTxRecord* r, std::int64_t nowNs) {
    if (r == nullptr) return "unavailable";
    std::ostringstream out;
    out.imbue(std::locale::classic());  // whatever global locale a plugin set
    // The age is whole milliseconds with the fraction dropped: 1'999'999 ns prints as 1. nowNs
    // must come from the same clock that stamped the record.
    out << "{seq=" << r->seq << " cmd=" << r->cmd << " bytes=" << r->bytes
        << " age_ms=" << (nowNs - r->time) / 1'000'000 << " local_rate=" << r->localRate
        << " last_sent_rate=" << r->lastSentRate;
    // Only the fields that recordTx fills for this command are printed, so the zero defaults of
    // the others are not mistaken for sent values.
    if (r->cmd == 'd') {
        out << " points=" << r->points << " first_control=" << r->firstControl
            << " rate_change_bit=" << (r->rateChangeBit ? 1 : 0) << " pending_rate_changes=" << r->pendingRateChanges;
    } else if (r->cmd == 'b') {
        out << " begin_flags=" << r->beginFlags << " rate=" << r->rate;
    }
    out << " status_at_tx={" << etherDreamStatusText(r->statusAtTx) << "} hex=" << r->hex << "}";
    return out.str();
}

void EtherDreamHealthWindow::restart(std::int64_t now) {
    const DurationRing empty{};
    *this = {};
    // Has to follow the reset above, which sets start back to 0. A start of 0 means that no window
    // is open, and the reset also returns both minima to INT_MAX so the next sample replaces them.
    start = now;
    requestRing = empty;
    sendRing = empty;
    gapRing = empty;
}

// ---------------------------------------------------------------------------
// TX and RX lines
// ---------------------------------------------------------------------------

void EtherDreamController::recordTx(std::uint64_t sequence, std::uint8_t command) {
    // Everything is read back from packet_, so this must run while packet_ still holds the command
    // being recorded. The history is filled whether or not a line is logged, which lets
    // txHistoryText describe a quiet command later.
    EtherDreamTxRecord& r = txHistory_.next();
    const std::uint8_t* bytes = packet_.data();
    const std::size_t length = packet_.size();
    r.valid = true;
    r.time = platform::nowNs();
    r.seq = sequence;
    r.cmd = static_cast<char>(command);
    r.bytes = length;
    r.pendingRateChanges = 0;
    r.localRate = pointRate();
    r.lastSentRate = lastSentRate_;
    // Copied now because the reply to this command may replace lastStatus_; the record keeps what
    // was known when sending.
    r.statusAtTx = lastStatus_;
    if (command == kCmdBegin) {
        // A begin command has its flags in bytes 1-2 and its rate in bytes 3-6, so the rate needs
        // at least 7 bytes. A shorter packet leaves the field at 0 instead of reading past the
        // end.
        if (length > 2) r.beginFlags = net::read_u16_le(bytes + 1);
        if (length >= 7) r.rate = net::read_u32_le(bytes + 3);
    } else if (command == kCmdData) {
        if (length > 2) r.points = net::read_u16_le(bytes + 1);
        if (length >= 5) r.firstControl = net::read_u16_le(bytes + 3);
        // The top bit of the first point's control word: 0x8001 gives true, 0x0001 false. A packet
        // with no point leaves firstControl at 0 and so gives false.
        r.rateChangeBit = (r.firstControl & 0x8000) != 0;
    }
    // Data packets grow with their point count, so only the first 21 bytes are dumped; min()
    // covers a packet shorter than that. Other commands are dumped whole.
    r.hex = hexBytes(bytes, command == kCmdData ? std::min(length, kDataHexBytes) : length);

    // Begin, clear, prepare and stop are logged at any verbosity. The remaining commands, data
    // among them, are logged only in verbose mode, and returning here also saves building the
    // status text for them.
    const bool always = command == kCmdBegin || command == kCmdClear || command == kCmdPrepare || command == kCmdStop;
    if (!always && !verbose()) return;
    const std::string status = etherDreamStatusText(r.statusAtTx);
    if (command == kCmdBegin) {
        log::logInfoJoined("[EtherDream] TX", "conn", connectionCount(), "seq", sequence, "cmd", r.cmd, "bytes", length,
                           "begin_flags", r.beginFlags, "rate", r.rate, "local_rate", r.localRate, "last_sent_rate",
                           r.lastSentRate, "status", status, "hex", r.hex);
    } else if (command == kCmdData) {
        log::logInfoJoined("[EtherDream] TX", "conn", connectionCount(), "seq", sequence, "cmd", r.cmd, "bytes", length,
                           "points", r.points, "first_control", r.firstControl, "rate_change_bit",
                           r.rateChangeBit ? 1 : 0, "pending_rate_changes", r.pendingRateChanges, "local_rate",
                           r.localRate, "last_sent_rate", r.lastSentRate, "status", status, "hex", r.hex);
    } else {
        log::logInfoJoined("[EtherDream] TX", "conn", connectionCount(), "seq", sequence, "cmd", r.cmd, "bytes", length,
                           "local_rate", r.localRate, "last_sent_rate", r.lastSentRate, "status", status, "hex", r.hex);
    }
}

// A matching acknowledgement of begin, clear, prepare or stop is logged at any verbosity, which
// pairs it with its TX line through the sequence number; other replies need verbose mode. raw must
// hold at least kResponseSize bytes, since that many are dumped.
void EtherDreamController::logRx(std::uint64_t sequence, std::uint8_t expected, const EtherDreamResponse& reply,
                                 const std::uint8_t* raw) {
    const bool ackMatched = reply.response == kRespAck && reply.command == expected;
    const bool always = ackMatched && (expected == kCmdBegin || expected == kCmdClear || expected == kCmdPrepare ||
                                       expected == kCmdStop);
    if (!always && !verbose()) return;
    log::logInfoJoined("[EtherDream] RX", "conn", connectionCount(), "seq", sequence, "expected",
                       static_cast<char>(expected), "response", static_cast<char>(reply.response), "cmd",
                       static_cast<char>(reply.command), "ack_matched", 1, "sts", etherDreamStatusText(reply.status),
                       "hex", hexBytes(raw, kResponseSize));
}

// The age is measured at the time of this call. A sequence number that has already been pushed out
// of the eight slots gives "unavailable".
std::string EtherDreamController::txHistoryText(std::uint64_t sequence) const {
    return txRecordText(txHistory_.find(sequence), platform::nowNs());
}

// ---------------------------------------------------------------------------
// Starvation, acknowledgements and misses
// ---------------------------------------------------------------------------

bool EtherDreamController::starvationRisk() const {
    // Judges the cycle in cycle_ and includes its requested flag, so callers must ask before they
    // clear that flag.
    return starvationRiskFor(cycle_.requested, cycle_.playing, cycle_.target, cycle_.fill, info_.hardwareRevision,
                             pointRate(), nsToMs(cycle_.requestDurationNs));
}

// Closes the books on one streaming cycle after its data was acknowledged: durations and fills go
// into the health window, then starvation and low buffer are judged. Clearing requested at the end
// makes a second acknowledgement in the same cycle a no-op.
void EtherDreamController::onDataAck(const EtherDreamStatus& status, std::int64_t sendDurationNs) {
    if (!cycle_.requested) return;
    const std::int64_t now = platform::nowNs();
    if (health_.start == 0) health_.start = now;

    double gapMs = 0.0;
    // The first acknowledgement has no predecessor, so it adds no gap to the ring; a false 0 would
    // pull the percentiles down.
    if (lastDataAckTime_ != 0) {
        gapMs = nsToMs(now - lastDataAckTime_);
        health_.gapRing.push(gapMs);
    }
    lastDataAckTime_ = now;

    ++health_.packets;
    health_.requestRing.push(nsToMs(cycle_.requestDurationNs));
    health_.sendRing.push(nsToMs(sendDurationNs));
    health_.target = cycle_.target;
    health_.minEstimatedFill = std::min(health_.minEstimatedFill, cycle_.fill);
    health_.minAckFill = std::min(health_.minAckFill, static_cast<int>(status.bufferFullness));
    // Events count cycles and points count their size: one cycle with 40 padded points adds 1
    // event and 40 points.
    if (cycle_.stats.padded > 0) {
        ++health_.paddedEvents;
        health_.paddedPoints += cycle_.stats.padded;
    }
    if (cycle_.stats.clamped > 0) {
        ++health_.clampedEvents;
        health_.clampedPoints += cycle_.stats.clamped;
    }

    const int floor = bufferFloor(info_.hardwareRevision);
    // A warning already raised in this cycle still counts as risk, even if the numbers would no
    // longer show it.
    const bool computerRisk = cycle_.starvationWarned || starvationRisk();
    // The device ran dry if it was meant to be playing and its light engine is ready, yet it
    // reports idle, or it still plays with fewer points than the floor for its hardware revision.
    const bool deviceUnderrun = cycle_.playing && lightEngineReady(status) &&
                                (status.playbackState == static_cast<std::uint8_t>(PlaybackState::Idle) ||
                                 (isPlaying(status) && static_cast<int>(status.bufferFullness) < floor));
    // The two flags limit the warning and the stream reset to one each per cycle, also when an
    // earlier step of the cycle has already done either.
    if (computerRisk) {
        ++health_.starvationEvents;
        if (!cycle_.starvationWarned) {
            cycle_.starvationWarned = true;
            reportWarning("etherdream.stream_starvation");
        }
        if (!cycle_.streamResetDone) {
            cycle_.streamResetDone = true;
            resetStreamState();
        }
    } else if (deviceUnderrun) {
        // Reached only when the computer side shows no risk, so a cycle that meets both conditions
        // counts as one starvation event here and is reported under the computer's cause.
        ++health_.starvationEvents;
        reportWarning("network.buffer_underflow");
        resetStreamState();
    }

    const int threshold = lowBufferThreshold(cycle_.target);
    // Either view is enough: the computer's own estimate or the fullness the device reported. The
    // event is counted each time, while the throttle below limits only the log line.
    if (cycle_.fill <= threshold || static_cast<int>(status.bufferFullness) <= threshold) {
        ++health_.lowBufferEvents;
        // A last time of 0 lets the first line through at once. After a line at 0 ms, an event at
        // 300 ms is silent and one at 500 ms is logged.
        if (verbose() && (lastStarvationLogTime_ == 0 || now - lastStarvationLogTime_ >= kStarvationLogThrottleNs)) {
            lastStarvationLogTime_ = now;
            logStarvationAtAck(status, nsToMs(sendDurationNs), gapMs, computerRisk, deviceUnderrun);
        }
    }

    cycle_.requested = false;
    // Comes last so that a window closing now still includes this acknowledgement.
    maybeLogHealth(now);
}

void EtherDreamController::logStarvationAtAck(const EtherDreamStatus& status, double sendMs, double gapMs,
                                              bool computerRisk, bool deviceUnderrun) {
    // The estimate is a signed int, and a negative one cast to unsigned would turn into an
    // enormous point count, so zero and below print as 0 ms.
    const double bufferMs = cycle_.fill > 0 ? pointsToMilliseconds(static_cast<std::uint64_t>(cycle_.fill)) : 0.0;
    const double ackBufferMs = pointsToMilliseconds(status.bufferFullness);
    log::logInfoJoined("[EtherDream starvation risk]", "conn", connectionCount(), "rate", pointRate(), "est_buffer",
                       cycle_.fill, "ack_buffer", status.bufferFullness, "buffer_ms", roundTenth(bufferMs),
                       "ack_buffer_ms", roundTenth(ackBufferMs), "target", cycle_.target, "free_space",
                       cycle_.freeSpace, "req_min", cycle_.request.needMin, "req_max", cycle_.request.needMax,
                       "generated", cycle_.stats.produced, "final", cycle_.stats.delivered, "padded",
                       cycle_.stats.padded, "clamped", cycle_.stats.clamped, "computer_underrun", computerRisk ? 1 : 0,
                       "dac_underrun", deviceUnderrun ? 1 : 0, "request_ms",
                       roundTenth(nsToMs(cycle_.requestDurationNs)), "send_ms", roundTenth(sendMs), "gap_ms",
                       roundTenth(gapMs), "sts", etherDreamStatusText(status));
}

// Counterpart of onDataAck for a request that gave nothing to send. There is no device status,
// send time or gap here, so only the computer's estimate is judged and only the request duration
// is recorded.
void EtherDreamController::onRequestMiss() {
    if (!cycle_.requested) return;
    const std::int64_t now = platform::nowNs();
    if (health_.start == 0) health_.start = now;
    ++health_.requestMisses;
    health_.requestRing.push(nsToMs(cycle_.requestDurationNs));
    health_.target = cycle_.target;
    health_.minEstimatedFill = std::min(health_.minEstimatedFill, cycle_.fill);

    // Taken before requested is cleared below, because the check reads that flag; the result is
    // reused in the log line.
    const bool risk = starvationRisk();
    if (risk) {
        ++health_.starvationEvents;
        if (!cycle_.starvationWarned) {
            cycle_.starvationWarned = true;
            reportWarning("etherdream.stream_starvation");
        }
        resetStreamState();
    }

    if (cycle_.fill <= lowBufferThreshold(cycle_.target)) {
        ++health_.lowBufferEvents;
        if (verbose() && (lastStarvationLogTime_ == 0 || now - lastStarvationLogTime_ >= kStarvationLogThrottleNs)) {
            lastStarvationLogTime_ = now;
            const double bufferMs = cycle_.fill > 0 ? pointsToMilliseconds(static_cast<std::uint64_t>(cycle_.fill))
                                                    : 0.0;
            log::logInfoJoined("[EtherDream starvation risk] point request did not produce data", "conn",
                               connectionCount(), "rate", pointRate(), "est_buffer", cycle_.fill, "buffer_ms",
                               roundTenth(bufferMs), "target", cycle_.target, "free_space", cycle_.freeSpace, "req_min",
                               cycle_.request.needMin, "req_max", cycle_.request.needMax, "likely_starved",
                               risk ? 1 : 0, "request_ms", roundTenth(nsToMs(cycle_.requestDurationNs)));
        }
    }

    cycle_.requested = false;
    maybeLogHealth(now);
}

// Runs on calls rather than on a timer: the first call opens a window, and later ones do nothing
// until a second has passed.
void EtherDreamController::maybeLogHealth(std::int64_t now) {
    if (health_.start == 0) {
        health_.start = now;
        return;
    }
    if (now - health_.start < kHealthWindowNs) return;
    const auto& h = health_;
    // An idle window prints nothing, and neither does one outside verbose mode, but both are still
    // restarted below so old counts do not leak into the next line.
    if ((h.packets != 0 || h.requestMisses != 0 || h.lowBufferEvents != 0) && verbose()) {
        // A minimum still at INT_MAX had no sample and prints as 0. This happens to min_ack when a
        // window saw only misses.
        log::logInfoJoined("[EtherDream health]", "conn", connectionCount(), "rate", pointRate(), "target", h.target,
                           "capacity", capacity(), "packets", h.packets, "request_misses", h.requestMisses, "min_est",
                           h.minEstimatedFill == INT_MAX ? 0 : h.minEstimatedFill, "min_ack",
                           h.minAckFill == INT_MAX ? 0 : h.minAckFill, "gap_p95_ms",
                           roundTenth(percentileOfRing(h.gapRing, 0.95)), "gap_max_ms",
                           roundTenth(maxOfRing(h.gapRing)), "request_p95_ms",
                           roundTenth(percentileOfRing(h.requestRing, 0.95)), "request_max_ms",
                           roundTenth(maxOfRing(h.requestRing)), "send_p95_ms",
                           roundTenth(percentileOfRing(h.sendRing, 0.95)), "send_max_ms",
                           roundTenth(maxOfRing(h.sendRing)), "padded_events", h.paddedEvents, "padded_points",
                           h.paddedPoints, "clamped_events", h.clampedEvents, "clamped_points", h.clampedPoints,
                           "starvation_events", h.starvationEvents, "low_buffer_events", h.lowBufferEvents);
    }
    // The next window starts at the current time, not at the old start plus one second, so a late
    // check does not shorten it.
    health_.restart(now);
}

}  // namespace orvane::etherdream
