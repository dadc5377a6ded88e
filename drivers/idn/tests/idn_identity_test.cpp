// Identity rules of the IDN family: raw records, keys and labels, record
// choice, the "unknown-index-" fallback and uniqueness within a pass.

#include "drivers/idn/idn_identity.hpp"

#include <gtest/gtest.h>

namespace orvane::idn {
namespace {

// Checks how devices get their ids, labels and endpoints, using hand-made scan results and no
// network. The records built here go through buildRawScan, which indexes the services by name key
// and by address, and the lookups then pick from that result while avoiding ids already used. A
// device name is matched as a key first, then as an "IDN: " address, after which a remembered id
// and finally an index-based id serve as fallbacks. The unit byte is the third byte of the id, so
// 0xAA appears as 0701aa followed by zeros, and a nonzero errorFlag makes the address unusable.
IDN_SERVER_INFO server(std::uint8_t unitByte, std::string host, std::uint32_t address,
                       std::vector<IDNSL_SERVICE_INFO> services, int errorFlag = 0) {
    IDN_SERVER_INFO s;
    s.unitID = {7, 1, unitByte};
    s.hostName = std::move(host);
    s.addressTable.push_back({errorFlag, address, 7255});
    s.serviceTable = std::move(services);
    return s;
}

constexpr std::uint32_t kAddr10_0_0_7 = (10u << 24) | 7u;
constexpr std::uint32_t kAddr10_0_0_8 = (10u << 24) | 8u;

TEST(IdnIdentity, KeysLabelsAndIds) {
    struct Case {
        std::string host, service, key, label;
    };
    // The key keeps the separator even when a part is empty, while the label drops it along with
    // the empty part. With both parts empty nothing would be left to show, so the label is the key
    // " - ".
    const Case cases[] = {
        {"lab", "OL Beam", "lab - OL Beam", "lab - OL Beam"},
        {"lab", "", "lab - ", "lab"},
        {"", "OL Beam", " - OL Beam", "OL Beam"},
        {"", "", " - ", " - "},
        // 31 characters of key, the label keeps the whole text.
        {"projector-room-west", "OL Laser Cube 2", "projector-room-west - OL Laser ",
         "projector-room-west - OL Laser Cube 2"},
    };
    for (const auto& c : cases) {
        const std::string key = rawServiceKey(c.host, c.service);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(rawServiceLabel(c.host, c.service, key), c.label);
    }
    EXPECT_EQ(idnControllerId("0701ab", 1), "idn-0701ab-service-1");
    EXPECT_EQ(unknownIndexUnitId(3), "unknown-index-3");
}

TEST(IdnIdentity, RawScanRecordsByKeyAndAddressInScanOrder) {
    const auto raw = buildRawScan({
        server(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL Beam"}, {2, 0x80, "OL Cube"}}),
        server(0xBB, "gone", kAddr10_0_0_8, {{1, 0x80, "X"}}, /*errorFlag*/ 1),  // no usable address
    });
    // The size counts services, not servers: two from "lab" and none from the server whose only
    // address is flagged.
    ASSERT_EQ(raw.size(), 2u);
    const auto& beam = raw.byKey.find("lab - OL Beam")->second;
    EXPECT_EQ(beam.unitId, "0701aa00000000000000000000000000");
    EXPECT_EQ(beam.id, "idn-0701aa00000000000000000000000000-service-1");
    EXPECT_EQ(beam.address, "10.0.0.7");
    EXPECT_EQ(beam.port, 7255);
    EXPECT_EQ(beam.label, "lab - OL Beam");
    // Both services share one address, and their order under it must be the scan order, because
    // the address fallback takes the first free one.
    const auto [first, last] = raw.byAddress.equal_range("10.0.0.7");
    ASSERT_EQ(std::distance(first, last), 2);
    EXPECT_EQ(first->second.serviceId, 1);
    EXPECT_EQ(std::next(first)->second.serviceId, 2);
}

TEST(IdnIdentity, RecordChoicePrefersTheRememberedIdThenScanOrder) {
    // Two servers whose services share one key.
    const auto raw = buildRawScan({
        server(0x01, "twin", kAddr10_0_0_7, {{1, 0x80, "OL A"}}),
        server(0x02, "twin", kAddr10_0_0_8, {{1, 0x80, "OL A"}}),
    });
    const std::string first = "idn-07010100000000000000000000000000-service-1";
    const std::string second = "idn-07010200000000000000000000000000-service-1";
    struct Case {
        std::optional<std::string> preferred;
        std::set<std::string> used;
        const char* expected;  // nullptr = none
    };
    // A preferred id wins only if it exists under the key and is still free; otherwise the first
    // unused record in scan order is taken. An unknown id such as "idn-other" therefore gives the
    // first record, and a key with both records used gives none.
    const Case cases[] = {
        {std::nullopt, {}, first.c_str()},       {second, {}, second.c_str()},
        {second, {second}, first.c_str()},  // the preferred one is taken
        {std::nullopt, {first}, second.c_str()}, {std::nullopt, {first, second}, nullptr},
        {"idn-other", {}, first.c_str()},
    };
    for (const auto& c : cases) {
        const auto* record = chooseRawRecord(raw.byKey, "twin - OL A", c.preferred, c.used);
        if (c.expected == nullptr) {
            EXPECT_EQ(record, nullptr);
        } else {
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->id, c.expected);
        }
    }
}

TEST(IdnIdentity, DeviceIdentityRules) {
    const auto raw = buildRawScan({
        server(0xAA, "lab", kAddr10_0_0_7, {{1, 0x80, "OL Beam"}, {2, 0x80, "OL Cube"}}),
        server(0xCC, "projector-room-west", kAddr10_0_0_8, {{4, 0x80, "OL Laser Cube 2"}}),
    });
    const std::string beamId = "idn-0701aa00000000000000000000000000-service-1";
    const std::string cubeId = "idn-0701aa00000000000000000000000000-service-2";
    const std::string longId = "idn-0701cc00000000000000000000000000-service-4";

    struct Case {
        const char* what;
        int index;
        std::string name;
        // Holds the unit id first and the device id second, as they were known from an earlier
        // pass.
        std::optional<RememberedIdentity> remembered;
        // Ids already given out in the current pass, which must not be assigned again.
        std::set<std::string> used;
        std::string id;
        int serviceId;
        std::string display;
        std::optional<core::NetworkEndpoint> endpoint;
    };
    // Rows that end without a scan record expect service id 0, no endpoint and the device name
    // unchanged as display name. Where a record is found, the display name is its full label, even
    // if the device name was cut to 31 characters.
    const Case cases[] = {
        // clang-format off
        {"name matches a key", 0, "lab - OL Cube", std::nullopt, {}, cubeId, 2, "lab - OL Cube",
         core::NetworkEndpoint{"10.0.0.7", 7255}},
        {"name cut to 31 matches the cut key", 1, "projector-room-west - OL Laser ", std::nullopt, {}, longId, 4,
         "projector-room-west - OL Laser Cube 2", core::NetworkEndpoint{"10.0.0.8", 7255}},
        {"IDN: address falls back to the address", 2, "IDN: 10.0.0.7", std::nullopt, {}, beamId, 1, "lab - OL Beam",
         core::NetworkEndpoint{"10.0.0.7", 7255}},
        {"address taken: next service of that address", 2, "IDN: 10.0.0.7", std::nullopt, {beamId}, cubeId, 2,
         "lab - OL Cube", core::NetworkEndpoint{"10.0.0.7", 7255}},
        {"no record, nothing remembered", 3, "IDN: 10.9.9.9", std::nullopt, {}, "idn-unknown-index-3", 0,
         "IDN: 10.9.9.9", std::nullopt},
        {"no record, remembered ids kept", 3, "IDN 3", RememberedIdentity{"0701aa", "idn-kept"}, {}, "idn-kept", 0,
         "IDN 3", std::nullopt},
        {"remembered id already used: unknown-index", 4, "IDN 4", RememberedIdentity{"u", "idn-kept"}, {"idn-kept"},
         "idn-unknown-index-4", 0, "IDN 4", std::nullopt},
        {"every record of the key used: unknown-index", 5, "lab - OL Beam", std::nullopt, {beamId},
         "idn-unknown-index-5", 0, "lab - OL Beam", std::nullopt},
        // clang-format on
        {"IDN: alone is not an address", 6, "IDN: ", std::nullopt, {}, "idn-unknown-index-6", 0, "IDN: ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The index only matters in the last fallback, where it becomes part of the id.
        const auto identity = resolveDeviceIdentity(c.index, c.name, raw, c.remembered, c.used);
        EXPECT_EQ(identity.id, c.id);
        EXPECT_EQ(identity.serviceId, c.serviceId);
        EXPECT_EQ(identity.displayName, c.display);
        EXPECT_EQ(identity.endpoint, c.endpoint);
        if (c.id.starts_with("idn-unknown-index-")) {
            // Removing the 4 characters of "idn-" leaves the unit id, so "idn-unknown-index-4"
            // goes with "unknown-index-4". In that row the remembered unit id "u" is dropped
            // together with the id that was already used.
            EXPECT_EQ(identity.unitId, c.id.substr(4));
        }
    }
}

// An address needs the exact prefix "IDN: " and some text after it. "IDN 4" has no colon, so it is
// treated as an ordinary name.
TEST(IdnIdentity, AddressFromIdnName) {
    EXPECT_EQ(addressFromIdnName("IDN: 10.0.0.7"), std::optional<std::string>("10.0.0.7"));
    EXPECT_FALSE(addressFromIdnName("IDN: "));
    EXPECT_FALSE(addressFromIdnName("IDN 4"));
    EXPECT_FALSE(addressFromIdnName("lab - OL Beam"));
}

}  // namespace
}  // namespace orvane::idn
