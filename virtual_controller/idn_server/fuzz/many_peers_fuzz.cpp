// Fuzzes the IDN server with many peers. Input: an optional prologue byte
// 0xFF that first fills the connection table past its limit, then records
// [u16 big-endian length][u8 time step][u16 peer][datagram]. The peer picks
// the port, the client group and IPv4 or IPv6. After every record the server
// ticks; now and then the feeders drain. The connection table never exceeds
// its limit and every packet buffer is freed at the end.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/net/byte_order.hpp"
#include "core/net/idn_hello_commands.hpp"
#include "test_support/idn/fuzz_server_input.hpp"

namespace {

using orvane::test::idn::QuietEnvironment;

void setPeer(ReceiveContext& context, std::uint16_t peer) {
    const auto port = static_cast<std::uint16_t>(1024 + (peer & 0x3FFF));
    if (peer & 0x8000) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        std::memcpy(&context.peer, &address, sizeof address);
        context.peerLength = sizeof address;
        std::snprintf(context.name, sizeof context.name, "::1:%u", static_cast<unsigned>(port));
    } else {
        orvane::test::idn::setIpv4Peer(context, port, INADDR_LOOPBACK + ((peer >> 14) & 1));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fuzz = orvane::test::idn;
    fuzz::silenceIdnConsole();

    QuietEnvironment env;
    auto beamAdapter = std::make_shared<fuzz::TestLaproAdapter>("beam", 30000);
    auto cubeAdapter = std::make_shared<fuzz::TestLaproAdapter>("cube", 30000, 4096);
    beamAdapter->setHeldBytesLimit(16 * 1024);  // small, so inputs reach the full queue
    {
        fuzz::TwoServiceServer rig(beamAdapter, cubeAdapter, "OL Cube");
        SockIDNServer& server = rig.server;
        static const auto context = std::make_unique<ReceiveContext>();
        context->send = [](const std::uint8_t*, std::size_t length, const sockaddr*, socklen_t) {
            if (length > 65536) __builtin_trap();
        };
        std::uint32_t now = 1000;
        std::size_t at = 0;
        if (size > 0 && data[0] == 0xFF) {
            at = 1;
            for (std::uint16_t peer = 0; peer < IDNServer::kMaxConnections + 50; ++peer) {
                const std::uint8_t header[4] = {orvane::idn::kCmdRtMessage, 0, 0, 1};
                Taxi* taxi = fuzz::datagramTaxi(env, header, sizeof header, now);
                setPeer(*context, peer);
                server.processCommand(&env, context.get(), taxi);
            }
            if (server.connectionCount() != IDNServer::kMaxConnections) __builtin_trap();
        }
        unsigned record = 0;
        fuzz::FuzzRecord r;
        while (fuzz::nextFuzzRecord(data, size, at, 3, r)) {
            const std::uint8_t step = r.fields[0];
            const std::uint16_t peer = orvane::net::read_u16_be(r.fields + 1);
            Taxi* taxi = fuzz::datagramTaxi(env, r.datagram, r.length, now);
            setPeer(*context, peer);
            server.processCommand(&env, context.get(), taxi);
            if (server.connectionCount() > IDNServer::kMaxConnections) __builtin_trap();
            now = fuzz::advanceFuzzClock(now, step);
            server.tick(&env, now);
            if ((++record % 3) == 0) rig.drain();
        }
        server.tick(&env, 0);
        rig.drain();
    }
    if (beamAdapter->heldBytes() != 0 || cubeAdapter->heldBytes() != 0) __builtin_trap();
    if (env.taxiSource.liveCount() != 0) __builtin_trap();
    return 0;
}
