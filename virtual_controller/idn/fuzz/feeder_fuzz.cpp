// Fuzzes the IDN host's hand-over into the link: datagrams through the IDN
// server into the host's transport adapter, slices cut at a fuzzed slice
// length and point rate, then handed to a target the way the feeder does
// (wave slices one chunk each, frames whole). Input: [u8 slice length]
// [u8 target rate] then records [u16 big-endian length][u8 step][datagram].
// Every point that reaches the target must be finite and in range, every
// rate positive, and every packet buffer freed at the end.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "test_support/idn/fuzz_server_input.hpp"
#include "virtual_controller/idn/idn_transport_adapter.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"
#include "virtual_controller/idn_server/sock_idn_server.hpp"

namespace {

namespace vc = orvane_link::virtual_controller;

using orvane::test::idn::QuietEnvironment;

bool inRange(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

void checkChunk(const vc::PointChunk& chunk) {
    if (chunk.pointRate && *chunk.pointRate == 0) __builtin_trap();
    if (chunk.pointRate && chunk.durationUs == 0) __builtin_trap();
    for (const auto& p : chunk.points) {
        if (!inRange(p.x, -1.0f, 1.0f) || !inRange(p.y, -1.0f, 1.0f)) __builtin_trap();
        for (float c : {p.r, p.g, p.b, p.i, p.u1, p.u2})
            if (!inRange(c, 0.0f, 1.0f)) __builtin_trap();
    }
}

// Checks what it is given and keeps nothing.
class CheckingTarget : public vc::TargetSink {
public:
    explicit CheckingTarget(std::uint32_t maxPointRate) { info_.maxPointRate = maxPointRate; }
    const vc::TargetInfo& info() const override { return info_; }
    vc::SubmitResult submitContinuous(vc::PointChunk chunk) override {
        checkChunk(chunk);
        return accepted();
    }
    vc::SubmitResult replaceFrame(vc::FrameSubmission frame) override { return submitFrame(std::move(frame)); }
    vc::SubmitResult submitFrame(vc::FrameSubmission frame) override {
        if (frame.pointRate && *frame.pointRate == 0) __builtin_trap();
        for (const auto& slice : frame.slices) checkChunk(slice);
        return accepted();
    }
    void applyScannerSync(std::int64_t, bool) override {}
    vc::TargetStats stats() const override { return {}; }
    void reset() override {}

private:
    static vc::SubmitResult accepted() {
        vc::SubmitResult r;
        r.accepted = true;
        return r;
    }
    vc::TargetInfo info_;
};

// One feeder step: what runIdnFeeder does with the slices it takes.
void feed(vc::IdnTransportAdapter& adapter, vc::TargetSink& target, SliceBuilderState& state, int& mode) {
    auto slices = adapter.getTimeSlices(state, mode);
    if (slices->empty()) return;
    if (mode == DACHWInterface::Frame) {
        target.replaceFrame(vc::idnSlicesToFrame(*slices, true));
        return;
    }
    for (const auto& slice : *slices)
        if (slice) adapter.submitSlice(*slice, slice->durationUs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::test::idn::silenceIdnConsole();
    if (size < 2) return 0;
    // Slice lengths from 1 µs (a point or less per slice) to 65 ms; target
    // rates from "no limit" (0) to 255 kpps.
    const std::uint32_t sliceUs = 1 + static_cast<std::uint32_t>(data[0]) * data[0];
    const std::uint32_t maxRate = static_cast<std::uint32_t>(data[1]) * 1000u;
    data += 2;
    size -= 2;

    QuietEnvironment env;
    auto target = std::make_shared<CheckingTarget>(maxRate);
    auto adapter = std::make_shared<vc::IdnTransportAdapter>(target, "feeder");
    {
        V1LaproGraphicOutput output(adapter);
        IDNLaproService service(1, "OL Feeder", true, &output);
        SockIDNServer server({&service});
        server.applyHostName("fuzz");
        static const auto context = std::make_unique<ReceiveContext>();
        context->send = [](const std::uint8_t*, std::size_t, const sockaddr*, socklen_t) {};
        SliceBuilderState state(static_cast<double>(sliceUs));
        int mode = DACHWInterface::NoData;
        std::uint32_t now = 1000;
        std::size_t at = 0;
        orvane::test::idn::FuzzRecord record;
        while (orvane::test::idn::nextFuzzRecord(data, size, at, 1, record)) {
            const std::uint8_t step = record.fields[0];
            Taxi* taxi = orvane::test::idn::datagramTaxi(env, record.datagram, record.length, now);
            orvane::test::idn::setIpv4Peer(*context, 40000);
            server.processCommand(&env, context.get(), taxi);
            now = orvane::test::idn::advanceFuzzClock(now, step);
            server.tick(&env, now);
            // The sender's rate request is what the adapter would be told.
            if (step & 0x80) adapter->setPointRate(static_cast<std::uint32_t>(step & 0x7F) * 997u);
            if (step & 1) feed(*adapter, *target, state, mode);
            if (adapter->pointRate() < 1000) __builtin_trap();
        }
        server.tick(&env, 0);
        feed(*adapter, *target, state, mode);
    }
    if (env.taxiSource.liveCount() != 0) __builtin_trap();
    return 0;
}
