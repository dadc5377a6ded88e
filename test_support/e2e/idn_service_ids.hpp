#pragma once
// What the whole-program tests of IDN service ids share: two emulated Ether
// Dreams on the default ports (A on 127.0.0.1, B on 127.0.0.2), the service
// ids an IDN-Hello service map lists, and a check that points sent to one id
// are drawn by one unit alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/private_network_test.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/wait.hpp"

namespace orvane::test {

// Unit A ("0011220000AA", served as "OL Ether~ream 0000aa") and unit B
// ("0011220000BB", "OL Ether~ream 0000bb"); A's id sorts first.
inline EtherDreamEmulatorConfig idnUnitA() {
    auto config = etherDreamOnDefaultPorts();
    config.mac = {0x00, 0x11, 0x22, 0x00, 0x00, 0xAA};
    return config;
}
inline EtherDreamEmulatorConfig idnUnitB() {
    auto config = etherDreamOnDefaultPorts();
    config.address = "127.0.0.2";
    config.mac = {0x00, 0x11, 0x22, 0x00, 0x00, 0xBB};
    return config;
}
inline constexpr const char* kIdnUnitA = "0011220000AA";
inline constexpr const char* kIdnUnitB = "0011220000BB";
inline constexpr const char* kIdnServiceA = "OL Ether~ream 0000aa";
inline constexpr const char* kIdnServiceB = "OL Ether~ream 0000bb";

// Service name to service id, as an IDN-Hello service map request to
// 127.0.0.1:7255 lists them; empty when no reply came.
inline std::map<std::string, unsigned> idnServiceMap() {
    idn::IdnTestClient client(7255);
    std::map<std::string, unsigned> ids;
    if (const auto map = client.serviceMap())
        for (const auto& entry : *map) ids[entry.name] = entry.serviceId;
    return ids;
}

// Waits until the service map lists exactly `names` (a host restart leaves a
// moment without one); that map, or the last one seen.
inline std::map<std::string, unsigned> waitForIdnServices(const std::vector<std::string>& names,
                                                          std::chrono::milliseconds bound) {
    std::map<std::string, unsigned> map;
    waitUntil(
        [&] {
            map = idnServiceMap();
            return map.size() == names.size() &&
                   std::all_of(names.begin(), names.end(), [&](const auto& n) { return map.count(n) != 0; });
        },
        bound);
    return map;
}

inline std::string describeIdnServices(const std::map<std::string, unsigned>& map) {
    std::string text = "services:";
    for (const auto& [name, id] : map) text += " \"" + name + "\" " + std::to_string(id);
    return text;
}

inline std::size_t litPlayed(const EtherDreamEmulator& unit) {
    const auto played = unit.playedPoints();
    return static_cast<std::size_t>(
        std::count_if(played.begin(), played.end(), [](const auto& p) { return p.r != 0 || p.g != 0 || p.b != 0; }));
}

// Sends the test pattern to `serviceId` for half a second: `drawer` draws
// lit points from it and `other` (when there is one) none. Returns the lit
// points `drawer` played from it.
inline std::size_t expectDrawnOnlyBy(std::uint8_t serviceId, const EtherDreamEmulator& drawer,
                                     const EtherDreamEmulator* other) {
    using namespace std::chrono_literals;
    const std::size_t before = litPlayed(drawer);
    const std::size_t otherBefore = other != nullptr ? litPlayed(*other) : 0;
    PatternStream stream;
    stream.duration = 500ms;
    std::string error;
    EXPECT_TRUE(sendPatternOverIdn(7255, serviceId, squarePattern(), stream, error)) << error;
    // Played out: lit points came, and the last 3000 played are dark. A
    // stray point would have reached the other unit by then.
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto played = drawer.playedPoints();
            return litPlayed(drawer) > before && played.size() >= 3000 &&
                   std::none_of(played.end() - 3000, played.end(),
                                [](const auto& p) { return p.r != 0 || p.g != 0 || p.b != 0; });
        },
        10s))
        << "what was sent to service " << static_cast<unsigned>(serviceId) << " was not drawn, or never ended";
    if (other != nullptr) {
        EXPECT_EQ(litPlayed(*other), otherBefore)
            << "the other unit drew points sent to service " << static_cast<unsigned>(serviceId);
    }
    return litPlayed(drawer) - before;
}

}  // namespace orvane::test
