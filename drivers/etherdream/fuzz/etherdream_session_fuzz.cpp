// Runs a whole EtherDreamController session against a scripted unit: every
// reply it waits for (greeting, acknowledgements, refusals, nonsense, read
// failures) comes from the input, on an auto-advancing test clock. Beyond not
// crashing, each command it sends must be one it may send then:
//   - a known letter of the right length; a 'd' of 1..3640 points that fits
//     the buffer, sent only after a ready, prepared or playing status;
//   - a 'b' only after a ready, prepared status;
//   - after a refusal, or a status with an implausible rate, nothing but the
//     firmware query within 100 ms (the stop sent when the worker is told to
//     end is not held back), except after a 'd' refused while idle by a unit
//     that had acknowledged a 'd' while playing since its last such refusal:
//     it played our data and ran dry, and is restarted at once.
//
// Input: 8 header bytes (rate, capacity, revisions, announced maximum,
// flags), then 7 bytes per reply:
//   kind   bits 0-2 response a a a a F I ! raw; bit 3 echo another command;
//          bit 4 read times out; bit 5 connection reset
//   raw    the raw response or echoed byte
//   state  light engine (state % 5), playback (state / 5 % 5)
//   fullness (u16), rate selector, playback flags
// A connect consumes one byte (0 mod 8 refuses it).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "drivers/etherdream/etherdream_controller.hpp"
#include "drivers/etherdream/etherdream_transport.hpp"
#include "platform/clock.hpp"

using namespace orvane;
using namespace orvane::etherdream;

namespace {

constexpr std::int64_t kPaceNs = static_cast<std::int64_t>(EtherDreamController::kRetryPauseMs) * 1'000'000;
constexpr std::int64_t kSimulatedLimitNs = 1'000'000'000;

// The controller under test while its device loop runs on the harness
// thread. At the end of the script (or of the simulated time) the loop stops
// itself, so it does not run on through failed connects.
EtherDreamController* running = nullptr;
bool stopRequested = false;
void stopFromWorker() {
    stopRequested = true;
    if (running != nullptr) running->stopThread();  // from inside the loop: only ends it
}

// Simulated time that jumps to every deadline; ends the run once it has gone
// on long enough without the script.
class FuzzClock final : public platform::Clock {
public:
    std::int64_t nowNs() const override { return now_; }
    bool sleepUntil(std::int64_t deadlineNs, const platform::Interrupt* interrupt) override {
        if (interrupt != nullptr && interrupt->raised()) return false;
        now_ = std::max(now_, deadlineNs);
        if (now_ - start_ > kSimulatedLimitNs) {
            stopFromWorker();
            return false;
        }
        return true;
    }
    void reset() { start_ = now_; }

private:
    std::int64_t now_ = 1'000'000'000'000LL;
    std::int64_t start_ = 0;
};

FuzzClock& fuzzClock() {
    static FuzzClock clock;
    return clock;
}

struct Setup {
    std::uint32_t rate = 30000;
    int capacity = 1800;
    std::uint16_t hardwareRevision = 20;
    std::uint16_t softwareRevision = 3;
    int maxPointRate = 100000;
    bool verbose = false;
    int source = 0;  // 0 needMin, 1 needMax, 2 none
};

class ScriptedUnit final : public EtherDreamTransport {
public:
    ScriptedUnit(const std::uint8_t* data, std::size_t size, const Setup& setup)
        : data_(data), size_(size), setup_(setup) {}

    std::error_code connect(const asio::ip::address&, std::uint16_t, std::chrono::milliseconds) override {
        connected_ = false;
        if (at_ >= size_) return exhausted();
        if (data_[at_++] % 8 == 0) return std::make_error_code(std::errc::connection_refused);
        connected_ = true;
        expected_ = kCmdPing;
        haveStatus_ = false;
        paceFrom_ = 0;
        playedSinceRunDry_ = false;
        return {};
    }

    std::error_code writeAll(const std::uint8_t* data, std::size_t size) override {
        if (!connected_) return std::make_error_code(std::errc::not_connected);
        if (data == nullptr || size == 0) std::abort();
        check(data, size);
        expected_ = data[0];
        return {};
    }

    std::error_code readExact(std::uint8_t* out, std::size_t size, std::size_t* got) override {
        *got = 0;
        if (!connected_) return std::make_error_code(std::errc::not_connected);
        if (size == kVersionReplySize) {
            const std::size_t n = std::min(size, size_ - std::min(at_, size_));
            std::memcpy(out, data_ + at_, n);
            at_ += n;
            *got = n;
            if (n < size) return exhausted();
            return {};
        }
        if (size != kResponseSize) std::abort();
        if (size_ - std::min(at_, size_) < 7) return exhausted();
        const std::uint8_t* r = data_ + at_;
        at_ += 7;
        if (r[0] & 0x10) return std::make_error_code(std::errc::timed_out);
        if (r[0] & 0x20) {
            connected_ = false;
            return std::make_error_code(std::errc::connection_reset);
        }
        static constexpr std::uint8_t kResponses[] = {'a', 'a', 'a', 'a', 'F', 'I', '!'};
        EtherDreamResponse reply;
        reply.response = (r[0] & 7) == 7 ? r[1] : kResponses[r[0] & 7];
        reply.command = (r[0] & 0x08) ? r[1] : expected_;
        reply.status.lightEngineState = static_cast<std::uint8_t>(r[2] % 5);
        reply.status.playbackState = static_cast<std::uint8_t>(r[2] / 5 % 5);
        reply.status.bufferFullness = static_cast<std::uint16_t>(r[3] | (r[4] << 8));
        reply.status.pointRate = r[5] < 200 ? lastBeginRate_ : (r[5] < 240 ? 1'500'000u : r[5]);
        reply.status.playbackFlags = r[6];
        const auto bytes = encodeEtherDreamResponse(reply);
        std::memcpy(out, bytes.data(), bytes.size());
        *got = bytes.size();

        status_ = reply.status;
        haveStatus_ = true;
        const bool refused = reply.command == expected_ &&
                             (reply.response == 'F' || reply.response == 'I' || reply.response == '!');
        const bool ready = reply.status.lightEngineState == 0;
        const bool active = reply.status.playbackState == 1 || reply.status.playbackState == 2;
        const bool implausible = ready && active && reply.status.pointRate > safeMaxPointRate(setup_.maxPointRate);
        const bool ranDry = reply.command == expected_ && expected_ == kCmdData && reply.response == 'I' && ready &&
                            reply.status.playbackState == 0;
        const bool restartAtOnce = ranDry && playedSinceRunDry_;
        if (ranDry) playedSinceRunDry_ = false;
        if (reply.command == expected_ && expected_ == kCmdData && reply.response == 'a' &&
            reply.status.playbackState == 2)
            playedSinceRunDry_ = true;
        if ((refused && !restartAtOnce) || implausible) paceFrom_ = platform::nowNs();
        return {};
    }

    bool isConnected() override { return connected_; }
    bool isOpen() override { return connected_; }
    void close() override { connected_ = false; }

private:
    std::error_code exhausted() {
        connected_ = false;
        stopFromWorker();
        return std::make_error_code(std::errc::connection_reset);
    }

    void check(const std::uint8_t* data, std::size_t size) {
        const std::uint8_t command = data[0];
        const bool ready = haveStatus_ && status_.lightEngineState == 0;
        switch (command) {
            case kCmdPing:
            case kCmdClear:
            case kCmdPrepare:
            case kCmdStop:
            case kCmdVersion:
                if (size != 1) std::abort();
                break;
            case kCmdBegin:
                if (size != 7) std::abort();
                if (!ready || status_.playbackState != 1) std::abort();
                lastBeginRate_ = static_cast<std::uint32_t>(data[3] | (data[4] << 8) | (data[5] << 16)) |
                                 (static_cast<std::uint32_t>(data[6]) << 24);
                break;
            case kCmdData: {
                if (size < 3) std::abort();
                const std::size_t n = static_cast<std::size_t>(data[1] | (data[2] << 8));
                if (n == 0 || n > kMaxPointsPerData || size != 3 + n * kPointSize) std::abort();
                if (setup_.capacity <= 0 || n > static_cast<std::size_t>(setup_.capacity - 1)) std::abort();
                if (!ready || (status_.playbackState != 1 && status_.playbackState != 2)) std::abort();
                break;
            }
            default: std::abort();
        }
        // The firmware query is no retry; everything else waits after a
        // refusal or an implausible status.
        // The parting stop of a worker told to end is due at once.
        if (command != kCmdVersion && paceFrom_ != 0 && !stopRequested) {
            if (platform::nowNs() - paceFrom_ < kPaceNs) std::abort();
            paceFrom_ = 0;
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    Setup setup_;
    bool connected_ = false;
    std::uint8_t expected_ = kCmdPing;
    bool haveStatus_ = false;
    EtherDreamStatus status_{};
    std::uint32_t lastBeginRate_ = 30000;
    std::int64_t paceFrom_ = 0;
    bool playedSinceRunDry_ = false;  // a 'd' acknowledged while playing since the last run-dry refusal
};

Setup setupFrom(const std::uint8_t* h) {
    static constexpr std::uint32_t kRates[] = {30000, 100000, 1000, 0, 1'000'000, 45000, 2'000'000, 12345};
    static constexpr int kMaxRates[] = {100000, 0, 30000, 2'000'000};
    Setup s;
    s.rate = kRates[h[0] % 8];
    s.capacity = h[1] | (h[2] << 8);
    s.hardwareRevision = h[3];
    s.softwareRevision = h[4];
    s.maxPointRate = kMaxRates[h[5] % 4];
    s.verbose = (h[6] & 1) != 0;
    s.source = (h[6] >> 1) % 3;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool once = [] {
        log::setSinks([](std::string_view) {}, [](std::string_view) {});
        static platform::ScopedClockOverride useClock(fuzzClock());
        static core::ScopedControllerTiming timing(0, 2000);
        // A controller per input: its point buffer grows to the batches
        // instead of mapping a reservation for a second of points each time.
        core::setPointBufferReserve(0);
        return true;
    }();
    (void)once;
    if (size < 8) return 0;
    const Setup setup = setupFrom(data);

    EtherDreamControllerInfo info;
    info.controllerType = "EtherDream";
    info.id = "fuzz";
    info.ipAddress = "127.0.0.1";
    info.port = 7765;
    info.bufferCapacity = setup.capacity;
    info.maxPointRate = setup.maxPointRate;
    info.hardwareRevision = setup.hardwareRevision;
    info.softwareRevision = setup.softwareRevision;

    fuzzClock().reset();
    stopRequested = false;
    auto controller = std::make_shared<EtherDreamController>(info,
                                                             std::make_unique<ScriptedUnit>(data + 8, size - 8, setup));
    controller->setVerbose(setup.verbose);
    controller->setOutputEnabled(true);
    controller->setPointRate(setup.rate);
    if (setup.source != 2) {
        const bool most = setup.source == 1;
        controller->setPointCallback([most](const core::PointFillRequest& request, ::orvane::core::PointBatch& out) {
            const std::uint64_t n = most ? request.needMax : request.needMin;
            for (std::uint64_t k = 0; k < n; ++k) out.push_back(core::LaserPoint{0.5f, -0.5f, 1, 1, 1, 1, 0, 0});
        });
    }
    (void)controller->connect(info);
    stopRequested = false;  // the connect above may have used the whole script
    fuzzClock().reset();
    // The device loop runs here rather than on a worker thread: a thread per
    // input cost more than the session itself.
    running = controller.get();
    controller->runWorkerHere();
    running = nullptr;
    controller->close();
    return 0;
}
