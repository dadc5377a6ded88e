#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// The hand-over between the network thread and a service's feeder thread: a
// lock-free single-producer single-consumer queue of packet buffers
// (AdapterBase), and DACHWInterface, which adds the open state and cuts the
// decoded samples into TimeSlices.
//
// Producer (network thread): open, push, popRecycled, close.
// Consumer (feeder thread): getTimeSlices (peekCaret, readCaret), pointRate.
// DACHWInterface raises its wake signal for new buffers (wakeConsumer, once
// per batch of pushes) and on close, so the consumer can block instead of
// polling: clear the signal, read the queue, then wait on the signal.
// Lock order: the adapter mutex is the only lock; nothing is called under it
// but the decoder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "virtual_controller/idn_server/lapro_sample.hpp"
#include "virtual_controller/idn_server/log_throttle.hpp"
#include "virtual_controller/idn_server/taxi.hpp"

// Status that a service reports into IDN-RT acknowledgements.
struct AdapterStatus {
    bool event1 = false;
    bool event2 = false;
    bool latencyValid = false;
    std::uint32_t latencyUs = 0;
};

class AdapterBase {
public:
    AdapterBase();
    AdapterBase(const AdapterBase&) = delete;
    AdapterBase& operator=(const AdapterBase&) = delete;
    virtual ~AdapterBase();

    virtual int onOpen() { return 1; }
    virtual void onClose() {}

    // Consumer side.
    Taxi* peekCaret();
    Taxi* readCaret();

    // Producer side.
    int open() { return onOpen(); }
    // graceful: refused (0) while buffers are pending. Otherwise closes,
    // drops every pending buffer into the recycler and returns 1.
    virtual int close(bool graceful);
    virtual int push(Taxi* buffer);
    Taxi* popRecycled();

    virtual void getName(char* text, std::size_t size);
    virtual void reportStatus(AdapterStatus& /*status*/) {}

    // Producer side: memory held by buffers pushed and not yet recycled
    // (headers and payload). A push that would go above the limit is
    // refused with kPushFull, so a sender faster than its feeder cannot
    // make the queue grow without end.
    static constexpr std::size_t kDefaultHeldBytesLimit = std::size_t{4} << 20;
    static constexpr int kPushFull = -2;
    std::size_t heldBytes() const { return heldBytes_; }
    void setHeldBytesLimit(std::size_t limit) { heldBytesLimit_ = limit; }

protected:
    bool hasPending() const;
    void dropPending();

private:
    struct Segment {
        std::uint64_t capacity;
        std::atomic<std::uint64_t> write;    // producer
        std::atomic<std::uint64_t> read;     // consumer (and a forced close)
        std::atomic<std::uint64_t> recycle;  // producer
        std::uint64_t* slots() { return reinterpret_cast<std::uint64_t*>(this + 1); }
    };
    static Segment* allocSegment(std::uint64_t capacity);
    static void freeSegment(Segment* segment);
    static Segment* linkTarget(std::uint64_t slot) {
        // A link slot holds a segment's address with the low bit as its tag.
        return reinterpret_cast<Segment*>(slot & ~std::uint64_t{1});  // NOLINT(performance-no-int-to-ptr)
    }

    Segment* writeSegment_ = nullptr;
    std::atomic<Segment*> readSegment_{nullptr};
    Segment* recycleSegment_ = nullptr;
    std::size_t heldBytes_ = 0;  // producer only
    std::size_t heldBytesLimit_ = kDefaultHeldBytesLimit;
};

class LaproAdapter : public AdapterBase {};

// One block of decoded samples (whole 22-byte LaproSamples).
struct TimeSlice {
    std::vector<std::uint8_t> samples;
    std::uint32_t durationUs = 0;
};

using TimeSliceQueue = std::deque<std::shared_ptr<TimeSlice>>;

// Owned by the consumer and passed to every getTimeSlices call.
struct SliceBuilderState {
    explicit SliceBuilderState(double sliceLengthUs = 15000.0) : sliceUs(sliceLengthUs), remainingUs(sliceLengthUs) {}
    double sliceUs;
    double remainingUs;
    std::vector<LaproSample> pending;
    double decimation = 0.0;
    // The frame of the last call was marked "once": scan it once, no repeats.
    bool frameOnce = false;
    // Set when the slices returned begin a new sender's stream (the earlier
    // stream's slices come in calls before); the consumer clears it.
    bool streamStarted = false;
};

class DACHWInterface : public LaproAdapter {
public:
    enum Mode : int { NoData = 0, Continuous = 1, Frame = 2 };

    int onOpen() override;
    void onClose() override;
    int close(bool graceful) override;
    int push(Taxi* buffer) override;

    virtual int submitSlice(const TimeSlice& slice, std::uint32_t durationUs) = 0;
    virtual std::vector<std::uint8_t> copySliceData(const std::vector<LaproSample>& samples) = 0;
    virtual std::uint32_t sampleSize() const = 0;
    virtual std::uint32_t maxSliceBytes() const = 0;
    virtual std::uint32_t pointRate() const = 0;
    virtual void setPointRate(std::uint32_t rate) = 0;

    // Decodes queued buffers and cuts the samples into slices; `mode` is
    // kept by the caller between calls (0 no data, 1 continuous, 2 frame).
    // One call decodes about kSamplesPerCall samples at most, so a flood
    // cannot keep the feeder from handing on what it has; when it stops
    // with buffers left it raises the wake signal for the next call.
    static constexpr std::size_t kSamplesPerCall = std::size_t{1} << 16;
    std::shared_ptr<TimeSliceQueue> getTimeSlices(SliceBuilderState& state, int& mode);

    bool isOpen() const;

    // Producer: raises the wake signal when something was pushed since the
    // last call. The server calls it once per tick, after each batch of
    // datagrams: a burst costs the consumer one wake-up and the network
    // thread one notification instead of one per datagram.
    void wakeConsumer();

    // Raised by wakeConsumer and by a close; whoever stops the consumer
    // raises it too. The consumer clears it before it reads the queue, never
    // after, or a push in between would go unnoticed.
    orvane::platform::Interrupt& wakeSignal() { return wakeSignal_; }

private:
    // Decodes the buffer's chain into scratch_; returns the number of samples.
    std::size_t decodeChain(const Taxi* buffer, const DecoderBase& decoder, std::uint32_t expected);
    void emitSlice(SliceBuilderState& state, TimeSliceQueue& out);
    // A wave chunk that does not follow on from the last one: fills fillers_
    // with a straight line from the last point to the chunk's first, as many
    // points as most of its duration holds, when the jump is worth it.
    // Returns the samples added.
    std::size_t fillWaveGap(std::uint32_t durationUs, std::size_t count);
    // Cuts fillers_ and the first `decoded` samples of scratch_ (together
    // `count` samples) into slices at the output's rate. The decoded samples
    // last `durationUs`; each filler lasts as long as one of them.
    void cutIntoSlices(SliceBuilderState& state, TimeSliceQueue& out, bool continuous, std::uint32_t durationUs,
                       std::size_t count, std::size_t decoded);
    // A console line of the consumer, throttled per format.
    void consoleLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

    mutable std::mutex mutex_;
    std::atomic<bool> open_{false};  // written by the producer under the mutex
    orvane::platform::Interrupt wakeSignal_;
    bool wakePending_ = false;  // producer only
    // Consumer state.
    std::uint16_t lastX_ = 0;
    std::uint16_t lastY_ = 0;
    std::vector<LaproSample> scratch_;
    std::vector<LaproSample> fillers_;
    LogThrottle consoleThrottle_;
};
