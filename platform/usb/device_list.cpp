/*
 * Runs a backend's listing under a catch-all, so the caller gets a count or a negative code
 * instead of the listing's exception. Both catch branches share one helper, which empties the
 * vector before it logs, since a listing may throw after it has added some devices.
 */
#include "platform/usb/device_list.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include "core/log.hpp"

namespace orvane::usb {

namespace {

std::int64_t reportFault(std::vector<DeviceRef>& devices, std::string_view callerText, std::uint32_t code) {
    devices.clear();
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", code);
    log::logErrorJoined("[libusb] libusb_get_device_list crashed", "caller",
                        callerText.empty() ? std::string_view("unknown") : callerText, "exception", text);
    return kListingFault;
}

}  // namespace

std::int64_t guardedGetDeviceList(Context* context, std::vector<DeviceRef>* devices, std::string_view callerText) {
    if (devices == nullptr) return kErrorInvalidParam;
    devices->clear();
    if (context == nullptr) return kErrorInvalidParam;
    try {
        return context->getDeviceList(*devices);
    } catch (const ListingFault& fault) {
        return reportFault(*devices, callerText, fault.code());
    } catch (...) {
        // Other exceptions carry no fault code, so the log shows 0x00000000.
        return reportFault(*devices, callerText, 0);
    }
}

}  // namespace orvane::usb
