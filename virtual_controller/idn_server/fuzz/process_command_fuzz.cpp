// Fuzzes the IDN-Hello / IDN-Stream path with whole datagrams. Input: a run
// of records [u16 big-endian length][u8 time step][datagram]. Each record is
// one datagram from one of two peers, followed by a server tick; the feeders
// drain the adapters now and then. At the end every packet buffer must have
// been freed.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "test_support/idn/fuzz_server_input.hpp"
#include "test_support/idn/test_lapro_adapter.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"
#include "virtual_controller/idn_server/sock_idn_server.hpp"

namespace {

using orvane::test::idn::QuietEnvironment;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::test::idn::silenceIdnConsole();

    QuietEnvironment env;
    auto beamAdapter = std::make_shared<orvane::test::idn::TestLaproAdapter>("beam", 30000);
    auto cubeAdapter = std::make_shared<orvane::test::idn::TestLaproAdapter>("cube", 30000, 4096);
    {
        V1LaproGraphicOutput beamOutput(beamAdapter);
        V1LaproGraphicOutput cubeOutput(cubeAdapter);
        IDNLaproService beam(1, "OL Beam", true, &beamOutput);
        IDNLaproService cube(2, "", false, &cubeOutput);
        SockIDNServer server({&beam, &cube});
        server.applyHostName("fuzz");
        // One context for every input: clearing its 64 KiB send buffer per
        // input made the sanitizer replays crawl.
        static const auto context = std::make_unique<ReceiveContext>();
        context->send = [](const std::uint8_t*, std::size_t length, const sockaddr*, socklen_t) {
            if (length > 65536) __builtin_trap();
        };
        SliceBuilderState beamState(15000), cubeState(2000);
        int beamMode = 0, cubeMode = 0;
        std::uint32_t now = 1000;
        std::size_t at = 0;
        unsigned record = 0;
        while (at + 3 <= size) {
            std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
            const std::uint8_t step = data[at + 2];
            at += 3;
            if (length > size - at) length = size - at;
            Taxi* taxi = orvane::test::idn::datagramTaxi(env, data + at, length, now);
            at += length;
            orvane::test::idn::setIpv4Peer(*context, static_cast<std::uint16_t>(40000 + (step & 1)));
            server.processCommand(&env, context.get(), taxi);
            now += static_cast<std::uint32_t>(step) * 9973u;
            if (now == 0) now = 1;
            server.tick(&env, now);
            if ((++record % 3) == 0) {
                beamAdapter->getTimeSlices(beamState, beamMode);
                cubeAdapter->getTimeSlices(cubeState, cubeMode);
            }
        }
        server.tick(&env, 0);
        beamAdapter->getTimeSlices(beamState, beamMode);
        cubeAdapter->getTimeSlices(cubeState, cubeMode);
    }
    if (env.taxiSource.liveCount() != 0) __builtin_trap();
    return 0;
}
