#pragma once
// A USB handle whose IN transfers replay bytes from a script (for fuzz
// targets): each reply is one length byte (above the buffer size: a timeout)
// and that many bytes; OUT transfers always go through whole.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/usb/usb.hpp"

namespace orvane::test {

class ScriptedHandle final : public usb::DeviceHandle {
public:
    ScriptedHandle(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    int claimInterface(int) override { return usb::kSuccess; }
    int releaseInterface(int) override { return usb::kSuccess; }
    int setAlternateSetting(int, int) override { return usb::kSuccess; }
    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred, unsigned) override {
        return transfer(endpoint, data, length, transferred);
    }
    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred, unsigned) override {
        return transfer(endpoint, data, length, transferred);
    }
    int stringDescriptorAscii(std::uint8_t, std::uint8_t* data, int length) override {
        int transferred = 0;
        const int result = transfer(0x80, data, length, transferred);
        return result == usb::kSuccess ? transferred : result;
    }

private:
    int transfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred) {
        transferred = 0;
        if ((endpoint & 0x80) == 0) {
            transferred = length;
            return usb::kSuccess;
        }
        if (offset_ >= size_) return usb::kErrorTimeout;
        const int n = data_[offset_++];
        if (n > length) return usb::kErrorTimeout;
        const int available = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), size_ - offset_));
        std::memcpy(data, data_ + offset_, static_cast<std::size_t>(available));
        offset_ += static_cast<std::size_t>(available);
        transferred = available;
        return usb::kSuccess;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace orvane::test
