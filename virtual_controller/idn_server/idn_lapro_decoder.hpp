#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// Turns a channel's descriptor tags into a field list once per configuration
// and decodes every received sample into a LaproSample.

#include <cstdint>
#include <vector>

#include "virtual_controller/idn_server/decoder_base.hpp"
#include "virtual_controller/idn_server/lapro_sample.hpp"

class RTLaproDecoder : public DecoderBase {};

class IDNLaproDecoder : public RTLaproDecoder {
public:
    enum FieldType : std::uint8_t {
        Void = 0,
        DrawControl0 = 1,
        DrawControl1 = 2,
        X = 3,
        Y = 4,
        Z = 5,
        Colour = 6,
        Extra0 = 7,  // 0x5C0x
        Extra1 = 8,  // 0x5C1x
        Extra2 = 9,  // 0x5C2x
    };

    struct Field {
        FieldType type;
        std::uint16_t precision;  // bytes - 1: 0 for 8 bits, 1 for 16 bits
        std::uint8_t subIndex;
        std::uint16_t wavelength;
    };

    std::uint32_t inputSampleSize() const override { return sampleSize_; }
    void decodeSamples(LaproSample* out, const std::uint8_t* in, std::uint32_t count) const override;
    void decodeSample(LaproSample* out, const std::uint8_t* in) const override;

    // Builds the field list from byteLength / 4 descriptor words of big-endian
    // u16 tags. -1 when the list yields no field (the mode is not used).
    int configure(std::uint8_t mode, const std::uint8_t* descriptors, std::uint32_t byteLength);

    const std::vector<Field>& fields() const { return fields_; }

private:
    enum class OpKind : std::uint8_t { Unsigned16, Signed16, Unsigned8, Signed8, DrawControl };
    // One read per decoded field, at a fixed offset within the sample.
    struct Op {
        OpKind kind;
        std::uint8_t target;  // index into the sample's eleven channels
        std::uint32_t offset;
    };

    // The descriptor words in [descriptors, descriptors + areaLen) to fields;
    // a truncated parameter list ends the list.
    void readFields(const std::uint8_t* descriptors, std::uint32_t areaLen);
    // The field (or precision step) one tag stands for, if any.
    void addFieldForTag(std::uint16_t tag);
    // The read of each decoded field at its offset, and the sample size.
    void layOutOps();

    std::vector<Field> fields_;
    std::vector<Op> ops_;
    std::uint32_t sampleSize_ = 0;
};
