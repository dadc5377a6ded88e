#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// Services of the IDN server and the inlets through which a channel's laser
// graphics reach a service's output. Network thread only.
//
// A message handed to an inlet's processData belongs to the inlet: it is
// handed on to the output or freed.

#include <cstdint>
#include <string>

#include "virtual_controller/idn_server/lapro_adapter.hpp"
#include "virtual_controller/idn_server/ll_node.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"

class DecoderBase;
class RTLaproGraphicOutput;

// Inlet status bits, reported (low 16 bits) in IDN-RT acknowledgements.
enum : std::uint32_t {
    IDN_INLET_FRAGMENT_BROKEN = 0x0100,
    IDN_INLET_NOT_CONFIGURED = 0x0200,
    IDN_INLET_CHUNK_TYPE = 0x0400,
    IDN_INLET_SDM_MISMATCH = 0x0800,
    IDN_INLET_TIMESTAMP = 0x1000,
    IDN_INLET_NO_SAMPLES = 0x2000,
    IDN_INLET_PARTIAL_SAMPLE = 0x20000,
};

// Largest frame a client may send in fragments.
inline constexpr std::size_t kMaxFrameChainBytes = 200000;
// Fragments without payload cost a buffer each but add no bytes: a frame may
// have at most this many (a 200,000-byte frame needs about 150).
inline constexpr std::size_t kMaxFrameFragments = 4096;

class IDNInlet {
public:
    IDNInlet() = default;
    IDNInlet(const IDNInlet&) = delete;
    IDNInlet& operator=(const IDNInlet&) = delete;
    virtual ~IDNInlet() = default;

    virtual std::uint8_t serviceMode() const = 0;
    virtual void reset() { status_ = 0; }
    virtual std::uint32_t readAndClearStatus() {
        const std::uint32_t s = status_;
        status_ = 0;
        return s;
    }
    virtual void processData(ODFEnvironment* env, Taxi* message) = 0;
    // Chunks handed to the output so far: wave or frame data that passed
    // every check. The server tells a streaming peer from an idle one by it.
    std::uint64_t passedChunks() const { return passedChunks_; }

protected:
    std::uint32_t status_ = 0;
    std::uint64_t passedChunks_ = 0;
};

class IDNConfigInlet : public IDNInlet {
public:
    void reset() override;
    virtual int configure(std::uint8_t mode, const std::uint8_t* descriptors, std::uint32_t byteLength) = 0;
    virtual void resetConfiguration();
    // Applies a routing message's configuration when it differs from the
    // current one.
    virtual void checkConfigChange(ODFEnvironment* env, const Taxi* message);

    bool isConfigured() const { return configured_; }

protected:
    bool configured_ = false;
    std::uint8_t configFlags_ = 0;
    std::uint8_t wordCount_ = 0;
    std::uint8_t words_[255 * 4] = {};
};

class IDNLaproGraphInlet : public IDNConfigInlet {
public:
    explicit IDNLaproGraphInlet(RTLaproGraphicOutput* output) : output_(output) {}
    ~IDNLaproGraphInlet() override;

    int configure(std::uint8_t mode, const std::uint8_t* descriptors, std::uint32_t byteLength) override;
    void resetConfiguration() override;

protected:
    // Strips the message header, the configuration and the sample chunk
    // header from the first taxi. False (and the status set) when the first
    // taxi does not hold them.
    bool stripToSamples(const Taxi* message, Taxi* first, std::uint8_t& chunkFlags, std::uint32_t& durationUs);
    // stripToSamples, then the checks every graphic chunk passes: whole
    // samples only, and the sample data mode of the configuration. False (and
    // the status set) when one fails; `count` is the number of samples.
    bool samplesOf(Taxi* chain, std::uint8_t& chunkFlags, std::uint32_t& durationUs, std::uint32_t& count);

    RTLaproGraphicOutput* output_;
    DecoderBase* decoder_ = nullptr;
};

// Continuous ("wave") graphics.
class IDNLaproGraConInlet : public IDNLaproGraphInlet {
public:
    using IDNLaproGraphInlet::IDNLaproGraphInlet;
    std::uint8_t serviceMode() const override { return 1; }
    // A detach ends the stream: the next sender's timestamps start afresh,
    // never judged against where the last one stopped.
    void reset() override;
    void processData(ODFEnvironment* env, Taxi* message) override;
    virtual void resetTimestamps();

private:
    bool timestampValid_ = false;
    std::uint32_t expectedTimestamp_ = 0;
    std::uint32_t timestampErrors_ = 0;
};

// Discrete graphics: whole frames, reassembled from fragments.
class IDNLaproGraDisInlet : public IDNLaproGraphInlet {
public:
    using IDNLaproGraphInlet::IDNLaproGraphInlet;
    ~IDNLaproGraDisInlet() override;
    std::uint8_t serviceMode() const override { return 2; }
    void reset() override;
    void processData(ODFEnvironment* env, Taxi* message) override;

private:
    // The complete message (or chain) to process, or null while a frame is
    // still being collected.
    Taxi* reassembleFragments(Taxi* message);
    void dropPending();

    Taxi* pending_ = nullptr;
    Taxi* pendingTail_ = nullptr;
    std::size_t pendingBytes_ = 0;
    std::size_t pendingFragments_ = 0;
    std::uint32_t expectedFragment_ = 0;
};

class IDNService : public LLNode<ServiceNode> {
public:
    IDNService(std::uint8_t serviceId, std::string name, bool isDefault)
        : serviceId(serviceId), name(std::move(name)), isDefault(isDefault ? 1 : 0) {}
    IDNService(const IDNService&) = delete;
    IDNService& operator=(const IDNService&) = delete;
    virtual ~IDNService() { unlink(); }

    virtual std::uint8_t serviceType() const { return 0; }
    // Copies at most `size` characters, terminated when shorter; -1 without a name.
    virtual int getName(char* out, std::size_t size);
    virtual void setName(const char* text, std::size_t size);
    virtual bool isModeSupported(std::uint8_t /*mode*/) const { return false; }
    virtual IDNInlet* requestInlet(ODFEnvironment* /*env*/, std::uint8_t /*mode*/) { return nullptr; }
    virtual void releaseInlet(ODFEnvironment* /*env*/, IDNInlet* /*inlet*/) {}
    virtual void reportStatus(AdapterStatus& /*status*/) {}
    virtual void periodic(ODFEnvironment* /*env*/, bool /*shutdown*/) {}

    std::uint8_t serviceId;
    std::string name;
    std::uint8_t isDefault;
    std::uint8_t enabled = 1;
};

// The laser projector service: one channel at a time, wave or frame mode.
class IDNLaproService : public IDNService {
public:
    IDNLaproService(std::uint8_t serviceId, std::string name, bool isDefault, RTLaproGraphicOutput* output);

    std::uint8_t serviceType() const override { return 0x80; }
    int getName(char* out, std::size_t size) override;
    bool isModeSupported(std::uint8_t mode) const override { return mode >= 1 && mode <= 4; }
    IDNInlet* requestInlet(ODFEnvironment* env, std::uint8_t mode) override;
    void releaseInlet(ODFEnvironment* env, IDNInlet* inlet) override;
    void reportStatus(AdapterStatus& status) override;
    void periodic(ODFEnvironment* env, bool shutdown) override;

private:
    RTLaproGraphicOutput* output_;
    IDNLaproGraConInlet continuousInlet_;
    IDNLaproGraDisInlet discreteInlet_;
    IDNInlet* handedOut_ = nullptr;
};
