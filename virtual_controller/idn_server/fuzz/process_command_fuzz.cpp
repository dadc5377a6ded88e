// Fuzzes the IDN-Hello / IDN-Stream path with whole datagrams. Input: a run
// of records [u16 big-endian length][u8 time step][datagram]. Each record is
// one datagram from one of two peers, followed by a server tick; the feeders
// drain the adapters now and then. At the end every packet buffer must have
// been freed.

#include <cstdint>
#include <memory>

#include "test_support/idn/fuzz_server_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fuzz = orvane::test::idn;
    fuzz::silenceIdnConsole();

    fuzz::QuietEnvironment env;
    auto beamAdapter = std::make_shared<fuzz::TestLaproAdapter>("beam", 30000);
    auto cubeAdapter = std::make_shared<fuzz::TestLaproAdapter>("cube", 30000, 4096);
    {
        fuzz::TwoServiceServer rig(beamAdapter, cubeAdapter, "");
        // One context for every input: clearing its 64 KiB send buffer per
        // input made the sanitizer replays crawl.
        static const auto context = std::make_unique<ReceiveContext>();
        context->send = [](const std::uint8_t*, std::size_t length, const sockaddr*, socklen_t) {
            if (length > 65536) __builtin_trap();
        };
        std::uint32_t now = 1000;
        std::size_t at = 0;
        unsigned record = 0;
        fuzz::FuzzRecord r;
        while (fuzz::nextFuzzRecord(data, size, at, 1, r)) {
            const std::uint8_t step = r.fields[0];
            Taxi* taxi = fuzz::datagramTaxi(env, r.datagram, r.length, now);
            fuzz::setIpv4Peer(*context, static_cast<std::uint16_t>(40000 + (step & 1)));
            rig.server.processCommand(&env, context.get(), taxi);
            now = fuzz::advanceFuzzClock(now, step);
            rig.server.tick(&env, now);
            if ((++record % 3) == 0) rig.drain();
        }
        rig.server.tick(&env, 0);
        rig.drain();
    }
    if (env.taxiSource.liveCount() != 0) __builtin_trap();
    return 0;
}
