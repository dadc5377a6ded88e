#include "virtual_controller/idn_server/lapro_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "virtual_controller/idn_server/decoder_base.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

constexpr std::uint64_t kFirstSegmentSlots = 16;
constexpr std::uint64_t kMaxSegmentSlots = std::uint64_t{1} << 32;

// Continuous slices end once the slice time is used up. Time is summed per
// point in floating point; this margin keeps a slice that ends exactly on a
// point (15000 us of 33.33 us points) from ending one point early, or a
// duration from losing a microsecond, through rounding alone.
constexpr double kSliceTimeToleranceUs = 1e-7;

// What a queued buffer holds in memory: every taxi's header and payload.
std::size_t heldCost(const Taxi* buffer) {
    std::size_t cost = 0;
    for (const Taxi* t = buffer; t != nullptr; t = t->next) cost += kTaxiHeaderBytes + t->length;
    return cost;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

}  // namespace

// ---------------------------------------------------------------- queue

AdapterBase::Segment* AdapterBase::allocSegment(std::uint64_t capacity) {
    if (capacity < 4 || capacity > kMaxSegmentSlots) return nullptr;
    void* block = std::malloc(sizeof(Segment) + capacity * sizeof(std::uint64_t));
    if (block == nullptr) return nullptr;
    if ((reinterpret_cast<std::uintptr_t>(block) & 1u) != 0) {
        // A link is the segment address with the lowest bit set.
        std::free(block);
        return nullptr;
    }
    auto* s = new (block) Segment{capacity, {0}, {0}, {0}};
    std::memset(s->slots(), 0, capacity * sizeof(std::uint64_t));
    return s;
}

void AdapterBase::freeSegment(Segment* segment) {
    if (segment == nullptr) return;
    segment->~Segment();
    std::free(segment);
}

AdapterBase::AdapterBase() {
    Segment* first = allocSegment(kFirstSegmentSlots);
    writeSegment_ = first;
    readSegment_.store(first, std::memory_order_relaxed);
    recycleSegment_ = first;
}

AdapterBase::~AdapterBase() {
    // Segments from the recycler's on are chained by the link in the last
    // slot each one had written.
    Segment* s = recycleSegment_;
    while (s != nullptr && s != writeSegment_) {
        const std::uint64_t cap = s->capacity;
        const std::uint64_t last = (s->write.load(std::memory_order_relaxed) + cap - 1) % cap;
        const std::uint64_t slot = s->slots()[last];
        Segment* next = (slot & 1u) ? linkTarget(slot) : nullptr;
        freeSegment(s);
        s = next;
    }
    freeSegment(writeSegment_);
}

int AdapterBase::push(Taxi* buffer) {
    const auto address = reinterpret_cast<std::uintptr_t>(buffer);
    if (buffer == nullptr || (address & 1u) != 0 || writeSegment_ == nullptr) return -1;
    const std::size_t cost = heldCost(buffer);
    if (cost > heldBytesLimit_ - std::min(heldBytes_, heldBytesLimit_)) return kPushFull;
    Segment* s = writeSegment_;
    std::uint64_t cap = s->capacity;
    std::uint64_t w = s->write.load(std::memory_order_relaxed);
    if ((w + 2) % cap == s->recycle.load(std::memory_order_relaxed)) {
        Segment* grown = allocSegment(cap * 2);
        if (grown == nullptr) return -1;
        s->slots()[w] = reinterpret_cast<std::uintptr_t>(grown) | 1u;
        s->write.store((w + 1) % cap, std::memory_order_release);
        writeSegment_ = grown;
        s = grown;
        cap = s->capacity;
        w = 0;
    }
    s->slots()[w] = address;
    s->write.store((w + 1) % cap, std::memory_order_release);
    heldBytes_ += cost;
    return 0;
}

Taxi* AdapterBase::peekCaret() {
    Segment* s = readSegment_.load(std::memory_order_acquire);
    if (s == nullptr) return nullptr;
    for (;;) {
        const std::uint64_t r = s->read.load(std::memory_order_relaxed);
        if (r == s->write.load(std::memory_order_acquire)) return nullptr;
        const std::uint64_t slot = s->slots()[r];
        if ((slot & 1u) == 0) return reinterpret_cast<Taxi*>(slot);  // NOLINT(performance-no-int-to-ptr)
        // Follow the link; the old segment belongs to the recycler once its
        // read index has passed the link, so it is not touched after.
        Segment* next = linkTarget(slot);
        readSegment_.store(next, std::memory_order_release);
        s->read.store((r + 1) % s->capacity, std::memory_order_release);
        s = next;
    }
}

Taxi* AdapterBase::readCaret() {
    Taxi* buffer = peekCaret();
    if (buffer != nullptr) {
        Segment* s = readSegment_.load(std::memory_order_relaxed);
        const std::uint64_t r = s->read.load(std::memory_order_relaxed);
        s->read.store((r + 1) % s->capacity, std::memory_order_release);
    }
    return buffer;
}

Taxi* AdapterBase::popRecycled() {
    Segment* s = recycleSegment_;
    if (s == nullptr) return nullptr;
    for (;;) {
        const std::uint64_t rc = s->recycle.load(std::memory_order_relaxed);
        if (rc == s->read.load(std::memory_order_acquire)) return nullptr;
        const std::uint64_t slot = s->slots()[rc];
        s->recycle.store((rc + 1) % s->capacity, std::memory_order_relaxed);
        if ((slot & 1u) == 0) {
            auto* buffer = reinterpret_cast<Taxi*>(slot);  // NOLINT(performance-no-int-to-ptr)
            heldBytes_ -= std::min(heldBytes_, heldCost(buffer));
            return buffer;
        }
        Segment* next = linkTarget(slot);
        freeSegment(s);
        recycleSegment_ = next;
        s = next;
    }
}

bool AdapterBase::hasPending() const {
    Segment* r = readSegment_.load(std::memory_order_acquire);
    if (r == nullptr) return false;
    if (r != writeSegment_) return true;
    return r->read.load(std::memory_order_acquire) != r->write.load(std::memory_order_relaxed);
}

void AdapterBase::dropPending() {
    Segment* s = readSegment_.load(std::memory_order_acquire);
    if (s == nullptr) return;
    while (s != writeSegment_) {
        const std::uint64_t cap = s->capacity;
        const std::uint64_t w = s->write.load(std::memory_order_relaxed);
        Segment* next = linkTarget(s->slots()[(w + cap - 1) % cap]);
        readSegment_.store(next, std::memory_order_release);
        s->read.store(w, std::memory_order_release);
        s = next;
    }
    s->read.store(s->write.load(std::memory_order_relaxed), std::memory_order_release);
}

int AdapterBase::close(bool graceful) {
    if (graceful && hasPending()) return 0;
    onClose();
    dropPending();
    return 1;
}

void AdapterBase::getName(char* text, std::size_t size) {
    if (text != nullptr && size > 0) std::snprintf(text, size, "%s", "");
}

// ---------------------------------------------------------------- DACHWInterface

int DACHWInterface::onOpen() {
    std::lock_guard lock(mutex_);
    open_.store(true, std::memory_order_relaxed);
    return 1;
}

void DACHWInterface::onClose() {
    std::lock_guard lock(mutex_);
    open_.store(false, std::memory_order_relaxed);
}

int DACHWInterface::close(bool graceful) {
    {
        // Held across the drop so a buffer being decoded is never recycled.
        std::lock_guard lock(mutex_);
        if (graceful && hasPending()) return 0;
        open_.store(false, std::memory_order_relaxed);
        dropPending();
    }
    wakePending_ = false;
    wakeSignal_.raise();
    return 1;
}

int DACHWInterface::push(Taxi* buffer) {
    // The open flag changes only on the producer's own thread, so the push
    // reads it without waiting for a feeder that is decoding.
    if (!open_.load(std::memory_order_relaxed)) return -1;
    const int result = AdapterBase::push(buffer);
    if (result == 0) wakePending_ = true;
    return result;
}

void DACHWInterface::wakeConsumer() {
    if (!wakePending_) return;
    wakePending_ = false;
    wakeSignal_.raise();
}

bool DACHWInterface::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_.load(std::memory_order_relaxed);
}

std::size_t DACHWInterface::decodeChain(const Taxi* buffer, const DecoderBase& decoder, std::uint32_t expected) {
    const std::uint32_t size = decoder.inputSampleSize();
    // decodeSample writes whole samples, so the scratch needs no clearing.
    if (scratch_.size() < expected) scratch_.resize(expected);
    std::size_t produced = 0;
    std::vector<std::uint8_t> partial;
    std::size_t partialHave = 0;
    for (const Taxi* t = buffer; t != nullptr; t = t->next) {
        const std::uint8_t* p = t->data;
        std::size_t len = t->length;
        if (partialHave != 0) {
            const std::size_t missing = size - partialHave;
            if (len < missing) return produced;
            if (produced >= expected) return produced + 1;
            std::memcpy(partial.data() + partialHave, p, missing);
            decoder.decodeSample(&scratch_[produced++], partial.data());
            partialHave = 0;
            p += missing;
            len -= missing;
        }
        const std::size_t whole = len / size;
        if (whole > expected - produced) return expected + 1;
        decoder.decodeSamples(scratch_.data() + produced, p, static_cast<std::uint32_t>(whole));
        produced += whole;
        const std::size_t rest = len - whole * size;
        if (rest != 0) {
            partial.assign(size, 0);
            std::memcpy(partial.data(), p + whole * size, rest);
            partialHave = rest;
        }
    }
    return produced;
}

void DACHWInterface::emitSlice(SliceBuilderState& state, TimeSliceQueue& out) {
    if (state.pending.empty()) return;
    auto slice = std::make_shared<TimeSlice>();
    slice->samples = copySliceData(state.pending);
    // Same margin as the slice end: a frame third of 10000.0 us summed from
    // 3.33 us points is 10000, not 9999.
    const double duration = std::trunc(state.sliceUs - state.remainingUs + kSliceTimeToleranceUs);
    slice->durationUs = duration <= 0.0            ? 0u
                        : duration >= 4294967295.0 ? 4294967295u
                                                   : static_cast<std::uint32_t>(duration);
    out.push_back(std::move(slice));
    state.pending.clear();
    state.remainingUs = state.sliceUs;
}

void DACHWInterface::consoleLine(const char* format, ...) {
    std::uint64_t leftOut = 0;
    if (!consoleThrottle_.admit(format, orvane::platform::nowNs(), leftOut)) return;
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n < 0) return;
    std::string_view text(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
    if (leftOut == 0) {
        idnConsoleWrite(text);
        return;
    }
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    idnConsolePrintf("%.*s (%llu similar lines left out)\n", static_cast<int>(text.size()), text.data(),
                     static_cast<unsigned long long>(leftOut));
}

std::shared_ptr<TimeSliceQueue> DACHWInterface::getTimeSlices(SliceBuilderState& state, int& mode) {
    auto out = std::make_shared<TimeSliceQueue>();
    std::size_t spent = 0;
    for (;;) {
        std::unique_lock lock(mutex_);
        if (!open_.load(std::memory_order_relaxed)) {
            // The partly built slice is discarded with the time it counted.
            state.pending.clear();
            state.remainingUs = state.sliceUs;
            // What this call gathered before it saw the close keeps its
            // mode: a last frame reported as no data would be played as
            // wave data and cut to the wave's limit. The next call says so.
            if (out->empty()) mode = NoData;
        }
        Taxi* buffer = peekCaret();
        if (buffer == nullptr) return out;
        if (spent >= kSamplesPerCall) {
            lock.unlock();
            wakeSignal_.raise();
            return out;
        }
        if (buffer->streamStart != 0) {
            // A new sender: what the one before left ends here, in a call of
            // its own, so the consumer can tell the two streams apart.
            emitSlice(state, *out);
            if (!out->empty()) return out;
            state.streamStarted = true;
        }

        const DecoderBase* decoder = buffer->decoder;
        const std::uint32_t durationUs = buffer->durationUs;
        const std::uint32_t expected = buffer->sampleCount;
        const bool continuous = buffer->mode == 1;
        const bool once = buffer->mode == 3;
        const bool gap = buffer->gap != 0;
        spent += std::size_t{expected} + 1;

        std::size_t decoded = 0;
        const bool decodable = decoder != nullptr && decoder->inputSampleSize() != 0;
        if (decodable && expected != 0) decoded = decodeChain(buffer, *decoder, expected);

        Taxi* consumed = readCaret();
        bool keep = true;
        if (consumed != buffer) {
            consoleLine("peekCaret()/readCaret() mismatch\n");
            keep = false;
        } else if (!decodable || decoded != expected) {
            consoleLine("Short data: Buffer length / sample count mismatch\n");
            keep = false;
        }
        lock.unlock();
        if (!keep || expected == 0) return out;

        std::size_t count = expected;
        mode = continuous ? Continuous : Frame;
        if (!continuous) {
            // The newest frame replaces everything gathered before it.
            state.frameOnce = once;
            out->clear();
            state.pending.clear();
            state.remainingUs = state.sliceUs;
        }

        fillers_.clear();
        if (continuous && count > 1 && gap) count += fillWaveGap(durationUs, count);
        if (continuous && expected > 1) {
            lastX_ = scratch_[expected - 1].x;
            lastY_ = scratch_[expected - 1].y;
        }
        cutIntoSlices(state, *out, continuous, durationUs, count, expected);
    }
}

std::size_t DACHWInterface::fillWaveGap(std::uint32_t durationUs, std::size_t count) {
    const auto d = static_cast<std::uint32_t>(std::floor(0.9 * durationUs));
    const LaproSample& first = scratch_.front();
    if (d < 11 || d > 999999 || first.x == lastX_ || first.y == lastY_) return 0;
    std::uint64_t n = static_cast<std::uint64_t>(d) * count / durationUs;
    if (n < 1) n = 1;
    const std::int64_t dx = static_cast<std::int64_t>(first.x) - lastX_;
    const std::int64_t dy = static_cast<std::int64_t>(first.y) - lastY_;
    const auto sn = static_cast<std::int64_t>(n);
    fillers_.reserve(n - 1);
    for (std::int64_t i = 1; i < sn; ++i) {
        LaproSample filler{};
        filler.x = static_cast<std::uint16_t>(lastX_ + floorDiv(dx * i, sn));
        filler.y = static_cast<std::uint16_t>(lastY_ + floorDiv(dy * i, sn));
        fillers_.push_back(filler);
    }
    consoleLine("[WAR] wave timestamp mismatch. inserting %u points, %u us\n", static_cast<unsigned>(n),
                static_cast<unsigned>(d));
    return static_cast<std::size_t>(n - 1);
}

void DACHWInterface::cutIntoSlices(SliceBuilderState& state, TimeSliceQueue& out, bool continuous,
                                   std::uint32_t durationUs, std::size_t count, std::size_t decoded) {
    // Gap fillers last as long as the chunk's own points: the fill adds its
    // time to the stream instead of playing the chunk faster.
    const double pointTimeUs = static_cast<double>(durationUs) / static_cast<double>(decoded);
    // A wave chunk's samples each start an interval (the last one leads into
    // the next chunk); a frame's duration spans the intervals after its start
    // point, as the feeder counts it. Counting one more would thin a frame
    // that fits the output's rate by a sample.
    const std::size_t intervals = continuous || decoded < 2 ? decoded : decoded - 1;
    const double inputRate = static_cast<double>(intervals) * 1'000'000.0 / static_cast<double>(durationUs);
    const double ratio = static_cast<double>(pointRate()) / inputRate;
    const std::uint32_t bytesPerSample = sampleSize() != 0 ? sampleSize() : kLaproSampleSize;
    const std::uint64_t maxBytes = maxSliceBytes() >= bytesPerSample ? maxSliceBytes() : bytesPerSample;
    std::size_t frameSliceSamples = 0;
    if (!continuous) {
        const std::uint64_t parts = (std::uint64_t{bytesPerSample} * count + maxBytes - 1) / maxBytes;
        frameSliceSamples = static_cast<std::size_t>((count + parts - 1) / parts);
    }

    auto take = [&](const LaproSample& sample) {
        bool taken = true;
        if (ratio < 1.0) {
            const double a = state.decimation;
            const double sum = a + ratio;
            state.decimation = sum - std::floor(sum);
            taken = a < ratio;
        }
        state.remainingUs -= pointTimeUs;
        if (!taken) return;
        state.pending.push_back(sample);
        if (continuous) {
            if (state.remainingUs < -kSliceTimeToleranceUs ||
                std::uint64_t{bytesPerSample} * (state.pending.size() + 1) > maxBytes) {
                emitSlice(state, out);
            }
        } else if (state.pending.size() >= frameSliceSamples) {
            emitSlice(state, out);
        }
    };
    for (const LaproSample& s : fillers_) take(s);
    for (std::size_t k = 0; k < decoded; ++k) take(scratch_[k]);
    if (!continuous) emitSlice(state, out);
}
