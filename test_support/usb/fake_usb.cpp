/*
 * Emulates USB devices in memory. A listing hands out device objects stamped with the model's
 * current generation, opening one yields a handle with the same stamp, and the handle forwards its
 * requests to the shared FakeUsbDevice, which refuses them once its generation has moved on. The
 * base class applies scripted faults, records the traffic and passes bytes to the subclass's
 * receive() and send() with mutex_ held. There, OUT commands queue replies that later IN transfers
 * pop, while frames and points advance a playback model on the clock.
 */
#include "test_support/usb/fake_usb.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "platform/clock.hpp"
#include "platform/usb/device_list.hpp"

namespace orvane::test {

namespace {

std::int64_t now() { return platform::steadyClock().nowNs(); }

// An open handle, reduced to the generation it was opened under and an id. The generation lets the
// model tell a handle from before an unplug from a current one; the id decides which claims belong
// to it.
class FakeHandle final : public usb::DeviceHandle {
public:
    FakeHandle(std::shared_ptr<FakeUsbDevice> device, std::uint64_t generation, int id)
        : device_(std::move(device)), generation_(generation), id_(id) {}
    // Closing happens only here, so a handle's lifetime is what openHandles() measures. It also
    // runs for handles whose device was unplugged, which keeps opens and closes balanced.
    ~FakeHandle() override { device_->close(generation_, id_); }
    FakeHandle(const FakeHandle&) = delete;
    FakeHandle& operator=(const FakeHandle&) = delete;

    int claimInterface(int n) override { return device_->call(generation_, id_, UsbOp::Claim, n, 0); }
    int releaseInterface(int n) override { return device_->call(generation_, id_, UsbOp::Release, n, 0); }
    int setAlternateSetting(int n, int alt) override {
        return device_->call(generation_, id_, UsbOp::SetAlternate, n, alt);
    }
    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                          unsigned timeoutMs) override {
        // Bit 7 of a USB endpoint address gives the direction: 0x83 has it set and is scripted and
        // recorded as InterruptIn, 0x06 has it clear and becomes InterruptOut.
        const UsbOp op = (endpoint & 0x80) != 0 ? UsbOp::InterruptIn : UsbOp::InterruptOut;
        return device_->transfer(generation_, op, endpoint, data, length, transferred, timeoutMs);
    }
    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int& transferred,
                     unsigned timeoutMs) override {
        const UsbOp op = (endpoint & 0x80) != 0 ? UsbOp::BulkIn : UsbOp::BulkOut;
        return device_->transfer(generation_, op, endpoint, data, length, transferred, timeoutMs);
    }
    int stringDescriptorAscii(std::uint8_t index, std::uint8_t* data, int length) override {
        return device_->stringDescriptor(generation_, index, data, length);
    }

private:
    // Shared ownership keeps the model alive until the destructor's close() has run, even if the
    // test and the context have dropped the device.
    std::shared_ptr<FakeUsbDevice> device_;
    std::uint64_t generation_;
    int id_;
};

// One entry of a listing, frozen at the generation seen then. Descriptor and topology reads answer
// from the model whatever its generation; open() is where an entry from before an unplug is
// refused.
class FakeListedDevice final : public usb::Device {
public:
    FakeListedDevice(std::shared_ptr<FakeUsbDevice> device, std::uint64_t generation)
        : device_(std::move(device)), generation_(generation) {}

    int deviceDescriptor(usb::DeviceDescriptor& out) override {
        // Taking the fault removes it from the script even when it is a pass(), which then falls
        // through to the normal answer.
        if (auto fault = device_->takeFault(UsbOp::Descriptor); fault && fault->code != usb::kSuccess) {
            return fault->code;
        }
        out = device_->descriptor();
        return usb::kSuccess;
    }
    std::uint8_t busNumber() override { return device_->bus(); }
    std::uint8_t deviceAddress() override { return device_->address(); }
    int portNumbers(std::uint8_t* ports, int capacity) override {
        const auto p = device_->ports();
        // Checked before copying, so a buffer that is too small is left untouched.
        if (static_cast<int>(p.size()) > capacity) return usb::kErrorOverflow;
        std::copy(p.begin(), p.end(), ports);
        return static_cast<int>(p.size());
    }
    int open(std::unique_ptr<usb::DeviceHandle>& handle) override {
        // Cleared first so that a failed open leaves the caller with no handle. A handle already
        // held here is closed by this, before the new open is counted.
        handle.reset();
        int id = 0;
        const int result = device_->open(generation_, id);
        if (result != usb::kSuccess) return result;
        handle = std::make_unique<FakeHandle>(device_, generation_, id);
        return usb::kSuccess;
    }

private:
    std::shared_ptr<FakeUsbDevice> device_;
    std::uint64_t generation_;
};

}  // namespace

// ---------------------------------------------------------------------------
// FakeUsbDevice
// ---------------------------------------------------------------------------

FakeUsbDevice::FakeUsbDevice(std::uint16_t vendorId, std::uint16_t productId) {
    descriptor_.vendorId = vendorId;
    descriptor_.productId = productId;
}

void FakeUsbDevice::setTopology(std::uint8_t bus, std::uint8_t address, std::vector<std::uint8_t> ports) {
    std::lock_guard lock(mutex_);
    bus_ = bus;
    address_ = address;
    ports_ = std::move(ports);
}

void FakeUsbDevice::setString(std::uint8_t index, std::string text) {
    std::lock_guard lock(mutex_);
    strings_[index] = std::move(text);
}

void FakeUsbDevice::setStringIndices(std::uint8_t product, std::uint8_t serialNumber) {
    std::lock_guard lock(mutex_);
    descriptor_.productIndex = product;
    descriptor_.serialNumberIndex = serialNumber;
}

void FakeUsbDevice::setHold(UsbHold hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
}

// Appends to the queue for this kind of call, so scripts add up: pass() followed by timeout() for
// BulkOut lets one transfer through and times out the second. A count of zero or less adds
// nothing.
void FakeUsbDevice::failNext(UsbOp op, UsbFault fault, int times) {
    std::lock_guard lock(mutex_);
    for (int k = 0; k < times; ++k) faults_[op].push_back(fault);
}

void FakeUsbDevice::unplug() {
    std::lock_guard lock(mutex_);
    plugged_ = false;
    // A new generation is what kills the existing handles and listing entries. Starting from 1, an
    // unplug gives 2 and a replug gives 3, so a handle stamped 1 stays refused after the device
    // returns. openHandles_ is left alone because those handles still have to be destroyed.
    ++generation_;
    claimed_.clear();
}

void FakeUsbDevice::replug() {
    std::lock_guard lock(mutex_);
    plugged_ = true;
    // Raised here as well, so entries stamped while the device was away do not match either.
    ++generation_;
}

bool FakeUsbDevice::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}
int FakeUsbDevice::openHandles() const {
    std::lock_guard lock(mutex_);
    return openHandles_;
}
int FakeUsbDevice::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}
int FakeUsbDevice::closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
}
int FakeUsbDevice::handleCalls() const {
    std::lock_guard lock(mutex_);
    return handleCalls_;
}
int FakeUsbDevice::releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
}
std::vector<UsbTransferRecord> FakeUsbDevice::transfers() const {
    std::lock_guard lock(mutex_);
    return transfers_;
}
std::vector<int> FakeUsbDevice::releaseOrder() const {
    std::lock_guard lock(mutex_);
    return releaseOrder_;
}
void FakeUsbDevice::clearTransfers() {
    std::lock_guard lock(mutex_);
    transfers_.clear();
    releaseOrder_.clear();
}
std::vector<int> FakeUsbDevice::claimedInterfaces() const {
    std::lock_guard lock(mutex_);
    std::vector<int> interfaces;
    // Interfaces come out in the order they were claimed, not sorted by number.
    for (const auto& [interfaceNumber, handle] : claimed_) interfaces.push_back(interfaceNumber);
    return interfaces;
}
usb::DeviceDescriptor FakeUsbDevice::descriptor() const {
    std::lock_guard lock(mutex_);
    return descriptor_;
}
std::uint8_t FakeUsbDevice::bus() const {
    std::lock_guard lock(mutex_);
    return bus_;
}
std::uint8_t FakeUsbDevice::address() const {
    std::lock_guard lock(mutex_);
    return address_;
}
std::vector<std::uint8_t> FakeUsbDevice::ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
}
std::uint64_t FakeUsbDevice::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Pops the oldest scripted outcome for this kind of call, or returns nothing when the script is
// empty. It locks mutex_ itself, and std::mutex is not recursive, so callers must call it before
// taking their own lock.
std::optional<UsbFault> FakeUsbDevice::takeFault(UsbOp op) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(op);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    UsbFault fault = it->second.front();
    it->second.pop_front();
    return fault;
}

int FakeUsbDevice::open(std::uint64_t generation, int& handle) {
    // A scripted failure wins over the plugged and hold checks here, and is used up even if the
    // device is gone. In call() and transfer() the no-device check comes first.
    if (auto fault = takeFault(UsbOp::Open); fault && fault->code != usb::kSuccess) return fault->code;
    std::lock_guard lock(mutex_);
    if (!plugged_ || generation != generation_) return usb::kErrorNoDevice;
    if (hold_ == UsbHold::OpenBusy) return usb::kErrorBusy;
    if (hold_ == UsbHold::OpenAccess) return usb::kErrorAccess;
    // Only successful opens reach the counters and use up an id; on failure the caller's handle
    // value is not written.
    ++opens_;
    ++openHandles_;
    handle = nextHandle_++;
    return usb::kSuccess;
}

// Ignores the generation because a handle from before an unplug must still be counted as closed.
// Claims the handle never released are dropped with it, so another handle can then claim those
// interfaces.
void FakeUsbDevice::close(std::uint64_t /*generation*/, int handle) {
    std::lock_guard lock(mutex_);
    ++closes_;
    --openHandles_;
    std::erase_if(claimed_, [handle](const auto& claim) { return claim.second == handle; });
}

// Common path for claim, release and alternate-setting requests. The scripted fault is taken
// before the lock because takeFault() locks too; it is therefore used up even when the call ends
// in no-device. handleCalls_ counts the attempt whatever its result.
int FakeUsbDevice::call(std::uint64_t generation, int handle, UsbOp op, int interfaceNumber, int /*alternate*/) {
    const auto fault = takeFault(op);
    std::lock_guard lock(mutex_);
    ++handleCalls_;
    if (!plugged_ || generation != generation_) return usb::kErrorNoDevice;
    if (fault && fault->code != usb::kSuccess) return fault->code;
    switch (op) {
        case UsbOp::Claim: {
            if (hold_ == UsbHold::ClaimBusy) return usb::kErrorBusy;
            auto it = std::find_if(claimed_.begin(), claimed_.end(),
                                   [&](const auto& claim) { return claim.first == interfaceNumber; });
            // Claiming an interface again through the same handle succeeds without a second entry,
            // so one release is enough to free it.
            if (it != claimed_.end()) return it->second == handle ? usb::kSuccess : usb::kErrorBusy;
            claimed_.emplace_back(interfaceNumber, handle);
            return usb::kSuccess;
        }
        case UsbOp::Release: {
            // Recorded before the claim is looked up, so a release that ends in not-found still
            // shows in releases() and releaseOrder(). One stopped by a scripted fault or a missing
            // device does not.
            ++releases_;
            releaseOrder_.push_back(interfaceNumber);
            auto it = std::find(claimed_.begin(), claimed_.end(), std::pair{interfaceNumber, handle});
            if (it == claimed_.end()) return usb::kErrorNotFound;
            claimed_.erase(it);
            return usb::kSuccess;
        }
        case UsbOp::SetAlternate:
            // Needs a claim held by this very handle. The alternate number is not stored, so tests
            // cannot read it back from the model.
            if (std::find(claimed_.begin(), claimed_.end(), std::pair{interfaceNumber, handle}) == claimed_.end()) {
                return usb::kErrorNotFound;
            }
            return usb::kSuccess;
        default: return usb::kErrorNotSupported;
    }
}

// Runs one transfer in stages: bus time, scripted fault, record, device model, then the timeout
// wait. Both sleeps happen outside the lock, so other threads can unplug the device or read its
// records meanwhile.
int FakeUsbDevice::transfer(std::uint64_t generation, UsbOp op, std::uint8_t endpoint, std::uint8_t* data, int length,
                            int& transferred, unsigned timeoutMs) {
    transferred = 0;
    // Sleeping before the fault is taken and the generation is checked means that an unplug or a
    // failNext() made during the bus time still affects this transfer.
    if (const std::int64_t busTime = busTimeNs_.load(); busTime > 0) platform::steadyClock().sleepFor(busTime);
    auto fault = takeFault(op);
    // A pass() has been used up by now and must act like no fault at all. shortTransfer(0) also
    // carries success but has a count of 0, so it stays scripted and moves nothing.
    if (fault && fault->code == usb::kSuccess && fault->transferred < 0) fault.reset();
    int result = usb::kSuccess;
    {
        std::lock_guard lock(mutex_);
        ++handleCalls_;
        const bool out = op == UsbOp::InterruptOut || op == UsbOp::BulkOut;
        UsbTransferRecord record{op, endpoint, {}, length, timeoutMs};
        // Keeps the bytes the caller offered, not those that moved. The record is stored before
        // the plugged check, so attempts on a missing device appear in transfers() too.
        if (out && data != nullptr && length > 0) record.bytes.assign(data, data + length);
        transfers_.push_back(std::move(record));
        if (!plugged_ || generation != generation_) return usb::kErrorNoDevice;
        if (fault) {
            // Scripted: the device takes (or gives) what the script says moved.
            const int moved = std::clamp(fault->transferred, 0, length);
            // A partial OUT reaches the model cut short: timeout(20) on a 64-byte write delivers
            // 20 bytes, reports 20 transferred and returns the timeout code.
            if (out && moved > 0) receive(endpoint, data, moved);
            // A scripted IN yields zero bytes and does not call send(), so a queued reply stays
            // there for the next read.
            if (!out && moved > 0) std::memset(data, 0, static_cast<std::size_t>(moved));
            transferred = moved;
            result = fault->code;
        } else if (out) {
            receive(endpoint, data, length);
            transferred = length;
        } else {
            const int got = send(endpoint, data, length);
            if (got < 0) {
                // A negative count is an error code from the device model; transferred keeps the 0
                // set at the start.
                result = got;
            } else {
                transferred = got;
            }
        }
    }
    // Covers scripted timeouts and those from send(). It waits the caller's full timeout on the
    // clock, after the locked block has ended.
    if (result == usb::kErrorTimeout) platform::steadyClock().sleepForMs(timeoutMs);
    return result;
}

int FakeUsbDevice::stringDescriptor(std::uint64_t generation, std::uint8_t index, std::uint8_t* data, int length) {
    const auto fault = takeFault(UsbOp::String);
    std::lock_guard lock(mutex_);
    ++handleCalls_;
    if (!plugged_ || generation != generation_) return usb::kErrorNoDevice;
    if (fault && fault->code != usb::kSuccess) return fault->code;
    auto it = strings_.find(index);
    // Index 0 is refused even if a string was stored under it, since a descriptor uses 0 to say
    // that it has no string.
    if (index == 0 || it == strings_.end()) return usb::kErrorPipe;
    // One byte is kept for the terminator, which the returned count leaves out. A 5-character
    // string read into 4 bytes gives 3 characters, a zero at data[3] and a result of 3; a length
    // of 0 makes n -1 and is rejected before anything is written.
    const int n = std::min<int>(static_cast<int>(it->second.size()), length - 1);
    if (n < 0) return usb::kErrorInvalidParam;
    std::memcpy(data, it->second.data(), static_cast<std::size_t>(n));
    data[n] = 0;
    return n;
}

// ---------------------------------------------------------------------------
// FakeHeliosDevice
// ---------------------------------------------------------------------------

FakeHeliosDevice::FakeHeliosDevice(std::string name, std::string serial, std::uint32_t firmware)
    : FakeUsbDevice(0x1209, 0xE500), name_(std::move(name)), firmware_(firmware) {
    setString(kProductIndex, "Helios Laser DAC");
    setString(kSerialIndex, std::move(serial));
    setStringIndices(kProductIndex, kSerialIndex);
}

void FakeHeliosDevice::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}
std::string FakeHeliosDevice::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}
void FakeHeliosDevice::setChatty(bool chatty) {
    std::lock_guard lock(mutex_);
    chatty_ = chatty;
}
void FakeHeliosDevice::setMute(bool mute) {
    std::lock_guard lock(mutex_);
    mute_ = mute;
}
void FakeHeliosDevice::setAlwaysReady(bool ready) {
    std::lock_guard lock(mutex_);
    alwaysReady_ = ready;
}
std::vector<std::vector<std::uint8_t>> FakeHeliosDevice::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}
std::vector<FakeHeliosDevice::Frame> FakeHeliosDevice::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}
std::size_t FakeHeliosDevice::frameCount() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}
int FakeHeliosDevice::replyReads() const {
    std::lock_guard lock(mutex_);
    return replyReads_;
}
void FakeHeliosDevice::clearRecords() {
    // Must come before the lock below, because clearTransfers() takes the same mutex. Queued
    // replies and playback times survive, so clearing records does not disturb the device's
    // behaviour.
    clearTransfers();
    std::lock_guard lock(mutex_);
    commands_.clear();
    frames_.clear();
    replyReads_ = 0;
}

// Runs inside transfer() with mutex_ held, so it uses the fields directly; calling a locking
// accessor such as name() here would deadlock.
void FakeHeliosDevice::receive(std::uint8_t endpoint, const std::uint8_t* data, int length) {
    if (endpoint == 0x06) {
        commands_.emplace_back(data, data + length);
        // The command is already recorded at this point, so a muted device still shows what it was
        // sent. Muting skips the whole switch, including the rename command, which has no reply.
        if (length < 1 || mute_) return;
        std::array<std::uint8_t, 32> reply{};
        switch (data[0]) {
            case 0x03: {
                const std::int64_t t = now();
                reply[0] = 0x83;
                // Readiness is fixed when the command arrives, not when the reply is read, so a
                // reply left in the queue can be out of date.
                reply[1] = (alwaysReady_ || t >= readyAtNs_) ? 1 : 0;
                replies_.push_back(reply);
                break;
            }
            case 0x04:
                reply[0] = 0x84;
                // Little-endian in bytes 1 to 4: firmware 7 gives 07 00 00 00.
                for (int k = 0; k < 4; ++k) reply[1 + k] = static_cast<std::uint8_t>(firmware_ >> (8 * k));
                replies_.push_back(reply);
                break;
            case 0x05:
                reply[0] = 0x85;
                // At most 30 bytes after the leading code, so the last of the 32 stays zero and
                // ends the name.
                std::memcpy(reply.data() + 1, name_.data(), std::min<std::size_t>(name_.size(), 30));
                replies_.push_back(reply);
                break;
            case 0x06:
                if (length >= 2) {
                    const char* text = reinterpret_cast<const char*>(data + 1);
                    // The sender may leave out the terminator, so the search stops at the end of
                    // the packet or after 30 characters, whichever is first.
                    name_.assign(text, strnlen(text, static_cast<std::size_t>(std::min(length - 1, 30))));
                }
                break;
            default: break;
        }
        return;
    }
    if (endpoint == 0x02 && length >= 5) {
        Frame frame;
        frame.bytes.assign(data, data + length);
        // The packet ends in five bytes: rate and point count, each low byte first, then flags.
        // Rate bytes 30 75 (hex) read as 0x7530, or 30000. The point count is taken from here, not
        // worked out from the packet's length.
        frame.pps = static_cast<std::uint16_t>(data[length - 5] | (data[length - 4] << 8));
        frame.points = static_cast<std::uint16_t>(data[length - 3] | (data[length - 2] << 8));
        frame.flags = data[length - 1];
        frame.receivedNs = now();
        frame.commandsBefore = commands_.size();
        // A rate of zero would divide by zero below; such a frame is recorded but leaves the
        // playback times alone.
        if (frame.pps > 0) {
            // A frame starts at once on an idle device, otherwise when the previous one ends. With
            // 300 points at 30000 per second lasting 10 ms, a frame received at 0 ms starts at 0;
            // one received at 1 ms starts at 10 ms and ends at 20 ms, and status says not ready
            // until 10 ms.
            const std::int64_t start = std::max(frame.receivedNs, playEndNs_);
            playEndNs_ = start + static_cast<std::int64_t>(frame.points) * 1'000'000'000LL / frame.pps;
            readyAtNs_ = start;
        }
        frames_.push_back(std::move(frame));
    }
}

int FakeHeliosDevice::send(std::uint8_t endpoint, std::uint8_t* data, int length) {
    if (endpoint != 0x83) return usb::kErrorPipe;
    // Counts reads that go on to time out as well, but not those on a wrong endpoint.
    ++replyReads_;
    std::array<std::uint8_t, 32> reply{};
    if (!replies_.empty()) {
        reply = replies_.front();
        replies_.pop_front();
    } else if (chatty_) {
        // Sent only when no real reply is queued. Its ready byte is 0, so it reads as a status
        // reply saying not ready.
        reply[0] = 0x83;
    } else {
        return usb::kErrorTimeout;
    }
    // A shorter buffer gets the start of the reply; the rest is lost, since the reply has already
    // left the queue.
    const int n = std::min<int>(length, 32);
    std::memcpy(data, reply.data(), static_cast<std::size_t>(n));
    return n;
}

// ---------------------------------------------------------------------------
// FakeLaserCubeDevice
// ---------------------------------------------------------------------------

FakeLaserCubeDevice::FakeLaserCubeDevice(std::string serial, std::uint32_t maxRate, std::uint32_t pointsPerTransfer)
    : FakeUsbDevice(0x1FC9, 0x04D8), maxRate_(maxRate), pointsPerTransfer_(pointsPerTransfer) {
    setString(kSerialIndex, std::move(serial));
    setStringIndices(0, kSerialIndex);
}

void FakeLaserCubeDevice::failCommand(std::uint8_t command, int times) {
    std::lock_guard lock(mutex_);
    // Repeated calls add up, and each command byte has its own count.
    failingCommands_[command] += times;
}

std::uint32_t FakeLaserCubeDevice::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}
int FakeLaserCubeDevice::fill() const {
    std::lock_guard lock(mutex_);
    drainLocked(now());
    // Rounded up, so a point that is partly played still takes a place: 100.25 reports 101.
    return static_cast<int>(std::ceil(fill_));
}
std::vector<std::vector<std::uint8_t>> FakeLaserCubeDevice::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}
std::vector<int> FakeLaserCubeDevice::pointTransfers() const {
    std::lock_guard lock(mutex_);
    return pointTransfers_;
}
std::uint64_t FakeLaserCubeDevice::pointsReceived() const {
    std::lock_guard lock(mutex_);
    return pointsReceived_;
}
int FakeLaserCubeDevice::overflowPoints() const {
    std::lock_guard lock(mutex_);
    // The sum of fractions can land just below a whole number; the small addition keeps
    // 2.9999999999 from being reported as 2.
    return static_cast<int>(std::floor(overflowFraction_ + 1e-9));
}
int FakeLaserCubeDevice::underrunPoints() const {
    std::lock_guard lock(mutex_);
    drainLocked(now());
    return static_cast<int>(std::floor(underrun_ + 1e-9));
}
std::vector<std::uint8_t> FakeLaserCubeDevice::lastPointBytes() const {
    std::lock_guard lock(mutex_);
    return lastPoints_;
}
void FakeLaserCubeDevice::clearRecords() {
    // Called before locking, as it takes the same mutex. Buffer fill, rate and the point, overflow
    // and underrun totals are kept.
    clearTransfers();
    std::lock_guard lock(mutex_);
    commands_.clear();
    pointTransfers_.clear();
}

// Plays the buffer forward to time t; the caller must hold mutex_. It is const, working on mutable
// fields, so that fill() and underrunPoints() can bring the model up to date. With 100 points held
// at 30000 per second, 5 ms needs 150, so left is -50: underrun_ grows by 50 and the fill stops at
// 0.
void FakeLaserCubeDevice::drainLocked(std::int64_t t) const {
    if (fillTimeNs_ != 0 && t > fillTimeNs_) {
        const double left = fill_ - static_cast<double>(t - fillTimeNs_) * rate_ / 1e9;
        // Time before the first points arrived is not an underrun. Subtracting the negative
        // remainder increases the total.
        if (left < 0 && pointsReceived_ > 0) underrun_ -= left;
        fill_ = std::max(0.0, left);
    }
    fillTimeNs_ = t;
}

void FakeLaserCubeDevice::receive(std::uint8_t endpoint, const std::uint8_t* data, int length) {
    if (endpoint == 0x01) {
        // Each command queues one reply: the command byte, a status byte, then a 32-bit value, low
        // byte first. An empty command is answered as command 0.
        commands_.emplace_back(data, data + length);
        std::array<std::uint8_t, 64> reply{};
        const std::uint8_t command = length > 0 ? data[0] : 0;
        reply[0] = command;
        auto failing = failingCommands_.find(command);
        if (failing != failingCommands_.end() && failing->second > 0) {
            --failing->second;
            reply[1] = 1;
        }
        std::uint32_t value = 0;
        if (command == 0x84) value = maxRate_;
        if (command == 0x8E) value = pointsPerTransfer_;
        // A command scripted to fail is answered but not carried out, so the rate stays as it was.
        if (command == 0x82 && length >= 5 && reply[1] == 0) {
            // The time up to now was played at the old rate, so it must be settled before rate_
            // changes.
            drainLocked(now());
            rate_ = static_cast<std::uint32_t>(data[1] | (data[2] << 8) | (data[3] << 16) |
                                               (static_cast<std::uint32_t>(data[4]) << 24));
        }
        for (int k = 0; k < 4; ++k) reply[2 + k] = static_cast<std::uint8_t>(value >> (8 * k));
        replies_.push_back(reply);
        return;
    }
    if (endpoint == 0x03) {
        pointTransfers_.push_back(length);
        lastPoints_.assign(data, data + length);
        // Whole points only: 20 bytes count as 2 points, and the last 4 bytes add nothing.
        const int points = length / 8;
        // Draining comes first so that space freed since the last update is available. It must
        // also precede the count below, or the idle time before the very first points would be
        // booked as an underrun.
        drainLocked(now());
        pointsReceived_ += static_cast<std::uint64_t>(points);
        fill_ += points;
        if (fill_ > kCapacity) {
            // Points that do not fit are counted and dropped: a fill of 1000 plus 100 new points
            // loses 76 and stays at 1024. The loss can be fractional because the fill is.
            overflowFraction_ += fill_ - kCapacity;
            fill_ = kCapacity;
        }
    }
}

int FakeLaserCubeDevice::send(std::uint8_t endpoint, std::uint8_t* data, int length) {
    if (endpoint != 0x81) return usb::kErrorPipe;
    // With nothing queued the read times out, and transfer() then sleeps for the caller's timeout.
    if (replies_.empty()) return usb::kErrorTimeout;
    const auto reply = replies_.front();
    replies_.pop_front();
    const int n = std::min<int>(length, 64);
    std::memcpy(data, reply.data(), static_cast<std::size_t>(n));
    return n;
}

// ---------------------------------------------------------------------------
// FakeUsbContext
// ---------------------------------------------------------------------------

void FakeUsbContext::add(std::shared_ptr<FakeUsbDevice> device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

void FakeUsbContext::throwOnNextListing(std::uint32_t faultCode) {
    std::lock_guard lock(mutex_);
    throwCode_ = faultCode;
}

void FakeUsbContext::failNextListing(int code) {
    std::lock_guard lock(mutex_);
    failCode_ = code;
}

std::vector<std::int64_t> FakeUsbContext::listingTimes() {
    std::lock_guard lock(mutex_);
    return listingTimes_;
}

// Appends the plugged devices, each stamped with its current generation. The caller's vector is
// not cleared, so the result counts entries it already held. The context lock is held while each
// device's lock is taken, so code holding a device lock must not call into the context.
std::int64_t FakeUsbContext::getDeviceList(std::vector<usb::DeviceRef>& devices) {
    std::lock_guard lock(mutex_);
    // Counted and timed before the scripted outcomes, so listings that throw or fail are included.
    listings_.fetch_add(1);
    listingTimes_.push_back(now());
    if (throwCode_) {
        // Copied and cleared before throwing, so the fault fires once. If a failure code is set
        // too, it waits for the following listing.
        const std::uint32_t code = *throwCode_;
        throwCode_.reset();
        throw usb::ListingFault(code, "listing faulted");
    }
    if (failCode_) {
        const int code = *failCode_;
        failCode_.reset();
        return code;
    }
    for (const auto& device : devices_) {
        if (device->plugged()) devices.push_back(std::make_shared<FakeListedDevice>(device, device->generation()));
    }
    return static_cast<std::int64_t>(devices.size());
}

}  // namespace orvane::test
