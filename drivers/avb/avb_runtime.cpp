/*
 * Keeps the chosen audio interfaces, their rates and the banks with halved X/Y, and turns them
 * into bank descriptions, open streams and controllers. Interfaces are listed from the host when
 * needed, not cached. createController opens the interface's shared stream and attaches the bank;
 * releaseController undoes this and closes the stream after the last bank. The settings mutex
 * guards selections, halved banks and device runtimes, the controllers mutex the weak controller
 * map; where both are held, settings comes first. Streams are opened and closed outside both.
 */
#include "drivers/avb/avb_runtime.hpp"

#include <algorithm>
#include <climits>

namespace orvane::avb {

// ---------------------------------------------------------------- descriptions

AvbControllerInfo::AvbControllerInfo(const AvbInterface& device, std::uint32_t first, AvbPointRates pointRates)
    : core::ControllerInfo(
          kAvbControllerType, makeBankId(device.id, first), makeBankName(device.name, first, kBankChannelCount),
          static_cast<int>(std::min<std::uint32_t>(std::max(pointRates.defaultRate, pointRates.maxRate), INT_MAX))),
      deviceId(device.id),
      deviceName(device.name),
      firstChannel(first),
      channelCount(kBankChannelCount),
      rates(std::move(pointRates)) {}

// The id counts channels from 0, so the bank of device "dev" that starts at channel 8 is
// dev::ch-8. It is the key for controllers and halved banks, so a change of format would orphan
// ids already stored.
std::string makeBankId(std::string_view deviceId, std::uint32_t firstChannel) {
    return std::string(deviceId) + "::ch-" + std::to_string(firstChannel);
}

// The name counts channels from 1: first channel 8 with eight channels reads 9-16. The sums use 64
// bits so that they cannot wrap.
std::string makeBankName(std::string_view deviceName, std::uint32_t firstChannel, std::uint32_t channelCount) {
    return std::string(deviceName) + " " + std::to_string(static_cast<std::uint64_t>(firstChannel) + 1) + "-" +
           std::to_string(static_cast<std::uint64_t>(firstChannel) + channelCount);
}

// Picks the request if the interface allows it, then the default, then the first supported rate.
// With 48000 and 96000 supported and no default, a request for 44100 gives 48000. The last return
// is reached only for a request of 0 with neither default nor list, so a result of 0 means no
// rate.
std::uint32_t applyRateRule(std::uint32_t requested, const AvbInterface& device) {
    const auto& supported = device.supportedRates;
    if (requested != 0 &&
        (supported.empty() || std::find(supported.begin(), supported.end(), requested) != supported.end())) {
        return requested;
    }
    if (device.defaultRate != 0) return device.defaultRate;
    if (!supported.empty()) return supported.front();
    return requested;
}

namespace {

AvbPointRates pointRatesOf(const AvbInterface& device) {
    AvbPointRates rates;
    rates.rateSelectable = device.rateSelectable;
    rates.defaultRate = device.defaultRate;
    rates.supportedRates = device.supportedRates;
    if (device.supportedRates.empty()) {
        rates.minRate = rates.maxRate = device.defaultRate;
    } else {
        const auto [lo, hi] = std::minmax_element(device.supportedRates.begin(), device.supportedRates.end());
        rates.minRate = *lo;
        rates.maxRate = *hi;
    }
    return rates;
}

detail::AudioDeviceInfo deviceRecordOf(const AvbInterface& device) {
    detail::AudioDeviceInfo record;
    record.id = device.id;
    record.name = device.name;
    record.outputChannels = device.outputChannels;
    record.defaultRate = device.defaultRate;
    record.rateSelectable = device.rateSelectable;
    record.supportedRates = device.supportedRates;
    return record;
}

// The interface's default rate, else its first supported rate, else 0.
std::uint32_t firstChoiceRate(const AvbInterface& device) {
    if (device.defaultRate != 0) return device.defaultRate;
    return device.supportedRates.empty() ? 0 : device.supportedRates.front();
}

}  // namespace

// ---------------------------------------------------------------- runtime

AvbRuntime& AvbRuntime::instance() {
    // Never destroyed: banks and streams may outlive static destruction order.
    static AvbRuntime* runtime = new AvbRuntime(detail::audioHostFactoryStorage()());
    return *runtime;
}

AvbRuntime::AvbRuntime(std::shared_ptr<detail::AudioHost> host) : host_(std::move(host)) {}

std::vector<AvbInterface> AvbRuntime::listAudioInterfaces() const {
    std::vector<AvbInterface> interfaces;
    if (!host_) return interfaces;
    for (auto& device : host_->listOutputDevices()) {
        if (device.id.empty() || device.outputChannels < kBankChannelCount) continue;
        interfaces.push_back(AvbInterface{std::move(device.id), std::move(device.name), device.outputChannels,
                                          device.defaultRate, device.rateSelectable, std::move(device.supportedRates)});
    }
    // Interfaces sharing a name are ordered by id, so the order does not follow the host's
    // listing.
    std::sort(interfaces.begin(), interfaces.end(), [](const AvbInterface& a, const AvbInterface& b) {
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    return interfaces;
}

std::unordered_map<std::string, AvbInterface> AvbRuntime::interfacesById() const {
    std::unordered_map<std::string, AvbInterface> byId;
    for (auto& device : listAudioInterfaces()) {
        std::string id = device.id;
        // emplace keeps the first entry for an id, so a duplicate later in the sorted list is
        // dropped.
        byId.emplace(std::move(id), std::move(device));
    }
    return byId;
}

std::vector<AvbControllerInfo> AvbRuntime::buildBankInfos(const std::vector<AvbInterface>& interfaces) const {
    std::unordered_set<std::string> selected;
    {
        std::lock_guard lock(settingsMutex_);
        for (const auto& [id, selection] : selections_) selected.insert(id);
    }
    std::vector<AvbControllerInfo> banks;
    for (const auto& device : interfaces) {
        if (selected.count(device.id) == 0) continue;
        const AvbPointRates rates = pointRatesOf(device);
        // Whole banks only: 20 channels give banks at 0 and 8, and the last four channels stay
        // unused.
        for (std::uint32_t bank = 0; bank < device.outputChannels / kBankChannelCount; ++bank) {
            banks.emplace_back(device, bank * kBankChannelCount, rates);
        }
    }
    return banks;
}

std::vector<AvbControllerInfo> AvbRuntime::listBanks() const {
    {
        std::lock_guard lock(settingsMutex_);
        // Without a selection there is nothing to describe, so the host is not asked.
        if (selections_.empty()) return {};
    }
    return buildBankInfos(listAudioInterfaces());
}

std::vector<std::unique_ptr<core::ControllerInfo>> AvbRuntime::discover() const {
    std::vector<std::unique_ptr<core::ControllerInfo>> found;
    for (auto& bank : listBanks()) found.push_back(std::make_unique<AvbControllerInfo>(std::move(bank)));
    return found;
}

std::vector<AvbInterfaceSelection> AvbRuntime::selectedInterfaces() const {
    std::vector<AvbInterfaceSelection> list;
    {
        std::lock_guard lock(settingsMutex_);
        for (const auto& [id, selection] : selections_) list.push_back(selection);
    }
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
    return list;
}

std::vector<std::string> AvbRuntime::halfXyBanks() const {
    std::vector<std::string> list;
    {
        std::lock_guard lock(settingsMutex_);
        list.assign(halfXy_.begin(), halfXy_.end());
    }
    std::sort(list.begin(), list.end());
    return list;
}

bool AvbRuntime::isHalfXyBank(std::string_view bankId) const {
    if (bankId.empty()) return false;
    std::lock_guard lock(settingsMutex_);
    return halfXy_.count(std::string(bankId)) != 0;
}

std::vector<AvbInterfaceSelection> AvbRuntime::normaliseSelections(
    const std::vector<AvbInterfaceSelection>& list,
    const std::unordered_map<std::string, AvbInterface>& interfaces) const {
    std::unordered_map<std::string, AvbInterfaceSelection> byId;
    for (const auto& entry : list) {
        if (entry.deviceId.empty()) continue;
        AvbInterfaceSelection selection = entry;
        // An interface that is not present cannot be checked, so its requested rate is kept
        // unchanged.
        if (auto it = interfaces.find(entry.deviceId); it != interfaces.end()) {
            selection.pointRate = applyRateRule(entry.pointRate, it->second);
        }
        // Assignment lets the last entry for a device win.
        byId[entry.deviceId] = std::move(selection);
    }
    std::vector<AvbInterfaceSelection> result;
    result.reserve(byId.size());
    for (auto& [id, selection] : byId) result.push_back(std::move(selection));
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.deviceId < b.deviceId; });
    return result;
}

// Replaces the whole selection. Under the lock, existing runtimes are sorted into those to close
// and those to reopen, and the new selection goes in; the streams change afterwards. Nothing is
// opened for a newly selected interface, which waits for createController.
void AvbRuntime::setSelectedInterfaces(const std::vector<AvbInterfaceSelection>& list) {
    // An empty list clears the selections without asking the host.
    const auto interfaces = list.empty() ? std::unordered_map<std::string, AvbInterface>{} : interfacesById();
    std::unordered_map<std::string, AvbInterfaceSelection> next;
    for (auto& selection : normaliseSelections(list, interfaces)) next[selection.deviceId] = std::move(selection);

    std::vector<std::shared_ptr<AvbDeviceRuntime>> toClose;
    std::vector<std::pair<std::shared_ptr<AvbDeviceRuntime>, std::uint32_t>> toReopen;
    {
        std::lock_guard lock(settingsMutex_);
        for (auto it = runtimes_.begin(); it != runtimes_.end();) {
            auto selected = next.find(it->first);
            if (selected == next.end()) {
                toClose.push_back(std::move(it->second));
                it = runtimes_.erase(it);
                continue;
            }
            std::uint32_t rate = selected->second.pointRate;
            if (auto device = interfaces.find(it->first); device != interfaces.end()) {
                rate = applyRateRule(rate, device->second);
            }
            // Only an open stream at a different rate is reopened: one running at 48000 with 96000
            // now chosen goes on the list, a closed one waits for its next open.
            if (rate != 0 && it->second->isOpen() && rate != it->second->currentRate()) {
                toReopen.emplace_back(it->second, rate);
            }
            ++it;
        }
        selections_ = std::move(next);
    }
    // Closing and opening reach into the host and the banks, so both happen once the settings lock
    // is free. The shared pointers in the lists keep the runtimes alive until then.
    for (const auto& runtime : toClose) runtime->close();
    for (const auto& [runtime, rate] : toReopen) runtime->open(rate);
}

// Selecting fails if the interface is not present now; deselecting works for an absent one and
// also succeeds when it was not selected.
bool AvbRuntime::setInterfaceSelected(const std::string& deviceId, bool selected) {
    if (deviceId.empty()) return false;
    auto list = selectedInterfaces();
    const auto at = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.deviceId == deviceId; });
    if (selected) {
        const auto interfaces = interfacesById();
        const auto device = interfaces.find(deviceId);
        if (device == interfaces.end()) return false;
        if (at == list.end()) list.push_back(AvbInterfaceSelection{deviceId, firstChoiceRate(device->second)});
    } else if (at != list.end()) {
        list.erase(at);
    }
    setSelectedInterfaces(list);
    return true;
}

bool AvbRuntime::setInterfacePointRate(const std::string& deviceId, std::uint32_t rate) {
    if (deviceId.empty()) return false;
    auto list = selectedInterfaces();
    const auto at = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.deviceId == deviceId; });
    if (at == list.end()) return false;
    // Set as asked for now; setSelectedInterfaces puts it through the rate rule if the interface
    // is present, so the kept rate can differ from the argument.
    at->pointRate = rate;
    setSelectedInterfaces(list);
    return true;
}

// The id need not belong to a known bank: it is remembered, and createController applies it when
// that bank is made.
bool AvbRuntime::setHalfXyBank(const std::string& bankId, bool on) {
    if (bankId.empty()) return false;
    std::lock_guard lock(settingsMutex_);
    if (on) {
        halfXy_.insert(bankId);
    } else {
        halfXy_.erase(bankId);
    }
    applyHalfXy();
    return true;
}

void AvbRuntime::setHalfXyBanks(const std::vector<std::string>& bankIds) {
    std::lock_guard lock(settingsMutex_);
    halfXy_.clear();
    for (const auto& id : bankIds) {
        if (!id.empty()) halfXy_.insert(id);
    }
    applyHalfXy();
}

// Call with the settings mutex held, since it reads the halved banks; liveControllers takes the
// controllers mutex inside it.
void AvbRuntime::applyHalfXy() {
    for (const auto& controller : liveControllers(false)) {
        controller->setHalfXy(halfXy_.count(controller->bankId()) != 0);
    }
}

// Returns strong references, so callers can use the controllers after the lock is gone, and drops
// expired entries on the way. With clear set, the map is emptied in the same locked step, so no
// controller can be registered in between and lost.
std::vector<std::shared_ptr<AvbController>> AvbRuntime::liveControllers(bool clear) {
    std::vector<std::shared_ptr<AvbController>> live;
    std::lock_guard lock(controllersMutex_);
    for (auto it = controllers_.begin(); it != controllers_.end();) {
        if (auto c = it->second.lock()) {
            live.push_back(std::move(c));
            ++it;
        } else {
            it = controllers_.erase(it);
        }
    }
    if (clear) controllers_.clear();
    return live;
}

// Call with the settings mutex held. operator[] makes an empty slot for a new id, which is filled
// with a closed runtime; an existing one keeps the device record it was built with.
std::shared_ptr<AvbDeviceRuntime> AvbRuntime::deviceRuntimeFor(const AvbInterface& device) {
    auto& slot = runtimes_[device.id];
    if (!slot) slot = std::make_shared<AvbDeviceRuntime>(host_, deviceRecordOf(device));
    return slot;
}

std::shared_ptr<AvbController> AvbRuntime::bankControllerFor(const AvbControllerInfo& info) {
    std::lock_guard lock(controllersMutex_);
    auto& slot = controllers_[info.id];
    // While someone still holds the bank's controller, a repeated request gets that same object;
    // an expired entry is refilled below.
    if (auto live = slot.lock()) return live;
    auto controller = std::make_shared<AvbController>(info.id, info.deviceId, info.firstChannel, info.channelCount);
    controller->setIdentity(info.id, info.displayName);
    slot = controller;
    return controller;
}

std::shared_ptr<AvbController> AvbRuntime::createController(const AvbControllerInfo& info) {
    const auto interfaces = interfacesById();
    const auto device = interfaces.find(info.deviceId);
    if (device == interfaces.end()) return nullptr;

    // Stays 0 for an interface that is not selected, which makes the rate rule fall back to the
    // interface's own rates.
    std::uint32_t requested = 0;
    {
        std::lock_guard lock(settingsMutex_);
        if (auto it = selections_.find(info.deviceId); it != selections_.end()) requested = it->second.pointRate;
    }
    const std::uint32_t rate = applyRateRule(requested, device->second);
    if (rate == 0) return nullptr;

    std::shared_ptr<AvbDeviceRuntime> runtime;
    std::shared_ptr<AvbController> controller;
    {
        std::lock_guard lock(settingsMutex_);
        runtime = deviceRuntimeFor(device->second);
        controller = bankControllerFor(info);
        // Read and set under the settings lock, so a Half X/Y change made
        // meanwhile is not overwritten by an older reading.
        controller->setHalfXy(halfXy_.count(info.id) != 0);
    }
    // Opened before attaching, so that attach finds the stream running and marks the bank
    // connected. A failed open drops the local controller, and its weak entry expires if nobody
    // else holds it.
    if (!runtime->open(rate)) return nullptr;
    runtime->attach(info.firstChannel, controller);
    return controller;
}

bool AvbRuntime::releaseController(std::string_view bankId) {
    if (bankId.empty()) return false;
    std::shared_ptr<AvbController> controller;
    std::shared_ptr<AvbDeviceRuntime> runtime;
    {
        std::lock_guard settings(settingsMutex_);
        {
            std::lock_guard controllers(controllersMutex_);
            auto it = controllers_.find(std::string(bankId));
            if (it == controllers_.end()) return false;
            controller = it->second.lock();
            // The entry goes even if its controller has already died; that case then reports
            // false.
            controllers_.erase(it);
        }
        if (!controller) return false;
        if (auto it = runtimes_.find(controller->deviceId()); it != runtimes_.end()) runtime = it->second;
    }
    // Detached first so that later render callbacks no longer pick the bank up; one already under
    // way may still hold it.
    if (runtime) runtime->detach(controller->firstChannel());
    controller->stopThread();
    // Needed when no runtime was found, since detach then never told the bank.
    controller->markDisconnected();
    if (runtime && !runtime->hasLiveBanks()) {
        runtime->close();
        std::lock_guard settings(settingsMutex_);
        auto it = runtimes_.find(controller->deviceId());
        // The lock was free during close, so the slot may hold a newer runtime by now; only the
        // one closed here is removed.
        if (it != runtimes_.end() && it->second == runtime) runtimes_.erase(it);
    }
    return true;
}

// Selections and halved banks are kept, so controllers can be created again afterwards.
void AvbRuntime::shutdown() {
    std::vector<std::shared_ptr<AvbController>> controllers;
    std::vector<std::shared_ptr<AvbDeviceRuntime>> runtimes;
    {
        std::lock_guard lock(settingsMutex_);
        controllers = liveControllers(true);
        for (auto& [id, runtime] : runtimes_) runtimes.push_back(std::move(runtime));
        // The moved-from slots are null and must go before the lock is released, because
        // setSelectedInterfaces dereferences the runtimes it finds.
        runtimes_.clear();
    }
    // Streams stop before the controllers, so no render callback is running while the controllers
    // are taken down.
    for (const auto& runtime : runtimes) runtime->close();
    for (const auto& controller : controllers) {
        controller->stopThread();
        controller->markDisconnected();
    }
}

// ---------------------------------------------------------------- fronts

std::vector<AvbInterface> listAudioInterfaces() { return AvbRuntime::instance().listAudioInterfaces(); }
// These free functions use the shared runtime, so the first call to reach it also builds it from
// the factory slot.
std::vector<AvbControllerInfo> listBanks() { return AvbRuntime::instance().listBanks(); }
std::vector<AvbInterfaceSelection> selectedInterfaces() { return AvbRuntime::instance().selectedInterfaces(); }
std::vector<std::string> halfXyBanks() { return AvbRuntime::instance().halfXyBanks(); }
bool isHalfXyBank(std::string_view bankId) { return AvbRuntime::instance().isHalfXyBank(bankId); }
void setSelectedInterfaces(const std::vector<AvbInterfaceSelection>& selections) {
    AvbRuntime::instance().setSelectedInterfaces(selections);
}
bool setInterfaceSelected(const std::string& deviceId, bool selected) {
    return AvbRuntime::instance().setInterfaceSelected(deviceId, selected);
}
bool setInterfacePointRate(const std::string& deviceId, std::uint32_t rate) {
    return AvbRuntime::instance().setInterfacePointRate(deviceId, rate);
}
bool setHalfXyBank(const std::string& bankId, bool on) { return AvbRuntime::instance().setHalfXyBank(bankId, on); }
void setHalfXyBanks(const std::vector<std::string>& bankIds) { AvbRuntime::instance().setHalfXyBanks(bankIds); }

}  // namespace orvane::avb
