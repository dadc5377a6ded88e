#pragma once
// The upper half of the AVB family: which audio interfaces the user selected
// and at which rate, which banks output Half X/Y, the bank descriptions of the
// selected interfaces, and obtaining, releasing and shutting down bank
// controllers. All state lives in the process-wide AvbRuntime; AvbManager and
// the free functions below are thin fronts over it.
//
// Lock order: settingsMutex, then controllersMutex; a device runtime's own
// mutex is never taken under either. Neither is held while the audio host
// lists devices, while a device runtime is opened, closed, attached to or
// detached from, or while a bank's worker is stopped. Opening and closing
// happen outside the locks, so callers keep selection changes (GUI thread)
// from overlapping with obtaining and releasing banks (link tasks).

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/laser_point.hpp"
#include "drivers/avb/audio_host.hpp"
#include "drivers/avb/avb_controller.hpp"
#include "drivers/avb/avb_device_runtime.hpp"

namespace orvane::avb {

inline constexpr std::string_view kAvbControllerType = "AVB";
inline constexpr std::uint32_t kBankChannelCount = 8;

struct AvbInterface {
    std::string id;
    std::string name;
    std::uint32_t outputChannels = 0;
    std::uint32_t defaultRate = 0;
    bool rateSelectable = false;
    std::vector<std::uint32_t> supportedRates;

    friend bool operator==(const AvbInterface&, const AvbInterface&) = default;
};

struct AvbInterfaceSelection {
    std::string deviceId;
    std::uint32_t pointRate = 0;  // 0 = not chosen

    friend bool operator==(const AvbInterfaceSelection&, const AvbInterfaceSelection&) = default;
};

struct AvbPointRates {
    bool rateSelectable = false;
    std::uint32_t defaultRate = 0;
    std::uint32_t minRate = 0;
    std::uint32_t maxRate = 0;
    std::vector<std::uint32_t> supportedRates;

    friend bool operator==(const AvbPointRates&, const AvbPointRates&) = default;
};

class AvbControllerInfo : public core::ControllerInfo {
public:
    AvbControllerInfo() = default;
    AvbControllerInfo(const AvbInterface& device, std::uint32_t firstChannel, AvbPointRates rates);

    std::string deviceId;
    std::string deviceName;
    std::uint32_t firstChannel = 0;
    std::uint32_t channelCount = 0;
    AvbPointRates rates;
};

// "<device id>::ch-<first channel>"
std::string makeBankId(std::string_view deviceId, std::uint32_t firstChannel);
// "<device name> <first channel + 1>-<first channel + channel count>"
std::string makeBankName(std::string_view deviceName, std::uint32_t firstChannel, std::uint32_t channelCount);

// The rate a present interface runs a requested rate at (0 = none usable).
std::uint32_t applyRateRule(std::uint32_t requested, const AvbInterface& device);

class AvbRuntime {
public:
    // Created on first use with the host of audioHostFactoryStorage; never destroyed.
    static AvbRuntime& instance();

    std::vector<AvbInterface> listAudioInterfaces() const;
    std::vector<AvbControllerInfo> listBanks() const;
    std::vector<AvbInterfaceSelection> selectedInterfaces() const;
    std::vector<std::string> halfXyBanks() const;
    bool isHalfXyBank(std::string_view bankId) const;
    void setSelectedInterfaces(const std::vector<AvbInterfaceSelection>& selections);
    bool setInterfaceSelected(const std::string& deviceId, bool selected);
    bool setInterfacePointRate(const std::string& deviceId, std::uint32_t rate);
    bool setHalfXyBank(const std::string& bankId, bool on);
    void setHalfXyBanks(const std::vector<std::string>& bankIds);

    std::vector<std::unique_ptr<core::ControllerInfo>> discover() const;
    std::shared_ptr<AvbController> createController(const AvbControllerInfo& info);
    bool releaseController(std::string_view bankId);
    // Closes every stream and disconnects every bank; the selections and the
    // Half X/Y set remain, and later calls work on the emptied maps.
    void shutdown();

    AvbRuntime(const AvbRuntime&) = delete;
    AvbRuntime& operator=(const AvbRuntime&) = delete;

private:
    explicit AvbRuntime(std::shared_ptr<detail::AudioHost> host);

    std::unordered_map<std::string, AvbInterface> interfacesById() const;
    std::vector<AvbControllerInfo> buildBankInfos(const std::vector<AvbInterface>& interfaces) const;
    std::vector<AvbInterfaceSelection> normaliseSelections(
        const std::vector<AvbInterfaceSelection>& list,
        const std::unordered_map<std::string, AvbInterface>& interfaces) const;
    // Both with settingsMutex held.
    std::shared_ptr<AvbDeviceRuntime> deviceRuntimeFor(const AvbInterface& device);
    std::shared_ptr<AvbController> bankControllerFor(const AvbControllerInfo& info);
    // With settingsMutex held; takes controllersMutex.
    std::vector<std::shared_ptr<AvbController>> liveControllers(bool clear);
    void applyHalfXy();

    const std::shared_ptr<detail::AudioHost> host_;

    mutable std::mutex settingsMutex_;
    std::unordered_map<std::string, AvbInterfaceSelection> selections_;
    std::unordered_set<std::string> halfXy_;
    std::unordered_map<std::string, std::shared_ptr<AvbDeviceRuntime>> runtimes_;

    mutable std::mutex controllersMutex_;
    std::unordered_map<std::string, std::weak_ptr<AvbController>> controllers_;
};

// Fronts for the AVB Setup window and the settings file.
std::vector<AvbInterface> listAudioInterfaces();
std::vector<AvbControllerInfo> listBanks();
std::vector<AvbInterfaceSelection> selectedInterfaces();
std::vector<std::string> halfXyBanks();
bool isHalfXyBank(std::string_view bankId);
void setSelectedInterfaces(const std::vector<AvbInterfaceSelection>& selections);
bool setInterfaceSelected(const std::string& deviceId, bool selected);
bool setInterfacePointRate(const std::string& deviceId, std::uint32_t rate);
bool setHalfXyBank(const std::string& bankId, bool on);
void setHalfXyBanks(const std::vector<std::string>& bankIds);

}  // namespace orvane::avb
