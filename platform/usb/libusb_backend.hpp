#pragma once
// The USB layer on libusb. A context made here stays initialised until the
// process ends (dropping the last reference does not exit libusb), so a
// handle still held somewhere never outlives its library state.

#include <memory>

#include "platform/usb/usb.hpp"

namespace orvane::usb {

// A new libusb context, or empty with libusb's result code in `result`.
std::shared_ptr<Context> createLibusbContext(int* result = nullptr);

}  // namespace orvane::usb
