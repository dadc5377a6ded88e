/*
 * Drives a test adapter from the producer's side without a server. Points are packed into wire
 * bytes, split into a chain of taxis, marked with the decoder and timing, and pushed; recycle
 * later takes back what the adapter has finished with. Each accepted chunk holds one decoder
 * reference until then, and a refused one is undone at once.
 */
#pragma once
// Pushes hand-made sample chunks into a test adapter, as the server's output
// would, and recycles them afterwards.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "test_support/idn/console_capture.hpp"
#include "test_support/idn/test_lapro_adapter.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_lapro_decoder.hpp"
#include "virtual_controller/idn_server/taxi.hpp"

namespace idn_test {

struct XY {
    std::uint16_t x;
    std::uint16_t y;
};

// X16 Y16 samples, 4 bytes each, offset form on the wire via the decoder's
// XOR: the wire carries x ^ 0x8000 so the decoded value is x.
inline std::vector<std::uint8_t> packXY(const std::vector<XY>& points) {
    std::vector<std::uint8_t> out;
    for (const XY& p : points) {
        // Flipping the top bit turns 0x0001 into 0x8001, sent high byte first as 0x80, 0x01.
        const std::uint16_t wx = p.x ^ 0x8000;
        const std::uint16_t wy = p.y ^ 0x8000;
        out.push_back(static_cast<std::uint8_t>(wx >> 8));
        out.push_back(static_cast<std::uint8_t>(wx));
        out.push_back(static_cast<std::uint8_t>(wy >> 8));
        out.push_back(static_cast<std::uint8_t>(wy));
    }
    return out;
}

// Both coordinates rise by 1 per point and wrap at 16 bits, so the point after 65535 is 0.
inline std::vector<XY> line(std::size_t count, std::uint16_t x0 = 0, std::uint16_t y0 = 0) {
    std::vector<XY> out;
    for (std::size_t k = 0; k < count; ++k)
        out.push_back({static_cast<std::uint16_t>(x0 + k), static_cast<std::uint16_t>(y0 + k)});
    return out;
}

using orvane::test::idn::ConsoleCapture;

class AdapterFixture {
public:
    explicit AdapterFixture(std::uint32_t pointRate = 30000, std::uint32_t maxSliceBytes = 90112)
        : adapter("test", pointRate, maxSliceBytes) {
        static const std::uint8_t tags[] = {0x42, 0x00, 0x40, 0x10, 0x42, 0x10, 0x40, 0x10};
        decoder = new IDNLaproDecoder;
        decoder->configure(1, tags, sizeof tags);
        adapter.open();
    }
    ~AdapterFixture() {
        // The adapter is closed before recycling, and the fixture's own decoder reference goes
        // last, so the decoder is still alive while recycled chunks give theirs back.
        adapter.close(false);
        recycle();
        decoder->release();
    }

    // One buffer holding `bytes`, split over taxis of at most `taxiBytes`.
    Taxi* makeChain(const std::vector<std::uint8_t>& bytes, std::size_t taxiBytes = 65535) {
        Taxi* head = nullptr;
        Taxi** tail = &head;
        std::size_t at = 0;
        // The body runs at least once, so empty input still gives one taxi of length 0. With 1200
        // bytes and a taxiBytes of 500 the chain holds 500, 500 and 200; taxiBytes must be 1 to
        // 65535 to advance and to fit the length field.
        do {
            const std::size_t len = std::min(taxiBytes, bytes.size() - at);
            Taxi* t = source.allocTaxi(static_cast<std::uint16_t>(len));
            if (len != 0) std::memcpy(t->data, bytes.data() + at, len);
            at += len;
            *tail = t;
            tail = &t->next;
        } while (at < bytes.size());
        return head;
    }

    // Pushes a chunk as the output does: decoder reference, duration, count, mode.
    int pushChunk(const std::vector<XY>& points, std::uint32_t durationUs, std::uint8_t mode, bool gap = false,
                  std::size_t taxiBytes = 65535, std::uint32_t sampleCount = 0) {
        Taxi* t = makeChain(packXY(points), taxiBytes);
        // A sampleCount of 0 means the real number of points; another value lets a test announce a
        // count that differs from the payload.
        return pushTaxi(t, durationUs, sampleCount != 0 ? sampleCount : static_cast<std::uint32_t>(points.size()), mode,
                        gap);
    }

    int pushTaxi(Taxi* t, std::uint32_t durationUs, std::uint32_t count, std::uint8_t mode, bool gap) {
        // The reference is taken before the push, since another thread may consume the chunk as
        // soon as it is queued. Only the head of the chain carries the decoder and the timing.
        decoder->addRef();
        t->decoder = decoder;
        t->durationUs = durationUs;
        t->sampleCount = count;
        t->mode = mode;
        t->gap = gap ? 1 : 0;
        const int r = adapter.push(t);
        if (r != 0) {
            decoder->release();
            TaxiSource::freeChain(t);
        }
        return r;
    }

    std::size_t recycle() {
        std::size_t n = 0;
        while (Taxi* t = adapter.popRecycled()) {
            // Counts chunks, not taxis: a chain of three adds 1. The reference is dropped before
            // the chain, which holds the pointer, is freed.
            if (t->decoder) t->decoder->release();
            TaxiSource::freeChain(t);
            ++n;
        }
        return n;
    }

    // Declared before the adapter and so destroyed after it.
    TaxiSource source;
    orvane::test::idn::TestLaproAdapter adapter;
    IDNLaproDecoder* decoder;
};

}  // namespace idn_test
