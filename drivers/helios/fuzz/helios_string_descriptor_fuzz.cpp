// The product and serial strings a Helios gives when listed, from arbitrary
// bytes: any length the USB stack may return, embedded NULs, bytes outside
// ASCII, white space alone, and failures. What is read must be trimmed and
// fit the reader's buffer; index 0 and a missing handle read nothing.
//
// Input: one control byte per read (bit 7: the read fails with that code;
// else the low bits pick the descriptor index), then a length byte and that
// many descriptor bytes.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drivers/helios/helios_manager.hpp"
#include "platform/usb/usb.hpp"

namespace {

class DescriptorHandle final : public orvane::usb::DeviceHandle {
public:
    DescriptorHandle(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int claimInterface(int) override { return orvane::usb::kSuccess; }
    int releaseInterface(int) override { return orvane::usb::kSuccess; }
    int setAlternateSetting(int, int) override { return orvane::usb::kSuccess; }
    int interruptTransfer(std::uint8_t, std::uint8_t*, int, int& transferred, unsigned) override {
        transferred = 0;
        return orvane::usb::kErrorTimeout;
    }
    int bulkTransfer(std::uint8_t, std::uint8_t*, int, int& transferred, unsigned) override {
        transferred = 0;
        return orvane::usb::kErrorTimeout;
    }
    // As the USB stack does: never more than `length` bytes, the count or a
    // negative code.
    int stringDescriptorAscii(std::uint8_t, std::uint8_t* data, int length) override {
        if (failure_ != 0) return failure_;
        if (at_ >= size_) return orvane::usb::kErrorIo;
        const std::size_t wanted = data_[at_++];
        const std::size_t n = std::min({wanted, size_ - at_, static_cast<std::size_t>(std::max(length, 0))});
        std::memcpy(data, data_ + at_, n);
        at_ += n;
        return static_cast<int>(n);
    }
    void failNext(int code) { failure_ = code; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    int failure_ = 0;
};

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!orvane::helios::readStringDescriptor(nullptr, 1).empty()) std::abort();
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t control = data[at++];
        DescriptorHandle handle(data + at, size - at);
        if ((control & 0x80) != 0) handle.failNext(-static_cast<int>(control & 0x0F) - 1);
        const auto index = static_cast<std::uint8_t>(control & 0x03);
        const std::string text = orvane::helios::readStringDescriptor(&handle, index);
        if (text.size() > 128) std::abort();
        if (!text.empty() && (isBlank(text.front()) || isBlank(text.back()))) std::abort();
        if ((index == 0 || (control & 0x80) != 0) && !text.empty()) std::abort();
        // The next read starts after this descriptor's bytes.
        if (at < size && (control & 0x80) == 0 && index != 0) at += 1 + std::min<std::size_t>(data[at], size - at - 1);
    }
    return 0;
}
