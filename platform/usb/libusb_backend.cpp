/*
 * Adapts libusb's C objects to the Context, Device and DeviceHandle interfaces. A context lists
 * devices, a device opens handles, and each of those two wrappers gives its libusb reference or
 * handle back in its destructor. Result codes from libusb pass through untranslated; kErrorOther
 * is added where libusb reports success but hands over no object.
 */
#include "platform/usb/libusb_backend.hpp"

#include <libusb.h>

#include <mutex>

namespace orvane::usb {

namespace {

class LibusbHandle final : public DeviceHandle {
public:
    // Takes over the open handle: the destructor closes it, so nobody else may. Copying is deleted
    // because two owners would close it twice.
    explicit LibusbHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbHandle() override { libusb_close(handle_); }
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    int claimInterface(int interfaceNumber) override { return libusb_claim_interface(handle_, interfaceNumber); }
    int releaseInterface(int interfaceNumber) override { return libusb_release_interface(handle_, interfaceNumber); }
    int setAlternateSetting(int interfaceNumber, int alternateSetting) override {
        return libusb_set_interface_alt_setting(handle_, interfaceNumber, alternateSetting);
    }
    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                          unsigned timeoutMs) override {
        // Cleared first because libusb can fail before it writes the count. After a timeout the
        // count may still be above zero, so a caller must read it on failure too.
        transferred = 0;
        return libusb_interrupt_transfer(handle_, endpoint, data, length, &transferred, timeoutMs);
    }
    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override {
        transferred = 0;
        return libusb_bulk_transfer(handle_, endpoint, data, length, &transferred, timeoutMs);
    }
    int stringDescriptorAscii(std::uint8_t index, std::uint8_t* data, int length) override {
        return libusb_get_string_descriptor_ascii(handle_, index, data, length);
    }

private:
    libusb_device_handle* handle_;
};

class LibusbDevice final : public Device {
public:
    // Takes a reference of its own, so the device stays valid after the list it came from has been
    // freed.
    explicit LibusbDevice(libusb_device* device) : device_(libusb_ref_device(device)) {}
    ~LibusbDevice() override { libusb_unref_device(device_); }
    LibusbDevice(const LibusbDevice&) = delete;
    LibusbDevice& operator=(const LibusbDevice&) = delete;

    int deviceDescriptor(DeviceDescriptor& out) override {
        libusb_device_descriptor descriptor{};
        const int result = libusb_get_device_descriptor(device_, &descriptor);
        // On failure the caller's descriptor is left as it was.
        if (result != LIBUSB_SUCCESS) return result;
        out.vendorId = descriptor.idVendor;
        out.productId = descriptor.idProduct;
        out.manufacturerIndex = descriptor.iManufacturer;
        out.productIndex = descriptor.iProduct;
        out.serialNumberIndex = descriptor.iSerialNumber;
        return kSuccess;
    }
    std::uint8_t busNumber() override { return libusb_get_bus_number(device_); }
    std::uint8_t deviceAddress() override { return libusb_get_device_address(device_); }
    int portNumbers(std::uint8_t* ports, int capacity) override {
        return libusb_get_port_numbers(device_, ports, capacity);
    }
    int open(std::unique_ptr<DeviceHandle>& handle) override {
        // Drops, and so closes, any handle the caller still had there. A failed open therefore
        // leaves the pointer empty rather than holding an old handle.
        handle.reset();
        libusb_device_handle* raw = nullptr;
        const int result = libusb_open(device_, &raw);
        if (result != LIBUSB_SUCCESS) return result;
        if (raw == nullptr) return kErrorOther;
        handle = std::make_unique<LibusbHandle>(raw);
        return kSuccess;
    }

private:
    libusb_device* device_;
};

class LibusbContext final : public Context {
public:
    explicit LibusbContext(libusb_context* context) : context_(context) {}
    // libusb_exit is never called: handles and devices elsewhere may still
    // refer to the context until the process ends.
    ~LibusbContext() override = default;
    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    std::int64_t getDeviceList(std::vector<DeviceRef>& devices) override {
        libusb_device** raw = nullptr;
        const ssize_t count = libusb_get_device_list(context_, &raw);
        // A negative count is libusb's error code, and no list comes with it to free.
        if (count < 0) return count;
        if (raw == nullptr) return kErrorOther;
        // Freed (with its references) on every path, also when an allocation below throws.
        const std::unique_ptr<libusb_device*, ListFree> list(raw);
        devices.reserve(static_cast<std::size_t>(count));
        // Appends without clearing; guardedGetDeviceList empties the vector beforehand.
        for (ssize_t k = 0; k < count; ++k) devices.push_back(std::make_shared<LibusbDevice>(list.get()[k]));
        return count;
    }

private:
    struct ListFree {
        // The 1 makes libusb drop the list's reference on each device as well as free the array.
        // Devices already wrapped survive on their own reference.
        void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
    };

    libusb_context* context_;
};

}  // namespace

std::shared_ptr<Context> createLibusbContext(int* result) {
    libusb_context* context = nullptr;
    const int code = libusb_init(&context);
    // Stored before the check, so the caller sees the code on success and on failure alike.
    if (result != nullptr) *result = code;
    if (code != LIBUSB_SUCCESS || context == nullptr) return {};
    return std::make_shared<LibusbContext>(context);
}

std::shared_ptr<Context> sharedLibusbContext(int* result) {
    // Every context costs descriptors that libusb keeps until it is exited,
    // and contexts are never exited: one for the process, whatever the
    // number of managers made over its life.
    static std::mutex mutex;
    static std::shared_ptr<Context> shared;
    // Held through the creation as well, so two threads making the first call cannot each create a
    // context: the second waits, then takes the first one's.
    std::lock_guard lock(mutex);
    if (shared) {
        // No initialisation runs on this path, so the success code is written by hand.
        if (result != nullptr) *result = kSuccess;
        return shared;
    }
    // A failed initialisation holds nothing; the next manager tries again.
    shared = createLibusbContext(result);
    return shared;
}

}  // namespace orvane::usb
