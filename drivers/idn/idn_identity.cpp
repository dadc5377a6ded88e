/*
 * Matches devices to the services found by a raw server scan and decides the id each device gets.
 * buildRawScan files every service twice, under its name key and under its server's address;
 * resolveDeviceIdentity searches by name first, then by address, and falls back to a remembered or
 * index-based id. Nothing here keeps state: the caller owns the set of used ids and has to add
 * each returned id before it resolves the next device, or two devices could take the same record.
 */
#include "drivers/idn/idn_identity.hpp"

#include <algorithm>

#include "drivers/idn/idn_udp.hpp"
#include "drivers/idn/idn_wire.hpp"

namespace orvane::idn {

std::string rawServiceKey(std::string_view hostName, std::string_view serviceName) {
    std::string key;
    key.reserve(hostName.size() + 3 + serviceName.size());
    key.append(hostName).append(" - ").append(serviceName);
    // A 20-character host and a 15-character service give 20 + 3 + 15 = 38 characters, so the key
    // keeps only the first 8 of the service name. Services that differ after the cut share one
    // key, which is why the records live in a multimap.
    if (key.size() > kIdnNameLimit) key.resize(kIdnNameLimit);
    return key;
}

std::string rawServiceLabel(std::string_view hostName, std::string_view serviceName, std::string_view key) {
    if (!hostName.empty() && !serviceName.empty()) {
        return std::string(hostName) + " - " + std::string(serviceName);
    }
    if (!hostName.empty()) return std::string(hostName);
    if (!serviceName.empty()) return std::string(serviceName);
    return std::string(key);
}

std::string idnControllerId(std::string_view unitId, int serviceId) {
    return "idn-" + std::string(unitId) + "-service-" + std::to_string(serviceId);
}

std::string unknownIndexUnitId(int index) { return std::string(kUnknownIndexPrefix) + std::to_string(index); }

RawScanResult buildRawScan(const std::vector<IDN_SERVER_INFO>& servers) {
    RawScanResult result;
    for (const auto& server : servers) {
        const auto address = std::find_if(server.addressTable.begin(), server.addressTable.end(),
                                          [](const IDNSL_ADDRESS_INFO& a) { return a.errorFlag == 0; });
        if (address == server.addressTable.end()) continue;
        const std::string addressText = formatIpv4(address->address);
        const std::string unitId = unitIdHex(server.unitID);
        for (const auto& service : server.serviceTable) {
            RawServiceRecord record;
            record.unitId = unitId;
            record.serviceId = service.serviceID;
            record.id = idnControllerId(unitId, record.serviceId);
            record.address = addressText;
            // A scanned port of 0 is replaced by the hello port, so a record's endpoint does not
            // carry port 0 from the scan.
            record.port = address->port != 0 ? address->port : kIdnHelloPort;
            record.hostName = server.hostName;
            record.serviceName = service.serviceName;
            const std::string key = rawServiceKey(record.hostName, record.serviceName);
            record.label = rawServiceLabel(record.hostName, record.serviceName, key);
            // The name map gets a copy and the address map takes the original by move. Swapping
            // the two lines would file a moved-from record under the name key.
            result.byKey.emplace(key, record);
            result.byAddress.emplace(addressText, std::move(record));
        }
    }
    return result;
}

// The returned pointer refers to an element inside `records`, so it is valid only while that map
// lives unchanged. An unknown key gives an empty range, both loops are skipped and the result is
// null.
const RawServiceRecord* chooseRawRecord(const std::multimap<std::string, RawServiceRecord>& records,
                                        const std::string& key, const std::optional<std::string>& preferredId,
                                        const std::set<std::string>& usedIds) {
    const auto [begin, end] = records.equal_range(key);
    if (preferredId) {
        for (auto it = begin; it != end; ++it) {
            if (it->second.id == *preferredId && !usedIds.contains(it->second.id)) return &it->second;
        }
    }
    for (auto it = begin; it != end; ++it) {
        if (!usedIds.contains(it->second.id)) return &it->second;
    }
    return nullptr;
}

std::optional<std::string> addressFromIdnName(const std::string& name) {
    constexpr std::string_view prefix = "IDN: ";
    if (name.size() <= prefix.size() || !name.starts_with(prefix)) return std::nullopt;
    return name.substr(prefix.size());
}

DeviceIdentity resolveDeviceIdentity(int index, const std::string& name, const RawScanResult& raw,
                                     const std::optional<RememberedIdentity>& remembered,
                                     const std::set<std::string>& usedIds) {
    std::optional<std::string> preferredId;
    if (remembered) preferredId = remembered->id;

    // Scan keys are cut to the same limit, so a longer device name must be cut as well or it could
    // never match.
    const std::string key = name.size() > kIdnNameLimit ? name.substr(0, kIdnNameLimit) : name;
    const RawServiceRecord* record = chooseRawRecord(raw.byKey, key, preferredId, usedIds);
    if (record == nullptr) {
        if (const auto address = addressFromIdnName(name)) {
            // All services of one server share this address. As the used ids grow during a pass,
            // further devices with the same address take its next services in scan order.
            record = chooseRawRecord(raw.byAddress, *address, preferredId, usedIds);
        }
    }

    DeviceIdentity identity;
    if (record != nullptr) {
        identity.rawRecordFound = true;
        identity.unitId = record->unitId;
        identity.id = record->id;
        identity.serviceId = record->serviceId;
        identity.endpoint = core::NetworkEndpoint{record->address, record->port};
        identity.hostName = record->hostName;
        identity.serviceName = record->serviceName;
        identity.displayName = record->label.empty() ? name : record->label;
    } else {
        // The remembered id keeps the device recognisable, but the endpoint, host name and service
        // name stay empty because no record supplied them.
        if (remembered) {
            identity.unitId = remembered->unitId;
            identity.id = remembered->id;
        } else {
            identity.unitId = unknownIndexUnitId(index);
            identity.id = "idn-" + identity.unitId;
        }
        identity.serviceId = 0;
        identity.displayName = name;
    }
    // chooseRawRecord skips used ids, so only the fallback branch can collide. If index 2
    // remembers an id that index 0 has just taken, it becomes "idn-unknown-index-2".
    if (usedIds.contains(identity.id)) {
        identity.unitId = unknownIndexUnitId(index);
        identity.id = "idn-" + identity.unitId;
        identity.serviceId = 0;
    }
    return identity;
}

}  // namespace orvane::idn
