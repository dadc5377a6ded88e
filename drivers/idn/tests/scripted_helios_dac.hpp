/*
 * Plays the part of the hardware so that a test decides what each call returns and afterwards
 * reads what was asked. The test fills the script through setDevices, edit and setServers; the
 * overridden calls answer from it and add themselves to counters and lists, which the getters hand
 * back as copies. One mutex covers script and record, so a test thread may change or read either
 * while another thread keeps calling. Device numbers are positions in devices_, so replacing that
 * list changes which device a number means.
 */
#pragma once
// A scripted device layer: devices by index with names, closed and USB flags,
// firmware, status and write results (fixed, or a queue consumed one call at
// a time), a raw server list, and a record of every call the family makes.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/idn/helios_dac.hpp"

namespace orvane::idn::test {

// Counters and lists only grow and no method resets them; a test that needs a fresh count compares
// with an earlier reading or builds a new object.
class ScriptedHeliosDac : public HeliosDac {
public:
    struct Device {
        std::string name;
        bool closed = false;
        bool usb = false;
        // Any value but 1 is returned by GetName as it is, and the caller's buffer stays
        // untouched.
        int nameResult = 1;
        int firmware = 10203;
        int status = 1;
        std::deque<int> statusScript;  // consumed first
        int writeResult = 1;
        // When the queue is empty, writeResult answers again: with 0, 0 queued and writeResult 1,
        // three writes return 0, 0 and 1.
        std::deque<int> writeScript;
    };
    struct Write {
        unsigned device;
        unsigned pps;
        unsigned flags;
        unsigned count;
        std::vector<HeliosFramePoint> points;  // empty unless points are kept
    };

    // --- script ---
    void setDevices(std::vector<Device> devices) {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
    }
    // The callable runs with the mutex held, so it must not call other methods of this object: the
    // mutex is not recursive.
    template <typename F>
    void edit(F&& f) {
        std::lock_guard lock(mutex_);
        f(devices_);
    }
    // Keep only the size of each write (long runs).
    void setKeepPoints(bool on) {
        std::lock_guard lock(mutex_);
        // Affects later writes only; points already recorded stay.
        keepPoints_ = on;
    }
    // List and result are independent, so a failing result can be paired with a filled list.
    void setServers(std::vector<IDN_SERVER_INFO> servers, int result = 0) {
        std::lock_guard lock(mutex_);
        servers_ = std::move(servers);
        serverListResult_ = result;
    }

    // --- record ---
    template <typename F>
    auto locked(F&& f) const {
        // The plain auto return type makes the result a copy, taken before the lock is released,
        // so callers never hold a reference into the guarded members.
        std::lock_guard lock(mutex_);
        return f();
    }

    int openCalls() const {
        return locked([&] { return openCalls_; });
    }
    int rescanCalls() const {
        return locked([&] { return rescanCalls_; });
    }
    int serverListCalls() const {
        return locked([&] { return serverListCalls_; });
    }
    int closeDevicesCalls() const {
        return locked([&] { return closeCalls_; });
    }
    std::vector<unsigned> stops() const {
        return locked([&] { return stops_; });
    }
    std::vector<Write> writes() const {
        return locked([&] { return writes_; });
    }
    std::size_t writeCount() const {
        return locked([&] { return writes_.size(); });
    }
    unsigned lastScanTimeMs() const {
        return locked([&] { return lastScanTimeMs_; });
    }

    // --- HeliosDac ---
    int OpenDevices() override {
        std::lock_guard lock(mutex_);
        ++openCalls_;
        return static_cast<int>(devices_.size());
    }
    int RescanDevices() override {
        std::lock_guard lock(mutex_);
        ++rescanCalls_;
        return static_cast<int>(devices_.size());
    }
    int IsClosed(unsigned int devNum) override {
        std::lock_guard lock(mutex_);
        if (devNum >= devices_.size()) return kHeliosErrorInvalidDeviceIndex;
        return devices_[devNum].closed ? 1 : 0;
    }
    int IsUsb(unsigned int devNum) override {
        std::lock_guard lock(mutex_);
        // An index out of range reads as not USB here, where the neighbouring queries return the
        // invalid index error.
        return devNum < devices_.size() && devices_[devNum].usb ? 1 : 0;
    }
    int GetName(unsigned int devNum, char* name) override {
        std::lock_guard lock(mutex_);
        if (devNum >= devices_.size()) return kHeliosErrorInvalidDeviceIndex;
        const auto& d = devices_[devNum];
        if (d.nameResult != 1) return d.nameResult;
        // Cut to leave one byte for the terminator; the caller's buffer must hold
        // kHeliosNameBytes.
        std::string text = d.name.substr(0, kHeliosNameBytes - 1);
        std::copy(text.begin(), text.end(), name);
        name[text.size()] = '\0';
        return 1;
    }
    int GetFirmwareVersion(unsigned int devNum) override {
        std::lock_guard lock(mutex_);
        return devNum < devices_.size() ? devices_[devNum].firmware : kHeliosErrorInvalidDeviceIndex;
    }
    int GetStatus(unsigned int devNum) override {
        std::lock_guard lock(mutex_);
        if (devNum >= devices_.size()) return kHeliosErrorInvalidDeviceIndex;
        auto& d = devices_[devNum];
        if (!d.statusScript.empty()) {
            const int v = d.statusScript.front();
            d.statusScript.pop_front();
            return v;
        }
        return d.status;
    }
    int WriteFrameExtended(unsigned int devNum, unsigned int pps, unsigned int flags, const HeliosFramePoint* points,
                           unsigned int count) override {
        std::lock_guard lock(mutex_);
        if (devNum >= devices_.size()) return kHeliosErrorInvalidDeviceIndex;
        // Recorded before the result is picked, so a write scripted to fail still appears in
        // writes(); one to an invalid index does not.
        writes_.push_back({devNum, pps, flags, count, {}});
        if (keepPoints_) writes_.back().points.assign(points, points + count);
        auto& d = devices_[devNum];
        if (!d.writeScript.empty()) {
            const int v = d.writeScript.front();
            d.writeScript.pop_front();
            return v;
        }
        return d.writeResult;
    }
    int Stop(unsigned int devNum) override {
        std::lock_guard lock(mutex_);
        // Recorded without a range check, so stops() can also show a stop for an index that has no
        // device.
        stops_.push_back(devNum);
        return 1;
    }
    int CloseDevices() override {
        std::lock_guard lock(mutex_);
        // The devices stay in place, so later calls still answer from the script.
        ++closeCalls_;
        return 1;
    }
    int getIDNServerList(std::vector<IDN_SERVER_INFO>& servers, int, unsigned int scanTimeMs) override {
        std::lock_guard lock(mutex_);
        ++serverListCalls_;
        lastScanTimeMs_ = scanTimeMs;
        // Replaces whatever the caller's vector held, whatever the result is.
        servers = servers_;
        return serverListResult_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::vector<IDN_SERVER_INFO> servers_;
    int serverListResult_ = 0;
    bool keepPoints_ = true;
    int openCalls_ = 0;
    int rescanCalls_ = 0;
    int serverListCalls_ = 0;
    int closeCalls_ = 0;
    unsigned lastScanTimeMs_ = 0;
    std::vector<unsigned> stops_;
    std::vector<Write> writes_;
};

inline IDN_SERVER_INFO rawServer(std::uint8_t unitByte, std::string host, std::uint32_t address,
                                 std::vector<IDNSL_SERVICE_INFO> services) {
    IDN_SERVER_INFO s;
    // Only the last byte varies, so two servers built here have different unit IDs exactly when
    // unitByte differs.
    s.unitID = {7, 1, unitByte};
    s.hostName = std::move(host);
    s.addressTable.push_back({0, address, 7255});
    s.serviceTable = std::move(services);
    return s;
}

}  // namespace orvane::idn::test
