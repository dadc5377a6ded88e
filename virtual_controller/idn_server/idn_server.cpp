/*
 * Answers IDN-Hello datagrams and feeds real-time messages to sessions. processCommand takes over
 * each packet, answers queries from the context's send buffer and passes stream commands to
 * processRtConnection, which finds or opens the peer's connection, hands the message to its
 * session and then acknowledges. An open connection sits in the connection list, the key index and
 * one of two quiet orders, and openConnection and destroyConnection keep these in step. Sessions
 * have their own list and may outlive their connection. tick must run regularly for timeouts and
 * teardown. Nothing here takes a lock, so calls must not overlap.
 */
#include "virtual_controller/idn_server/idn_server.hpp"

#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/net/byte_order.hpp"
#include "core/net/idn_hello_commands.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/idn_wire.hpp"

using namespace idn_wire;
using namespace orvane::idn;
using orvane::net::read_u16_be;
using orvane::net::write_u16_be;
using orvane::net::write_u32_be;

namespace {

// Channel status word bits to acknowledgement pipeline event bits.
std::uint16_t pipelineEvents(std::uint16_t status) {
    // Events are renumbered, not copied: status 0x0300 becomes 0x00C0. Bits without an entry, such
    // as 0x4000, are dropped.
    static const std::uint16_t map[][2] = {
        {0x0001, 0x0001}, {0x0002, 0x0002}, {0x0010, 0x0010}, {0x0020, 0x0020}, {0x0100, 0x0040}, {0x0200, 0x0080},
        {0x0400, 0x0100}, {0x0800, 0x0200}, {0x1000, 0x0400}, {0x2000, 0x0800}, {0x8000, 0x8000},
    };
    std::uint16_t out = 0;
    for (const auto& m : map)
        if (status & m[0]) out |= m[1];
    return out;
}

// Starts a reply in the context's send buffer: the reply command, the
// request's client group and its sequence.
std::uint8_t* beginReply(ReceiveContext* context, const std::uint8_t* request, std::uint8_t replyCommand) {
    // The send buffer is reused between replies, so bytes past the header may still hold an
    // earlier reply until the caller overwrites them.
    std::uint8_t* reply = context->sendBuffer;
    reply[0] = replyCommand;
    reply[1] = request[1] & 0x0F;
    reply[2] = request[2];
    reply[3] = request[3];
    return reply;
}

// The whole datagram sits in the packet's first buffer.
bool isContiguous(const Taxi* packet, std::size_t total) { return packet->next == nullptr && packet->length == total; }

// Cuts a packet down to its 4-byte IDN-Hello header.
void cutToHeader(Taxi* packet) {
    TaxiSource::freeChain(packet->next);
    // This must be cleared after the free, since the packet goes on to processRtPacket, which
    // walks the chain again for its length.
    packet->next = nullptr;
    packet->length = static_cast<std::uint16_t>(kHelloHeaderSize);
}

// What a real-time acknowledgement reports of a connection and its channel.
struct RtAckStatus {
    std::uint16_t events = 0;
    std::uint16_t pipeline = 0;
    std::uint8_t status = 0;
    std::uint32_t latencyUs = 0;
};

// Reading the input events hands them over: they are cleared.
RtAckStatus rtAckStatus(IDNHelloConnection* connection, int channel) {
    RtAckStatus out;
    if (connection == nullptr) return out;
    out.events = connection->inputEvents;
    // Each event is reported once: an acknowledgement takes whatever gathered since the last one,
    // including events from packets that asked for none.
    connection->inputEvents = 0;
    ODFSession* session = connection->session;
    if (session == nullptr) return out;
    if (channel >= 0) out.pipeline = pipelineEvents(session->getChannelStatus(static_cast<unsigned>(channel)));
    AdapterStatus serviceStatus;
    session->gatherServiceStatus(channel >= 0 ? static_cast<unsigned>(channel) : kIdnChannelCount, serviceStatus);
    out.status = static_cast<std::uint8_t>((session->openChannelCount() > 0 ? 0x01 : 0) |
                                           (serviceStatus.event1 ? 0x02 : 0) | (serviceStatus.event2 ? 0x04 : 0));
    if (serviceStatus.latencyValid) out.latencyUs = serviceStatus.latencyUs;
    return out;
}

// The 16-byte acknowledgement after its header.
void writeRtAck(std::uint8_t* ack, std::uint8_t result, const RtAckStatus& st) {
    ack[4] = 12;
    ack[5] = result;
    write_u16_be(ack + 6, st.events);
    write_u16_be(ack + 8, st.pipeline);
    ack[10] = st.status;
    ack[11] = 0;
    write_u32_be(ack + 12, st.latencyUs);
}

// Judges a real-time message: a packet that cannot be read is cut to its
// header (it still counts its sequence); channel is set when it can be read.
std::uint8_t checkRtMessage(Taxi* packet, std::size_t total, int& channel) {
    if (total == kHelloHeaderSize) return kRtResultAccepted;  // no message, only the sequence
    std::uint8_t result = kRtResultAccepted;
    // Twelve bytes are the hello header plus the first 8 of the message. They must all lie in the
    // first buffer, because the message fields are read directly from it without walking the
    // chain.
    if (total < 12) {
        result = kRtResultInvalidMessage;
    } else if (packet->length < 12) {
        result = kRtResultNotContiguous;
    } else if (std::size_t{read_u16_be(packet->data + 4)} + kHelloHeaderSize > total) {
        // The message claims more than arrived: a stated 100 in a 60-byte datagram would need 104.
        // A size that is too small passes here, and processStreamMessage drops it and sets an
        // event.
        result = kRtResultInvalidMessage;
    } else {
        // Six bits, so 0 to 63. On the other paths the caller's -1 stays, which leaves channel
        // status out of the acknowledgement.
        channel = packet->data[6] & 0x3F;
        return result;
    }
    cutToHeader(packet);
    return result;
}

}  // namespace

// ---------------------------------------------------------------- peer key

bool IdnPeerKey::make(const sockaddr* address, socklen_t length, std::uint8_t clientGroup, IdnPeerKey& out) {
    // Unused bytes have to be zero, since the hash covers the whole array and two keys for one
    // peer must match.
    out.bytes.fill(0);
    if (address == nullptr) return false;
    std::uint8_t* b = out.bytes.data();
    // The group is part of the key, so one address and port can hold a separate connection for
    // each of the 16 groups.
    b[0] = clientGroup;
    if (address->sa_family == AF_INET) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
        const auto* a = reinterpret_cast<const sockaddr_in*>(address);
        b[1] = 4;
        std::memcpy(b + 2, &a->sin_port, 2);
        std::memcpy(b + 4, &a->sin_addr, 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        if (length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
        const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
        b[1] = 6;
        std::memcpy(b + 2, &a->sin6_port, 2);
        std::memcpy(b + 4, &a->sin6_addr, 16);
        std::memcpy(b + 20, &a->sin6_scope_id, 4);
        std::memcpy(b + 24, &a->sin6_flowinfo, 4);
        return true;
    }
    return false;
}

std::size_t IdnPeerKeyHash::operator()(const IdnPeerKey& key) const noexcept {
    // 64-bit FNV-1a: xor the byte in, then multiply by the prime. Where size_t is 32 bits, only
    // the low half is returned.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint8_t c : key.bytes) h = (h ^ c) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
}

// ---------------------------------------------------------------- connection

IDNHelloConnection::IDNHelloConnection(std::uint8_t group, const char* text) : clientGroup(group) {
    std::snprintf(name, sizeof name, "%s", (text != nullptr && text[0] != '\0') ? text : "(N/A)");
}

IDNHelloConnection::~IDNHelloConnection() { unlink(); }

// Only lets go of the session: it stays in the server's session list until checkTeardown lets tick
// delete it, so a graceful cancel can still be finishing after the connection is gone.
void IDNHelloConnection::closeSession(ODFEnvironment* env) {
    if (session == nullptr) return;
    session->cancelGracefully(env);
    session = nullptr;
}

void IDNHelloConnection::abortSession(ODFEnvironment* env) {
    if (session == nullptr) return;
    session->cancelImmediately(env);
    session = nullptr;
}

void IDNHelloConnection::handleLinkClose(ODFEnvironment* env) {
    env->log(ODF_LOG_INFO, "%s|Link: Connection close", name);
    closeSession(env);
}

void IDNHelloConnection::handleTimeout(ODFEnvironment* env, std::int32_t dt) {
    env->log(ODF_LOG_INFO, "%s|Link: Connection timeout, dt=%d", name, static_cast<int>(dt));
    abortSession(env);
}

void IDNHelloConnection::handleAbort(ODFEnvironment* env) {
    env->log(ODF_LOG_INFO, "%s|Link: Connection stop", name);
    abortSession(env);
}

bool IDNHelloConnection::checkTimeout(ODFEnvironment* env, std::uint32_t now) {
    // Signed difference, so the wrap of the 32-bit clock does no harm: last 0xFFFFFF00 and now
    // 0x00000100 give 512. A packet stamped later than now gives a negative age and does not time
    // out.
    const auto dt = static_cast<std::int32_t>(now - lastPacketTime);
    // One second in microseconds; exactly 1000000 still counts as alive.
    if (dt <= 1000000) return false;
    handleTimeout(env, dt);
    return true;
}

// ---------------------------------------------------------------- server

IDNServer::IDNServer(const std::vector<IDNService*>& services) {
    // Linking at the end keeps the given order, and both find functions return the first match, so
    // the earlier service wins on duplicates.
    for (IDNService* service : services) {
        if (service != nullptr) service->linkLast(&services_);
    }
}

// Services are only unlinked, not deleted: the caller keeps ownership. Connections and sessions
// are deleted, through shutdown.
IDNServer::~IDNServer() {
    if (connections_ != nullptr || sessions_ != nullptr) shutdown(&odfDefaultEnvironment());
    while (services_ != nullptr) services_->unlink();
}

// A cleared bit excludes the group: with mask 0xFFF7 group 3 is refused.
bool IDNServer::isClientGroupExcluded(std::uint8_t group) { return (groupMask_ & (1u << (group % 16))) == 0; }

void IDNServer::setUnitID(const std::uint8_t* bytes, std::size_t size) {
    std::memset(unitID_, 0, sizeof unitID_);
    if (bytes == nullptr || size == 0) return;
    // The first byte is the claimed length, capped by what was passed and by the 15 bytes that
    // fit: a claim of 20 in a 16-byte input keeps 15, a claim of 7 in 5 bytes keeps 4.
    std::size_t length = bytes[0];
    if (length > size - 1) length = size - 1;
    if (length > 15) length = 15;
    unitID_[0] = static_cast<std::uint8_t>(length);
    std::memcpy(unitID_ + 1, bytes + 1, length);
}

void IDNServer::getUnitID(std::uint8_t* out, std::size_t size) const {
    if (out == nullptr || size == 0) return;
    std::memset(out, 0, size);
    std::size_t length = unitID_[0];
    if (length > 15) length = 15;
    if (length > size - 1) length = size - 1;
    out[0] = static_cast<std::uint8_t>(length);
    std::memcpy(out + 1, unitID_ + 1, length);
}

void IDNServer::setHostName(const char* text, std::size_t size) {
    std::memset(hostName_, 0, sizeof hostName_);
    if (text == nullptr) return;
    const std::size_t limit = size < sizeof hostName_ ? size : sizeof hostName_;
    for (std::size_t k = 0; k < limit && text[k] != '\0'; ++k) hostName_[k] = text[k];
}

void IDNServer::getHostName(char* out, std::size_t size) const {
    if (out == nullptr || size == 0) return;
    const std::size_t limit = size < sizeof hostName_ ? size : sizeof hostName_;
    std::size_t k = 0;
    for (; k < limit && hostName_[k] != '\0'; ++k) out[k] = hostName_[k];
    // A name that fills the output completely gets no terminator, so readers must stop at size.
    if (k < size) out[k] = '\0';
}

IDNService* IDNServer::findService(std::uint8_t serviceId) {
    for (auto* node = services_; node != nullptr; node = node->llNext) {
        auto* service = static_cast<IDNService*>(node);
        if (service->serviceId == serviceId) return service;
    }
    return nullptr;
}

IDNService* IDNServer::findDefaultService(std::uint8_t serviceMode) {
    for (auto* node = services_; node != nullptr; node = node->llNext) {
        auto* service = static_cast<IDNService*>(node);
        if (service->isDefault && service->isModeSupported(serviceMode)) return service;
    }
    return nullptr;
}

std::size_t IDNServer::connectionCount() const {
    std::size_t n = 0;
    for (auto* node = connections_; node != nullptr; node = node->llNext) ++n;
    return n;
}

std::size_t IDNServer::sessionCount() const {
    std::size_t n = 0;
    for (auto* node = sessions_; node != nullptr; node = node->llNext) ++n;
    return n;
}

void IDNServer::sendReply(ReceiveContext* context, std::size_t length) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&context->peer);
    const socklen_t peerLength = context->peerLength != 0 ? context->peerLength : 128;
    // The send hook wins over the socket; with neither set the reply is dropped silently.
    if (context->send) {
        context->send(context->sendBuffer, length, peer, peerLength);
    } else if (context->socket >= 0) {
        ::sendto(context->socket, context->sendBuffer, length, 0, peer, peerLength);
    }
}

IDNHelloConnection* IDNServer::findConnection(ODFEnvironment* env, const ReceiveContext* context,
                                              std::uint8_t clientGroup) {
    IdnPeerKey key;
    if (!IdnPeerKey::make(reinterpret_cast<const sockaddr*>(&context->peer), context->peerLength, clientGroup, key)) {
        if (connections_ != nullptr) env->log(ODF_LOG_ERROR, "Socket address compare failed");
        return nullptr;
    }
    const auto it = connectionIndex_.find(key);
    return it == connectionIndex_.end() ? nullptr : it->second;
}

void IDNServer::pushNewest(QuietOrder& order, IDNHelloConnection* connection) {
    // quieter points towards the oldest entry and louder towards the newest. Entries are only
    // added at this end, so each order stays sorted by quietSince as long as the times passed in
    // do not go back.
    connection->quieter = order.newest;
    connection->louder = nullptr;
    if (order.newest != nullptr) order.newest->louder = connection;
    order.newest = connection;
    if (order.oldest == nullptr) order.oldest = connection;
    connection->inQuietOrder = true;
}

void IDNServer::unlinkQuiet(IDNHelloConnection* connection) {
    if (!connection->inQuietOrder) return;
    // validSeen names the order the connection is in, so it may change only while the connection
    // is in neither.
    QuietOrder& order = connection->validSeen ? streaming_ : neverValid_;
    if (connection->louder != nullptr) {
        connection->louder->quieter = connection->quieter;
    } else {
        order.newest = connection->quieter;
    }
    if (connection->quieter != nullptr) {
        connection->quieter->louder = connection->louder;
    } else {
        order.oldest = connection->louder;
    }
    connection->quieter = nullptr;
    connection->louder = nullptr;
    connection->inQuietOrder = false;
}

// Runs for each message that brought valid chunks, so a connection moves from neverValid_ to
// streaming_ once and from then on returns to its newest end.
void IDNServer::markStreaming(IDNHelloConnection* connection, std::uint32_t now) {
    if (!connection->inQuietOrder) return;
    unlinkQuiet(connection);
    // Set between leaving and re-entering; flipping it earlier would make unlinkQuiet patch the
    // ends of the wrong order.
    connection->validSeen = true;
    connection->quietSince = now;
    pushNewest(streaming_, connection);
}

IDNHelloConnection* IDNServer::displaceable(std::uint32_t now) const {
    // Server time wraps: ages are signed 32-bit differences.
    const auto silence = [now](const IDNHelloConnection* c) { return static_cast<std::int32_t>(now - c->quietSince); };
    // Looking at the two oldest entries is enough, because each order runs from newest to oldest.
    // A connection without stream data can be taken at any age; a streaming one only after
    // kDisplaceAfterUs of silence, and only if it has been silent strictly longer than the other
    // candidate. Null means nobody has to give way.
    IDNHelloConnection* candidate = neverValid_.oldest;
    IDNHelloConnection* stale = streaming_.oldest;
    if (stale != nullptr && silence(stale) >= static_cast<std::int32_t>(kDisplaceAfterUs) &&
        (candidate == nullptr || silence(stale) > silence(candidate))) {
        candidate = stale;
    }
    return candidate;
}

void IDNServer::destroyConnection(IDNHelloConnection* connection) {
    // Must come before the delete, as the neighbours in the quiet order point at this object.
    unlinkQuiet(connection);
    if (connection->indexed) {
        const auto it = connectionIndex_.find(connection->peerKey);
        // The stored pointer is compared too, so an entry that belongs to another connection under
        // the same key is left alone.
        if (it != connectionIndex_.end() && it->second == connection) connectionIndex_.erase(it);
    }
    connection->unlink();
    delete connection;
}

// Takes ownership of the packet: each path either frees it here or hands it on to
// processRtConnection.
void IDNServer::processCommand(ODFEnvironment* env, ReceiveContext* context, Taxi* packet) {
    if (packet == nullptr) return;
    const std::size_t total = taxiChainLength(packet);
    if (total < kHelloHeaderSize) {
        env->log(ODF_LOG_WARNING, "%s|cmd: Invalid packet size %u", context->name, static_cast<unsigned>(total));
        TaxiSource::freeChain(packet);
        return;
    }
    // total counts the whole chain, but the header is read directly from the first buffer, so that
    // buffer alone must hold all 4 bytes.
    if (packet->length < kHelloHeaderSize) {
        env->log(ODF_LOG_ERROR, "%s|cmd: Coalesce(%u) failed", context->name, static_cast<unsigned>(kHelloHeaderSize));
        TaxiSource::freeChain(packet);
        return;
    }
    const std::uint8_t command = packet->data[0];
    const std::uint8_t clientGroup = packet->data[1] & 0x0F;
    {
        const std::size_t used = strnlen(context->name, sizeof context->name - 1);
        std::snprintf(context->name + used, sizeof context->name - used, ",cg<%u>", static_cast<unsigned>(clientGroup));
    }

    switch (command) {
        case kCmdPingRequest: replyPing(env, context, packet, total); break;
        case kCmdGroupRequest: replyGroup(env, context, packet, total); break;
        case kCmdScanRequest: replyScan(context, packet->data); break;
        case kCmdServiceMapRequest: replyServiceMap(env, context, packet->data); break;
        case kCmdRtMessage:
        case kCmdRtClose:
            if (isClientGroupExcluded(clientGroup)) break;
            processRtConnection(env, context, false, command, packet);
            // Returns instead of breaking, because the packet now belongs to processRtConnection
            // and the free below would be a second one.
            return;
        case kCmdRtMessageAck:
        case kCmdRtCloseAck:
            if (isClientGroupExcluded(clientGroup)) {
                replyGroupExcluded(context, packet->data);
                break;
            }
            // Clearing the lowest bit turns the acknowledged command into its plain counterpart,
            // so processRtConnection compares against kCmdRtClose alone. This holds only while the
            // codes of each pair differ in just that bit, set in the acknowledged one.
            processRtConnection(env, context, true, static_cast<std::uint8_t>(command & ~1u), packet);
            return;
        case kCmdRtAbort: abortConnection(env, context, clientGroup); break;
        default:
            env->log(ODF_LOG_WARNING, "%s|IDN-Hello: Unknown command %02X", context->name,
                     static_cast<unsigned>(command));
            break;
    }
    TaxiSource::freeChain(packet);
}

void IDNServer::replyPing(ODFEnvironment* env, ReceiveContext* context, const Taxi* packet, std::size_t total) {
    // One memcpy copies the payload, so a datagram split over several buffers is refused rather
    // than gathered.
    if (!isContiguous(packet, total)) {
        env->log(ODF_LOG_ERROR, "%s|Ping: Coalesce(%u) failed", context->name, static_cast<unsigned>(total));
        return;
    }
    if (total > sizeof context->sendBuffer) {
        env->log(ODF_LOG_ERROR, "%s|Ping: No send buffer, %u", context->name, static_cast<unsigned>(total));
        return;
    }
    // The reply echoes the request's payload.
    std::uint8_t* reply = beginReply(context, packet->data, kCmdPingResponse);
    std::memcpy(reply + 4, packet->data + 4, total - 4);
    sendReply(context, total);
}

void IDNServer::replyGroup(ODFEnvironment* env, ReceiveContext* context, const Taxi* packet, std::size_t total) {
    if (!isContiguous(packet, total)) {
        env->log(ODF_LOG_ERROR, "%s|Group: Coalesce(%u) failed", context->name, static_cast<unsigned>(total));
        return;
    }
    const std::uint8_t* request = packet->data;
    const std::size_t payload = total - 4;
    // 0xFF stays for a malformed request, 0xFE marks a well-formed one whose second payload byte
    // is not 1, and 0x00 is success. A 10-byte payload that claims 16 keeps 0xFF.
    std::uint8_t result = 0xFF;
    if (payload >= 1) {
        const std::uint8_t structSize = request[4];
        if (structSize == 16 && payload >= structSize) result = request[5] == 1 ? 0x00 : 0xFE;
    }
    std::uint8_t* reply = beginReply(context, request, kCmdGroupResponse);
    reply[4] = 4;
    reply[5] = result;
    write_u16_be(reply + 6, groupMask_);
    sendReply(context, 8);
}

void IDNServer::replyScan(ReceiveContext* context, const std::uint8_t* request) {
    const std::uint8_t clientGroup = request[1] & 0x0F;
    std::uint8_t* reply = beginReply(context, request, kCmdScanResponse);
    // 40 bytes follow the header: 4 of status, 16 of unit ID and 20 of host name, 44 in all.
    reply[4] = 40;
    reply[5] = 0x01;
    reply[6] = static_cast<std::uint8_t>(0x01 | (isClientGroupExcluded(clientGroup) ? 0x20 : 0x00));
    reply[7] = 0;
    getUnitID(reply + 8, 16);
    // getHostName stops at the terminator, so without this the tail could carry bytes of an
    // earlier reply.
    std::memset(reply + 24, 0, 20);
    getHostName(reinterpret_cast<char*>(reply + 24), 20);
    sendReply(context, 44);
}

void IDNServer::replyServiceMap(ODFEnvironment* env, ReceiveContext* context, const std::uint8_t* request) {
    std::size_t count = 0;
    for (auto* node = services_; node != nullptr; node = node->llNext)
        if (static_cast<IDNService*>(node)->enabled) ++count;
    // The count travels in one byte. Above 255 the list is sent empty rather than cut, and listed
    // < count then ends the second loop at once.
    if (count > 255) {
        env->log(ODF_LOG_ERROR, "%s|Map: Excess service count", context->name);
        count = 0;
    }
    const std::size_t length = 8 + 24 * count;
    std::uint8_t* reply = beginReply(context, request, kCmdServiceMapResponse);
    // Sizes of the fixed part and of one entry; two services give 8 + 48 = 56 bytes.
    reply[4] = 4;
    reply[5] = 24;
    reply[6] = 0;
    reply[7] = static_cast<std::uint8_t>(count);
    std::uint8_t* entry = reply + 8;
    std::size_t listed = 0;
    for (auto* node = services_; node != nullptr && listed < count; node = node->llNext) {
        auto* service = static_cast<IDNService*>(node);
        if (!service->enabled) continue;
        entry[0] = service->serviceId;
        entry[1] = service->serviceType();
        entry[2] = service->isDefault ? 1 : 0;
        entry[3] = 0;
        std::memset(entry + 4, 0, 20);
        service->getName(reinterpret_cast<char*>(entry + 4), 20);
        entry += 24;
        ++listed;
    }
    sendReply(context, length);
}

void IDNServer::replyGroupExcluded(ReceiveContext* context, const std::uint8_t* request) {
    std::uint8_t* reply = beginReply(context, request, kCmdRtAcknowledge);
    reply[4] = 12;
    reply[5] = kRtResultGroupExcluded;
    std::memset(reply + 6, 0, 10);
    sendReply(context, 16);
}

void IDNServer::abortConnection(ODFEnvironment* env, const ReceiveContext* context, std::uint8_t clientGroup) {
    if (IDNHelloConnection* connection = findConnection(env, context, clientGroup)) {
        // Aborting first matters: destroyConnection does not cancel the session, which would
        // otherwise be left running with no connection feeding it.
        connection->handleAbort(env);
        destroyConnection(connection);
    }
}

IDNHelloConnection* IDNServer::openConnection(ODFEnvironment* env, const ReceiveContext* context,
                                              std::uint8_t clientGroup, std::uint32_t now) {
    const auto* peer = reinterpret_cast<const sockaddr*>(&context->peer);
    IdnPeerKey key;
    // The key is made before any connection is displaced, so an unusable address never costs
    // another peer its place.
    if (!IdnPeerKey::make(peer, context->peerLength, clientGroup, key)) {
        env->log(ODF_LOG_ERROR, "Connection object creation failed (IDNHelloConnection)");
        return nullptr;
    }
    if (connectionIndex_.size() >= maxConnections_) {
        IDNHelloConnection* silent = displaceable(now);
        if (silent == nullptr) {
            env->log(ODF_LOG_WARNING, "%s|Link: No room for another connection (%u open)", context->name,
                     static_cast<unsigned>(connectionIndex_.size()));
            return nullptr;
        }
        if (silent->validSeen) {
            env->log(ODF_LOG_INFO, "%s|Link: Connection gives way to %s, silent for %d ms", silent->name, context->name,
                     static_cast<int>(static_cast<std::int32_t>(now - silent->quietSince) / 1000));
        } else {
            env->log(ODF_LOG_INFO, "%s|Link: Connection gives way to %s, no stream data", silent->name, context->name);
        }
        // The session is cancelled at once but stays in sessions_ until tick or shutdown removes
        // it; only the connection's place is freed here.
        silent->abortSession(env);
        destroyConnection(silent);
    }
    IDNHelloConnection* connection = createConnection(peer, context->peerLength, clientGroup, context->name);
    if (connection == nullptr) {
        env->log(ODF_LOG_ERROR, "Connection object creation failed (IDNHelloConnection)");
        return nullptr;
    }
    try {
        connectionIndex_.emplace(key, connection);
    } catch (const std::bad_alloc&) {
        // Not yet linked, indexed or ordered, so a plain delete is enough.
        delete connection;
        env->log(ODF_LOG_ERROR, "Connection object creation failed (IDNHelloConnection)");
        return nullptr;
    }
    connection->peerKey = key;
    connection->indexed = true;
    connection->linkFirst(&connections_);
    connection->quietSince = now;
    pushNewest(neverValid_, connection);
    return connection;
}

void IDNServer::processRtConnection(ODFEnvironment* env, ReceiveContext* context, bool acknowledge,
                                    std::uint8_t command, Taxi* packet) {
    // The header is kept apart: the packet may be freed before the ack goes out.
    std::uint8_t request[kHelloHeaderSize];
    std::memcpy(request, packet->data, kHelloHeaderSize);
    const std::uint8_t clientGroup = request[1] & 0x0F;
    const std::size_t total = taxiChainLength(packet);
    const auto sendAck = [&](std::uint8_t result, IDNHelloConnection* connection, int channel) {
        writeRtAck(beginReply(context, request, kCmdRtAcknowledge), result, rtAckStatus(connection, channel));
        sendReply(context, 16);
    };

    IDNHelloConnection* connection = findConnection(env, context, clientGroup);
    if (connection == nullptr) {
        // A bare close from an unknown peer must not open a connection just to close it. A close
        // that carries more than the header does open one, so its message is still processed.
        if (command == kCmdRtClose && total == kHelloHeaderSize) {
            TaxiSource::freeChain(packet);
            if (acknowledge) sendAck(kRtResultNoConnection, nullptr, -1);
            return;
        }
        connection = openConnection(env, context, clientGroup, packet->receiveTime);
        if (connection == nullptr) {
            TaxiSource::freeChain(packet);
            if (acknowledge) sendAck(kRtResultConnectionFailed, nullptr, -1);
            return;
        }
        ODFSession* session = createSession(connection->name);
        // Without a session the connection still stands: packets are counted and acknowledged, and
        // processStreamMessage frees their messages.
        if (session != nullptr) {
            session->linkFirst(&sessions_);
            connection->session = session;
        }
        env->log(ODF_LOG_INFO, "%s|Link: Connection open, session=%p", connection->name, static_cast<void*>(session));
    }

    int channel = -1;
    const std::uint8_t result = checkRtMessage(packet, total, channel);
    // Read before processRtPacket, which frees the packet or passes it on.
    connection->lastPacketTime = packet->receiveTime;
    processRtPacket(env, connection, packet);
    // The result tells only whether the message was readable; trouble found later, such as a size
    // mismatch, shows in the events, so acknowledging comes after processing.
    if (acknowledge) sendAck(result, connection, channel);
    if (command == kCmdRtClose) {
        // Close is acted on last, since the acknowledgement still reads the connection and its
        // session.
        connection->handleLinkClose(env);
        destroyConnection(connection);
    }
}

void IDNServer::processRtPacket(ODFEnvironment* env, IDNHelloConnection* connection, Taxi* packet) {
    const std::uint16_t sequence = read_u16_be(packet->data + 2);
    if (!connection->sequenceSeen) {
        connection->sequenceSeen = true;
    } else if (sequence != connection->expectedSequence) {
        connection->inputEvents |= IDN_EVENT_SEQUENCE;
        // The signed 16-bit difference handles the wrap: expected 0xFFFE and got 0x0001 gives 3
        // lost; expected 5 and got 3 gives -2, logged as 2 early. The packet is processed either
        // way.
        const auto diff = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(sequence - connection->expectedSequence));
        if (diff > 0) {
            env->log(ODF_LOG_WARNING, "%s|IDN-RT: Out of sequence (%d lost), expected %04X, got %04X", connection->name,
                     static_cast<int>(diff), static_cast<unsigned>(connection->expectedSequence),
                     static_cast<unsigned>(sequence));
        } else {
            env->log(ODF_LOG_WARNING, "%s|IDN-RT: Out of sequence (%d early), expected %04X, got %04X",
                     connection->name, -static_cast<int>(diff), static_cast<unsigned>(connection->expectedSequence),
                     static_cast<unsigned>(sequence));
        }
    }
    // The first packet of a connection sets what comes next as well.
    connection->expectedSequence = static_cast<std::uint16_t>(sequence + 1);

    if (taxiChainLength(packet) > kHelloHeaderSize) {
        packet->strip(kHelloHeaderSize);
        processStreamMessage(env, connection, packet);
    } else {
        TaxiSource::freeChain(packet);
    }
}

void IDNServer::processStreamMessage(ODFEnvironment* env, IDNHelloConnection* connection, Taxi* message) {
    const std::size_t length = taxiChainLength(message);
    if (message->length < kMessageHeaderSize) {
        // Cannot happen after the packet checks; nothing short is ever read.
        connection->inputEvents |= IDN_EVENT_MESSAGE_INVALID;
        TaxiSource::freeChain(message);
        return;
    }
    const std::uint8_t* data = message->data;
    const std::uint16_t totalSize = read_u16_be(data);
    // Both count the message without the hello header, which strip has already removed.
    if (totalSize != length) {
        connection->inputEvents |= IDN_EVENT_MESSAGE_INVALID;
        env->log(ODF_LOG_WARNING, "%s|IDN-Stream: Payload length (%u) / message size mismatch (%u)", connection->name,
                 static_cast<unsigned>(length), static_cast<unsigned>(totalSize));
        TaxiSource::freeChain(message);
        return;
    }
    const std::uint16_t contentId = read_u16_be(data + 2);
    if ((contentId & kContentChannelMessage) == 0) {
        connection->inputEvents |= IDN_EVENT_MESSAGE_INVALID;
        env->log(ODF_LOG_WARNING, "%s|IDN-Stream: Message type mismatch (expected channel message)", connection->name);
        TaxiSource::freeChain(message);
        return;
    }
    if ((contentId & 0xFF) < 0xC0 && (contentId & kContentCclf) != 0) {
        // data[8] counts 4-byte words after the first 12 bytes: 3 words need 24 bytes in the first
        // buffer. The length test on the left also guards the read of data[8].
        if (message->length < 12 || message->length < 12 + std::size_t{data[8]} * 4) {
            connection->inputEvents |= IDN_EVENT_CONFIG_INVALID;
            TaxiSource::freeChain(message);
            return;
        }
    }
    ODFSession* session = connection->session;
    if (session == nullptr) {
        TaxiSource::freeChain(message);
        return;
    }
    // Only a change in this count marks the connection as streaming. Packets without valid chunks
    // still refresh lastPacketTime, so such a peer escapes the timeout but stays open to
    // displacement.
    const std::uint64_t validBefore = session->validChunks();
    // A negative return leaves the message with this function; otherwise the session has taken it
    // over and it must not be touched again.
    if (session->processChannelMessage(env, message) < 0) TaxiSource::freeChain(message);
    if (session->validChunks() != validBefore) markStreaming(connection, connection->lastPacketTime);
}

void IDNServer::tick(ODFEnvironment* env, std::uint32_t now) {
    // Time 0 is a request to shut down, so a running clock must skip that value when it wraps.
    if (now == 0) {
        shutdown(env);
        return;
    }
    for (auto* node = connections_; node != nullptr;) {
        auto* connection = static_cast<IDNHelloConnection*>(node);
        node = node->llNext;
        if (connection->checkTimeout(env, now)) destroyConnection(connection);
    }
    // Sessions come after connections, so one aborted by a timeout above can be torn down in the
    // same tick.
    for (auto* node = sessions_; node != nullptr;) {
        auto* session = static_cast<ODFSession*>(node);
        node = node->llNext;
        if (session->checkTeardown(env, now)) {
            session->unlink();
            delete session;
        }
    }
    for (auto* node = services_; node != nullptr; node = node->llNext)
        static_cast<IDNService*>(node)->periodic(env, false);
}

void IDNServer::shutdown(ODFEnvironment* env) {
    // Connections go first because handleAbort still uses their sessions; deleting sessions first
    // would leave those pointers dangling. destroyConnection unlinks the head, which ends the
    // loop.
    while (connections_ != nullptr) {
        auto* connection = static_cast<IDNHelloConnection*>(connections_);
        connection->handleAbort(env);
        destroyConnection(connection);
    }
    while (sessions_ != nullptr) {
        auto* session = static_cast<ODFSession*>(sessions_);
        session->cancelImmediately(env);
        session->unlink();
        delete session;
    }
    for (auto* node = services_; node != nullptr; node = node->llNext)
        static_cast<IDNService*>(node)->periodic(env, true);
}

void idnUnitIdFromHostName(const char (&hostName)[20], std::uint8_t (&unitId)[16]) {
    // Same hashing steps as IdnPeerKeyHash from another start value, so equal names give the same
    // ID without storing anything. A 20-character name without a terminator is hashed in full.
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (std::size_t k = 0; k < 20 && hostName[k] != '\0'; ++k) {
        h = (h ^ static_cast<std::uint8_t>(hostName[k])) * 0x100000001b3ULL;
    }
    // Length byte as setUnitID reads it: 7 bytes follow, the fixed 1 and six from the hash.
    unitId[0] = 7;
    unitId[1] = 1;
    // Takes hash bits 40 to 47 with the lowest cleared, so the byte is even; the top 16 bits of
    // the hash are not used.
    unitId[2] = static_cast<std::uint8_t>((h >> 40) & 0xFE);
    unitId[3] = static_cast<std::uint8_t>(h >> 32);
    unitId[4] = static_cast<std::uint8_t>(h >> 24);
    unitId[5] = static_cast<std::uint8_t>(h >> 16);
    unitId[6] = static_cast<std::uint8_t>(h >> 8);
    unitId[7] = static_cast<std::uint8_t>(h);
    std::memset(unitId + 8, 0, 8);
}
