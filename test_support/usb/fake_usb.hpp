#pragma once
// A scripted USB stack for tests and benchmarks: a FakeUsbContext lists
// emulated devices (a Helios, a LaserCube) that answer their protocols, keep
// time on the clock seam and can be unplugged, replugged, held by "another
// program", or told to fail their next calls of one kind (timeout, no device,
// a short or partial transfer, a busy claim).
//
// Threads: any. Each device's model is guarded by its own mutex; waits that a
// real device would make (a transfer timing out) sleep on the clock seam with
// no lock held.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/usb/usb.hpp"

namespace orvane::test {

enum class UsbOp { Descriptor, Open, Claim, SetAlternate, Release, InterruptOut, InterruptIn, BulkOut, BulkIn, String };

// One scripted outcome of a call. `code` 0 with `transferred` >= 0 is a short
// transfer; a failing code with `transferred` > 0 moved that many bytes first.
struct UsbFault {
    int code = usb::kSuccess;
    int transferred = -1;

    static UsbFault fail(int code) { return {code, 0}; }
    static UsbFault timeout(int partialBytes = 0) { return {usb::kErrorTimeout, partialBytes}; }
    static UsbFault noDevice() { return {usb::kErrorNoDevice, 0}; }
    static UsbFault shortTransfer(int bytes) { return {usb::kSuccess, bytes}; }
    // No fault: lets one call through to script the one after it.
    static UsbFault pass() { return {usb::kSuccess, -1}; }
};

// One transfer as the driver asked for it: what it sent (OUT) or the size
// of the buffer it read into (IN), and the timeout it passed.
struct UsbTransferRecord {
    UsbOp op = UsbOp::BulkOut;
    std::uint8_t endpoint = 0;
    std::vector<std::uint8_t> bytes;  // OUT only
    int length = 0;
    unsigned timeoutMs = 0;

    friend bool operator==(const UsbTransferRecord&, const UsbTransferRecord&) = default;
    friend std::ostream& operator<<(std::ostream& out, const UsbTransferRecord& r) {
        out << "{op " << static_cast<int>(r.op) << " ep 0x" << std::hex << static_cast<int>(r.endpoint) << " [";
        for (std::size_t k = 0; k < r.bytes.size() && k < 8; ++k) out << (k ? " " : "") << static_cast<int>(r.bytes[k]);
        out << (r.bytes.size() > 8 ? " ..." : "") << "]" << std::dec << " len " << r.length << " timeout "
            << r.timeoutMs << "}";
        return out;
    }
};

// How another program holds a device.
enum class UsbHold { None, OpenBusy, OpenAccess, ClaimBusy };

class FakeUsbDevice {
public:
    FakeUsbDevice(std::uint16_t vendorId, std::uint16_t productId);
    virtual ~FakeUsbDevice() = default;

    // --- set-up ---
    void setTopology(std::uint8_t bus, std::uint8_t address, std::vector<std::uint8_t> ports);
    void setString(std::uint8_t index, std::string text);
    // The string indices the device descriptor names (0 = none).
    void setStringIndices(std::uint8_t product, std::uint8_t serialNumber);
    void setHold(UsbHold hold);
    // Scripts the next calls of one kind, in order.
    void failNext(UsbOp op, UsbFault fault, int times = 1);
    // Gone from the bus: every open handle fails with no-device, listings skip it.
    void unplug();
    // Back on the bus (old handles stay dead).
    void replug();
    // Time every transfer spends on the bus before the device sees it
    // (slept on the clock, no lock held); 0 (the default) takes none.
    void setBusTimeNs(std::int64_t ns) { busTimeNs_.store(ns); }

    // --- observation ---
    bool plugged() const;
    int openHandles() const;
    int opens() const;
    int closes() const;
    // Calls made on handles (claims, releases, transfers), closes excluded.
    int handleCalls() const;
    std::vector<int> claimedInterfaces() const;
    int releases() const;
    // Every transfer since the last clearTransfers(), in order; released
    // interfaces in the order of their release.
    std::vector<UsbTransferRecord> transfers() const;
    std::vector<int> releaseOrder() const;
    void clearTransfers();

    // --- used by the fake stack ---
    struct Listed {
        std::uint64_t generation;
    };
    usb::DeviceDescriptor descriptor() const;
    std::uint8_t bus() const;
    std::uint8_t address() const;
    std::vector<std::uint8_t> ports() const;
    std::uint64_t generation() const;
    // A handle id (> 0) in `handle` on success.
    int open(std::uint64_t generation, int& handle);
    void close(std::uint64_t generation, int handle);
    // Claims belong to one handle: another handle's claim is refused busy.
    int call(std::uint64_t generation, int handle, UsbOp op, int interfaceNumber, int alternate);
    int transfer(std::uint64_t generation, UsbOp op, std::uint8_t endpoint, std::uint8_t* data, int length,
                 int& transferred, unsigned timeoutMs);
    int stringDescriptor(std::uint64_t generation, std::uint8_t index, std::uint8_t* data, int length);
    std::optional<UsbFault> takeFault(UsbOp op);

protected:
    // Device side of a transfer, called with the lock held. OUT gets the bytes
    // that arrived; IN fills `data` and returns the count, or a negative
    // code (a timeout then waits `timeoutMs` on the clock).
    virtual void receive(std::uint8_t endpoint, const std::uint8_t* data, int length) = 0;
    virtual int send(std::uint8_t endpoint, std::uint8_t* data, int length) = 0;

    mutable std::mutex mutex_;

private:
    std::atomic<std::int64_t> busTimeNs_{0};
    usb::DeviceDescriptor descriptor_;
    std::uint8_t bus_ = 1;
    std::uint8_t address_ = 1;
    std::vector<std::uint8_t> ports_;
    std::map<std::uint8_t, std::string> strings_;
    UsbHold hold_ = UsbHold::None;
    std::map<UsbOp, std::deque<UsbFault>> faults_;
    bool plugged_ = true;
    std::uint64_t generation_ = 1;
    int openHandles_ = 0;
    int opens_ = 0;
    int closes_ = 0;
    int handleCalls_ = 0;
    int releases_ = 0;
    std::vector<UsbTransferRecord> transfers_;
    std::vector<int> releaseOrder_;
    std::vector<std::pair<int, int>> claimed_;  // interface, handle
    int nextHandle_ = 1;
};

// A Helios: commands on interrupt OUT 0x06, 32-byte replies on interrupt IN
// 0x83, frames on bulk OUT 0x02. It plays frames at their rate on the clock:
// ready for the next frame once every earlier frame has started playing.
class FakeHeliosDevice : public FakeUsbDevice {
public:
    struct Frame {
        std::uint16_t pps = 0;
        std::uint16_t points = 0;
        std::uint8_t flags = 0;
        std::vector<std::uint8_t> bytes;  // the whole packet
        std::int64_t receivedNs = 0;
        std::size_t commandsBefore = 0;  // commands() received before it
    };

    static constexpr std::uint8_t kProductIndex = 2;
    static constexpr std::uint8_t kSerialIndex = 3;

    FakeHeliosDevice(std::string name = "Helios", std::string serial = "00012345", std::uint32_t firmware = 7);

    void setName(std::string name);
    std::string name() const;
    // Answers every reply read with a stale 32-byte packet, as a device that
    // never stops talking.
    void setChatty(bool chatty);
    // Ignores commands that expect a reply (no reply comes).
    void setMute(bool mute);
    // Keeps frames from the Helios pacing (every status says ready).
    void setAlwaysReady(bool ready);

    std::vector<std::vector<std::uint8_t>> commands() const;
    std::vector<Frame> frames() const;
    std::size_t frameCount() const;
    int replyReads() const;
    void clearRecords();

protected:
    void receive(std::uint8_t endpoint, const std::uint8_t* data, int length) override;
    int send(std::uint8_t endpoint, std::uint8_t* data, int length) override;

private:
    std::string name_;
    std::uint32_t firmware_;
    bool chatty_ = false;
    bool mute_ = false;
    bool alwaysReady_ = false;
    std::deque<std::array<std::uint8_t, 32>> replies_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::vector<Frame> frames_;
    std::int64_t playEndNs_ = 0;
    std::int64_t readyAtNs_ = 0;
    int replyReads_ = 0;
};

// A LaserCube: 64-byte commands on bulk OUT 0x01 answered on bulk IN 0x81,
// 8-byte points on bulk OUT 0x03 into a 1024-point buffer that drains at the
// rate set by command 0x82, on the clock.
class FakeLaserCubeDevice : public FakeUsbDevice {
public:
    static constexpr std::uint8_t kSerialIndex = 3;
    static constexpr int kCapacity = 1024;

    explicit FakeLaserCubeDevice(std::string serial = "LC0001", std::uint32_t maxRate = 40000,
                                 std::uint32_t pointsPerTransfer = 0);

    // The next `times` replies to command `command` carry a failure status.
    void failCommand(std::uint8_t command, int times = 1);

    std::uint32_t rate() const;
    // The buffer fill drained to now.
    int fill() const;
    std::vector<std::vector<std::uint8_t>> commands() const;
    // Byte counts of the point transfers, in order.
    std::vector<int> pointTransfers() const;
    std::uint64_t pointsReceived() const;
    int overflowPoints() const;
    // Points the device had to play but did not hold, since its first points
    // arrived (a buffer that ran dry).
    int underrunPoints() const;
    std::vector<std::uint8_t> lastPointBytes() const;
    void clearRecords();

protected:
    void receive(std::uint8_t endpoint, const std::uint8_t* data, int length) override;
    int send(std::uint8_t endpoint, std::uint8_t* data, int length) override;

private:
    void drainLocked(std::int64_t now) const;

    std::uint32_t maxRate_;
    std::uint32_t pointsPerTransfer_;
    std::uint32_t rate_ = 0;
    std::map<std::uint8_t, int> failingCommands_;
    std::deque<std::array<std::uint8_t, 64>> replies_;
    std::vector<std::vector<std::uint8_t>> commands_;
    std::vector<int> pointTransfers_;
    std::vector<std::uint8_t> lastPoints_;
    std::uint64_t pointsReceived_ = 0;
    double overflowFraction_ = 0;
    mutable double underrun_ = 0;
    mutable double fill_ = 0;
    mutable std::int64_t fillTimeNs_ = 0;
};

class FakeUsbContext : public usb::Context {
public:
    void add(std::shared_ptr<FakeUsbDevice> device);
    // The next listing throws a fault with this code / fails with this result.
    void throwOnNextListing(std::uint32_t faultCode);
    void failNextListing(int code);
    int listings() const { return listings_.load(); }
    // Clock times of the listings.
    std::vector<std::int64_t> listingTimes();

    std::int64_t getDeviceList(std::vector<usb::DeviceRef>& devices) override;

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeUsbDevice>> devices_;
    std::optional<std::uint32_t> throwCode_;
    std::optional<int> failCode_;
    std::atomic<int> listings_{0};
    std::vector<std::int64_t> listingTimes_;
};

}  // namespace orvane::test
