#pragma once
// What the IDN server fuzz targets share: an environment that drops its log,
// a console that prints nothing, datagrams cut from the fuzz input into packet
// buffers, and loopback peers for the receive context. Header only.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_server.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"
#include "virtual_controller/idn_server/taxi.hpp"

namespace orvane::test::idn {

class QuietEnvironment : public ODFEnvironment {
public:
    void writeLog(int, std::string_view) override {}
};

inline void silenceIdnConsole() {
    static const bool once = [] {
        setIdnConsoleWriter([](std::string_view) {});
        return true;
    }();
    (void)once;
}

// A packet buffer holding `length` bytes of `data`, received at `now`.
inline Taxi* datagramTaxi(ODFEnvironment& env, const std::uint8_t* data, std::size_t length, std::uint32_t now) {
    Taxi* taxi = env.taxiSource.allocTaxi(static_cast<std::uint16_t>(length));
    if (length != 0) std::memcpy(taxi->data, data, length);
    taxi->receiveTime = now;
    return taxi;
}

// The context's peer becomes `host` (IPv4, host order) at `port`.
inline void setIpv4Peer(ReceiveContext& context, std::uint16_t port, std::uint32_t host = INADDR_LOOPBACK) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host);
    std::memcpy(&context.peer, &address, sizeof address);
    context.peerLength = sizeof address;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    std::snprintf(context.name, sizeof context.name, "%s:%u", text, static_cast<unsigned>(port));
}

}  // namespace orvane::test::idn
