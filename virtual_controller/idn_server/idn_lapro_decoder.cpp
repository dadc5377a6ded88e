/*
 * Compiles a channel's descriptor tags into a list of reads and runs that list on each received
 * sample. configure drops the previous layout, readFields and addFieldForTag turn tags into
 * fields, and layOutOps gives each field its byte offset and totals the sample size. Decoding uses
 * only the resulting reads and size, so configure has to succeed first and must not overlap with
 * decoding.
 */
#include "virtual_controller/idn_server/idn_lapro_decoder.hpp"

#include <cstring>

#include "core/net/byte_order.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

// The values index the array that decodeSample copies byte for byte onto a LaproSample, so they
// must follow that struct's order. Slots 6 and 10 have no name here and stay 0.
enum Channel : std::uint8_t {
    kX = 0,
    kY = 1,
    kRed = 2,
    kGreen = 3,
    kBlue = 4,
    kIntensity = 5,
    kDeepBlue = 7,
    kYellow = 8,
    kCyan = 9,
};

// Channel written by a colour field, or -1 when the wavelength is not used.
int colourChannel(std::uint16_t wavelength) {
    switch (wavelength) {
        case 638: return kRed;
        case 532: return kGreen;
        case 460: return kBlue;
        case 445: return kDeepBlue;
        case 577: return kYellow;
        case 488: return kCyan;
        default: return -1;
    }
}

}  // namespace

// The old layout is gone even when this fails: on -1 there are no fields, no reads and a sample
// size of 0.
int IDNLaproDecoder::configure(std::uint8_t /*mode*/, const std::uint8_t* descriptors, std::uint32_t byteLength) {
    fields_.clear();
    ops_.clear();
    sampleSize_ = 0;

    // Only whole 4-byte words count: 10 bytes give an area of 8.
    const std::uint32_t areaLen = (byteLength / 4) * 4;
    if (descriptors == nullptr && areaLen != 0) return -1;
    readFields(descriptors, areaLen);
    if (fields_.empty()) return -1;
    layOutOps();
    return 0;
}

void IDNLaproDecoder::readFields(const std::uint8_t* descriptors, std::uint32_t areaLen) {
    std::uint32_t offset = 0;
    while (offset + 2 <= areaLen) {
        const std::uint16_t tag = orvane::net::read_u16_be(descriptors + offset);
        offset += 2;
        if (tag <= 0x0FFF) {
            // Followed by (tag & 0xF) parameter tags.
            const unsigned params = tag & 0xFu;
            bool truncated = false;
            for (unsigned p = 0; p < params; ++p) {
                if (offset + 2 > areaLen) {
                    idnConsolePrintf("[WAR] read err uint16, offset: %i, len: %i\n", static_cast<int>(offset),
                                     static_cast<int>(areaLen));
                    truncated = true;
                    break;
                }
                offset += 2;
            }
            // Fields read before the cut stay, so a truncated list can still configure
            // successfully.
            if (truncated) break;
        } else {
            addFieldForTag(tag);
        }
    }
}

// Ranges are tested in ascending order and mostly by upper bound only, so a branch relies on the
// earlier ones having taken the lower tags.
void IDNLaproDecoder::addFieldForTag(std::uint16_t tag) {
    auto addField = [this](FieldType type, std::uint8_t subIndex = 0, std::uint16_t wavelength = 0) {
        fields_.push_back(Field{type, 0, subIndex, wavelength});
    };
    if (tag <= 0x3FFF) {
        // Not a sample field.
    } else if (tag <= 0x400F) {
        addField(Void);
    } else if (tag <= 0x401F) {
        // Widens the field before it by one byte: 0x4200 then 0x4010 makes a 16-bit X. With no
        // field yet the tag is ignored.
        if (!fields_.empty()) ++fields_.back().precision;
    } else if (tag <= 0x40FF) {
    } else if (tag <= 0x41FF) {
        const unsigned low = tag & 0xFu;
        addField(low == 0 ? DrawControl0 : low == 1 ? DrawControl1 : Void);
    } else if (tag <= 0x420F) {
        addField(X, static_cast<std::uint8_t>(tag & 0xF));
    } else if (tag <= 0x421F) {
        addField(Y, static_cast<std::uint8_t>(tag & 0xF));
    } else if (tag <= 0x422F) {
        addField(Z, static_cast<std::uint8_t>(tag & 0xF));
    } else if (tag <= 0x42FF) {
        addField(Void);
    } else if (tag <= 0x4FFF) {
    } else if (tag <= 0x53FF) {
        // The low ten bits are the wavelength: 0x527E gives 0x27E, which is 638 and so red.
        addField(Colour, 0, static_cast<std::uint16_t>(tag & 0x3FF));
    } else if (tag >= 0x5C00 && tag <= 0x5C0F) {
        addField(Extra0);
    } else if (tag >= 0x5C10 && tag <= 0x5C1F) {
        addField(Extra1);
    } else if (tag >= 0x5C20 && tag <= 0x5C2F) {
        addField(Extra2);
    } else if (tag >= 0x5C30 && tag <= 0x5CFF) {
        addField(Void);
    }
    // Everything else adds nothing.
}

void IDNLaproDecoder::layOutOps() {
    // Every field takes precision + 1 bytes. A field wider than 16 bits is
    // read from its two most significant bytes; a wide void or draw-control
    // field from its first byte, so later fields stay at their offsets.
    std::uint32_t at = 0;
    for (const Field& f : fields_) {
        const std::uint32_t width = static_cast<std::uint32_t>(f.precision) + 1;
        const bool wide = width >= 2;
        switch (f.type) {
            case DrawControl0:
            case DrawControl1: ops_.push_back(Op{OpKind::DrawControl, 0, at}); break;
            case X:
            case Y:
                if (f.subIndex == 0) {
                    ops_.push_back(Op{wide ? OpKind::Signed16 : OpKind::Signed8,
                                      static_cast<std::uint8_t>(f.type == X ? kX : kY), at});
                }
                break;
            case Colour: {
                const int ch = colourChannel(f.wavelength);
                if (ch >= 0) {
                    ops_.push_back(
                        Op{wide ? OpKind::Unsigned16 : OpKind::Unsigned8, static_cast<std::uint8_t>(ch), at});
                }
                break;
            }
            default: break;  // void, Z, other sub-indexes and the 0x5Cxx fields are skipped
        }
        // Skipped fields advance the offset too: an 8-bit draw control, 16-bit X, 16-bit Z and
        // 8-bit red sit at 0, 1, 3 and 5, for a size of 6.
        at += width;
    }
    sampleSize_ = at;
}

void IDNLaproDecoder::decodeSample(LaproSample* out, const std::uint8_t* in) const {
    // Every channel is written: those the layout does not carry are 0.
    std::uint16_t v[11] = {};
    // No read targets intensity, so it starts at full scale and only the draw-control shift lowers
    // it.
    v[kIntensity] = 65535;
    unsigned shiftColour = 0;
    unsigned shiftIntensity = 0;
    for (const Op& op : ops_) {
        const std::uint8_t* p = in + op.offset;
        switch (op.kind) {
            case OpKind::Unsigned16: v[op.target] = orvane::net::read_u16_be(p); break;
            case OpKind::Signed16:
                // Flipping the sign bit maps -32768..32767 onto 0..65535, so centre 0 becomes
                // 32768.
                v[op.target] = static_cast<std::uint16_t>(orvane::net::read_u16_be(p) ^ 0x8000u);
                break;
            // Times 257 repeats the byte in both halves: 0x80 becomes 0x8080 and 0xFF the full
            // 65535.
            case OpKind::Unsigned8: v[op.target] = static_cast<std::uint16_t>(p[0] * 257u); break;
            case OpKind::Signed8: v[op.target] = static_cast<std::uint16_t>((p[0] ^ 0x80u) * 257u); break;
            case OpKind::DrawControl:
                // 0x90 gives a colour shift of 2 and an intensity shift of 1, so red, green and
                // blue drop by 4 bits and intensity by 2. Both are applied after the loop because
                // a colour may be read later than this byte.
                shiftColour = p[0] >> 6;
                shiftIntensity = (p[0] >> 4) & 3u;
                break;
        }
    }
    if (shiftColour != 0) {
        v[kRed] = static_cast<std::uint16_t>(v[kRed] >> (2 * shiftColour));
        v[kGreen] = static_cast<std::uint16_t>(v[kGreen] >> (2 * shiftColour));
        v[kBlue] = static_cast<std::uint16_t>(v[kBlue] >> (2 * shiftColour));
    }
    if (shiftIntensity != 0) v[kIntensity] = static_cast<std::uint16_t>(v[kIntensity] >> (2 * shiftIntensity));
    std::memcpy(out, v, sizeof v);
}

void IDNLaproDecoder::decodeSamples(LaproSample* out, const std::uint8_t* in, std::uint32_t count) const {
    for (std::uint32_t n = 0; n < count; ++n) {
        decodeSample(out + n, in);
        in += sampleSize_;
    }
}
