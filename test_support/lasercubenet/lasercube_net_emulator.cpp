/*
 * Plays the device side of a two-port UDP protocol from one asio thread. Io receives a datagram
 * and passes it to onCommand or onData; these drain the simulated point buffer up to the current
 * time, apply the datagram, record it and return a Reply, which Io sends once mutex_ is released.
 * The buffer has no timer: its fill is worked out from elapsed time and rate_ whenever something
 * looks at it. mutex_ guards that state and the records, so other threads can read them while the
 * unit runs. A non-null io_ means started, and the port getters give bound ports only after
 * start().
 */
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "test_support/arrival_stamp.hpp"

namespace orvane::test {

namespace lc = orvane::lasercubenet;
using asio::ip::udp;

// Fills a buffer of at least the full reply size, so that the fixed offsets stay in bounds even
// for a short `length`, and cuts it at the end. Numbers go out low byte first: a capacity of 1000
// (0x03E8) puts 0xE8 in byte 21 and 0x03 in byte 22. Bytes not written here stay zero.
std::vector<std::uint8_t> buildLaserCubeInfoReply(const LaserCubeUnitIdentity& id, std::uint32_t pointRateNow,
                                                  std::uint16_t bufferLevel, std::uint8_t status, std::size_t length) {
    std::vector<std::uint8_t> b(std::max(length, lc::kInfoReplySize), 0);
    b[0] = lc::kDiscoveryRequest;
    b[2] = status;
    b[3] = id.firmwareMajor;
    b[4] = id.firmwareMinor;
    b[5] = id.flags;
    for (int i = 0; i < 4; ++i) {
        b[10 + i] = static_cast<std::uint8_t>(pointRateNow >> (8 * i));
        b[14 + i] = static_cast<std::uint8_t>(id.maxPointRate >> (8 * i));
    }
    b[19] = static_cast<std::uint8_t>(bufferLevel & 0xFF);
    b[20] = static_cast<std::uint8_t>(bufferLevel >> 8);
    b[21] = static_cast<std::uint8_t>(id.bufferCapacity & 0xFF);
    b[22] = static_cast<std::uint8_t>(id.bufferCapacity >> 8);
    std::copy(id.serial.begin(), id.serial.end(), b.begin() + 26);
    std::copy(id.advertisedAddress.begin(), id.advertisedAddress.end(), b.begin() + 32);
    b[37] = id.modelNumber;
    // A longer name is cut to the room left and then has no terminating zero; a shorter one is
    // followed by zeros.
    const std::size_t nameRoom = lc::kInfoReplySize - lc::kModelNameOffset;
    std::copy_n(id.modelName.begin(), std::min(id.modelName.size(), nameRoom), b.begin() + lc::kModelNameOffset);
    b.resize(length);
    return b;
}

// The buffers and sender endpoints are members because an asynchronous receive writes to them
// after the call that started it has returned. Each socket has one receive pending at a time, so
// one set per socket is enough. `owner` must be set before receiveData(), which reads its options.
struct LaserCubeNetEmulator::Io {
    asio::io_context context;
    udp::socket command{context};
    udp::socket data{context};
    std::vector<std::uint8_t> commandBuffer = std::vector<std::uint8_t>(65536);
    std::vector<std::uint8_t> dataBuffer = std::vector<std::uint8_t>(65536);
    udp::endpoint commandSender;
    udp::endpoint dataSender;
    LaserCubeNetEmulator* owner = nullptr;

    // Empty bytes mean no reply. Send errors are dropped, so to the peer a failed send looks like
    // a lost datagram.
    void send(const Reply& reply, const udp::endpoint& to) {
        if (reply.bytes.empty()) return;
        asio::error_code ec;
        auto& socket = reply.fromCommandPort ? command : data;
        for (int n = 0; n < reply.copies; ++n) socket.send_to(asio::buffer(reply.bytes), to, 0, ec);
    }

    void receiveCommand() {
        command.async_receive_from(asio::buffer(commandBuffer), commandSender,
                                   [this](const asio::error_code& ec, std::size_t n) {
                                       // An aborted receive or a closed socket ends the loop;
                                       // after other errors the loop carries on with the next
                                       // receive.
                                       if (ec == asio::error::operation_aborted || !command.is_open()) return;
                                       if (!ec) send(owner->onCommand(commandBuffer.data(), n), commandSender);
                                       // Started again only after the reply is sent, since the
                                       // next receive overwrites commandBuffer and commandSender.
                                       receiveCommand();
                                   });
    }

    void receiveData() {
        if (owner->options_.kernelArrivalTimes) return receiveStampedData();
        data.async_receive_from(asio::buffer(dataBuffer), dataSender,
                                [this](const asio::error_code& ec, std::size_t n) {
                                    if (ec == asio::error::operation_aborted || !data.is_open()) return;
                                    // Here the arrival time is when this handler runs, so a late
                                    // thread makes the packet count as late.
                                    if (!ec) send(owner->onData(dataBuffer.data(), n, platform::nowNs()), dataSender);
                                    receiveData();
                                });
    }

    // Every datagram waiting, each with the kernel's receive time moved onto
    // the steady clock.
    void receiveStampedData() {
        // Waits for readiness only and leaves the datagram in the socket, because the receive
        // stamp comes as control data that needs recvmsg.
        data.async_wait(udp::socket::wait_read, [this](const asio::error_code& ec) {
            if (ec == asio::error::operation_aborted || !data.is_open()) return;
            while (!ec) {
                udp::endpoint sender;
                iovec iov{dataBuffer.data(), dataBuffer.size()};
                alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
                msghdr msg{};
                msg.msg_name = sender.data();
                // Set anew for each datagram, like the control length below: recvmsg overwrites
                // both with the sizes it used.
                msg.msg_namelen = static_cast<socklen_t>(sender.capacity());
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                msg.msg_control = control.data();
                msg.msg_controllen = control.size();
                const ssize_t n = ::recvmsg(data.native_handle(), &msg, MSG_DONTWAIT);
                // With MSG_DONTWAIT an empty socket gives an error instead of blocking, which ends
                // the batch and leads back to waiting.
                if (n < 0) break;
                sender.resize(msg.msg_namelen);
                send(owner->onData(dataBuffer.data(), static_cast<std::size_t>(n), kernelArrivalNs(msg)), sender);
            }
            receiveStampedData();
        });
    }
};

LaserCubeNetEmulator::LaserCubeNetEmulator() : LaserCubeNetEmulator(Options{}) {}

LaserCubeNetEmulator::LaserCubeNetEmulator(Options options) : options_(std::move(options)) {}

// The thread's handlers use this object, and destroying a joinable std::thread would terminate the
// program, so the thread has to be joined first.
LaserCubeNetEmulator::~LaserCubeNetEmulator() { stop(); }

// Returns true without doing anything if already started. Io stays local until everything has
// succeeded, so a failure closes its sockets and leaves the emulator stopped, ready for another
// try.
bool LaserCubeNetEmulator::start(std::string* error) {
    if (io_) return true;
    auto io = std::make_unique<Io>();
    io->owner = this;
    asio::error_code ec;
    const auto address = asio::ip::make_address(options_.address, ec);
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + ec.message();
        return false;
    };
    if (ec) return fail("address");
    io->command.open(udp::v4(), ec);
    if (!ec) io->command.bind(udp::endpoint(address, options_.commandPort), ec);
    if (ec) return fail("command port");
    io->data.open(udp::v4(), ec);
    if (!ec) io->data.bind(udp::endpoint(address, options_.dataPort), ec);
    if (ec) return fail("data port");
    if (options_.kernelArrivalTimes) {
        const int on = 1;
        if (::setsockopt(io->data.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
            if (error) *error = "data port: receive time stamps refused";
            return false;
        }
        awaitKernelArrivalStamps();
    }
    // Read back from the socket because a requested port of 0 lets the system choose one.
    commandPort_ = io->command.local_endpoint().port();
    dataPort_ = io->data.local_endpoint().port();
    {
        std::lock_guard lock(mutex_);
        // Playing time counts from here. Without this, points left from an earlier run would drain
        // over the time the unit was stopped.
        drainTimeNs_ = platform::nowNs();
    }
    // Both receives must be pending before the thread starts, as run() returns at once when the
    // context has no work.
    io->receiveCommand();
    io->receiveData();
    // Moving the pointer leaves the Io object where it is, so the `this` held by the pending
    // handlers stays valid.
    io_ = std::move(io);
    thread_ = std::thread([ctx = &io_->context] {
        platform::setCurrentThreadName("emu-lasercube");
        ctx->run();
    });
    return true;
}

// The thread is joined before the sockets are closed, so no handler can be using them. A handler
// already running, including a stall, finishes first. Records and buffer state survive.
void LaserCubeNetEmulator::stop() {
    if (!io_) return;
    io_->context.stop();
    if (thread_.joinable()) thread_.join();
    asio::error_code ec;
    io_->command.close(ec);
    io_->data.close(ec);
    io_.reset();
}

// Plays out the points due since the last call; the caller holds mutex_. At 30000 points/s, 10 ms
// plays 300 points: a fill of 1000 becomes 700, while a fill of 200 becomes 0 and counts one
// underrun. Further calls on an empty buffer count none, so each dry spell counts once.
void LaserCubeNetEmulator::drainLocked(std::int64_t now) {
    if (now > drainTimeNs_ && rate_ > 0) {
        const double played = static_cast<double>(now - drainTimeNs_) * rate_ / 1e9;
        // Short by more than half a point: the output starved.
        if (fill_ > 0.0 && played > fill_ + 0.5) ++underruns_;
        fill_ = std::max(0.0, fill_ - played);
    }
    // Moves on even at rate 0, so time before the first rate command isn't played out later, and
    // never backwards, so no interval is played twice.
    drainTimeNs_ = std::max(drainTimeNs_, now);
}

// Rounds up, because a partly played point still takes a slot: 699.2 gives 700. The small
// subtraction keeps rounding noise just above a whole number from adding a point.
int LaserCubeNetEmulator::fillLocked() const { return static_cast<int>(std::ceil(fill_ - 1e-9)); }

LaserCubeNetEmulator::Reply LaserCubeNetEmulator::onCommand(const std::uint8_t* data, std::size_t size) {
    Reply reply;
    std::lock_guard lock(mutex_);
    // Must come before the rate can change below, so that the time already passed is played at the
    // old rate.
    drainLocked(platform::nowNs());
    if (size >= 1 && data[0] == lc::kDiscoveryRequest) {
        ++discoveryRequests_;
        if (answerDiscovery_) {
            reply.bytes = buildLaserCubeInfoReply(options_.identity, rate_, static_cast<std::uint16_t>(fillLocked()),
                                                  infoStatus_);
            reply.fromCommandPort = true;
        }
        return reply;
    }
    if (size == lc::kSetPointRateSize && data[0] == lc::kSetPointRateCommand) {
        // Low byte first: 30000 (0x7530) arrives as 0x30, 0x75, 0, 0.
        const std::uint32_t rate = static_cast<std::uint32_t>(data[1]) | (static_cast<std::uint32_t>(data[2]) << 8) |
                                   (static_cast<std::uint32_t>(data[3]) << 16) |
                                   (static_cast<std::uint32_t>(data[4]) << 24);
        rateCommands_.push_back(rate);
        // The record above keeps the rate as asked, while playback is capped: 60000 against a
        // maximum of 40000 plays at 40000. A maximum of 0 means no cap.
        rate_ = options_.identity.maxPointRate != 0 ? std::min(rate, options_.identity.maxPointRate) : rate;
        return reply;
    }
    ++malformed_;
    return reply;
}

LaserCubeNetEmulator::Reply LaserCubeNetEmulator::onData(const std::uint8_t* data, std::size_t size,
                                                         std::int64_t arrivalNs) {
    Reply reply;
    std::lock_guard lock(mutex_);
    // Never before a time the buffer was already drained to.
    const std::int64_t now = std::max(arrivalNs, drainTimeNs_);
    drainLocked(now);
    // Accepts only a header followed by a whole number of points, from one up to the packet
    // maximum. The reads below rely on this check.
    if (size < lc::kPointHeaderSize + lc::kPointSize || data[0] != lc::kPointDataCommand ||
        (size - lc::kPointHeaderSize) % lc::kPointSize != 0 ||
        (size - lc::kPointHeaderSize) / lc::kPointSize > lc::kMaxPointsPerPacket) {
        ++malformed_;
        return reply;
    }
    DataPacket packet;
    packet.secondByte = data[1];
    packet.messageNumber = data[2];
    packet.frameNumber = data[3];
    packet.timeNs = now;
    packet.rate = rate_;
    const std::size_t count = (size - lc::kPointHeaderSize) / lc::kPointSize;
    packet.points.reserve(count);
    for (std::size_t n = 0; n < count; ++n) {
        const std::uint8_t* p = data + lc::kPointHeaderSize + n * lc::kPointSize;
        auto u16 = [p](int o) { return static_cast<std::uint16_t>(p[o] | (p[o + 1] << 8)); };
        packet.points.push_back({u16(0), u16(2), u16(4), u16(6), u16(8)});
    }
    const int capacity = options_.identity.bufferCapacity;
    packet.fillBefore = fillLocked();
    // Points beyond the capacity are lost from the buffer but stay in the record. With capacity
    // 1000 and fill 900, a packet of 140 adds 100 and reports an overflow of 40.
    const double room = std::max(0.0, capacity - fill_);
    const double added = std::min(room, static_cast<double>(count));
    packet.overflow = static_cast<int>(count - static_cast<std::size_t>(added));
    fill_ += added;
    packet.fillAfter = fillLocked();

    if (!dropAcks_) {
        // Based on the rounded-up fill, so a partly played point doesn't count as free: a fill of
        // 899.2 in 1000 reports 100.
        const std::uint16_t free = reportNoFreeSpace_
                                       ? 0
                                       : static_cast<std::uint16_t>(std::max(0, capacity - packet.fillAfter));
        // Read once, so the acknowledgement and its record agree even if another thread changes
        // the knob meanwhile.
        const std::size_t length = ackLength_;
        std::vector<std::uint8_t> ack{ackCode_.load(), packet.messageNumber, static_cast<std::uint8_t>(free & 0xFF),
                                      static_cast<std::uint8_t>(free >> 8)};
        ack.resize(length, 0);
        reply.bytes = std::move(ack);
        reply.fromCommandPort = ackFromCommandPort_;
        reply.copies = duplicateAcks_ ? 2 : 1;
        // Stays false when acknowledgements are dropped, though the points were buffered all the
        // same: the sender sees a lost reply, not a lost packet.
        packet.acknowledged = true;
        packet.ackFreeSpace = free;
        acks_.push_back({packet.messageNumber, free, length, reply.fromCommandPort});
    }
    packets_.push_back(std::move(packet));
    return reply;
}

std::size_t LaserCubeNetEmulator::discoveryRequests() const {
    std::lock_guard lock(mutex_);
    return discoveryRequests_;
}

std::vector<std::uint32_t> LaserCubeNetEmulator::rateCommands() const {
    std::lock_guard lock(mutex_);
    return rateCommands_;
}

std::vector<LaserCubeNetEmulator::DataPacket> LaserCubeNetEmulator::dataPackets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

// Swapping under one lock means a packet arriving meanwhile lands either in this result or in the
// next one.
std::vector<LaserCubeNetEmulator::DataPacket> LaserCubeNetEmulator::takeDataPackets() {
    std::lock_guard lock(mutex_);
    std::vector<DataPacket> out;
    out.swap(packets_);
    return out;
}

std::size_t LaserCubeNetEmulator::underruns() const {
    std::lock_guard lock(mutex_);
    return underruns_;
}

std::size_t LaserCubeNetEmulator::dataPacketCount() const {
    std::lock_guard lock(mutex_);
    return packets_.size();
}

std::vector<LaserCubeNetEmulator::AckSent> LaserCubeNetEmulator::acksSent() const {
    std::lock_guard lock(mutex_);
    return acks_;
}

std::size_t LaserCubeNetEmulator::ackCount() const {
    std::lock_guard lock(mutex_);
    return acks_.size();
}

std::size_t LaserCubeNetEmulator::malformedDatagrams() const {
    std::lock_guard lock(mutex_);
    return malformed_;
}

std::uint32_t LaserCubeNetEmulator::currentRate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

// Drains first, so it changes state and can itself record an underrun.
int LaserCubeNetEmulator::currentFill() {
    std::lock_guard lock(mutex_);
    drainLocked(platform::nowNs());
    return fillLocked();
}

// The handler shares ownership of the promise, so it outlives this call. Don't call it from the
// unit's own thread: the wait would block the thread that has to run the handler.
void LaserCubeNetEmulator::stallThreadFor(std::chrono::milliseconds duration) {
    if (!io_) return;
    auto held = std::make_shared<std::promise<void>>();
    auto isHeld = held->get_future();
    asio::post(io_->context, [held, duration] {
        held->set_value();
        std::this_thread::sleep_for(duration);
    });
    isHeld.wait();
}

// Buffer fill and rate are device state rather than records, so playback goes on undisturbed.
void LaserCubeNetEmulator::clearRecords() {
    std::lock_guard lock(mutex_);
    discoveryRequests_ = 0;
    rateCommands_.clear();
    packets_.clear();
    acks_.clear();
    malformed_ = 0;
}

}  // namespace orvane::test
