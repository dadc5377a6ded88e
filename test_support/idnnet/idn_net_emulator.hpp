#pragma once
// A miniature IDN network controller on a loopback address: it answers
// IDN-Hello scans, service map requests and pings on its IDN-Hello port, the
// firmware query on its management port, and plays the wave stream of its
// laser services. Incoming stream messages are read by the IDN-Stream layout
// alone (message header, channel configuration, descriptor tags, sample chunk
// header), independently of the sender's code, so a layout slip on the sending
// side shows up here as wrong values.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "test_support/held_clock.hpp"

namespace orvane::test {

struct IdnEmulatedService {
    std::uint8_t id = 1;
    std::uint8_t type = 0x80;
    std::string name;
};

struct IdnNetEmulatorOptions {
    std::string bindAddress = "127.0.0.1";
    std::string hostName = "emu-host";
    std::array<std::uint8_t, 16> unitId{0x07, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
    std::vector<IdnEmulatedService> services{{1, 0x80, "Laser A"}};
    bool answerScans = true;
    bool answerPings = true;
    // Raw bytes sent back to a firmware query; none = no answer.
    std::optional<std::vector<std::uint8_t>> firmwareReply;
};

// One decoded sample; positions in offset form (0 = left/bottom), like the
// sender's points.
struct IdnEmulatedSample {
    std::uint16_t x = 0, y = 0, r = 0, g = 0, b = 0, i = 0;
    friend bool operator==(const IdnEmulatedSample&, const IdnEmulatedSample&) = default;
};

struct IdnEmulatedMessage {
    std::uint8_t command = 0;
    std::uint16_t packetSequence = 0;
    std::uint8_t channel = 0;
    std::uint8_t chunkType = 0;
    std::uint32_t timestampUs = 0;
    bool hasConfig = false;
    std::uint8_t configFlags = 0;
    std::uint8_t serviceId = 0;
    std::uint8_t serviceMode = 0;
    std::vector<std::uint16_t> descriptors;
    std::uint32_t durationUs = 0;
    std::size_t sampleCount = 0;
    std::size_t datagramBytes = 0;
    bool malformed = false;
};

class IdnNetEmulator {
public:
    explicit IdnNetEmulator(IdnNetEmulatorOptions options = {});
    ~IdnNetEmulator();
    IdnNetEmulator(const IdnNetEmulator&) = delete;
    IdnNetEmulator& operator=(const IdnNetEmulator&) = delete;

    bool start();
    void stop();

    const IdnNetEmulatorOptions& options() const { return options_; }
    std::uint16_t port() const { return port_; }
    std::uint16_t managementPort() const { return managementPort_; }

    void setAnswerPings(bool on) { answerPings_.store(on); }
    void setAnswerScans(bool on) { answerScans_.store(on); }

    // Everything received on the IDN-Hello port, as sent.
    std::vector<std::vector<std::uint8_t>> datagrams() const;
    std::vector<IdnEmulatedMessage> messages() const;
    std::vector<IdnEmulatedSample> samples() const;
    std::size_t sampleCount() const;
    // True while no request waits in its sockets and none is being answered:
    // everything it was sent so far has had its reply.
    bool idle() const;
    int scanRequests() const;
    int pingRequests() const;
    int firmwareQueries() const;
    // Wave chunks whose timestamp is not the end of the previous one.
    int timestampDiscontinuities() const;

private:
    void serve();
    void handleHello(const std::uint8_t* data, std::size_t size, const void* peer, unsigned peerLength);
    void handleStream(const std::uint8_t* data, std::size_t size, std::uint8_t command, std::uint16_t sequence);

    IdnNetEmulatorOptions options_;
    std::atomic<bool> answerPings_;
    std::atomic<bool> answerScans_;
    int helloSocket_ = -1;
    int managementSocket_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t managementPort_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> busy_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> datagrams_;
    std::vector<IdnEmulatedMessage> messages_;
    std::vector<IdnEmulatedSample> samples_;
    int scans_ = 0;
    int pings_ = 0;
    int firmwareQueries_ = 0;
    int discontinuities_ = 0;
    bool haveExpected_ = false;
    std::uint32_t expectedTimestamp_ = 0;
    std::array<std::vector<std::uint16_t>, 64> channelDescriptors_;
};

// Runs `call` on a clock that stands still while any of the emulators still
// has a request to answer, so a scan or reply window cannot close on an
// emulator that a loaded machine schedules late.
template <class Call>
auto served(std::initializer_list<const IdnNetEmulator*> emulators, Call&& call) {
    const std::vector<const IdnNetEmulator*> all(emulators);
    HeldClock clock([&all] { return std::any_of(all.begin(), all.end(), [](auto* e) { return !e->idle(); }); });
    platform::ScopedClockOverride useClock(clock);
    return call();
}

}  // namespace orvane::test
