/*
 * Plays an IDN device on two UDP sockets and keeps what it receives for a test to inspect. start
 * opens both sockets and runs serve on a thread, which answers scan, service map and ping requests
 * through handleHello and passes real-time packets to handleStream for decoding. Decoding depends
 * on order: descriptor tags are kept per channel and lay out the samples of later messages that
 * carry none. mutex_ guards the records and counters shared with the getters, while running_,
 * busy_ and the answer switches are read without it.
 */
#include "test_support/idnnet/idn_net_emulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/net/byte_order.hpp"
#include "core/net/idn_hello_commands.hpp"
#include "platform/thread_name.hpp"

namespace orvane::test {

using namespace orvane::idn;
using net::read_u16_be;
using net::read_u24_be;
using net::read_u32_be;

namespace {

// Returns a bound descriptor, or -1 with port left untouched. Binding to port 0 lets the system
// choose a free one, which getsockname then reports.
int openBound(const std::string& address, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof(sa);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Fields of a sample as the descriptor tags lay it out.
enum class Field { Void, X, Y, Red, Green, Blue, Intensity, Ignored };
struct SampleField {
    Field field;
    int bytes;
};

// Turns tags into byte widths in sample order: {0x4200, 0x4010, 0x4210, 0x4010, 0x527E, 0x5214,
// 0x51CC} gives two-byte X and Y and one byte each of red, green and blue, 7 bytes in all. Tags
// outside the tested ranges add no field.
std::vector<SampleField> fieldsOf(const std::vector<std::uint16_t>& tags) {
    std::vector<SampleField> fields;
    for (std::size_t k = 0; k < tags.size(); ++k) {
        const std::uint16_t tag = tags[k];
        if (tag <= 0x0FFF) {
            // The low nibble counts the tags to skip: 0x0002 at index 0 moves k to 2 and the loop
            // resumes at 3.
            k += tag & 0xF;  // parameter tags follow
        } else if (tag >= 0x4000 && tag <= 0x400F) {
            fields.push_back({Field::Void, 1});
        } else if (tag >= 0x4010 && tag <= 0x401F) {
            // Widens the field before it by one byte; with no field yet, the tag is dropped.
            if (!fields.empty()) fields.back().bytes += 1;
        } else if (tag >= 0x4200 && tag <= 0x420F) {
            // Other low nibbles become Ignored rather than being left out, because their byte
            // still shifts the fields after it.
            fields.push_back({(tag & 0xF) == 0 ? Field::X : Field::Ignored, 1});
        } else if (tag >= 0x4210 && tag <= 0x421F) {
            fields.push_back({(tag & 0xF) == 0 ? Field::Y : Field::Ignored, 1});
        } else if (tag >= 0x5000 && tag <= 0x53FF) {
            // The low ten bits hold the wavelength in nanometres: 0x527E & 0x3FF is 638, taken as
            // red.
            const int wavelength = tag & 0x3FF;
            fields.push_back({wavelength == 638   ? Field::Red
                              : wavelength == 532 ? Field::Green
                              : wavelength == 460 ? Field::Blue
                                                  : Field::Ignored,
                              1});
        } else if (tag >= 0x5C00 && tag <= 0x5CFF) {
            fields.push_back({tag == 0x5C10 ? Field::Intensity : Field::Ignored, 1});
        } else if ((tag >= 0x4100 && tag <= 0x41FF) || (tag >= 0x4220 && tag <= 0x42FF)) {
            fields.push_back({Field::Ignored, 1});
        }
    }
    return fields;
}

}  // namespace

IdnNetEmulator::IdnNetEmulator(IdnNetEmulatorOptions options)
    : options_(std::move(options)), answerPings_(options_.answerPings), answerScans_(options_.answerScans) {}

IdnNetEmulator::~IdnNetEmulator() { stop(); }

bool IdnNetEmulator::start() {
    if (running_.load()) return true;
    helloSocket_ = openBound(options_.bindAddress, port_);
    managementSocket_ = openBound(options_.bindAddress, managementPort_);
    // stop closes whichever socket did open and sets both back to -1, so start can be tried again.
    if (helloSocket_ < 0 || managementSocket_ < 0) {
        stop();
        return false;
    }
    // Set before the thread exists, or serve could see false and return at once.
    running_.store(true);
    thread_ = std::thread([this] {
        orvane::platform::setCurrentThreadName("emu-idnnet");
        serve();
    });
    return true;
}

void IdnNetEmulator::stop() {
    running_.store(false);
    // serve uses both descriptors, so they are closed only after it has returned. Its 10 ms poll
    // limit keeps this wait short when no traffic arrives.
    if (thread_.joinable()) thread_.join();
    if (helloSocket_ >= 0) ::close(helloSocket_);
    if (managementSocket_ >= 0) ::close(managementSocket_);
    helloSocket_ = managementSocket_ = -1;
}

void IdnNetEmulator::serve() {
    std::vector<std::uint8_t> buffer(65536);
    while (running_.load()) {
        pollfd fds[2] = {{helloSocket_, POLLIN, 0}, {managementSocket_, POLLIN, 0}};
        if (::poll(fds, 2, 10) <= 0) continue;
        // Busy before the request leaves the socket, idle once it is answered.
        busy_.store(true);
        for (int k = 0; k < 2; ++k) {
            if (!(fds[k].revents & POLLIN)) continue;
            sockaddr_in peer{};
            socklen_t peerLength = sizeof(peer);
            const ssize_t n = ::recvfrom(fds[k].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&peer),
                                         &peerLength);
            if (n < 0) continue;
            if (k == 0) {
                handleHello(buffer.data(), static_cast<std::size_t>(n), &peer, peerLength);
            } else {
                {
                    std::lock_guard lock(mutex_);
                    ++firmwareQueries_;
                }
                // Each datagram read from this socket is counted, but only this exact two-byte one
                // is answered, and only when a reply is configured.
                if (options_.firmwareReply && n == 2 && buffer[0] == 0xE5 && buffer[1] == 0x02) {
                    ::sendto(managementSocket_, options_.firmwareReply->data(), options_.firmwareReply->size(), 0,
                             reinterpret_cast<sockaddr*>(&peer), peerLength);
                }
            }
        }
        busy_.store(false);
    }
}

bool IdnNetEmulator::idle() const {
    // The sockets first: a request read from them has set busy_ already.
    pollfd fds[2] = {{helloSocket_, POLLIN, 0}, {managementSocket_, POLLIN, 0}};
    if (::poll(fds, 2, 0) > 0) return false;
    // With the two checks swapped, busy_ could read false, the thread could then take the
    // datagram, and the empty sockets would pass for idle.
    return !busy_.load();
}

void IdnNetEmulator::handleHello(const std::uint8_t* data, std::size_t size, const void* peer, unsigned peerLength) {
    {
        // Recorded before the checks below, so datagrams() also shows short and unknown ones.
        std::lock_guard lock(mutex_);
        datagrams_.emplace_back(data, data + size);
    }
    if (size < 4) return;
    const std::uint8_t command = data[0];
    const std::uint8_t flags = data[1] & 0x0F;
    const auto* to = static_cast<const sockaddr*>(peer);
    std::vector<std::uint8_t> reply;
    if (command == kCmdScanRequest) {
        {
            std::lock_guard lock(mutex_);
            ++scans_;
        }
        // The request is already counted, so a test can see scans that were left unanswered.
        if (!answerScans_.load()) return;
        // A 4-byte header plus a 40-byte body, with unitId at bytes 8 to 23 and hostName at 24 to
        // 43. The zero fill pads a short name; one of 20 bytes or more fills the field with no
        // terminator.
        reply.assign(44, 0);
        reply[0] = kCmdScanResponse;
        reply[1] = flags;
        reply[2] = data[2];
        reply[3] = data[3];
        reply[4] = 40;
        reply[5] = 0x01;
        reply[6] = 0x01;
        std::memcpy(reply.data() + 8, options_.unitId.data(), 16);
        std::memcpy(reply.data() + 24, options_.hostName.data(), std::min<std::size_t>(20, options_.hostName.size()));
    } else if (command == kCmdServiceMapRequest) {
        if (!answerScans_.load()) return;
        // An 8-byte head comes before 24 bytes per service, so two services give 56 bytes. Byte 5
        // carries the entry size and byte 7 the count.
        reply = {kCmdServiceMapResponse,
                 flags,
                 data[2],
                 data[3],
                 4,
                 24,
                 0,
                 static_cast<std::uint8_t>(options_.services.size())};
        for (const auto& service : options_.services) {
            std::uint8_t entry[24] = {service.id, service.type, 0, 0};
            // A fixed 20-byte field, zero padded; a 20-character name fills it.
            std::copy_n(service.name.data(), std::min<std::size_t>(20, service.name.size()), entry + 4);
            reply.insert(reply.end(), entry, entry + 24);
        }
    } else if (command == kCmdPingRequest) {
        {
            std::lock_guard lock(mutex_);
            ++pings_;
        }
        if (!answerPings_.load()) return;
        // Echoing the whole request returns its sequence number and payload; only the first two
        // bytes are rewritten.
        reply.assign(data, data + size);
        reply[0] = kCmdPingResponse;
        reply[1] = flags;
    } else if ((command == kCmdRtMessage || command == kCmdRtClose) && size > 4) {
        // Strips the 4-byte header and hands its sequence number on; these packets get no reply.
        handleStream(data + 4, size - 4, command, read_u16_be(data + 2));
        return;
    } else {
        return;
    }
    ::sendto(helloSocket_, reply.data(), reply.size(), 0, to, peerLength);
}

void IdnNetEmulator::handleStream(const std::uint8_t* m, std::size_t size, std::uint8_t command,
                                  std::uint16_t sequence) {
    IdnEmulatedMessage message;
    message.command = command;
    message.packetSequence = sequence;
    message.datagramBytes = size + 4;
    // Held to the end, so the message, its samples and the discontinuity count change as one step
    // for the getters.
    std::lock_guard lock(mutex_);
    // The size test comes first because the reads need those bytes. The first word must equal the
    // message length and the top bit of the second must be set. A failing message is still
    // recorded, marked malformed.
    if (size < 8 || read_u16_be(m) != size || !(read_u16_be(m + 2) & 0x8000)) {
        message.malformed = true;
        messages_.push_back(message);
        return;
    }
    // For example, 0xC101 has the 0x4000 configuration bit set, channel 1 and chunk type 0x01.
    const std::uint16_t content = read_u16_be(m + 2);
    message.channel = static_cast<std::uint8_t>((content >> 8) & 0x3F);
    message.chunkType = static_cast<std::uint8_t>(content & 0xFF);
    message.timestampUs = read_u32_be(m + 4);
    std::size_t at = 8;
    if (message.chunkType < 0xC0 && (content & 0x4000)) {
        // m[8] counts 4-byte words of two tags each: with 4, eight tags fill bytes 12 to 27 and
        // the data starts at 28. Testing size < 12 first makes sure m[8] is there to read.
        if (size < 12 || size < 12 + 4u * m[8]) {
            message.malformed = true;
            messages_.push_back(message);
            return;
        }
        message.hasConfig = true;
        message.configFlags = m[9];
        message.serviceId = m[10];
        message.serviceMode = m[11];
        for (std::size_t k = 0; k < 2u * m[8]; ++k) message.descriptors.push_back(read_u16_be(m + 12 + 2 * k));
        at = 12 + 4u * m[8];
    }
    // The last descriptors seen on the channel lay out its samples.
    if (message.hasConfig && !message.descriptors.empty()) channelDescriptors_[message.channel] = message.descriptors;

    if (message.chunkType == 0x01) {
        if (at + 4 > size) {
            message.malformed = true;
            messages_.push_back(message);
            return;
        }
        message.durationUs = read_u24_be(m + at + 1);
        at += 4;
        // A channel that has had no descriptors yields no fields here, so its chunk is marked
        // malformed below.
        const auto fields = fieldsOf(channelDescriptors_[message.channel]);
        std::size_t sampleSize = 0;
        for (const auto& f : fields) sampleSize += static_cast<std::size_t>(f.bytes);
        // Testing for zero first avoids a division by zero. At 7 bytes a sample, 70 bytes give 10
        // samples, 71 are malformed, and no bytes at all pass as zero samples.
        if (sampleSize == 0 || (size - at) % sampleSize != 0) {
            message.malformed = true;
            messages_.push_back(message);
            return;
        }
        message.sampleCount = (size - at) / sampleSize;
        for (std::size_t s = 0; s < message.sampleCount; ++s) {
            IdnEmulatedSample sample;
            const std::uint8_t* p = m + at + s * sampleSize;
            for (const auto& f : fields) {
                // Multiplying by 257 repeats the byte, so 0xFF becomes 0xFFFF and full scale is
                // kept. Of a field wider than two bytes, only the first two are used.
                std::uint16_t v = f.bytes >= 2 ? read_u16_be(p) : static_cast<std::uint16_t>(p[0] * 257);
                if (f.field == Field::X || f.field == Field::Y) {
                    // Flipping the top bit maps signed coordinates to unsigned ones: 0x8000
                    // becomes 0, 0 becomes 0x8000 and 0x7FFF becomes 0xFFFF.
                    v = f.bytes >= 2 ? static_cast<std::uint16_t>(read_u16_be(p) ^ 0x8000)
                                     : static_cast<std::uint16_t>((p[0] ^ 0x80) * 257);
                }
                switch (f.field) {
                    case Field::X: sample.x = v; break;
                    case Field::Y: sample.y = v; break;
                    case Field::Red: sample.r = v; break;
                    case Field::Green: sample.g = v; break;
                    case Field::Blue: sample.b = v; break;
                    case Field::Intensity: sample.i = v; break;
                    default: break;
                }
                // Steps over the full width, ignored fields included, to stay aligned with the
                // next field.
                p += f.bytes;
            }
            samples_.push_back(sample);
        }
        // A chunk is expected to start where the last one ended: after a start of 1000 and a
        // duration of 500, a start of 1600 counts once. The expectation then moves on from the new
        // chunk, so one gap is not counted again. It is shared across channels.
        if (haveExpected_ && message.timestampUs != expectedTimestamp_) ++discontinuities_;
        haveExpected_ = true;
        expectedTimestamp_ = message.timestampUs + message.durationUs;
    }
    // Other chunk types get here with only their header and configuration decoded.
    messages_.push_back(message);
}

std::vector<std::vector<std::uint8_t>> IdnNetEmulator::datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
}
std::vector<IdnEmulatedMessage> IdnNetEmulator::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}
std::vector<IdnEmulatedSample> IdnNetEmulator::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}
// Reads the size without copying the samples, which makes it cheaper to poll than samples().
std::size_t IdnNetEmulator::sampleCount() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}
int IdnNetEmulator::scanRequests() const {
    std::lock_guard lock(mutex_);
    return scans_;
}
int IdnNetEmulator::pingRequests() const {
    std::lock_guard lock(mutex_);
    return pings_;
}
int IdnNetEmulator::firmwareQueries() const {
    std::lock_guard lock(mutex_);
    return firmwareQueries_;
}
int IdnNetEmulator::timestampDiscontinuities() const {
    std::lock_guard lock(mutex_);
    return discontinuities_;
}

}  // namespace orvane::test
