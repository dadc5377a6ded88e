/*
 * Turns IDN channel messages into sample chunks for one laser output. A service lends out one of
 * its two inlets at a time, and the output is open in the matching mode for as long as the loan
 * lasts. Each message first passes the configuration check, which builds the decoder, then loses
 * its headers and goes to the output with its duration and sample count. The continuous inlet
 * takes wave chunks and follows their timestamps, while the discrete inlet joins fragments into
 * whole frames first. An inlet owns each message it is given until it frees it or passes it to the
 * output, and problems collect as bits in its status.
 */
#include "virtual_controller/idn_server/idn_service.hpp"

#include <cstring>

#include "core/net/byte_order.hpp"
#include "virtual_controller/idn_server/decoder_base.hpp"
#include "virtual_controller/idn_server/idn_wire.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"

using idn_wire::kMessageHeaderSize;
using orvane::net::read_u16_be;
using orvane::net::read_u24_be;
using orvane::net::read_u32_be;

namespace {

// Every message that reaches an inlet holds at least its 8-byte header
// (checked on the way in); the helpers below still check before reading.
bool hasHeader(const Taxi* m) { return m != nullptr && m->length >= kMessageHeaderSize; }
// Reads bytes 2 and 3 without a check, so callers test hasHeader first.
std::uint16_t contentIdOf(const Taxi* m) { return read_u16_be(m->data + 2); }
std::uint8_t chunkTypeOf(const Taxi* m) { return static_cast<std::uint8_t>(contentIdOf(m) & 0xFF); }
// The flag announces a configuration only for chunk types below 0xC0. In a sequel fragment,
// reassembleFragments reads the same bit as the end mark.
bool carriesConfig(std::uint16_t contentId) {
    return (contentId & 0xFF) < 0xC0 && (contentId & idn_wire::kContentCclf) != 0;
}

}  // namespace

// ---------------------------------------------------------------- IDNConfigInlet

void IDNConfigInlet::reset() {
    resetConfiguration();
    status_ = 0;
}

// The stored words stay behind, but they are compared only while configured_ is set, so the next
// descriptors count as new.
void IDNConfigInlet::resetConfiguration() {
    configured_ = false;
    configFlags_ = 0;
    wordCount_ = 0;
}

// Expects a 4-byte configuration header after the message header, then the descriptors, all within
// the first buffer. With a word count of 5 the message needs 8 + 4 + 20 = 32 bytes. A shorter
// message, or one without the routing flag, leaves the current configuration as it is.
void IDNConfigInlet::checkConfigChange(ODFEnvironment* /*env*/, const Taxi* message) {
    if (!hasHeader(message)) return;
    const std::uint16_t contentId = contentIdOf(message);
    if (!carriesConfig(contentId) || message->length < kMessageHeaderSize + 4) return;
    const std::uint8_t* config = message->data + kMessageHeaderSize;
    const std::uint8_t wordCount = config[0];
    const std::uint8_t flags = config[1];
    if ((flags & idn_wire::kCfgRouting) == 0) return;
    const std::size_t descriptorBytes = std::size_t{wordCount} * 4;
    if (message->length < kMessageHeaderSize + 4 + descriptorBytes) return;
    const std::uint8_t* descriptors = config + 4;
    const bool same = configured_ && wordCount == wordCount_ && std::memcmp(words_, descriptors, descriptorBytes) == 0;
    // Repeated identical descriptors keep the running decoder. After a failed attempt configured_
    // is false, so the next configuration message tries again even with the same words.
    if (!same) {
        resetConfiguration();
        if (configure(serviceMode(), descriptors, static_cast<std::uint32_t>(descriptorBytes)) < 0) {
            status_ |= IDN_INLET_NOT_CONFIGURED;
        } else {
            wordCount_ = wordCount;
            std::memcpy(words_, descriptors, descriptorBytes);
            configured_ = true;
        }
    }
    // The flags are taken over even when the descriptors are unchanged, because samplesOf compares
    // each chunk with the latest ones.
    if (configured_) configFlags_ = flags;
}

// ---------------------------------------------------------------- IDNLaproGraphInlet

IDNLaproGraphInlet::~IDNLaproGraphInlet() {
    if (decoder_ != nullptr) output_->releaseDecoder(decoder_);
}

// The old decoder goes back to the output before a new one is requested, so a failure leaves the
// inlet with none. An empty descriptor list counts as a failure.
int IDNLaproGraphInlet::configure(std::uint8_t mode, const std::uint8_t* descriptors, std::uint32_t byteLength) {
    if (decoder_ != nullptr) {
        output_->releaseDecoder(decoder_);
        decoder_ = nullptr;
    }
    if (byteLength == 0) return -1;
    decoder_ = output_->createDecoder(mode, descriptors, byteLength);
    return decoder_ != nullptr ? 0 : -1;
}

void IDNLaproGraphInlet::resetConfiguration() {
    IDNConfigInlet::resetConfiguration();
    if (decoder_ != nullptr) {
        output_->releaseDecoder(decoder_);
        decoder_ = nullptr;
    }
}

// Finds the sample chunk header, reads it and strips everything up to the first sample. Without a
// configuration it starts at byte 8; with a word count of 5 it starts at 8 + 4 + 20 = 32, with the
// flags in byte 32 and the duration in bytes 33 to 35. After success the message header is gone,
// so anything needed from it must be read earlier.
bool IDNLaproGraphInlet::stripToSamples(const Taxi* message, Taxi* first, std::uint8_t& chunkFlags,
                                        std::uint32_t& durationUs) {
    // A message that ends before its sample chunk header is a malformed
    // chunk: nothing past the buffer is read.
    if (!hasHeader(message)) {
        status_ |= IDN_INLET_NO_SAMPLES;
        return false;
    }
    std::size_t header = kMessageHeaderSize;
    if (carriesConfig(contentIdOf(message))) {
        if (first->length < kMessageHeaderSize + 4) {
            status_ |= IDN_INLET_NO_SAMPLES;
            return false;
        }
        header += 4 + std::size_t{first->data[kMessageHeaderSize]} * 4;
    }
    if (first->length < header + idn_wire::kChunkHeaderSize) {
        status_ |= IDN_INLET_NO_SAMPLES;
        return false;
    }
    chunkFlags = first->data[header];
    durationUs = read_u24_be(first->data + header + 1);
    first->strip(header + idn_wire::kChunkHeaderSize);
    return true;
}

// Needs a decoder, and never frees the chain: on false the caller must drop it. The whole chain is
// measured, so a sample may straddle two buffers. With 8-byte samples, 800 bytes give a count of
// 100, while 803 bytes are refused.
bool IDNLaproGraphInlet::samplesOf(Taxi* chain, std::uint8_t& chunkFlags, std::uint32_t& durationUs,
                                   std::uint32_t& count) {
    if (!stripToSamples(chain, chain, chunkFlags, durationUs)) return false;
    const std::size_t length = taxiChainLength(chain);
    const std::uint32_t sampleSize = decoder_->inputSampleSize();
    if (sampleSize == 0 || length % sampleSize != 0) {
        status_ |= IDN_INLET_PARTIAL_SAMPLE;
        return false;
    }
    count = static_cast<std::uint32_t>(length / sampleSize);
    if ((chunkFlags & idn_wire::kCfgSdmMask) != (configFlags_ & idn_wire::kCfgSdmMask)) {
        status_ |= IDN_INLET_SDM_MISMATCH;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- continuous inlet

void IDNLaproGraConInlet::reset() {
    IDNLaproGraphInlet::reset();
    resetTimestamps();
}

void IDNLaproGraConInlet::resetTimestamps() {
    timestampValid_ = false;
    expectedTimestamp_ = 0;
    timestampErrors_ = 0;
}

void IDNLaproGraConInlet::processData(ODFEnvironment* env, Taxi* message) {
    // Errors rise with each mismatch and fall with each match, so the eleventh surplus mismatch
    // clears the configuration. Later waves are then dropped until a message brings descriptors
    // again.
    auto finish = [this] {
        if (timestampErrors_ > 10) {
            // Mismatches outnumber matches: the client must configure again.
            resetTimestamps();
            resetConfiguration();
        }
    };
    auto drop = [&] {
        TaxiSource::freeChain(message);
        finish();
    };
    if (!hasHeader(message)) {
        status_ |= IDN_INLET_NO_SAMPLES;
        return drop();
    }
    checkConfigChange(env, message);
    const std::uint8_t type = chunkTypeOf(message);
    if (type == idn_wire::kChunkVoid) return drop();
    if (type != idn_wire::kChunkWave) {
        status_ |= IDN_INLET_CHUNK_TYPE;
        return drop();
    }
    if (!configured_ || decoder_ == nullptr) {
        status_ |= IDN_INLET_NOT_CONFIGURED;
        return drop();
    }
    // Must be read before samplesOf strips the header.
    const std::uint32_t timestamp = read_u32_be(message->data + 4);
    std::uint8_t chunkFlags = 0;
    std::uint32_t durationUs = 0;
    std::uint32_t count = 0;
    if (!samplesOf(message, chunkFlags, durationUs, count)) return drop();
    // Leaves before the timestamp state changes, so an empty chunk or one shorter than 200
    // microseconds does not move the expected time.
    if (count == 0 || durationUs <= 199) {
        status_ |= IDN_INLET_NO_SAMPLES;
        return drop();
    }

    std::uint8_t flags = 0;
    const bool wasValid = timestampValid_;
    // The signed difference survives the 32-bit wrap: 0x10 against an expected 0xFFFFFFF0 is 32
    // microseconds late, not a huge step back.
    const auto difference = static_cast<std::int32_t>(timestamp - expectedTimestamp_);
    timestampValid_ = true;
    // Follows the chunk even if it is dropped below. With 5000 expected, a chunk at 3000 lasting
    // 1000 is dropped, but the next one at 4000 matches.
    expectedTimestamp_ = timestamp + durationUs;
    if (wasValid) {
        if (difference < 0) {
            status_ |= IDN_INLET_TIMESTAMP;
            ++timestampErrors_;
            return drop();
        }
        if (difference > 0) {
            status_ |= IDN_INLET_TIMESTAMP;
            ++timestampErrors_;
            flags |= kChunkFlagGap;
        } else if (timestampErrors_ > 0) {
            --timestampErrors_;
        }
    }
    ++passedChunks_;
    // Hands the chain over, so it must not be freed or read after this call.
    output_->process(env, ChunkInfo{decoder_, durationUs, count, flags}, message);
    finish();
}

// ---------------------------------------------------------------- discrete inlet

IDNLaproGraDisInlet::~IDNLaproGraDisInlet() { dropPending(); }

void IDNLaproGraDisInlet::reset() {
    // Configuration, decoder and status survive a detach.
    dropPending();
    expectedFragment_ = 0;
}

void IDNLaproGraDisInlet::dropPending() {
    TaxiSource::freeChain(pending_);
    pending_ = nullptr;
    pendingTail_ = nullptr;
    pendingBytes_ = 0;
    pendingFragments_ = 0;
}

// Returns a message ready for processing, or nullptr when the message was kept as a fragment or
// freed. The caller must not touch its own pointer afterwards.
Taxi* IDNLaproGraDisInlet::reassembleFragments(Taxi* message) {
    if (!hasHeader(message)) {
        status_ |= IDN_INLET_FRAGMENT_BROKEN;
        TaxiSource::freeChain(message);
        return nullptr;
    }
    const std::uint16_t contentId = contentIdOf(message);
    const std::uint8_t type = static_cast<std::uint8_t>(contentId & 0xFF);
    const std::uint32_t sequence = read_u32_be(message->data + 4);

    if (type == idn_wire::kChunkFrameFirstFragment) {
        if (pending_ != nullptr) {
            dropPending();
            status_ |= IDN_INLET_FRAGMENT_BROKEN;
        }
        pending_ = message;
        pendingTail_ = message;
        while (pendingTail_->next != nullptr) pendingTail_ = pendingTail_->next;
        pendingBytes_ = taxiChainLength(message);
        pendingFragments_ = 1;
        // Fragments must arrive without gaps: after a first fragment numbered 7, only 8 is
        // accepted next.
        expectedFragment_ = sequence + 1;
        return nullptr;
    }
    if (type == idn_wire::kChunkFrameSequel) {
        if (pending_ == nullptr) {
            status_ |= IDN_INLET_FRAGMENT_BROKEN;
            TaxiSource::freeChain(message);
            return nullptr;
        }
        if (sequence != expectedFragment_) {
            status_ |= IDN_INLET_FRAGMENT_BROKEN;
            TaxiSource::freeChain(message);
            dropPending();
            return nullptr;
        }
        expectedFragment_ = sequence + 1;
        const bool last = (contentId & idn_wire::kContentCclf) != 0;
        // Only the first fragment keeps its header, so the sample bytes run on from buffer to
        // buffer.
        message->strip(kMessageHeaderSize);
        pendingTail_->next = message;
        while (pendingTail_->next != nullptr) pendingTail_ = pendingTail_->next;
        pendingBytes_ += taxiChainLength(message);
        // The new fragment is already linked, so dropPending frees it along with the rest.
        if (pendingBytes_ > kMaxFrameChainBytes || ++pendingFragments_ > kMaxFrameFragments) {
            status_ |= IDN_INLET_FRAGMENT_BROKEN;
            dropPending();
            return nullptr;
        }
        if (!last) return nullptr;
        Taxi* chain = pending_;
        pending_ = nullptr;
        pendingTail_ = nullptr;
        pendingBytes_ = 0;
        pendingFragments_ = 0;
        // Byte 3 is the low half of the content ID. The high half stays, so a configuration in the
        // first fragment is still found.
        chain->data[3] = idn_wire::kChunkFrame;  // the whole frame is now one frame chunk
        return chain;
    }
    if (pending_ == nullptr) return message;
    // A void message may pass between fragments without ending the frame, provided its number is
    // not beyond the expected one: with 8 expected, 8 passes and 9 breaks the frame. Any other
    // message discards the pending fragments but is still processed itself.
    if (type == idn_wire::kChunkVoid && static_cast<std::int32_t>(sequence - expectedFragment_) < 1) return message;
    dropPending();
    status_ |= IDN_INLET_FRAGMENT_BROKEN;
    return message;
}

void IDNLaproGraDisInlet::processData(ODFEnvironment* env, Taxi* message) {
    Taxi* chain = reassembleFragments(message);
    if (chain == nullptr) return;
    auto drop = [&] { TaxiSource::freeChain(chain); };
    checkConfigChange(env, chain);
    const std::uint8_t type = chunkTypeOf(chain);
    if (type == idn_wire::kChunkVoid) return drop();
    if (type != idn_wire::kChunkFrame) {
        status_ |= IDN_INLET_CHUNK_TYPE;
        return drop();
    }
    if (!configured_ || decoder_ == nullptr) {
        status_ |= IDN_INLET_NOT_CONFIGURED;
        return drop();
    }
    std::uint8_t chunkFlags = 0;
    std::uint32_t durationUs = 0;
    std::uint32_t count = 0;
    if (!samplesOf(chain, chunkFlags, durationUs, count)) return drop();
    // A frame needs at least two samples and a duration other than zero.
    if (count > 1 && durationUs != 0) {
        const std::uint8_t flags = (chunkFlags & 0x01) ? kChunkFlagOnce : 0;
        ++passedChunks_;
        output_->process(env, ChunkInfo{decoder_, durationUs, count, flags}, chain);
        return;
    }
    status_ |= IDN_INLET_NO_SAMPLES;
    drop();
}

// ---------------------------------------------------------------- services

int IDNService::getName(char* out, std::size_t size) {
    if (out == nullptr || size == 0 || name.empty()) return -1;
    const std::size_t n = name.size() < size ? name.size() : size;
    std::memcpy(out, name.data(), n);
    // A name that fills the buffer gets no terminator, so callers must use the returned length.
    if (n < size) out[n] = '\0';
    return static_cast<int>(n);
}

void IDNService::setName(const char* text, std::size_t size) {
    name.clear();
    if (text == nullptr) return;
    for (std::size_t k = 0; k < size && text[k] != '\0'; ++k) name.push_back(text[k]);
}

IDNLaproService::IDNLaproService(std::uint8_t serviceId, std::string name, bool isDefault, RTLaproGraphicOutput* output)
    : IDNService(serviceId, std::move(name), isDefault),
      output_(output),
      continuousInlet_(output),
      discreteInlet_(output) {}

// Without a name of its own the service reports that of the output, counting up to the terminator
// or the end of the buffer.
int IDNLaproService::getName(char* out, std::size_t size) {
    if (!name.empty()) return IDNService::getName(out, size);
    if (out == nullptr || size == 0 || output_->getName(out, size) < 0) return -1;
    std::size_t n = 0;
    while (n < size && out[n] != '\0') ++n;
    return static_cast<int>(n);
}

// Returns nullptr while an inlet is out, for a mode other than 1 or 2, or when the output does not
// open. Nothing is marked as lent in the last two cases, so a later request can succeed.
IDNInlet* IDNLaproService::requestInlet(ODFEnvironment* env, std::uint8_t mode) {
    if (handedOut_ != nullptr) return nullptr;
    if (mode == 1) {
        if (output_->open(env, STDLaproGraphicOutput::Wave) == 0) handedOut_ = &continuousInlet_;
    } else if (mode == 2) {
        if (output_->open(env, STDLaproGraphicOutput::Frame) == 0) handedOut_ = &discreteInlet_;
    }
    return handedOut_;
}

void IDNLaproService::releaseInlet(ODFEnvironment* env, IDNInlet* inlet) {
    if (inlet == nullptr) {
        env->log(ODF_LOG_ERROR, "Invalid invocation (inlet == 0)");
        return;
    }
    if (inlet != handedOut_) {
        env->log(ODF_LOG_ERROR, "Invalid invocation (inlet pointer mismatch)");
        return;
    }
    // The inlet lets go of its stream state while the output is still open.
    inlet->reset();
    handedOut_ = nullptr;
    output_->close(env);
}

void IDNLaproService::reportStatus(AdapterStatus& status) { output_->reportStatus(status); }

// Passed on whether or not an inlet is lent out.
void IDNLaproService::periodic(ODFEnvironment* env, bool shutdown) { output_->periodic(env, shutdown); }
