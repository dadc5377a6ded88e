// What the loader makes of an ELF file, from arbitrary bytes as the whole
// file: the reader asks only for bytes within the file, none longer than the
// table limit, at most three times; the header's type alone decides an
// executable (ET_EXEC) or another object, and only ET_DYN reads further.
//
// Input: the file's bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/elf_machine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int reads = 0;
    const auto kind = orvane::platform::elfLoadKind(size, [&](std::uint64_t offset, std::size_t length,
                                                              unsigned char* out) {
        if (++reads > 3 || offset > size || length > size - offset || length > orvane::platform::kElfTableReadBytes)
            std::abort();
        std::memcpy(out, data + offset, length);
        return true;
    });
    const auto header = orvane::platform::readElfHeader(data, size < 64 ? size : 64);
    if (kind.has_value() != header.has_value()) std::abort();
    if (!header) return 0;
    const bool little = data[5] == 1;
    const unsigned type = little ? data[16] | (data[17] << 8) : (data[16] << 8) | data[17];
    using Kind = orvane::platform::ElfLoadKind;
    if (type == 2 && (*kind != Kind::Executable || reads != 1)) std::abort();
    if (type == 3 && *kind == Kind::Other) std::abort();
    if (type != 2 && type != 3 && (*kind != Kind::Other || reads != 1)) std::abort();
    if (header->sharedObject != (type == 3)) std::abort();
    return 0;
}
