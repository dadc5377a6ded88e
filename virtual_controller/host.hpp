#pragma once
// A virtual controller host exposes a set of link targets to laser software,
// and the process-wide registry of host types.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "virtual_controller/target_sink.hpp"

namespace orvane_link::virtual_controller {

struct VirtualControllerHostConfig {
    std::int32_t sliceUs = 0;
    std::unordered_map<std::string, std::string> options;
    // Where a host keeps what must outlive one start (the data folder; empty:
    // nothing is kept past the process), and whether this process may write
    // there now. Unset: never.
    std::string stateFolder;
    std::function<bool()> mayWriteStateFolder;
    // Writes a file there (path, text) as the program saves its files, tried
    // again while it fails; true when written now. Unset: written once, a
    // failure logged.
    std::function<bool(const std::string&, const std::string&)> saveStateFile;
};

struct VirtualControllerEndpoint {
    std::string id;
    std::string name;
    std::string address;
    std::string kind;
    std::string protocol;
    std::string transport;
    std::string hostAddress;
    std::uint16_t port = 0;
    std::uint32_t channels = 0;
    std::unordered_map<std::string, std::string> properties;
};

class VirtualControllerHost {
public:
    virtual ~VirtualControllerHost() = default;
    virtual std::string_view id() const = 0;
    virtual std::string_view displayName() const = 0;
    virtual bool start(const std::vector<std::shared_ptr<TargetSink>>& targets, std::string& error) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual std::vector<VirtualControllerEndpoint> endpoints() const = 0;
    virtual bool supportsLiveTargetChanges() const = 0;
    virtual bool addTarget(std::shared_ptr<TargetSink> target, std::string& error) = 0;
    virtual bool removeTarget(std::string_view targetId, std::string& error) = 0;
};

enum class VirtualControllerHostSettingKind : int { Text = 0, Integer = 1 };

struct VirtualControllerHostSetting {
    std::string key;
    std::string label;
    std::string description;
    VirtualControllerHostSettingKind kind = VirtualControllerHostSettingKind::Text;
    std::string defaultValue;
    std::vector<std::string> choices;
};

struct VirtualControllerHostInfo {
    std::string id;
    std::string displayName;
    std::string description;
    std::vector<VirtualControllerHostSetting> settings;
    bool isDefault = false;
    bool instancePerTarget = false;
    // Every key the host reads from its options, so a front end can refuse
    // the others instead of letting them pass unread.
    std::vector<std::string> optionKeys;
    // Why `value` cannot serve for `key` (empty when it can); unset when the
    // host takes any text for each of its keys.
    std::function<std::string(std::string_view key, std::string_view value)> checkOption;
    // The most targets one instance serves with these options; unset or 0:
    // no bound. The link leaves the rest out before it starts the instance.
    std::function<std::size_t(const std::unordered_map<std::string, std::string>& options)> targetLimit;
};

// The factory runs while the registry mutex is held: it must not call any
// registry function.
using VirtualControllerHostFactory =
    std::function<std::unique_ptr<VirtualControllerHost>(const VirtualControllerHostConfig&)>;

struct VirtualControllerHostRegistration : VirtualControllerHostInfo {
    VirtualControllerHostFactory factory;
};

bool registerVirtualControllerHost(VirtualControllerHostRegistration registration, std::string* error);
void registerBuiltinVirtualControllerHost(VirtualControllerHostRegistration registration);
std::vector<VirtualControllerHostInfo> listVirtualControllerHosts();
std::optional<VirtualControllerHostInfo> defaultVirtualControllerHost();
std::optional<VirtualControllerHostInfo> findVirtualControllerHost(std::string_view id);
std::unique_ptr<VirtualControllerHost> createVirtualControllerHost(std::string_view id,
                                                                   const VirtualControllerHostConfig& config,
                                                                   std::string& error);

// A registry of its own, for tests that must not see the process-wide one.
class VirtualControllerHostRegistry {
public:
    bool add(VirtualControllerHostRegistration registration, std::string* error);
    std::vector<VirtualControllerHostInfo> list() const;
    std::optional<VirtualControllerHostInfo> defaultHost() const;
    std::optional<VirtualControllerHostInfo> find(std::string_view id) const;
    std::unique_ptr<VirtualControllerHost> create(std::string_view id, const VirtualControllerHostConfig& config,
                                                  std::string& error) const;

    static VirtualControllerHostRegistry& process();

private:
    mutable std::mutex mutex_;
    std::vector<VirtualControllerHostInfo> ordered_;
    std::unordered_map<std::string, VirtualControllerHostRegistration> byId_;
};

}  // namespace orvane_link::virtual_controller
