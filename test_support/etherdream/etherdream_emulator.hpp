#pragma once
// An Ether Dream in miniature, on loopback. It accepts one TCP connection at a
// time, greets it with its status, and answers the single-letter commands the
// way the device does: 'p' takes an idle stream to prepared, 'd' appends to a
// buffer of the announced capacity (refused while idle or when the points do
// not fit), 'b' starts playback, which drains the buffer at the given rate on
// the process clock (platform::steadyClock), and running dry ends in idle with
// the underflow flag. It can broadcast its 36-byte announcement, and it has
// fault knobs for the failures the controller must survive. Everything it
// receives is recorded for assertions.
//
// An emulator may own its own loopback address (127.0.0.2, 127.0.0.3, ...):
// the listener binds it and broadcasts leave from it, so several units
// coexist on one machine.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/etherdream/etherdream_protocol.hpp"

namespace orvane::test {

struct EtherDreamEmulatorConfig {
    std::string address = "127.0.0.1";
    std::uint16_t tcpPort = 0;  // 0 = any free port
    std::array<std::uint8_t, 6> mac{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
    std::uint16_t hardwareRevision = 30;
    std::uint16_t softwareRevision = 3;
    std::uint16_t bufferCapacity = 1800;
    std::uint32_t maxPointRate = 100000;
    std::string firmwareVersion = "v1.2";  // reply to 'v'; empty = 32 NUL bytes
    // Broadcasts: destination port 0 = none. With an interval of 0 they are
    // only sent by broadcastNow().
    std::uint16_t broadcastPort = 0;
    std::string broadcastAddress = "127.255.255.255";
    int broadcastIntervalMs = 0;
    bool listen = true;  // false: broadcasts only
    // Runs the unit's thread at a raised priority (best effort), so that a
    // loaded host delays the unit less than the driver under test: a real
    // unit does not share the host's processors.
    bool raisePriority = false;
    // Plays the buffer down to the moment the kernel received each command
    // (its receive time stamp) instead of the moment the unit's thread got
    // to it: a real unit has its own processor, so a host that delays this
    // thread must not make it run dry while its next command already waits.
    // Real clock only (the stamp is not on the clock seam); Linux only.
    bool judgeAtArrival = false;
};

struct EtherDreamReceivedCommand {
    std::uint8_t command = 0;
    std::size_t connection = 0;  // 1-based connection the command came on
    std::size_t points = 0;      // 'd': point count
    std::uint32_t rate = 0;      // 'b': requested rate
    std::uint8_t playbackBefore = 0;
    std::uint16_t fullnessBefore = 0;
    std::uint32_t rateBefore = 0;  // playback rate when it arrived
    std::uint8_t reply = 0;        // response byte sent (0 = none)
    bool accepted = false;         // acknowledged and applied
    std::int64_t timeNs = 0;       // arrival on the clock seam
    // When its first byte reached the unit: the kernel's receive time with
    // judgeAtArrival, else when the unit's thread read it; same clock.
    std::int64_t firstByteNs = 0;
};

// Playback running dry: the moment the last point was due to play, and when
// the unit noticed (its next look at the buffer), both on the clock seam.
struct EtherDreamUnderrun {
    std::int64_t dryNs = 0;
    std::int64_t seenNs = 0;
};

// Everything received since the last take, commands and accepted points in
// the order they came.
struct EtherDreamRecords {
    std::vector<EtherDreamReceivedCommand> commands;
    std::vector<etherdream::EtherDreamPoint> points;
    std::vector<EtherDreamUnderrun> underruns;
    std::vector<etherdream::EtherDreamPoint> played;
};

struct EtherDreamEmulatorStats {
    std::size_t connections = 0;
    std::size_t underruns = 0;         // playback ran dry
    std::size_t dataWhilePlaying = 0;  // 'd' commands that arrived while playing
    long long fullnessSumAtData = 0;   // sum of the fullness each of them found
    int minFullnessAtData = -1;        // smallest such fullness (-1 = none)
    int maxFullnessAtData = -1;
    std::size_t overflows = 0;  // 'd' refused because it did not fit
};

class EtherDreamEmulator {
public:
    explicit EtherDreamEmulator(EtherDreamEmulatorConfig config = {});
    ~EtherDreamEmulator();
    EtherDreamEmulator(const EtherDreamEmulator&) = delete;
    EtherDreamEmulator& operator=(const EtherDreamEmulator&) = delete;

    const EtherDreamEmulatorConfig& config() const;
    std::uint16_t tcpPort() const;
    const std::string& address() const;

    // Sends one announcement now (needs a broadcast port).
    void broadcastNow();
    // Stops the periodic announcements (the unit "falls silent").
    void stopBroadcasting();
    // Drops the current connection, as a device that lost its link.
    void dropConnection();

    // --- fault knobs (each takes effect for the next command) ---
    void setGreeting(bool sendGreeting);
    // Greets with this response byte instead of 'a' (a refused greeting).
    void setGreetingResponse(std::uint8_t response);
    // Reads commands but never answers.
    void setSilent(bool silent);
    // Answers `command` (0 = every command) only after `delayMs` of real
    // time, the next `times` times (-1 = until changed).
    void setReplyDelay(std::uint8_t command, int delayMs, int times = -1);
    // Refuses `command` with `response` ('F', 'I', '!') the next `times`
    // times (-1 = always).
    void refuseCommand(std::uint8_t command, std::uint8_t response, int times = 1);
    // Acknowledges `command` once, echoing `echoed` instead.
    void echoWrongCommand(std::uint8_t command, std::uint8_t echoed);
    // Answers `command` once with an unknown response byte.
    void sendUnknownResponse(std::uint8_t command, std::uint8_t response);
    // Closes the connection once after `count` more commands.
    void closeAfterCommands(int count);
    // Reports this point rate while prepared or playing, in the next
    // `replies` replies (-1 = until changed; rate 0 = the real one).
    void setReportedRate(std::uint32_t rate, int replies = -1);
    // A stuck playback engine: the buffer stops draining and 'c' and 's' no
    // longer leave playback.
    void setPlaybackStuck(bool stuck);
    // Raises the emergency stop: light engine estop, playback idle, buffer
    // cleared; 'c' lifts it unless it is latched.
    void emergencyStop(bool latched = false);
    // Sets the light engine state directly (warmup, cooldown...).
    void setLightEngineState(std::uint8_t state);
    // Sets the playback state directly (for example paused).
    void setPlaybackState(std::uint8_t state);
    // The buffer runs dry at once: playback idle with the underflow flag.
    void runDry();
    // Playback runs dry before every command it meets, as a unit that plays
    // far faster than it was told.
    void setRunsDry(bool on);
    // A host late by all the unit holds, once: before the `nth` next 'd'
    // (1 = the next) the unit plays out its buffer and runs dry, so it
    // refuses that 'd' as idle with the underflow flag.
    void runDryBeforeData(int nth);
    // Refuses 'd' that does not fit with this byte ('F' by default).
    void setOverflowResponse(std::uint8_t response);
    // Holds the unit's thread (a late reader) until resumeThread(); returns
    // once it is held. Commands sent meanwhile wait in the socket.
    void holdThread();
    void resumeThread();

    // --- what the unit saw ---
    std::vector<EtherDreamReceivedCommand> commands() const;
    std::vector<std::uint8_t> commandLetters() const;
    std::vector<etherdream::EtherDreamPoint> points() const;  // accepted 'd' points, in order
    // Points that played, in order: what a stop, a clear or runDry() threw
    // away never did.
    std::vector<etherdream::EtherDreamPoint> playedPoints() const;
    etherdream::EtherDreamStatus status() const;  // current status, drained to now
    EtherDreamEmulatorStats stats() const;
    bool connected() const;
    void clearRecords();
    // Hands over and clears the commands and points in one step (the
    // statistics stay), so a poller never loses what came in between.
    EtherDreamRecords takeRecords();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::test
