// Feeds arbitrary option maps through the "orvane" host's option reader and
// its option check. Input: lines "key=value" (the key may be one of the
// host's keys picked by a leading byte below 0x20). The reader must keep its
// bounds whatever it is given, and every value the check accepts must come
// out of the reader unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "virtual_controller/orvane/protocol_host.hpp"

using namespace orvane_link::virtual_controller;

namespace {

std::uint64_t asNumber(const std::string& digits) {
    std::uint64_t n = 0;
    for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto keys = protocolHostOptionKeys();
    std::unordered_map<std::string, std::string> options;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t begin = 0;
    while (begin < text.size() && options.size() < 64) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        std::string key;
        if (!line.empty() && static_cast<unsigned char>(line[0]) < 0x20) {
            key = keys[static_cast<unsigned char>(line[0]) % keys.size()];
            line.erase(0, 1);
            if (!line.empty() && line[0] == '=') line.erase(0, 1);
        } else {
            const auto eq = line.find('=');
            if (eq == std::string::npos) continue;
            key = line.substr(0, eq);
            line.erase(0, eq + 1);
        }
        options[key] = line;
    }

    const ProtocolHostConfig c = parseProtocolHostOptions(options);
    if (c.broadcastIntervalMs < 100 || c.minPointRate < 1 || c.maxPointRate < c.minPointRate) __builtin_trap();
    if (c.maxFramePoints < 1 || c.maxRecordPayloadBytes < 1024) __builtin_trap();
    if (c.handshakeTimeoutMs < 100 || c.sessionTimeoutMs < 250 || c.maxUserChannels > 2) __builtin_trap();
    if (c.broadcastAddresses.empty()) __builtin_trap();
    for (const auto& a : c.broadcastAddresses)
        if (a.empty() || a.find(',') != std::string::npos) __builtin_trap();

    // What the check lets through is what the reader keeps.
    for (const auto& [key, value] : options) {
        if (!checkProtocolHostOption(key, value).empty()) continue;
        if (key == "tcp_port" && c.tcpPort != asNumber(value)) __builtin_trap();
        if (key == "discovery_port" && c.discoveryPort != asNumber(value)) __builtin_trap();
        if (key == "session_timeout_ms" && c.sessionTimeoutMs != asNumber(value)) __builtin_trap();
        if (key == "max_user_channels" && c.maxUserChannels != asNumber(value)) __builtin_trap();
        if (key == "discovery" &&
            c.discoveryEnabled != (value == "1" || value == "true" || value == "on" || value == "yes"))
            __builtin_trap();
    }
    return 0;
}
