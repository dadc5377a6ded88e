#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// Packet buffers. A received datagram lives in one Taxi from reception until
// the feeder has decoded it; a frame's fragments are chained, never joined.

#include <atomic>
#include <cstddef>
#include <cstdint>

class DecoderBase;
class TaxiSource;

struct Taxi {
    TaxiSource* source;
    Taxi* next;            // next taxi of the chain
    std::uint16_t length;  // payload bytes from `data` on
    std::uint8_t* data;    // advanced as protocol headers are stripped
    std::uint32_t receiveTime;
    DecoderBase* decoder;  // one reference held while queued in an adapter
    std::uint32_t durationUs;
    std::uint32_t sampleCount;
    std::uint8_t mode;  // 1 wave, 2 frame, 3 frame "once"
    std::uint8_t gap;   // wave chunk follows a timestamp gap
    // The first chunk since the output opened: a new sender's stream starts.
    std::uint8_t streamStart;

    // Strips `n` bytes from the front; the caller has checked the length.
    void strip(std::size_t n) {
        data += n;
        length = static_cast<std::uint16_t>(length - n);
    }
};

inline constexpr std::size_t kTaxiHeaderBytes = 120;
static_assert(sizeof(Taxi) <= kTaxiHeaderBytes);

// Total payload of a chain.
std::size_t taxiChainLength(const Taxi* taxi);

class TaxiSource {
public:
    TaxiSource() = default;
    TaxiSource(const TaxiSource&) = delete;
    TaxiSource& operator=(const TaxiSource&) = delete;
    virtual ~TaxiSource() = default;

    // Header and `length` payload bytes in one block; null when out of memory.
    Taxi* allocTaxi(std::uint16_t length);
    void freeTaxi(Taxi* taxi);
    // Frees every sequel and then the head, each through its own source.
    static void freeChain(Taxi* taxi);

    std::uint32_t liveCount() const { return live_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint32_t> live_{0};
};
