#pragma once
// A concrete adapter for tests of the server's queue and slicing: slices are
// kept as bytes, the point rate is set by the test.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "virtual_controller/idn_server/lapro_adapter.hpp"

namespace orvane::test::idn {

class TestLaproAdapter : public DACHWInterface {
public:
    explicit TestLaproAdapter(std::string name = "test", std::uint32_t pointRate = 30000,
                              std::uint32_t maxSliceBytes = 90112)
        : name_(std::move(name)), rate_(pointRate), maxSliceBytes_(maxSliceBytes) {}

    int onOpen() override {
        ++opens_;
        return DACHWInterface::onOpen();
    }
    // How often the adapter was opened.
    int openCount() const { return opens_.load(); }

    int submitSlice(const TimeSlice&, std::uint32_t) override { return 0; }
    std::vector<std::uint8_t> copySliceData(const std::vector<LaproSample>& samples) override {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(samples.data());
        return std::vector<std::uint8_t>(begin, begin + samples.size() * sizeof(LaproSample));
    }
    std::uint32_t sampleSize() const override { return 22; }
    std::uint32_t maxSliceBytes() const override { return maxSliceBytes_; }
    std::uint32_t pointRate() const override { return rate_.load(); }
    void setPointRate(std::uint32_t rate) override { rate_.store(rate); }
    void getName(char* text, std::size_t size) override {
        if (text != nullptr && size > 0) std::snprintf(text, size, "%s", name_.c_str());
    }

private:
    std::string name_;
    std::atomic<std::uint32_t> rate_;
    std::uint32_t maxSliceBytes_;
    std::atomic<int> opens_{0};
};

// The samples of a slice back as records.
inline std::vector<LaproSample> sliceSamples(const TimeSlice& slice) {
    std::vector<LaproSample> out(slice.samples.size() / sizeof(LaproSample));
    if (!out.empty()) std::memcpy(out.data(), slice.samples.data(), out.size() * sizeof(LaproSample));
    return out;
}

}  // namespace orvane::test::idn
