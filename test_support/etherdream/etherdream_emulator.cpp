/*
 * Plays the part of an Ether Dream unit: it takes commands from one host at a time over TCP, keeps
 * a simulated point buffer and broadcasts its status over UDP. On the io thread a command goes
 * from readCommand through respond, handle and apply to encode, and the next is read once the
 * reply is out. No timer drives playback; advance() works out from the clock what has played
 * whenever the state is needed. Sockets and the session belong to the io thread, so other threads
 * post work to it, while device state, knobs and records are shared under `mutex`.
 */
#include "test_support/etherdream/etherdream_emulator.hpp"

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "platform/thread_priority.hpp"

#if defined(__linux__)
#include <sys/socket.h>

#include <cerrno>

#include "test_support/arrival_stamp.hpp"
#endif

namespace orvane::test {

using etherdream::EtherDreamPoint;
using etherdream::EtherDreamResponse;
using etherdream::EtherDreamStatus;
using etherdream::LightEngineState;
using etherdream::PlaybackState;

namespace {
constexpr std::uint8_t kIdle = static_cast<std::uint8_t>(PlaybackState::Idle);
constexpr std::uint8_t kPrepared = static_cast<std::uint8_t>(PlaybackState::Prepared);
constexpr std::uint8_t kPlaying = static_cast<std::uint8_t>(PlaybackState::Playing);
constexpr std::uint8_t kReady = static_cast<std::uint8_t>(LightEngineState::Ready);
constexpr std::uint8_t kEstop = static_cast<std::uint8_t>(LightEngineState::EmergencyStop);
}  // namespace

struct EtherDreamEmulator::Impl {
    // One host's connection. Pending handlers hold it by shared pointer, so the buffers they read
    // into or write from outlive the session's replacement or end.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(asio::ip::tcp::socket s, std::size_t index) : socket(std::move(s)), connection(index) {}
        asio::ip::tcp::socket socket;
        std::size_t connection;
        std::uint8_t command = 0;
        // The command byte, then its parameters: two bytes for data, six for begin. Bytes of an
        // earlier command may remain behind a shorter one.
        std::array<std::uint8_t, 8> header{};
        std::vector<std::uint8_t> payload;
        // A pending write refers to these bytes, so they must not change until it completes; the
        // next command is read after that.
        std::vector<std::uint8_t> reply;
        std::unique_ptr<asio::steady_timer> delay;
        std::int64_t firstByteNs = 0;
        // Cleared by closeSession. A reply or read that comes up later checks it and stops.
        bool open = true;
    };

    explicit Impl(EtherDreamEmulatorConfig c)
        : cfg(std::move(c)), work(asio::make_work_guard(io)), acceptor(io), udp(io), broadcastTimer(io) {}

    EtherDreamEmulatorConfig cfg;
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, as with neither listening nor
    // broadcasting. The destructor releases it.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    asio::ip::tcp::acceptor acceptor;
    asio::ip::udp::socket udp;
    asio::steady_timer broadcastTimer;
    std::thread thread;
    // Set in the constructor before the io thread starts and not changed afterwards, so it is read
    // without a lock.
    std::uint16_t boundPort = 0;
    std::shared_ptr<Session> session;  // io thread only
    bool closing = false;              // io thread only: the emulator is going away
    std::atomic<bool> isConnected{false};
    // holdThread/resumeThread
    std::mutex holdMutex;
    // Serves both directions, the parked io thread and the caller waiting for it to park, hence
    // notify_all.
    std::condition_variable holdCv;
    bool held = false;
    bool holdWanted = false;

    mutable std::mutex mutex;  // guards everything below
    EtherDreamStatus st;
    std::int64_t anchorNs = 0;
    // Points due since `anchorNs`. Counting from a fixed start keeps the fractions lost in
    // rounding from adding up over many calls.
    std::uint64_t playedSinceAnchor = 0;
    bool estopLatched = false;
    std::size_t connectionCount = 0;
    // knobs
    bool greeting = true;
    std::uint8_t greetingResponse = etherdream::kRespAck;
    bool runsDry = false;
    // Counts down on data commands; the one that brings it to 0 meets a dry buffer. 0 is off.
    int dryBeforeData = 0;
    bool silent = false;
    // 0 stands for every command.
    std::uint8_t delayCommand = 0;
    int delayMs = 0;
    // Negative means without limit; so it does for `refuseTimes` and `reportedRateReplies`.
    int delayTimes = 0;
    std::uint8_t refuseCmd = 0, refuseWith = 0;
    int refuseTimes = 0;
    // This pair and the next work once: a match sets the command back to 0, which is off.
    std::uint8_t wrongEchoFor = 0, wrongEchoWith = 0;
    std::uint8_t unknownFor = 0, unknownWith = 0;
    int closeAfter = 0;
    std::uint32_t reportedRate = 0;
    int reportedRateReplies = 0;
    // While set, time does not move playback on, and clear and stop leave it as it is.
    bool stuck = false;
    std::uint8_t overflowResponse = etherdream::kRespFull;
    // records
    std::vector<EtherDreamReceivedCommand> received;
    std::vector<EtherDreamPoint> receivedPoints;
    std::vector<EtherDreamUnderrun> underrunRecords;
    EtherDreamEmulatorStats stats;
    // The points the buffer holds, oldest first, and those that played.
    std::deque<EtherDreamPoint> buffered;
    std::vector<EtherDreamPoint> played;

    // Moves the oldest points from the buffer to the played record. The caller keeps
    // `bufferFullness` in step.
    void playLocked(std::uint64_t count) {
        count = std::min<std::uint64_t>(count, buffered.size());
        played.insert(played.end(), buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(count));
        buffered.erase(buffered.begin(), buffered.begin() + static_cast<std::ptrdiff_t>(count));
    }

    // Plays the buffer up to `until` (0 = now); earlier than a previous
    // call changes nothing. Caller holds the mutex.
    void advance(std::int64_t until = 0) {
        if (st.playbackState != kPlaying || stuck) return;
        const std::int64_t now = until != 0 ? until : platform::nowNs();
        if (now <= anchorNs) return;
        // At 30000 points a second, 10 ms after the anchor, 300 points are due. With 240 counted
        // before and 50 in the buffer, 50 of the 60 new ones play, and the buffer is dated dry at
        // point 290, 9.67 ms after the anchor.
        const auto due = static_cast<std::uint64_t>(static_cast<long double>(now - anchorNs) * st.pointRate / 1e9L);
        // A rate of 0 ends here too, as nothing is ever due, so the division by the rate below is
        // not reached.
        if (due <= playedSinceAnchor) return;
        const std::uint64_t delta = due - playedSinceAnchor;
        const std::uint64_t played = std::min<std::uint64_t>(delta, st.bufferFullness);
        const std::uint64_t lastDue = playedSinceAnchor + played;
        playedSinceAnchor = due;
        st.bufferFullness = static_cast<std::uint16_t>(st.bufferFullness - played);
        st.pointCount += static_cast<std::uint32_t>(played);
        playLocked(played);
        // Playing the very last point already counts as running dry, even when no further point
        // was due.
        if (st.bufferFullness == 0) {
            const auto dry = anchorNs +
                             static_cast<std::int64_t>(static_cast<long double>(lastDue) * 1e9L / st.pointRate);
            runDryLocked(dry);
        }
    }

    // Records when the buffer ran dry and when that was noticed, which can be much later. Points
    // still buffered are dropped without counting as played, and the point rate stays, unlike in
    // stopPlaybackLocked. Caller holds the mutex.
    void runDryLocked(std::int64_t dryNs = 0) {
        const std::int64_t now = platform::nowNs();
        underrunRecords.push_back({dryNs != 0 ? dryNs : now, now});
        st.playbackState = kIdle;
        st.bufferFullness = 0;
        buffered.clear();
        st.playbackFlags |= etherdream::kPlaybackFlagUnderflow;
        ++stats.underruns;
    }

    // An orderly stop: it drops the buffered points but records no underrun and raises no
    // underflow flag.
    void stopPlaybackLocked() {
        st.playbackState = kIdle;
        st.bufferFullness = 0;
        buffered.clear();
        st.pointRate = 0;
    }

    // The false rate goes into a copy, so playback keeps its true one. `consume` is set for
    // replies to the host; broadcasts and status() show the false rate without using up its count.
    EtherDreamStatus reportedStatusLocked(bool consume = false) {
        advance();
        EtherDreamStatus s = st;
        if (reportedRate != 0 && reportedRateReplies != 0 &&
            (s.playbackState == kPrepared || s.playbackState == kPlaying)) {
            s.pointRate = reportedRate;
            if (consume && reportedRateReplies > 0) --reportedRateReplies;
        }
        return s;
    }

    // Caller holds the mutex. The status is brought up to the present here, so it can show fewer
    // points than the command was judged against.
    std::vector<std::uint8_t> encode(std::uint8_t response, std::uint8_t command) {
        EtherDreamResponse r;
        r.response = response;
        r.command = command;
        r.status = reportedStatusLocked(true);
        const auto bytes = etherdream::encodeEtherDreamResponse(r);
        return {bytes.begin(), bytes.end()};
    }

    // Applies one complete command; returns the reply bytes (empty = none).
    std::vector<std::uint8_t> handle(Session& s) {
        std::lock_guard lock(mutex);
        // The unit meets the command when it arrived; it plays on to now
        // when it answers.
        advance(cfg.judgeAtArrival ? s.firstByteNs : 0);
        if (runsDry && st.playbackState == kPlaying) runDryLocked();
        // The countdown runs on data commands in any playback state, but the buffer runs dry only
        // if the unit is playing when it ends. With 3 set, two data commands pass and the third is
        // hit.
        if (s.command == etherdream::kCmdData && dryBeforeData > 0 && --dryBeforeData == 0 &&
            st.playbackState == kPlaying) {
            // Here the rest of the buffer counts as played. This must come before runDryLocked,
            // which empties the buffer.
            st.pointCount += st.bufferFullness;
            playLocked(buffered.size());
            runDryLocked();
        }
        EtherDreamReceivedCommand rec;
        rec.command = s.command;
        rec.connection = s.connection;
        // Taken before apply() changes the state, but after any forced underrun above.
        rec.playbackBefore = st.playbackState;
        rec.fullnessBefore = st.bufferFullness;
        rec.rateBefore = st.pointRate;
        rec.timeNs = platform::nowNs();
        rec.firstByteNs = s.firstByteNs;
        if (s.command == etherdream::kCmdData && s.header.size() >= 3)
            rec.points = static_cast<std::size_t>(s.header[1] | (s.header[2] << 8));
        // The rate is in bytes 3 to 6, lowest first: 0x30 0x75 0 0 is 30000.
        if (s.command == etherdream::kCmdBegin)
            rec.rate = static_cast<std::uint32_t>(s.header[3] | (s.header[4] << 8) | (s.header[5] << 16) |
                                                  (static_cast<std::uint32_t>(s.header[6]) << 24));

        std::vector<std::uint8_t> reply;
        // A silent unit records the command but does not apply it. The empty reply makes respond()
        // go on without writing.
        if (silent) {
            received.push_back(rec);
            return reply;
        }
        // A refused command does not reach apply(), so the device state stays as it was. A data
        // command's payload has been read by now, which keeps the stream in step.
        if (refuseTimes != 0 && s.command == refuseCmd) {
            if (refuseTimes > 0) --refuseTimes;
            reply = encode(refuseWith, s.command);
        } else if (s.command == etherdream::kCmdVersion) {
            // The version reply is bare text filled up with zeros and carries no status. Longer
            // text is cut at the fixed size.
            reply.assign(etherdream::kVersionReplySize, 0);
            std::memcpy(reply.data(), cfg.firmwareVersion.data(),
                        std::min(cfg.firmwareVersion.size(), etherdream::kVersionReplySize));
        } else {
            const std::uint8_t response = apply(s, rec);
            // Holds the unit's own verdict, while `rec.reply` below holds the byte sent. With an
            // unknown response set, a command can be accepted and still be answered with an odd
            // byte.
            rec.accepted = response == etherdream::kRespAck;
            std::uint8_t echoed = s.command;
            std::uint8_t byte = response;
            if (wrongEchoFor != 0 && wrongEchoFor == s.command) {
                echoed = wrongEchoWith;
                wrongEchoFor = 0;
            }
            if (unknownFor != 0 && unknownFor == s.command) {
                byte = unknownWith;
                unknownFor = 0;
            }
            reply = encode(byte, echoed);
        }
        rec.reply = reply.empty() ? 0 : reply[0];
        received.push_back(rec);
        return reply;
    }

    // Device behaviour of one command; returns the response byte.
    std::uint8_t apply(Session& s, EtherDreamReceivedCommand& rec) {
        const bool estop = st.lightEngineState == kEstop;
        switch (s.command) {
            case etherdream::kCmdPing: return etherdream::kRespAck;
            case etherdream::kCmdClear:
                // Lifts the emergency stop and the underflow flag and leaves
                // playback idle.
                if (estop && estopLatched) return etherdream::kRespStop;
                if (estop) st.lightEngineState = kReady;
                if (!stuck) stopPlaybackLocked();
                st.playbackFlags &= static_cast<std::uint16_t>(~etherdream::kPlaybackFlagUnderflow);
                return etherdream::kRespAck;
            case etherdream::kCmdStop:
                if (!stuck) stopPlaybackLocked();
                return etherdream::kRespAck;
            case etherdream::kCmdPrepare:
                if (estop) return etherdream::kRespStop;
                // Prepare needs a ready light engine and idle playback, so a second prepare in a
                // row is refused.
                if (st.lightEngineState != kReady || st.playbackState != kIdle) return etherdream::kRespInvalid;
                st.playbackState = kPrepared;
                st.bufferFullness = 0;
                buffered.clear();
                st.playbackFlags &= static_cast<std::uint16_t>(~etherdream::kPlaybackFlagUnderflow);
                return etherdream::kRespAck;
            case etherdream::kCmdBegin:
                if (estop) return etherdream::kRespStop;
                if (st.playbackState != kPrepared) return etherdream::kRespInvalid;
                st.playbackState = kPlaying;
                st.pointRate = rec.rate;
                // Playback starts when begin is handled, not when it arrived. A command that
                // arrived before this moment finds nothing due in advance().
                anchorNs = platform::nowNs();
                playedSinceAnchor = 0;
                return etherdream::kRespAck;
            case etherdream::kCmdData: {
                if (estop) return etherdream::kRespStop;
                if (st.playbackState == kIdle) return etherdream::kRespInvalid;
                const std::size_t n = rec.points;
                if (st.playbackState == kPlaying) {
                    ++stats.dataWhilePlaying;
                    stats.fullnessSumAtData += st.bufferFullness;
                    const int f = st.bufferFullness;
                    // A negative minimum means that no data command has been measured yet.
                    stats.minFullnessAtData = stats.minFullnessAtData < 0 ? f : std::min(stats.minFullnessAtData, f);
                    stats.maxFullnessAtData = std::max(stats.maxFullnessAtData, f);
                }
                // One place always stays free: with a capacity of 1800 and 1500 points held, 299
                // more fit and 300 are refused. A block is taken whole or not at all, so a refused
                // one leaves no points in the records.
                if (st.bufferFullness + n + 1 > cfg.bufferCapacity) {
                    ++stats.overflows;
                    return overflowResponse;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    receivedPoints.push_back(
                        etherdream::readEtherDreamPoint(s.payload.data() + k * etherdream::kPointSize));
                    buffered.push_back(receivedPoints.back());
                }
                st.bufferFullness = static_cast<std::uint16_t>(st.bufferFullness + n);
                return etherdream::kRespAck;
            }
            default: return etherdream::kRespInvalid;
        }
    }

    // --- io thread ---
    void startAccept() {
        acceptor.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            // A connection accepted just before the close was queued: a
            // session for it would keep the io thread waiting on its peer.
            if (closing) return;
            if (ec) {
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
                // Any other failure costs just this one connection, and the listener goes on.
                startAccept();
                return;
            }
            // A new host displaces the old one. The old session is closed without endSession, so
            // the playback state carries over; its pending handlers then fail and find that
            // `session` is no longer theirs.
            if (session) closeSession(*session);
            std::size_t index;
            bool sendGreeting;
            {
                std::lock_guard lock(mutex);
                index = ++connectionCount;
                stats.connections = connectionCount;
                sendGreeting = greeting && !silent;
            }
            socket.set_option(asio::ip::tcp::no_delay(true));
            std::error_code ignored;
            // readCommandByte reads directly and relies on getting would_block rather than waiting
            // on the io thread.
            socket.non_blocking(true, ignored);
#if defined(__linux__)
            if (cfg.judgeAtArrival) {
                const int on = 1;
                ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            }
#endif
            session = std::make_shared<Session>(std::move(socket), index);
            isConnected = true;
            auto s = session;
            // With a greeting, the first command is read after the greeting has gone out, because
            // both use `reply`.
            if (sendGreeting) {
                {
                    std::lock_guard lock(mutex);
                    s->reply = encode(greetingResponse, etherdream::kCmdPing);
                }
                asio::async_write(s->socket, asio::buffer(s->reply), [this, s](std::error_code wec, std::size_t) {
                    if (wec) return endSession(s);
                    readCommand(s);
                });
            } else {
                readCommand(s);
            }
            // Accepts again while this session lasts, which is what lets the next host displace
            // it.
            startAccept();
        });
    }

    // Ends the connection but leaves `session` and playback to the caller. A second call does
    // nothing.
    void closeSession(Session& s) {
        if (!s.open) return;
        s.open = false;
        std::error_code ignored;
        s.socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        s.socket.close(ignored);
        if (s.delay) s.delay->cancel();
    }

    // `s` may be `session` itself, as in dropConnection, so it must not be used after the reset
    // below.
    void endSession(const std::shared_ptr<Session>& s) {
        closeSession(*s);
        // A session already displaced by a newer host must not stop that host's playback.
        if (session == s) {
            session.reset();
            isConnected = false;
            // The unit stops playing when its host goes away.
            std::lock_guard lock(mutex);
            // Points due up to now go to the played record before the stop drops the rest.
            advance();
            stopPlaybackLocked();
        }
    }

    // Reads the command byte with the time it reached the unit. Returns
    // false when nothing is there yet; sets `ec` on end of stream or error.
    bool readCommandByte(Session& s, std::error_code& ec) {
#if defined(__linux__)
        if (cfg.judgeAtArrival) {
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))] = {};
            iovec io{s.header.data(), 1};
            msghdr msg{};
            msg.msg_iov = &io;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(s.socket.native_handle(), &msg, MSG_DONTWAIT);
            // An interrupted call counts as nothing there yet, and the caller waits again.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
            if (n < 0) {
                ec = std::error_code(errno, std::system_category());
                return true;
            }
            if (n == 0) {
                ec = asio::error::eof;
                return true;
            }
            s.firstByteNs = kernelArrivalNs(msg);
            return true;
        }
#endif
        std::size_t n = s.socket.read_some(asio::buffer(s.header.data(), 1), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            // Would-block is no failure, so the error is cleared and the caller waits once more.
            ec = {};
            return false;
        }
        if (!ec && n == 0) return false;
        s.firstByteNs = platform::nowNs();
        return true;
    }

    // Waits until something can be read, takes the command byte alone so that its arrival is
    // dated, then reads as many bytes as that command carries. Unknown bytes count as commands
    // without parameters and go to respond() too.
    void readCommand(const std::shared_ptr<Session>& s) {
        if (!s->open) return;
        s->socket.async_wait(asio::socket_base::wait_read, [this, s](std::error_code ec) {
            if (ec) return endSession(s);
            if (!readCommandByte(*s, ec)) return readCommand(s);
            if (ec) return endSession(s);
            s->command = s->header[0];
            if (s->command == etherdream::kCmdBegin) {
                asio::async_read(s->socket, asio::buffer(s->header.data() + 1, 6),
                                 [this, s](std::error_code ec2, std::size_t) {
                                     if (ec2) return endSession(s);
                                     respond(s);
                                 });
            } else if (s->command == etherdream::kCmdData) {
                asio::async_read(s->socket, asio::buffer(s->header.data() + 1, 2),
                                 [this, s](std::error_code ec2, std::size_t) {
                                     if (ec2) return endSession(s);
                                     const std::size_t n = static_cast<std::size_t>(s->header[1] | (s->header[2] << 8));
                                     // Sized from the count in the header, so apply() finds all
                                     // the points it was promised. A count of 0 reads nothing and
                                     // is answered like any other.
                                     s->payload.resize(n * etherdream::kPointSize);
                                     asio::async_read(s->socket, asio::buffer(s->payload),
                                                      [this, s](std::error_code ec3, std::size_t) {
                                                          if (ec3) return endSession(s);
                                                          respond(s);
                                                      });
                                 });
            } else {
                respond(s);
            }
        });
    }

    void respond(const std::shared_ptr<Session>& s) {
        // The command takes effect before any delay: a delayed reply is late, but its status is
        // the one from before the wait.
        s->reply = handle(*s);
        int wait = 0;
        bool closeNow = false;
        {
            std::lock_guard lock(mutex);
            if (delayMs > 0 && delayTimes != 0 && (delayCommand == 0 || delayCommand == s->command)) {
                wait = delayMs;
                if (delayTimes > 0) --delayTimes;
            }
            // The command that ends the countdown is still answered, and afterWrite closes the
            // connection behind its reply.
            if (closeAfter > 0 && --closeAfter == 0) closeNow = true;
        }
        auto afterWrite = [this, s, closeNow](std::error_code ec, std::size_t) {
            if (ec || closeNow) return endSession(s);
            readCommand(s);
        };
        auto send = [s, afterWrite]() {
            // The session can close during the delay with the timer's handler already queued,
            // where cancelling comes too late.
            if (!s->open) return;
            if (s->reply.empty()) return afterWrite({}, 0);
            asio::async_write(s->socket, asio::buffer(s->reply), afterWrite);
        };
        if (wait > 0) {
            // The session owns the timer so that closeSession can cancel it. One is enough, as no
            // further command is read before the reply is out.
            s->delay = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(wait));
            s->delay->async_wait([send](std::error_code ec) {
                if (!ec) send();
            });
        } else {
            send();
        }
    }

    void sendBroadcast() {
        if (cfg.broadcastPort == 0 || !udp.is_open()) return;
        etherdream::EtherDreamBroadcast b;
        b.mac = cfg.mac;
        b.hardwareRevision = cfg.hardwareRevision;
        b.softwareRevision = cfg.softwareRevision;
        b.bufferCapacity = cfg.bufferCapacity;
        b.maxPointRate = cfg.maxPointRate;
        {
            std::lock_guard lock(mutex);
            // Taken without `consume`, so a broadcast does not use up a false rate meant for
            // replies.
            b.status = reportedStatusLocked();
        }
        const auto bytes = etherdream::encodeEtherDreamBroadcast(b);
        std::error_code ec;
        udp.send_to(asio::buffer(bytes),
                    asio::ip::udp::endpoint(asio::ip::make_address(cfg.broadcastAddress, ec), cfg.broadcastPort), 0,
                    ec);
    }

    void scheduleBroadcast() {
        // An interval of 0 or less means no periodic broadcasts; the first one and broadcastNow()
        // still go out.
        if (cfg.broadcastIntervalMs <= 0 || closing) return;
        broadcastTimer.expires_after(std::chrono::milliseconds(cfg.broadcastIntervalMs));
        broadcastTimer.async_wait([this](std::error_code ec) {
            // A timer that had expired before the close was queued cannot be
            // cancelled any more: it must not arm itself again.
            if (ec || closing) return;
            sendBroadcast();
            scheduleBroadcast();
        });
    }
};

EtherDreamEmulator::EtherDreamEmulator(EtherDreamEmulatorConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {
    auto& d = *impl_;
    // A malformed address throws here, and a port in use throws at the bind below, both before
    // there is a thread to join.
    const auto address = asio::ip::make_address(d.cfg.address);
    if (d.cfg.listen) {
        asio::ip::tcp::endpoint ep(address, d.cfg.tcpPort);
        d.acceptor.open(ep.protocol());
        d.acceptor.set_option(asio::socket_base::reuse_address(true));
        d.acceptor.bind(ep);
        d.acceptor.listen();
        // With port 0 in the config the system picks one, and this is where it becomes known.
        d.boundPort = d.acceptor.local_endpoint().port();
#if defined(__linux__)
        if (d.cfg.judgeAtArrival) {
            // Held by the listener for the unit's life, so the first commands
            // of every host are stamped at their arrival too.
            const int on = 1;
            ::setsockopt(d.acceptor.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            awaitKernelArrivalStamps();
        }
#endif
        d.startAccept();
    }
    if (d.cfg.broadcastPort != 0) {
        d.udp.open(asio::ip::udp::v4());
        d.udp.set_option(asio::socket_base::broadcast(true));
        d.udp.bind(asio::ip::udp::endpoint(address, 0));
        // Runs on the constructing thread, which cannot clash with the io thread because that
        // starts last.
        d.sendBroadcast();
        d.scheduleBroadcast();
    }
    d.thread = std::thread([&d] {
        platform::setCurrentThreadName("emu-etherdream");
        // Made on the io thread itself and kept until run() returns.
        std::optional<platform::ThreadPriorityBoost> boost;
        if (d.cfg.raisePriority) boost.emplace();
        d.io.run();
    });
}

EtherDreamEmulator::~EtherDreamEmulator() {
    auto& d = *impl_;
    // A held io thread would not get to the close posted below, and the join would wait for good.
    resumeThread();
    asio::post(d.io, [&d] {
        d.closing = true;
        std::error_code ignored;
        d.acceptor.close(ignored);
        d.broadcastTimer.cancel();
        d.udp.close(ignored);
        if (d.session) d.closeSession(*d.session);
        d.session.reset();
        d.work.reset();
        // A handler still pending (a reply delay, a drain timer) would keep
        // run() going for good; completions that raced the close are dropped.
        d.io.stop();
    });
    // The handlers use `d` by reference, so the thread must be gone before `impl_` is destroyed.
    d.thread.join();
}

const EtherDreamEmulatorConfig& EtherDreamEmulator::config() const { return impl_->cfg; }
std::uint16_t EtherDreamEmulator::tcpPort() const { return impl_->boundPort; }
const std::string& EtherDreamEmulator::address() const { return impl_->cfg.address; }

void EtherDreamEmulator::broadcastNow() {
    auto& d = *impl_;
    asio::post(d.io, [&d] { d.sendBroadcast(); });
}

void EtherDreamEmulator::stopBroadcasting() {
    auto& d = *impl_;
    std::promise<void> done;
    asio::post(d.io, [&d, &done] {
        d.broadcastTimer.cancel();
        // Keeps a timer handler that is already queued from arming the timer again. The interval
        // is changed on the io thread because scheduleBroadcast reads it there.
        d.cfg.broadcastIntervalMs = 0;
        done.set_value();
    });
    // Waits for the io thread, so it must not be called on that thread, and it blocks while
    // holdThread is in force.
    done.get_future().wait();
}

void EtherDreamEmulator::dropConnection() {
    auto& d = *impl_;
    asio::post(d.io, [&d] {
        if (d.session) d.endSession(d.session);
    });
}

// Takes effect with the next connection, as the greeting is sent at accept.
void EtherDreamEmulator::setGreeting(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->greeting = on;
}
void EtherDreamEmulator::setGreetingResponse(std::uint8_t response) {
    std::lock_guard lock(impl_->mutex);
    impl_->greetingResponse = response;
}
void EtherDreamEmulator::setRunsDry(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->runsDry = on;
}
// 1 means the next data command, and 0 turns it off.
void EtherDreamEmulator::runDryBeforeData(int nth) {
    std::lock_guard lock(impl_->mutex);
    impl_->dryBeforeData = nth;
}
void EtherDreamEmulator::setSilent(bool on) {
    std::lock_guard lock(impl_->mutex);
    impl_->silent = on;
}
void EtherDreamEmulator::setReplyDelay(std::uint8_t command, int delayMs, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->delayCommand = command;
    impl_->delayMs = delayMs;
    impl_->delayTimes = times;
}
void EtherDreamEmulator::refuseCommand(std::uint8_t command, std::uint8_t response, int times) {
    std::lock_guard lock(impl_->mutex);
    impl_->refuseCmd = command;
    impl_->refuseWith = response;
    impl_->refuseTimes = times;
}
void EtherDreamEmulator::echoWrongCommand(std::uint8_t command, std::uint8_t echoed) {
    std::lock_guard lock(impl_->mutex);
    impl_->wrongEchoFor = command;
    impl_->wrongEchoWith = echoed;
}
void EtherDreamEmulator::sendUnknownResponse(std::uint8_t command, std::uint8_t response) {
    std::lock_guard lock(impl_->mutex);
    impl_->unknownFor = command;
    impl_->unknownWith = response;
}
// 1 closes after the next command.
void EtherDreamEmulator::closeAfterCommands(int count) {
    std::lock_guard lock(impl_->mutex);
    impl_->closeAfter = count;
}
void EtherDreamEmulator::setReportedRate(std::uint32_t rate, int replies) {
    std::lock_guard lock(impl_->mutex);
    impl_->reportedRate = rate;
    impl_->reportedRateReplies = replies;
}
void EtherDreamEmulator::setPlaybackStuck(bool stuck) {
    std::lock_guard lock(impl_->mutex);
    // Settles playback under the old setting first. The anchor is then set anew, so time spent
    // stuck is not owed afterwards: one second at 30000 points a second would otherwise make 30000
    // points due at once.
    impl_->advance();
    impl_->stuck = stuck;
    impl_->anchorNs = platform::nowNs();
    impl_->playedSinceAnchor = 0;
}
void EtherDreamEmulator::emergencyStop(bool latched) {
    std::lock_guard lock(impl_->mutex);
    impl_->advance();
    impl_->stopPlaybackLocked();
    impl_->st.lightEngineState = kEstop;
    // While latched, clear is answered with a stop and does not lift it; setLightEngineState with
    // another state ends the latch.
    impl_->estopLatched = latched;
}
void EtherDreamEmulator::setLightEngineState(std::uint8_t state) {
    std::lock_guard lock(impl_->mutex);
    impl_->st.lightEngineState = state;
    if (state != kEstop) impl_->estopLatched = false;
}
void EtherDreamEmulator::setPlaybackState(std::uint8_t state) {
    std::lock_guard lock(impl_->mutex);
    impl_->advance();
    // Changes the state alone; the buffer, the rate and the anchor stay as they are.
    impl_->st.playbackState = state;
}
void EtherDreamEmulator::runDry() {
    std::lock_guard lock(impl_->mutex);
    impl_->advance();
    impl_->runDryLocked();
}
void EtherDreamEmulator::holdThread() {
    auto& d = *impl_;
    {
        std::lock_guard lock(d.holdMutex);
        // A hold is already asked for. This call returns at once, without waiting for the thread
        // to park.
        if (d.holdWanted) return;
        d.holdWanted = true;
    }
    asio::post(d.io, [&d] {
        std::unique_lock lock(d.holdMutex);
        d.held = true;
        d.holdCv.notify_all();
        d.holdCv.wait(lock, [&d] { return !d.holdWanted; });
        d.held = false;
    });
    std::unique_lock lock(d.holdMutex);
    // Returns once the io thread is parked, so nothing it does can overlap what the caller does
    // next. The second condition frees the caller if another thread resumes before the parking
    // happens.
    d.holdCv.wait(lock, [&d] { return d.held || !d.holdWanted; });
}

// Without a hold this changes nothing, which is why the destructor can call it each time.
void EtherDreamEmulator::resumeThread() {
    auto& d = *impl_;
    std::lock_guard lock(d.holdMutex);
    d.holdWanted = false;
    d.holdCv.notify_all();
}

void EtherDreamEmulator::setOverflowResponse(std::uint8_t response) {
    std::lock_guard lock(impl_->mutex);
    impl_->overflowResponse = response;
}

std::vector<EtherDreamReceivedCommand> EtherDreamEmulator::commands() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

std::vector<std::uint8_t> EtherDreamEmulator::commandLetters() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::uint8_t> out;
    out.reserve(impl_->received.size());
    for (const auto& c : impl_->received) out.push_back(c.command);
    return out;
}

std::vector<EtherDreamPoint> EtherDreamEmulator::points() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->receivedPoints;
}

std::vector<EtherDreamPoint> EtherDreamEmulator::playedPoints() const {
    std::lock_guard lock(impl_->mutex);
    // Brings playback up to the present, so the list includes points that fell due since the last
    // command.
    impl_->advance();
    return impl_->played;
}

EtherDreamStatus EtherDreamEmulator::status() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reportedStatusLocked();
}

// Does not advance playback: an underrun that has since fallen due is counted once another call,
// such as status(), advances it.
EtherDreamEmulatorStats EtherDreamEmulator::stats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}

bool EtherDreamEmulator::connected() const { return impl_->isConnected.load(); }

// Hands over the records by swapping them out under one lock, so no command is lost or given twice
// between two takes. The statistics and the buffered points stay.
EtherDreamRecords EtherDreamEmulator::takeRecords() {
    std::lock_guard lock(impl_->mutex);
    EtherDreamRecords out;
    out.commands.swap(impl_->received);
    out.points.swap(impl_->receivedPoints);
    out.underruns.swap(impl_->underrunRecords);
    // Comes before `played` is taken, so points due by now are included. An underrun found here
    // goes into the next take.
    impl_->advance();
    out.played.swap(impl_->played);
    return out;
}

void EtherDreamEmulator::clearRecords() {
    std::lock_guard lock(impl_->mutex);
    impl_->received.clear();
    impl_->receivedPoints.clear();
    impl_->underrunRecords.clear();
    impl_->played.clear();
    // The connection count survives the reset, in line with `connectionCount`, which keeps
    // numbering the sessions.
    const auto connections = impl_->stats.connections;
    impl_->stats = {};
    impl_->stats.connections = connections;
}

}  // namespace orvane::test
