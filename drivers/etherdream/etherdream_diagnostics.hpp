#pragma once
// Records behind the Ether Dream controller's diagnostic lines: the eight-slot
// history of commands sent, what one streaming step did, and the once-a-second
// health window. All of them live on the controller's worker thread.

#include <array>
#include <climits>
#include <cstdint>
#include <string>

#include "core/laser_point.hpp"
#include "drivers/etherdream/etherdream_protocol.hpp"
#include "drivers/etherdream/etherdream_stream_math.hpp"

namespace orvane::etherdream {

struct EtherDreamTxRecord {
    bool valid = false;
    std::int64_t time = 0;
    std::uint64_t seq = 0;
    char cmd = 0;
    std::uint64_t bytes = 0;
    std::uint16_t points = 0;
    std::uint16_t firstControl = 0;
    bool rateChangeBit = false;
    std::uint16_t beginFlags = 0;
    std::uint32_t rate = 0;
    std::uint64_t pendingRateChanges = 0;
    std::uint32_t localRate = 0;
    std::uint32_t lastSentRate = 0;
    EtherDreamStatus statusAtTx;
    std::string hex;
};

class EtherDreamTxHistory {
public:
    static constexpr int kSlots = 8;

    void clear();
    // Takes the next slot (cleared) and returns it for filling.
    EtherDreamTxRecord& next();
    // The slot holding this sequence number, or null.
    const EtherDreamTxRecord* find(std::uint64_t seq) const;

private:
    std::array<EtherDreamTxRecord, kSlots> slots_{};
    int index_ = 0;
};

// "{seq=... status_at_tx={...} hex=...}" for a record; "unavailable" for none.
std::string txRecordText(const EtherDreamTxRecord* record, std::int64_t nowNs);

// What the current streaming step did, for the acknowledgement and miss
// bookkeeping.
struct EtherDreamCycleRecord {
    bool requested = false;
    bool playing = false;
    bool starvationWarned = false;
    bool streamResetDone = false;
    int fill = 0;
    int target = 0;
    int freeSpace = 0;
    core::PointFillRequest request;
    core::RequestStats stats;
    std::int64_t requestDurationNs = 0;
};

struct EtherDreamHealthWindow {
    std::int64_t start = 0;
    std::uint64_t packets = 0;
    std::uint64_t lowBufferEvents = 0;
    std::uint64_t starvationEvents = 0;
    std::uint64_t requestMisses = 0;
    std::uint64_t paddedEvents = 0;
    std::uint64_t paddedPoints = 0;
    std::uint64_t clampedEvents = 0;
    std::uint64_t clampedPoints = 0;
    int minEstimatedFill = INT_MAX;
    int minAckFill = INT_MAX;
    int target = 0;
    DurationRing requestRing;
    DurationRing sendRing;
    DurationRing gapRing;

    void restart(std::int64_t now);
};

}  // namespace orvane::etherdream
