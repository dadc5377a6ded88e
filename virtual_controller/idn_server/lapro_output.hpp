#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// The output of a laser projector service: creates the channel's decoder and
// pushes each sample chunk into the service's adapter.
//
// States of STDLaproGraphicOutput (network thread only):
//   0 closed   -> open(2|3) opens the adapter -> 2 wave / 3 frame
//   2|3        -> close: adapter closes gracefully -> 0, or 1 flushing while
//                 the feeder still holds buffers
//   1 flushing -> every periodic call retries the graceful close -> 0;
//                 open(2|3) switches mode without reopening the adapter
//   shutdown   -> periodic(shutdown) closes the adapter forcibly
// Every periodic call also wakes the feeder for what process pushed since.

#include <cstdint>
#include <memory>

#include "virtual_controller/idn_server/lapro_adapter.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"

class DecoderBase;

// What an inlet hands the output with every chunk.
struct ChunkInfo {
    DecoderBase* decoder;
    std::uint32_t durationUs;
    std::uint32_t sampleCount;
    std::uint8_t flags;  // 0x01 once (frames), 0x02 timestamp gap (wave)
};

inline constexpr std::uint8_t kChunkFlagOnce = 0x01;
inline constexpr std::uint8_t kChunkFlagGap = 0x02;

class RTOutput {
public:
    virtual void resetStatus() { status_ = 0; }
    virtual ~RTOutput() = default;
    virtual int getName(char* out, std::size_t size) = 0;
    virtual std::uint32_t readAndClearStatus() {
        const std::uint32_t s = status_;
        status_ = 0;
        return s;
    }
    virtual void reportStatus(AdapterStatus& /*status*/) {}
    virtual void periodic(ODFEnvironment* /*env*/, bool /*shutdown*/) {}
    virtual int open(ODFEnvironment* env, int opMode) = 0;
    virtual void close(ODFEnvironment* env) = 0;

protected:
    std::uint32_t status_ = 0;
};

class RTLaproGraphicOutput : public RTOutput {
public:
    // A decoder configured from the descriptors, or null when they give none.
    virtual DecoderBase* createDecoder(std::uint8_t mode, const std::uint8_t* descriptors, std::uint32_t byteLength);
    virtual void releaseDecoder(DecoderBase* decoder);
    // Takes the buffer: pushed into the adapter or freed.
    virtual void process(ODFEnvironment* env, const ChunkInfo& chunk, Taxi* buffer) = 0;
};

class STDLaproGraphicOutput : public RTLaproGraphicOutput {
public:
    enum State : int { Closed = 0, Flushing = 1, Wave = 2, Frame = 3 };

    explicit STDLaproGraphicOutput(DACHWInterface* adapter) : adapter_(adapter) {}

    int getName(char* out, std::size_t size) override;
    void reportStatus(AdapterStatus& status) override;
    void periodic(ODFEnvironment* env, bool shutdown) override;
    int open(ODFEnvironment* env, int opMode) override;
    void close(ODFEnvironment* env) override;
    void process(ODFEnvironment* env, const ChunkInfo& chunk, Taxi* buffer) override;

    int state() const { return state_; }

protected:
    // Frees every buffer the consumer has passed; returns how many.
    unsigned recycle();

    DACHWInterface* adapter_;
    int state_ = Closed;
    // Opened and nothing pushed yet: the next chunk starts a stream.
    bool streamStart_ = false;
};

class V1LaproGraphicOutput : public STDLaproGraphicOutput {
public:
    explicit V1LaproGraphicOutput(std::shared_ptr<DACHWInterface> adapter)
        : STDLaproGraphicOutput(adapter.get()), shared_(std::move(adapter)) {}

private:
    std::shared_ptr<DACHWInterface> shared_;  // the adapter outlives the output
};
