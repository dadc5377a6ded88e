#pragma once
// IdnManager: the IDN network family. Devices come from the device layer
// (HeliosDac) by index; a raw scan of the IDN servers gives each one a stable
// identity ("idn-<unit>-service-<n>"), its host and service names and the
// address its health worker pings. The manager remembers, per device index,
// the ids of earlier passes, so a device keeps its id while the raw scan
// misses it.
//
// A discovery pass: open the layer once; rescan while no controller is live
// or one is disconnected; with no device, run the raw scan on one pass out of
// six (to tell the user when servers answer but the layer lists none); with
// devices, run the raw scan and resolve every open network device's identity.
//
// Concurrency: discover, getController, clearDiscovered and the destructor
// come from the link runtime one at a time; the manager's own state has no
// lock. The layer is shared with every controller and serialises itself.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/registry/controller_manager.hpp"
#include "drivers/idn/helios_dac.hpp"
#include "drivers/idn/idn_controller.hpp"
#include "drivers/idn/idn_identity.hpp"

namespace orvane::idn {

class IdnControllerInfo : public core::ControllerInfo {
public:
    IdnControllerInfo() = default;
    IdnControllerInfo(std::string id, std::string displayName, std::optional<core::NetworkEndpoint> endpoint)
        : core::ControllerInfo("IDN", std::move(id), std::move(displayName), 100000, std::move(endpoint)) {}

    std::string unitId;
    int serviceId = 0;
    int deviceIndex = 0;
    int firmwareVersion = 0;  // negative when the query failed
    std::string hostName;
    std::string serviceName;
};

struct IdnManagerOptions {
    // Makes the device layer (at construction, and again when it is missing).
    std::function<std::shared_ptr<HeliosDac>()> makeDac;
    unsigned rawScanTimeMs = 600;
    // Health pings of the controllers made by this manager (empty: the real one).
    IdnController::PingFunction ping;
};

class IdnManager : public core::ControllerManagerBase<IdnControllerInfo, IdnController, std::string> {
public:
    static constexpr int kRawRetryPasses = 5;

    IdnManager();
    explicit IdnManager(IdnManagerOptions options);
    ~IdnManager() override;

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() override;

    std::shared_ptr<HeliosDac> dac() const { return dac_; }

protected:
    std::shared_ptr<IdnController> createController(const IdnControllerInfo& info) override;
    core::StartResult startController(IdnController& controller, const IdnControllerInfo& info) override;
    void updateController(IdnController& controller, const IdnControllerInfo& info) override;
    void clearDiscovered() override;
    void onControllerRemoved(const std::string& key, IdnController& controller) override;

private:
    RawScanResult rawScan();
    // Opens the layer on the first pass; rescans when asked.
    void refreshDeviceCount(bool rescan);
    // With no device: the raw scan on one pass out of kRawRetryPasses + 1,
    // logged when servers answer.
    void rawScanWithoutDevices();
    // One open network device: its identity (remembered per index), the live
    // controller brought up to date, and its info.
    std::unique_ptr<IdnControllerInfo> describeDevice(int index, const RawScanResult& raw, const ControllerMap& live,
                                                      std::set<std::string>& used);

    IdnManagerOptions options_;
    std::shared_ptr<HeliosDac> dac_;
    bool sdkOpened_ = false;
    int deviceCount_ = 0;
    int rawRetryCountdown_ = 0;
    bool warnedEmpty_ = false;
    std::map<int, std::string> unitIdByIndex_;
    std::map<int, std::string> idByIndex_;
};

// The layer the registered family uses: IdnDacLayer with its defaults.
std::shared_ptr<HeliosDac> makeDefaultIdnDac();

}  // namespace orvane::idn
