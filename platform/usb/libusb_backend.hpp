#pragma once
// The USB layer on libusb. A context made here stays initialised until the
// process ends (dropping the last reference does not exit libusb), so a
// handle still held somewhere never outlives its library state.

#include <memory>

#include "platform/usb/usb.hpp"

namespace orvane::usb {

// A new libusb context, or empty with libusb's result code in `result`.
std::shared_ptr<Context> createLibusbContext(int* result = nullptr);

// The process's one libusb context, made on first use and shared by every USB
// family; empty with libusb's result code in `result` when it cannot be made
// (a later call tries again). Any thread.
std::shared_ptr<Context> sharedLibusbContext(int* result = nullptr);

}  // namespace orvane::usb
