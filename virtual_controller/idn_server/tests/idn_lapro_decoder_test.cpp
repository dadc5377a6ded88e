/*
 * Checks how IDNLaproDecoder turns a list of 16-bit descriptor tags into a sample layout, and how
 * it then decodes raw bytes into LaproSample values. Most tests take the same path: tagBytes
 * serialises the tags, configure parses them, and after a result of 0 the sample bytes are decoded
 * and compared. A result of -1 means the list gave no usable field, so nothing is decoded. Further
 * tests cover the console warning, lengths that are not whole words, runs of samples and the
 * reference count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support/idn/idn_stream_encoder.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_lapro_decoder.hpp"

namespace {

using Tags = std::vector<std::uint16_t>;

// Serialises high byte first, the order configure expects: 0x4200 becomes 0x42, 0x00. The second
// cast keeps just the low eight bits.
std::vector<std::uint8_t> tagBytes(const Tags& tags) {
    std::vector<std::uint8_t> out;
    for (auto t : tags) {
        out.push_back(static_cast<std::uint8_t>(t >> 8));
        out.push_back(static_cast<std::uint8_t>(t));
    }
    return out;
}

struct Configured {
    IDNLaproDecoder decoder;
    int result;
};

// Configures from tags; the byte length is the tags' bytes rounded down to words.
int configure(IDNLaproDecoder& d, const Tags& tags) {
    auto bytes = tagBytes(tags);
    return d.configure(1, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

// No length goes to decodeSample, so the input must hold at least inputSampleSize() bytes of the
// configured layout.
LaproSample decode(const IDNLaproDecoder& d, const std::vector<std::uint8_t>& in) {
    LaproSample s{};
    d.decodeSample(&s, in.data());
    return s;
}

class ConsoleCapture {
public:
    // The writer keeps a pointer to this object, so the capture must stay where it was built until
    // its destructor has run.
    ConsoleCapture() {
        previous_ = setIdnConsoleWriter([this](std::string_view t) { text_.append(t); });
    }
    // Runs before text_ is destroyed, so the lambda is out of use before the string it appends to
    // goes away.
    ~ConsoleCapture() { setIdnConsoleWriter(previous_); }
    const std::string& text() const { return text_; }

private:
    IdnConsoleWriter previous_;
    std::string text_;
};

// Eight tags give six fields in 8 bytes. A 0x4010 widens the field before it by one byte, so X and
// Y take two bytes each; red, green, blue and intensity take one each.
const Tags kGolden = {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214, 0x51CC, 0x5C10};

TEST(IdnLaproDecoder, GoldenSample) {
    IDNLaproDecoder d;
    ASSERT_EQ(configure(d, kGolden), 0);
    EXPECT_EQ(d.inputSampleSize(), 8u);
    // Positions change from signed to unsigned by flipping the top bit: 0x8000 becomes 0 and
    // 0x7FFF becomes 65535. One-byte colours are multiplied by 257 so that 0xFF reaches full
    // scale: 0x80 * 257 = 32896.
    const LaproSample s = decode(d, {0x80, 0x00, 0x7F, 0xFF, 0xFF, 0x80, 0x00, 0xFF});
    EXPECT_EQ(s.x, 0);
    EXPECT_EQ(s.y, 65535);
    EXPECT_EQ(s.red, 65535);
    EXPECT_EQ(s.green, 32896);
    EXPECT_EQ(s.blue, 0);
    EXPECT_EQ(s.intensity, 65535);
    EXPECT_EQ(s.deepBlue, 0);
    EXPECT_EQ(s.yellow, 0);
    EXPECT_EQ(s.cyan, 0);
    EXPECT_EQ(s.reserved1, 0);
    EXPECT_EQ(s.reserved2, 0);
}

TEST(IdnLaproDecoder, DrawControlShiftsColoursAndIntensity) {
    // In front of the golden layout, 0x4100 adds one control byte to the sample, which makes it 9
    // bytes long. The 0x0000 at the end adds none.
    Tags tags = {0x4100};
    tags.insert(tags.end(), kGolden.begin(), kGolden.end());
    tags.push_back(0x0000);  // whole words
    IDNLaproDecoder d;
    ASSERT_EQ(configure(d, tags), 0);
    ASSERT_EQ(d.inputSampleSize(), 9u);
    const std::vector<std::uint8_t> rest = {0x80, 0x00, 0x7F, 0xFF, 0xFF, 0x80, 0x04, 0xFF};
    struct Case {
        std::uint8_t control;
        std::uint16_t red, green, blue, intensity;
    };
    // The top two bits of the control byte dim the colours and the next two dim the intensity, at
    // two right shifts per step. 0x80 holds colour step 2, so colours shift by 4; 0xF0 holds step
    // 3 in both pairs, so both shift by 6 and 65535 becomes 1023.
    const Case cases[] = {
        {0x00, 65535, 32896, 1028, 65535},
        {0x40, 65535 >> 2, 32896 >> 2, 1028 >> 2, 65535},
        {0x80, 65535 >> 4, 32896 >> 4, 1028 >> 4, 65535},
        {0x10, 65535, 32896, 1028, 16383},
        {0x20, 65535, 32896, 1028, 4095},
        {0xF0, 65535 >> 6, 32896 >> 6, 1028 >> 6, 1023},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> in{c.control};
        in.insert(in.end(), rest.begin(), rest.end());
        const LaproSample s = decode(d, in);
        EXPECT_EQ(s.red, c.red) << int(c.control);
        EXPECT_EQ(s.green, c.green) << int(c.control);
        EXPECT_EQ(s.blue, c.blue) << int(c.control);
        EXPECT_EQ(s.intensity, c.intensity) << int(c.control);
        EXPECT_EQ(s.x, 0);
        EXPECT_EQ(s.y, 65535);
    }
}

// Descriptor lists: the sample size they give and the fields that decode.
TEST(IdnLaproDecoder, DescriptorListTable) {
    struct Case {
        const char* what;
        Tags tags;
        int result;
        std::uint32_t sampleSize;
        std::vector<std::uint8_t> sample;
        LaproSample expected;  // intensity defaults to 65535 below
    };
    // Intensity is set to full scale because that is what the decoder reports when a layout has no
    // intensity tag.
    auto S = [](std::uint16_t x, std::uint16_t y, std::uint16_t r, std::uint16_t g, std::uint16_t b,
                std::uint16_t deepBlue = 0, std::uint16_t yellow = 0,
                std::uint16_t cyan = 0) { return LaproSample{x, y, r, g, b, 65535, 0, deepBlue, yellow, cyan, 0}; };
    // Skipped fields still use up sample bytes; otherwise the fields after them would be read from
    // the wrong offset. For 0x0002 the low digit counts the parameter tags to pass over, so 0x4210
    // and 0x527E vanish and X alone remains, one byte long.
    const Case cases[] = {
        {"only nop tags", {0x0000, 0x0000}, -1, 0, {}, {}},
        {"only 0x1xxx tags", {0x1000, 0x1FFF}, -1, 0, {}, {}},
        {"precision before any field", {0x4010, 0x0000}, -1, 0, {}, {}},
        {"8-bit X and Y", {0x4200, 0x4210}, 0, 2, {0x00, 0xFF}, S(0x80 * 257, 0x7F * 257, 0, 0, 0)},
        {"parameters of 0x0002 skipped", {0x0002, 0x4210, 0x527E, 0x4200}, 0, 1, {0x80}, S(0, 0, 0, 0, 0)},
        {"581 nm colour skipped", {0x5245, 0x527E}, 0, 2, {0xAA, 0x01}, S(0, 0, 257, 0, 0)},
        {"0x5C00 with precision takes two bytes",
         {0x5C00, 0x4010, 0x527E, 0x0000},
         0,
         3,
         {0xAB, 0xCD, 0x02},
         S(0, 0, 514, 0, 0)},
        {"16-bit colours",
         {0x527E, 0x4010, 0x5214, 0x4010, 0x51CC, 0x4010, 0x0000},
         0,
         6,
         {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC},
         S(0, 0, 0x1234, 0x5678, 0x9ABC)},
        {"extra colours", {0x51BD, 0x5241, 0x51E8, 0x0000}, 0, 3, {0x01, 0x02, 0x03}, S(0, 0, 0, 0, 0, 257, 514, 771)},
        {"Z and X sub-index 1 are skipped",
         {0x4220, 0x4201, 0x4010, 0x4200, 0x4010, 0x0000},
         0,
         5,
         {0xFF, 0xEE, 0xEE, 0x00, 0x01},
         S(0x8001, 0, 0, 0, 0)},
        {"void field", {0x4000, 0x527E}, 0, 2, {0xFF, 0x10}, S(0, 0, 0x1010, 0, 0)},
        {"other 0x41xx is a void byte", {0x4105, 0x527E}, 0, 2, {0xFF, 0x10}, S(0, 0, 0x1010, 0, 0)},
        {"0x42F0 is a void byte", {0x42F0, 0x527E}, 0, 2, {0xFF, 0x10}, S(0, 0, 0x1010, 0, 0)},
        {"0x43xx, 0x5400 and 0x6000 add nothing",
         {0x4300, 0x5400, 0x6000, 0x527E},
         0,
         1,
         {0x10},
         S(0, 0, 0x1010, 0, 0)},
        {"24-bit X reads its top 16 bits",
         {0x4200, 0x4010, 0x4010, 0x527E},
         0,
         4,
         {0x00, 0x01, 0x99, 0x10},
         S(0x8001, 0, 0x1010, 0, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IDNLaproDecoder d;
        ASSERT_EQ(configure(d, c.tags), c.result);
        if (c.result != 0) continue;
        ASSERT_EQ(d.inputSampleSize(), c.sampleSize);
        // Checks the table row itself: decoding takes no length, so a short row would be read past
        // its end.
        ASSERT_EQ(c.sample.size(), c.sampleSize);
        const LaproSample s = decode(d, c.sample);
        // Comparing the whole struct also covers the reserved fields and colours the layout does
        // not name.
        EXPECT_EQ(std::memcmp(&s, &c.expected, sizeof s), 0)
            << s.x << " " << s.y << " " << s.red << " " << s.green << " " << s.blue << " " << s.intensity;
    }
}

TEST(IdnLaproDecoder, ParameterTagsPastTheEndWarn) {
    ConsoleCapture console;
    IDNLaproDecoder d;
    // 0x527E then 0x0003 whose parameters run past the two words.
    EXPECT_EQ(configure(d, {0x527E, 0x0003, 0x4200, 0x0000}), 0);
    // 0x0003 claims three parameters, at byte offsets 4, 6 and 8. The third lies past the 8 bytes
    // given, hence the warning, and 0x4200 was consumed as a parameter, which leaves the 0x527E
    // field alone.
    EXPECT_EQ(d.fields().size(), 1u);
    EXPECT_NE(console.text().find("[WAR] read err uint16, offset: 8, len: 8"), std::string::npos) << console.text();
}

TEST(IdnLaproDecoder, ByteLengthIsRoundedToWordsAndReconfigureReplaces) {
    IDNLaproDecoder d;
    const auto bytes = tagBytes({0x4200, 0x4210, 0x527E, 0x0000});
    // Only the first word counts.
    ASSERT_EQ(d.configure(1, bytes.data(), 7), 0);
    EXPECT_EQ(d.inputSampleSize(), 2u);
    ASSERT_EQ(d.configure(1, bytes.data(), 8), 0);
    EXPECT_EQ(d.inputSampleSize(), 3u);
    // Three bytes hold no whole word. The failed call also clears the earlier layout, so the size
    // falls from 3 to 0.
    EXPECT_EQ(d.configure(1, bytes.data(), 3), -1);
    EXPECT_EQ(d.inputSampleSize(), 0u);
}

TEST(IdnLaproDecoder, DecodesRunsOfSamplesFromTheEncoder) {
    namespace e = orvane::test::idn;
    const auto layout = e::layoutXY16RGB8();
    IDNLaproDecoder d;
    ASSERT_EQ(configure(d, layout.tags), 0);
    ASSERT_EQ(d.inputSampleSize(), layout.sampleBytes());
    std::vector<e::TestSample> samples;
    for (int k = 0; k < 50; ++k) {
        e::TestSample s;
        // Both ramps stay inside 16 bits: at k = 49, x is 16232 and y is -16184.
        s.x = static_cast<std::int16_t>(-32768 + k * 1000);
        s.y = static_cast<std::int16_t>(32767 - k * 999);
        // The layout carries 8-bit colours, so the value sits in the high byte and the low byte is
        // 0, leaving nothing to lose in packing.
        s.red = static_cast<std::uint16_t>(k << 8);
        s.green = static_cast<std::uint16_t>((255 - k) << 8);
        s.blue = 0xFF00;
        samples.push_back(s);
    }
    const auto bytes = e::packSamples(layout, samples);
    std::vector<LaproSample> out(samples.size());
    d.decodeSamples(out.data(), bytes.data(), static_cast<std::uint32_t>(samples.size()));
    for (std::size_t k = 0; k < samples.size(); ++k) {
        EXPECT_EQ(out[k].x, static_cast<std::uint16_t>(samples[k].x) ^ 0x8000);
        EXPECT_EQ(out[k].y, static_cast<std::uint16_t>(samples[k].y) ^ 0x8000);
        EXPECT_EQ(out[k].red, (samples[k].red >> 8) * 257);
        EXPECT_EQ(out[k].green, (samples[k].green >> 8) * 257);
        EXPECT_EQ(out[k].blue, 65535);
        EXPECT_EQ(out[k].intensity, 65535);
    }
}

TEST(IdnLaproDecoder, ReferenceCountReleasesAtLastReference) {
    // Allocated with new because the last release destroys the object. A new decoder already
    // counts one reference, so two releases match the one addRef.
    auto* d = new IDNLaproDecoder;
    EXPECT_EQ(d->refCount(), 1u);
    EXPECT_EQ(d->addRef(), 2u);
    d->release();
    EXPECT_EQ(d->refCount(), 1u);
    d->release();  // destroyed; the address sanitizer build checks it is not leaked
}

}  // namespace
