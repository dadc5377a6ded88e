// Fuzzes the descriptor parser and the sample decoder. Input: one byte of
// word count, the descriptor words, then sample bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_support/idn/fuzz_server_input.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_lapro_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::test::idn::silenceIdnConsole();
    if (size < 1) return 0;
    const std::size_t words = data[0];
    const std::size_t descriptorBytes = std::min(words * 4, size - 1);
    IDNLaproDecoder decoder;
    // Pass the claimed length only as far as the input holds it.
    if (decoder.configure(1, data + 1, static_cast<std::uint32_t>(descriptorBytes)) < 0) return 0;
    const std::uint32_t sampleSize = decoder.inputSampleSize();
    if (sampleSize == 0) __builtin_trap();
    const std::uint8_t* samples = data + 1 + descriptorBytes;
    const std::size_t sampleBytes = size - 1 - descriptorBytes;
    const std::size_t count = sampleBytes / sampleSize;
    std::vector<LaproSample> out(count + 1);
    decoder.decodeSamples(out.data(), samples, static_cast<std::uint32_t>(count));
    // A sample assembled from a short tail, as the adapter does across taxis.
    std::vector<std::uint8_t> tail(sampleSize, 0);
    for (std::size_t k = count * sampleSize; k < sampleBytes; ++k) tail[k - count * sampleSize] = samples[k];
    decoder.decodeSample(&out[count], tail.data());
    for (const LaproSample& s : out) {
        // Intensity is 65535 shifted right by 0, 2, 4 or 6 bits.
        if (s.intensity != 65535 && s.intensity != 16383 && s.intensity != 4095 && s.intensity != 1023)
            __builtin_trap();
    }
    return 0;
}
