// Fuzzes a whole sender session: the input is the byte stream a sender
// writes (records in any order, configuration changes mid-frame, oversized
// and truncated records), followed by the end of the stream. The session runs
// on the fuzzing thread over a socket pair and must end on its own, release
// the endpoint and leave no connection behind.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "virtual_controller/orvane/protocol_endpoint.hpp"

using namespace orvane_link::virtual_controller;
using namespace orvane_link::virtual_controller::orvane_protocol;

namespace {

class NullTarget final : public TargetSink {
public:
    const TargetInfo& info() const override { return info_; }
    SubmitResult submitContinuous(PointChunk chunk) override { return take(chunk.points.size()); }
    SubmitResult replaceFrame(FrameSubmission frame) override { return submitFrame(std::move(frame)); }
    SubmitResult submitFrame(FrameSubmission frame) override {
        std::size_t n = 0;
        for (const auto& slice : frame.slices) n += slice.points.size();
        return take(n);
    }
    void applyScannerSync(std::int64_t, bool) override {}
    TargetStats stats() const override { return {}; }
    void reset() override {}

private:
    SubmitResult take(std::size_t n) {
        SubmitResult r;
        r.accepted = true;
        r.submitted = r.queued = n;
        return r;
    }
    TargetInfo info_{"fuzz", "Fuzz", "Fuzz", 100000};
};

// Reads and drops whatever the session wrote, so its sends never block.
void drain(int fd) {
    std::uint8_t sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        orvane::log::setSinks([](std::string_view) {}, [](std::string_view) {});
        return true;
    }();
    (void)quiet;

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    // Room for the whole input, so it is written before the session reads.
    const int room = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::send(fds[1], data + written, size - written, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    {
        ProtocolEndpoint endpoint;
        endpoint.target = std::make_shared<NullTarget>();
        endpoint.config.maxRecordPayloadBytes = 256 * 1024;
        endpoint.config.maxFramePoints = 5000;
        endpoint.running.store(true);
        auto socket = std::make_shared<Socket>(*endpoint.io);
        std::error_code ec;
        socket->assign(asio::ip::tcp::v4(), fds[0], ec);
        if (ec) {
            ::close(fds[0]);
            ::close(fds[1]);
            return 0;
        }
        socket->non_blocking(true, ec);
        endpoint.connections.push_back({socket, nullptr, 0});
        auto done = std::make_shared<std::atomic<bool>>(false);
        runSession(endpoint, socket, done);
        drain(fds[1]);
        if (!done->load() || endpoint.busy.load() || !endpoint.connections.empty()) __builtin_trap();
        socket.reset();  // closes fds[0]
    }
    ::close(fds[1]);
    return 0;
}
