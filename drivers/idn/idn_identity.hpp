#pragma once
// Identity rules of the IDN family: how the raw server scan is turned into
// records keyed by "host - service" and by address, which record an SDK device
// takes, and the id a device gets when no record fits. Pure functions, so the
// manager's discovery pass reads as a sequence of these steps.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/laser_point.hpp"
#include "drivers/idn/helios_dac.hpp"

namespace orvane::idn {

inline constexpr std::size_t kIdnNameLimit = 31;
inline constexpr std::string_view kUnknownIndexPrefix = "unknown-index-";

// One service of a server found by the raw scan.
struct RawServiceRecord {
    std::string unitId;  // 32 lower-case hex digits
    std::string id;      // "idn-" + unitId + "-service-" + serviceId
    std::string address;
    std::uint16_t port = 0;
    int serviceId = 0;
    std::string hostName;
    std::string serviceName;
    std::string label;
};

// Both multimaps keep scan order among records of one key.
struct RawScanResult {
    std::multimap<std::string, RawServiceRecord> byKey;
    std::multimap<std::string, RawServiceRecord> byAddress;
    std::size_t size() const { return byKey.size(); }
};

// host + " - " + service, cut to its first 31 characters.
std::string rawServiceKey(std::string_view hostName, std::string_view serviceName);
// "host - service" when both are set, else whichever is set, else the key.
std::string rawServiceLabel(std::string_view hostName, std::string_view serviceName, std::string_view key);
std::string idnControllerId(std::string_view unitId, int serviceId);
std::string unknownIndexUnitId(int index);

// Servers without a usable address are skipped; each server's first usable
// address stands for all of its services.
RawScanResult buildRawScan(const std::vector<IDN_SERVER_INFO>& servers);

// Among the records of one key: the one whose id is `preferredId` and unused,
// else the first unused one in scan order, else none.
const RawServiceRecord* chooseRawRecord(const std::multimap<std::string, RawServiceRecord>& records,
                                        const std::string& key, const std::optional<std::string>& preferredId,
                                        const std::set<std::string>& usedIds);

// What one discovery pass decides for one SDK device.
struct DeviceIdentity {
    std::string unitId;
    std::string id;
    int serviceId = 0;
    std::optional<core::NetworkEndpoint> endpoint;
    std::string hostName;
    std::string serviceName;
    std::string displayName;
    bool rawRecordFound = false;
};

// Ids that earlier passes gave a device index.
struct RememberedIdentity {
    std::string unitId;
    std::string id;
};

// The identity of the device at `index` named `name`: a raw record by name
// key, else by the address of an "IDN: " name; else the remembered identity of
// this index, else the "unknown-index-" identity. An id already used in this
// pass falls back to the "unknown-index-" identity, so ids stay unique.
DeviceIdentity resolveDeviceIdentity(int index, const std::string& name, const RawScanResult& raw,
                                     const std::optional<RememberedIdentity>& remembered,
                                     const std::set<std::string>& usedIds);

// The address of a name "IDN: <address>" (longer than 5 characters).
std::optional<std::string> addressFromIdnName(const std::string& name);

}  // namespace orvane::idn
