#pragma once
// What the IDN server fuzz targets share: an environment that drops its log,
// a console that prints nothing, the records of a fuzz input and the server
// clock they step, datagrams cut into packet buffers, loopback peers for the
// receive context, and a server with two laser services. Header only.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/net/byte_order.hpp"
#include "test_support/idn/test_lapro_adapter.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_server.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"
#include "virtual_controller/idn_server/sock_idn_server.hpp"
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

// One record of a fuzz input: a big-endian 16-bit datagram length,
// `fieldBytes` bytes of the target's own fields, then the datagram, cut short
// where the input ends.
struct FuzzRecord {
    const std::uint8_t* fields = nullptr;
    const std::uint8_t* datagram = nullptr;
    std::size_t length = 0;
};

// Reads the record at `at` and moves past it; false when the input has too
// little left for the length and the fields.
inline bool nextFuzzRecord(const std::uint8_t* data, std::size_t size, std::size_t& at, std::size_t fieldBytes,
                           FuzzRecord& out) {
    if (at > size || size - at < 2 + fieldBytes) return false;
    std::size_t length = net::read_u16_be(data + at);
    at += 2;
    out.fields = data + at;
    at += fieldBytes;
    if (length > size - at) length = size - at;
    out.datagram = data + at;
    out.length = length;
    at += length;
    return true;
}

// The server clock after a record's time step. 0 is the shutdown tick, so the
// clock skips it.
inline std::uint32_t advanceFuzzClock(std::uint32_t now, std::uint8_t step) {
    now += static_cast<std::uint32_t>(step) * 9973u;
    return now == 0 ? 1 : now;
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

// A server with two laser services on test adapters: "beam" (service 1, the
// default, 15 ms slices) and "cube" (service 2, 2 ms slices), with the
// consumer state of each adapter.
struct TwoServiceServer {
    TwoServiceServer(std::shared_ptr<TestLaproAdapter> beamAdapter, std::shared_ptr<TestLaproAdapter> cubeAdapter,
                     const char* cubeName)
        : beamOutput(beamAdapter),
          cubeOutput(cubeAdapter),
          beam(1, "OL Beam", true, &beamOutput),
          cube(2, cubeName, false, &cubeOutput),
          server({&beam, &cube}),
          beamAdapter_(std::move(beamAdapter)),
          cubeAdapter_(std::move(cubeAdapter)) {
        server.applyHostName("fuzz");
    }

    // What the feeders would take from both adapters now.
    void drain() {
        beamAdapter_->getTimeSlices(beamState_, beamMode_);
        cubeAdapter_->getTimeSlices(cubeState_, cubeMode_);
    }

    V1LaproGraphicOutput beamOutput;
    V1LaproGraphicOutput cubeOutput;
    IDNLaproService beam;
    IDNLaproService cube;
    SockIDNServer server;

private:
    std::shared_ptr<TestLaproAdapter> beamAdapter_;
    std::shared_ptr<TestLaproAdapter> cubeAdapter_;
    SliceBuilderState beamState_{15000};
    SliceBuilderState cubeState_{2000};
    int beamMode_ = 0;
    int cubeMode_ = 0;
};

}  // namespace orvane::test::idn
