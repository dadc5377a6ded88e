/*
 * Provides the harness and the recording environment with which tests run the IDN server inside
 * one thread. A call to send wraps the bytes in a taxi, fills in the peer address and runs
 * processCommand, and a reply produced during that call is captured through the context's send
 * callback. Accepted laser data goes through the services and outputs into the two adapters, from
 * which drain collects slices. Members are declared in dependency order, because outputs, services
 * and server hold references to those before them.
 */
#pragma once
// Drives an IDN server without a socket: datagrams go straight into
// processCommand with a synthetic receive time, replies are recorded, log
// lines are kept. Two laser services ("OL Beam", default, and "OL Cube")
// feed test adapters that the test drains as the feeder would.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/idn/test_lapro_adapter.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/lapro_output.hpp"
#include "virtual_controller/idn_server/sock_idn_server.hpp"

namespace idn_test {

using Bytes = std::vector<std::uint8_t>;

class RecordingEnvironment : public ODFEnvironment {
public:
    // Exact lines are checked here; the throttle has tests of its own.
    RecordingEnvironment() { throttleLines = false; }
    struct Line {
        int level;
        std::string text;
    };
    void writeLog(int level, std::string_view line) override { lines.push_back({level, std::string(line)}); }
    // Matches a part of a line, at any level, so a test need not know the whole text or its
    // severity.
    bool logged(const std::string& part) const {
        for (const auto& l : lines)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t count(const std::string& part) const {
        std::size_t n = 0;
        for (const auto& l : lines)
            if (l.text.find(part) != std::string::npos) ++n;
        return n;
    }
    std::string all() const {
        std::string s;
        for (const auto& l : lines) s += l.text + "\n";
        return s;
    }
    std::vector<Line> lines;
};

class ServerHarness {
public:
    ServerHarness()
        : beamAdapter(std::make_shared<orvane::test::idn::TestLaproAdapter>("beam", 1000000)),
          cubeAdapter(std::make_shared<orvane::test::idn::TestLaproAdapter>("cube", 1000000)),
          beamOutput(beamAdapter),
          cubeOutput(cubeAdapter),
          beam(1, "OL Beam", true, &beamOutput),
          cube(2, "OL Cube", false, &cubeOutput),
          server({&beam, &cube}),
          context(std::make_unique<ReceiveContext>()) {
        server.applyHostName("lab");
        // Stands in for the socket. The bytes are copied, since the pointer is good just for the
        // call, and the destination address is ignored.
        context->send = [this](const std::uint8_t* data, std::size_t length, const sockaddr*, socklen_t) {
            replies.emplace_back(data, data + length);
        };
    }
    // The body runs before any member is destroyed, so the server, both adapters and the
    // environment's taxi source still exist for the last tick and drain.
    ~ServerHarness() {
        server.tick(&env, 0);
        drainAll();
    }

    // One datagram from 127.0.0.1:`port` received at `now`; returns the
    // reply, or nothing.
    std::optional<Bytes> send(const Bytes& datagram, std::uint32_t now = 1000, std::uint16_t port = 40000) {
        const std::size_t before = replies.size();
        Taxi* taxi = env.taxiSource.allocTaxi(static_cast<std::uint16_t>(datagram.size()));
        // An empty vector may have a null data pointer, which memcpy does not accept even for zero
        // bytes.
        if (!datagram.empty()) std::memcpy(taxi->data, datagram.data(), datagram.size());
        taxi->receiveTime = now;
        // Port and address are put in network byte order, as in a real receive. Using another port
        // makes the datagram come from a different peer.
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&context->peer, &peer, sizeof peer);
        context->peerLength = sizeof peer;
        std::snprintf(context->name, sizeof context->name, "127.0.0.1:%u", static_cast<unsigned>(port));
        // Replies are recorded before this returns, so comparing the count with the one taken
        // earlier is enough. The harness does not use or free the taxi afterwards.
        server.processCommand(&env, context.get(), taxi);
        if (replies.size() == before) return std::nullopt;
        return replies.back();
    }

    std::optional<orvane::test::idn::RtAck> sendAck(const Bytes& datagram, std::uint32_t now = 1000,
                                                    std::uint16_t port = 40000) {
        auto reply = send(datagram, now, port);
        if (!reply) return std::nullopt;
        return orvane::test::idn::parseAck(*reply);
    }

    // What the feeder of an adapter would get now.
    std::shared_ptr<TimeSliceQueue> drain(orvane::test::idn::TestLaproAdapter& adapter, int& mode) {
        // The choice is made by address: an adapter other than the beam's is paired with the
        // cube's state.
        return adapter.getTimeSlices(&adapter == beamAdapter.get() ? beamState : cubeState, mode);
    }
    void drainAll() {
        int mode = 0;
        beamAdapter->getTimeSlices(beamState, mode);
        cubeAdapter->getTimeSlices(cubeState, mode);
    }

    RecordingEnvironment env;
    std::shared_ptr<orvane::test::idn::TestLaproAdapter> beamAdapter;
    std::shared_ptr<orvane::test::idn::TestLaproAdapter> cubeAdapter;
    V1LaproGraphicOutput beamOutput;
    V1LaproGraphicOutput cubeOutput;
    IDNLaproService beam;
    IDNLaproService cube;
    SockIDNServer server;
    std::unique_ptr<ReceiveContext> context;
    std::vector<Bytes> replies;
    // Each adapter needs a state of its own, since pending samples carry over between drains. The
    // budget of 1e9 us is 1000 seconds.
    SliceBuilderState beamState{1e9};
    SliceBuilderState cubeState{1e9};
};

}  // namespace idn_test
