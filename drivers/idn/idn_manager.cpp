/*
 * Runs the discovery pass of the IDN family and wires its controllers to the shared device layer.
 * discover refreshes the device count, makes one raw scan and has describeDevice join the two for
 * each open network device. The ids stored per device index carry over from pass to pass, and each
 * pass that finds devices drops the indexes it did not see. Controllers address the layer by
 * device index, so a live controller is told when its index changes.
 */
#include "drivers/idn/idn_manager.hpp"

#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "drivers/idn/idn_dac_layer.hpp"
#include "drivers/idn/idn_wire.hpp"

namespace orvane::idn {

std::shared_ptr<HeliosDac> makeDefaultIdnDac() { return std::make_shared<IdnDacLayer>(); }

IdnManager::IdnManager() : IdnManager(IdnManagerOptions{}) {}

IdnManager::IdnManager(IdnManagerOptions options) : ControllerManagerBase("IDN"), options_(std::move(options)) {
    // discover may call the factory again when the layer is missing, so an empty one is replaced
    // here once and for all.
    if (!options_.makeDac) options_.makeDac = makeDefaultIdnDac;
    dac_ = options_.makeDac();
}

IdnManager::~IdnManager() {
    // Stop discovery and the live controllers while this family's members still exist.
    ControllerManagerBase::shutdown();
    // This drops only the manager's share; the layer lives on while anything else still holds it.
    dac_.reset();
}

RawScanResult IdnManager::rawScan() {
    std::vector<IDN_SERVER_INFO> servers;
    // A failed scan looks the same as one that found no servers, so devices then fall back to
    // their remembered ids.
    if (!dac_ || dac_->getIDNServerList(servers, 0, options_.rawScanTimeMs) != 0) return {};
    return buildRawScan(servers);
}

std::vector<std::unique_ptr<core::ControllerInfo>> IdnManager::discover() {
    std::vector<std::unique_ptr<core::ControllerInfo>> result;
    const auto live = liveControllers(false);
    // any_of is false for an empty range, so having no live controller needs its own test.
    const bool rescan = live.empty() ||
                        std::any_of(live.begin(), live.end(), [](const auto& e) { return !e.second->isConnected(); });

    if (!dac_) dac_ = options_.makeDac();
    if (!dac_) return result;
    refreshDeviceCount(rescan);

    // This early return skips the clean-up at the end, so the remembered ids survive passes in
    // which the layer lists no device.
    if (deviceCount_ == 0) {
        rawScanWithoutDevices();
        return result;
    }

    // With the countdown at 0, the first pass after the devices disappear runs its raw scan at
    // once.
    rawRetryCountdown_ = 0;
    const RawScanResult raw = rawScan();
    std::set<std::string> used;
    std::set<int> seen;
    int closed = 0;
    int usb = 0;
    for (int i = 0; i < deviceCount_; ++i) {
        const auto device = static_cast<unsigned>(i);
        // Only a positive answer counts as closed, whereas any non-zero answer to IsUsb below
        // skips the device.
        if (dac_->IsClosed(device) > 0) {
            ++closed;
            continue;
        }
        if (dac_->IsUsb(device) != 0) {
            ++usb;
            continue;
        }
        seen.insert(i);
        result.push_back(describeDevice(i, raw, live, used));
    }

    if (!result.empty()) {
        // A usable device re-arms the message, so it is logged once per run of empty passes and
        // not on each of them.
        warnedEmpty_ = false;
    } else if (!warnedEmpty_) {
        log::logInfoJoined("[IdnManager] SDK reported", deviceCount_,
                           "network slot(s), but none produced a usable IDN controller", "closed", closed, "usb", usb);
        warnedEmpty_ = true;
    }
    // An index that was closed, USB or gone in this pass loses its ids; otherwise another device
    // that later shows up at that index would inherit them.
    std::erase_if(unitIdByIndex_, [&](const auto& e) { return !seen.contains(e.first); });
    std::erase_if(idByIndex_, [&](const auto& e) { return !seen.contains(e.first); });
    return result;
}

void IdnManager::refreshDeviceCount(bool rescan) {
    if (!sdkOpened_) {
        // A negative result is treated as no devices. The flag is set whatever the result, so
        // later passes rely on RescanDevices until clearDiscovered resets it.
        deviceCount_ = std::max(0, dac_->OpenDevices());
        sdkOpened_ = true;
    }
    if (rescan) {
        const int count = dac_->RescanDevices();
        // A rescan that returns 0 or less keeps the old count: with 3 known devices and a result
        // of 0, the pass still visits indexes 0 to 2 and leaves it to IsClosed to sort them out.
        if (count > 0) deviceCount_ = count;
    }
}

void IdnManager::rawScanWithoutDevices() {
    // Starting from 0, the first pass scans and sets the countdown to 5; the next five passes
    // count it down to 0, and the one after that scans again.
    if (rawRetryCountdown_ > 0) {
        --rawRetryCountdown_;
        return;
    }
    const RawScanResult raw = rawScan();
    if (raw.size() > 0) {
        log::logErrorJoined("[IdnManager] raw IDN discovery found", raw.size(),
                            "service(s), but the Helios SDK returned no network devices");
    }
    rawRetryCountdown_ = kRawRetryPasses;
}

std::unique_ptr<IdnControllerInfo> IdnManager::describeDevice(int i, const RawScanResult& raw,
                                                              const ControllerMap& live, std::set<std::string>& used) {
    const auto device = static_cast<unsigned>(i);
    char nameBuffer[kHeliosNameBytes] = {};
    // The search stops one byte before the end of the buffer, so a name without a terminator is
    // still bounded. If the query fails, index 3 is called "IDN 3", which has no colon and is
    // therefore not read as an address.
    std::string name = dac_->GetName(device, nameBuffer) == 1
                           ? std::string(nameBuffer, std::find(nameBuffer, nameBuffer + kHeliosNameBytes - 1, '\0'))
                           : "IDN " + std::to_string(i);
    const int firmware = dac_->GetFirmwareVersion(device);

    std::optional<RememberedIdentity> remembered;
    const auto unit = unitIdByIndex_.find(i);
    const auto id = idByIndex_.find(i);
    if (unit != unitIdByIndex_.end() && id != idByIndex_.end()) {
        remembered = RememberedIdentity{unit->second, id->second};
    }

    DeviceIdentity identity = resolveDeviceIdentity(i, name, raw, remembered, used);
    // The id has to be marked as used before the next device is resolved. Index-based ids are
    // remembered too, but a raw record that matches in a later pass still takes precedence over
    // them.
    used.insert(identity.id);
    unitIdByIndex_[i] = identity.unitId;
    idByIndex_[i] = identity.id;

    if (const auto controller = live.find(identity.id); controller != live.end()) {
        if (controller->second->deviceIndex() != i) controller->second->setDeviceIndex(i);
        // This comes before the endpoint is filled in from the name below, so at this point only a
        // raw record can change the target. When the scan misses the device, the target is left as
        // it was.
        if (identity.endpoint) controller->second->setTarget({identity.endpoint->host, identity.endpoint->port});
        if (identity.rawRecordFound) controller->second->markSeen();
    }
    if (!identity.endpoint) {
        if (const auto address = addressFromIdnName(name)) {
            identity.endpoint = core::NetworkEndpoint{*address, kIdnHelloPort};
        }
    }

    auto info = std::make_unique<IdnControllerInfo>(identity.id, identity.displayName, identity.endpoint);
    info->unitId = identity.unitId;
    info->serviceId = identity.serviceId;
    info->deviceIndex = i;
    info->firmwareVersion = firmware;
    info->hostName = identity.hostName;
    info->serviceName = identity.serviceName;
    return info;
}

std::shared_ptr<IdnController> IdnManager::createController(const IdnControllerInfo& info) {
    // Without an endpoint the target keeps its empty host and port 0, which pingIdnTarget answers
    // with NoTarget.
    IdnTarget target;
    if (info.endpoint) target = {info.endpoint->host, info.endpoint->port};
    return std::make_shared<IdnController>(dac_, info.deviceIndex, std::move(target), options_.ping);
}

core::StartResult IdnManager::startController(IdnController& controller, const IdnControllerInfo& info) {
    if (info.endpoint) {
        // The target is set before the health worker starts, so that its first ping already has an
        // address.
        controller.setTarget({info.endpoint->host, info.endpoint->port});
        controller.markSeen();
    }
    controller.startHealthWorker();
    controller.startThread();
    return core::kStartOk;
}

void IdnManager::updateController(IdnController& controller, const IdnControllerInfo& info) {
    // Both start calls run again on an update, so they must accept a controller that is already
    // running.
    startController(controller, info);
}

void IdnManager::clearDiscovered() {
    if (dac_) dac_->CloseDevices();
    // Clearing the flag makes the next pass open the devices again on the same layer object.
    sdkOpened_ = false;
    deviceCount_ = 0;
    rawRetryCountdown_ = 0;
    warnedEmpty_ = false;
    unitIdByIndex_.clear();
    idByIndex_.clear();
}

void IdnManager::onControllerRemoved(const std::string& /*key*/, IdnController& controller) {
    // The health worker is stopped first, so that it is not running while the controller closes.
    controller.stopHealthWorker();
    controller.close();
}

}  // namespace orvane::idn
