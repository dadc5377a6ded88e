#pragma once
// The device listing both USB families use, behind a guard: a listing that
// throws (a fault inside the USB stack) is contained, logged with the
// caller's name and reported as -99 with an empty list. Any thread.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/usb/usb.hpp"

namespace orvane::usb {

inline constexpr std::int64_t kListingFault = -99;

// Thrown by a backend whose stack faulted while listing; carries the fault code.
class ListingFault : public std::runtime_error {
public:
    ListingFault(std::uint32_t code, const char* what) : std::runtime_error(what), code_(code) {}
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

// The number of devices, a negative result code of the listing, -2 without a
// context or list, or -99 after a fault. `devices` is emptied first.
std::int64_t guardedGetDeviceList(Context* context, std::vector<DeviceRef>* devices, std::string_view callerText);

}  // namespace orvane::usb
