#pragma once
// Result codes of the USB layer. They are libusb's own numbers (0 success,
// negative failures), so log lines and driver result codes built from them
// read the same whichever backend produced them. No libusb dependency here.

namespace orvane::usb {

inline constexpr int kSuccess = 0;
inline constexpr int kErrorIo = -1;
inline constexpr int kErrorInvalidParam = -2;
inline constexpr int kErrorAccess = -3;
inline constexpr int kErrorNoDevice = -4;
inline constexpr int kErrorNotFound = -5;
inline constexpr int kErrorBusy = -6;
inline constexpr int kErrorTimeout = -7;
inline constexpr int kErrorOverflow = -8;
inline constexpr int kErrorPipe = -9;
inline constexpr int kErrorInterrupted = -10;
inline constexpr int kErrorNoMem = -11;
inline constexpr int kErrorNotSupported = -12;
inline constexpr int kErrorOther = -99;

// libusb's name of a result code ("LIBUSB_ERROR_TIMEOUT", ...).
inline const char* errorName(int code) {
    switch (code) {
        case kSuccess: return "LIBUSB_SUCCESS";
        case kErrorIo: return "LIBUSB_ERROR_IO";
        case kErrorInvalidParam: return "LIBUSB_ERROR_INVALID_PARAM";
        case kErrorAccess: return "LIBUSB_ERROR_ACCESS";
        case kErrorNoDevice: return "LIBUSB_ERROR_NO_DEVICE";
        case kErrorNotFound: return "LIBUSB_ERROR_NOT_FOUND";
        case kErrorBusy: return "LIBUSB_ERROR_BUSY";
        case kErrorTimeout: return "LIBUSB_ERROR_TIMEOUT";
        case kErrorOverflow: return "LIBUSB_ERROR_OVERFLOW";
        case kErrorPipe: return "LIBUSB_ERROR_PIPE";
        case kErrorInterrupted: return "LIBUSB_ERROR_INTERRUPTED";
        case kErrorNoMem: return "LIBUSB_ERROR_NO_MEM";
        case kErrorNotSupported: return "LIBUSB_ERROR_NOT_SUPPORTED";
        case kErrorOther: return "LIBUSB_ERROR_OTHER";
        default: return "**UNKNOWN**";
    }
}

}  // namespace orvane::usb
