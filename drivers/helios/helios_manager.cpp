/*
 * Finds the Helios devices on the USB bus, gives each listed one a label and id, and supplies the
 * hooks by which the base registry creates, starts and removes their controllers. A scan starts in
 * discover, which notes the paths of connected controllers; collectDiscoveredControllers then
 * probes and sorts the devices, and labelCandidates turns them into infos, writing a new name to a
 * device where needed. labelCache_ carries labels from one scan to the next by USB path. One
 * usbMutex_ covers the whole scan and is also handed to the controllers.
 */
#include "drivers/helios/helios_manager.hpp"

#include <algorithm>
#include <cctype>

#include "core/log.hpp"
#include "drivers/helios/helios_labels.hpp"
#include "platform/usb/device_list.hpp"
#include "platform/usb/libusb_backend.hpp"

namespace orvane::helios {

namespace {

constexpr int kIdle = static_cast<int>(core::ControllerAvailability::Idle);
constexpr int kBusy = static_cast<int>(core::ControllerAvailability::Busy);

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin])) != 0) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1])) != 0) --end;
    return text.substr(begin, end - begin);
}

HeliosControllerInfo makeInfo(std::string id, std::string label, std::string usbPath, std::int32_t firmware,
                              int availability) {
    HeliosControllerInfo info("Helios", std::move(id), std::move(label), 65535);
    info.usbPath = std::move(usbPath);
    info.isUsb = true;
    info.firmwareVersion = firmware;
    info.availability = availability;
    return info;
}

}  // namespace

std::shared_ptr<usb::Context> createUsbContext() {
    int result = 0;
    auto context = usb::sharedLibusbContext(&result);
    if (!context) log::logErrorJoined("[HeliosManager] libusb_init failed", usb::errorName(result));
    return context;
}

std::string readStringDescriptor(usb::DeviceHandle* handle, std::uint8_t index) {
    // In USB descriptors index 0 means that the device has no such string, so no request is sent
    // for it.
    if (handle == nullptr || index == 0) return {};
    std::uint8_t buffer[128] = {};
    const int length = handle->stringDescriptorAscii(index, buffer, static_cast<int>(sizeof buffer));
    if (length <= 0) return {};
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(length), sizeof buffer);
    return trim(std::string(reinterpret_cast<const char*>(buffer), n));
}

// One device seen by a scan. An empty name alone is ambiguous: nameRead tells that the name query
// was answered, nameEmpty that the answer held no text. A device that could not be claimed has
// both false and carries just its path.
struct HeliosManager::Candidate {
    usb::DeviceRef device;
    std::string usbPath;
    std::string name;
    std::string product;
    std::string serial;
    std::int32_t firmwareVersion = 0;
    bool nameRead = false;
    bool nameEmpty = false;
};

HeliosManager::HeliosManager() : HeliosManager(createUsbContext()) {}

HeliosManager::HeliosManager(std::shared_ptr<usb::Context> usbContext)
    : ControllerManagerBase("Helios"), usbMutex_(std::make_shared<std::mutex>()), usbContext_(std::move(usbContext)) {}

// shutdown has to run here: once this destructor is done, virtual calls no longer reach the
// overrides of this class.
HeliosManager::~HeliosManager() { shutdown(); }

std::vector<std::unique_ptr<core::ControllerInfo>> HeliosManager::discover() {
    std::set<std::string> busyPaths;
    for (const auto& [key, controller] : liveControllers(false)) {
        if (controller->isConnected()) busyPaths.insert(controller->usbPath());
    }
    std::vector<std::unique_ptr<core::ControllerInfo>> result;
    for (auto& info : collectDiscoveredControllers(busyPaths)) {
        result.push_back(std::make_unique<HeliosControllerInfo>(std::move(info)));
    }
    return result;
}

std::vector<HeliosControllerInfo> HeliosManager::collectDiscoveredControllers(const std::set<std::string>& busyPaths) {
    if (!usbContext_ || !usbMutex_) return {};
    std::lock_guard lock(*usbMutex_);
    std::vector<usb::DeviceRef> devices;
    if (usb::guardedGetDeviceList(usbContext_.get(), &devices, "HeliosManager::collectDiscoveredControllers") < 0) {
        return {};
    }
    std::vector<Candidate> main;
    std::vector<Candidate> busy;
    std::set<std::string> present;
    for (const auto& device : devices) {
        usb::DeviceDescriptor descriptor;
        if (!device || !isHeliosDevice(*device, &descriptor)) continue;
        Candidate candidate;
        candidate.device = device;
        candidate.usbPath = usbPathOf(device.get());
        // Recorded before the probe, so a device that cannot be opened this time still keeps its
        // cached label.
        present.insert(candidate.usbPath);
        HeliosUsbProbe probe = probeHeliosDevice(device.get());
        // Our own device goes to main, where it is listed as idle under its cached label; with no
        // name read, it sorts ahead of the named ones.
        if (probe.busy) {
            // Held by our own controller, or by another program.
            (busyPaths.count(candidate.usbPath) != 0 ? main : busy).push_back(std::move(candidate));
            releaseProbe(probe);
            continue;
        }
        if (!probe.handle || !probe.claimed) continue;
        candidate.firmwareVersion = queryFirmwareVersion(probe.handle.get());
        sendSdkVersion(*probe.handle);
        candidate.product = readStringDescriptor(probe.handle.get(), descriptor.productIndex);
        candidate.serial = readStringDescriptor(probe.handle.get(), descriptor.serialNumberIndex);
        const HeliosNameQuery name = readDeviceName(probe.handle.get());
        candidate.name = name.name;
        candidate.nameRead = name.ok;
        candidate.nameEmpty = name.empty;
        main.push_back(std::move(candidate));
        // The claim must be given up before labelling, because renameIfNeeded opens the device
        // again and a second claim would fail.
        releaseProbe(probe);
    }
    // The order decides who keeps a shared name. With "Left" stored at both 1-2 and 1-4, 1-2 comes
    // first and keeps it, and 1-4 is up for renaming, however the bus was enumerated. Paths
    // compare as text, so 1-10 precedes 1-2.
    std::sort(main.begin(), main.end(), [](const Candidate& a, const Candidate& b) {
        return a.name != b.name ? a.name < b.name : a.usbPath < b.usbPath;
    });
    std::sort(busy.begin(), busy.end(), [](const Candidate& a, const Candidate& b) { return a.usbPath < b.usbPath; });

    std::vector<HeliosControllerInfo> result = labelCandidates(main, busy);
    // Drops labels of devices that are gone, so that one plugged into the same port later does not
    // inherit them. A failed enumeration returned earlier and leaves the cache as it was.
    for (auto it = labelCache_.begin(); it != labelCache_.end();) {
        it = present.count(it->first) == 0 ? labelCache_.erase(it) : std::next(it);
    }
    return result;
}

// Main is worked through in order, since each label is checked against those given before it. The
// caller holds usbMutex_, which labelCache_ needs.
std::vector<HeliosControllerInfo> HeliosManager::labelCandidates(std::vector<Candidate>& main,
                                                                 std::vector<Candidate>& busy) {
    std::vector<HeliosControllerInfo> result;
    std::set<std::string> usedLabels;
    std::set<std::string> usedIds;
    for (std::size_t i = 0; i < main.size(); ++i) {
        Candidate& candidate = main[i];
        std::string label = candidate.name;
        const auto cached = labelCache_.find(candidate.usbPath);
        if (label.empty() && cached != labelCache_.end()) label = cached->second;
        if (label.empty()) label = buildLabel(candidate.product, candidate.serial, candidate.usbPath);
        bool attempted = false;
        renameIfNeeded(candidate, i, label, attempted, usedLabels);
        // A label built because the name query failed is not cached. Cached, it would make a later
        // scan treat an empty stored name as already handled and skip the rename.
        if (candidate.nameRead || attempted || cached != labelCache_.end()) labelCache_[candidate.usbPath] = label;
        usedLabels.insert(label);
        const std::string id = makeUniqueId(label, i, usedIds);
        result.push_back(makeInfo(id, label, candidate.usbPath, candidate.firmwareVersion, kIdle));
    }
    // A busy device could not be asked for its name or firmware, so it shows a path-based label
    // unless an earlier scan left one in the cache. Index numbers continue after main: with 3
    // entries there, the second busy device uses 4.
    for (std::size_t j = 0; j < busy.size(); ++j) {
        const Candidate& candidate = busy[j];
        std::string label = "Helios USB " + candidate.usbPath;
        std::string id = "helios-usb-busy-" + candidate.usbPath;
        const auto cached = labelCache_.find(candidate.usbPath);
        if (cached != labelCache_.end() && !cached->second.empty()) {
            label = cached->second;
            id = makeUniqueId(label, main.size() + j, usedIds);
        }
        result.push_back(makeInfo(id, label, candidate.usbPath, 0, kBusy));
    }
    return result;
}

// The label takes the new name only after the write went out; otherwise it stays as it was.
// attempted is set on failure too: the caller then caches the label, and an empty name by itself
// is not tried again while that entry exists.
void HeliosManager::renameIfNeeded(Candidate& candidate, std::size_t index, std::string& label, bool& attempted,
                                   const std::set<std::string>& usedLabels) {
    const bool duplicate = usedLabels.count(label) != 0;
    const bool empty = candidate.nameEmpty && labelCache_.count(candidate.usbPath) == 0;
    if (!duplicate && !empty) return;
    const char* reason = empty ? "empty" : "duplicate";
    const std::string built = buildLabel(candidate.product, candidate.serial, candidate.usbPath);
    const std::string requested = candidate.nameEmpty ? std::string() : label;
    const std::string newLabel = chooseRenameLabel(index, built, requested, usedLabels);
    attempted = true;
    // A device that is still held, by our own controller or another program, fails here and keeps
    // its duplicate label.
    HeliosUsbProbe probe = probeHeliosDevice(candidate.device.get());
    if (probe.handle && probe.claimed && writeDeviceName(probe.handle.get(), newLabel)) {
        log::logInfoJoined("[HeliosManager] Helios name auto-renamed", "path", candidate.usbPath, "reason", reason,
                           "old_label", candidate.nameEmpty ? std::string("<empty>") : label, "new_label", newLabel);
        label = newLabel;
    } else {
        log::logErrorJoined("[HeliosManager] failed to auto-rename Helios name", "path", candidate.usbPath, "reason",
                            reason, "label", label, "requested_label", newLabel);
    }
    releaseProbe(probe);
}

std::shared_ptr<HeliosController> HeliosManager::createController(const HeliosControllerInfo& info) {
    if (!info.isUsb || info.usbPath.empty() || !usbContext_ || !usbMutex_) return {};
    auto controller = HeliosController::create(usbContext_, usbMutex_, info.usbPath);
    if (controller) controller->setIdentity(info.id, info.displayName);
    return controller;
}

// The registry key is already the USB path, so just the connection counts: a changed label does
// not make a mismatch.
bool HeliosManager::controllerMatches(HeliosController& controller, const HeliosControllerInfo& /*info*/) {
    return controller.isConnected();
}

core::StartResult HeliosManager::startController(HeliosController& controller, const HeliosControllerInfo&) {
    controller.startThread();
    return core::kStartOk;
}

void HeliosManager::updateController(HeliosController& controller, const HeliosControllerInfo&) {
    controller.startThread();
}

// Takes usbMutex_ because a scan may be using the cache. Once it is empty, a device with an empty
// stored name can be renamed again.
void HeliosManager::clearDiscovered() {
    std::lock_guard lock(*usbMutex_);
    labelCache_.clear();
}

void HeliosManager::removeController(const std::string& /*key*/, HeliosController& controller) {
    controller.stopThread();
    controller.close();
}

void HeliosManager::onControllerRemoved(const std::string& /*key*/, HeliosController& controller) {
    // Marked before the close, since releasing a handle skips the transfers to the device only
    // when the loss is already known.
    controller.markDeviceLost();
    controller.close();
}

}  // namespace orvane::helios
