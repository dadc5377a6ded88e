#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// The IDN server: IDN-Hello commands (ping, group, scan, service map), client
// connections and their real-time packets down to the session that takes
// each IDN-Stream channel message, and the periodic tick with its timeouts.
// Everything here runs on the network thread; SockIDNServer adds the socket
// and the thread (sock_idn_server.hpp).
//
// Connection: created by the first real-time packet of a peer and client
// group -> refreshed by every real-time packet -> destroyed by a close, an
// abort, 1 s without real-time packets, the shutdown tick, or a new peer
// taking its place. A hash of peer and group finds it.
// A full table (kMaxConnections) gives a new peer the place of the
// connection silent longest, when that one has sent no valid wave or frame
// data for at least kDisplaceAfterUs (never counts as silent); only when
// every place holds a peer streaming valid data is the new peer refused.
// Whoever filled the table first thus cannot keep a real sender out.
// Session: created with its connection -> inactive after 1 s of silence ->
// cancelled by its connection -> destroyed by the next tick.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "virtual_controller/idn_server/idn_session.hpp"
#include "virtual_controller/idn_server/ll_node.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"

class IDNService;

// One received datagram: the peer and the buffer replies are built in.
struct ReceiveContext {
    // Sends a reply; empty = sendto on `socket`.
    using SendFunction =
        std::function<void(const std::uint8_t* data, std::size_t length, const sockaddr* peer, socklen_t peerLength)>;

    char name[64] = {};  // "host:port", then ",cg<group>"
    sockaddr_storage peer = {};
    socklen_t peerLength = 0;
    int socket = -1;
    SendFunction send;
    std::uint8_t sendBuffer[65536];
};

// Input event flags of a connection, reported and cleared by each acknowledgement.
enum : std::uint16_t {
    IDN_EVENT_CONNECTION_NEW = 0x0001,
    IDN_EVENT_SEQUENCE = 0x0010,
    IDN_EVENT_MESSAGE_INVALID = 0x0100,
    IDN_EVENT_CONFIG_INVALID = 0x8000,
};

// A peer address and client group as one comparable value, so that a
// connection is found in constant time however many there are.
struct IdnPeerKey {
    std::array<std::uint8_t, 32> bytes{};
    bool operator==(const IdnPeerKey&) const = default;
    // False for a family other than IPv4 and IPv6 or a short address.
    static bool make(const sockaddr* address, socklen_t length, std::uint8_t clientGroup, IdnPeerKey& out);
};

struct IdnPeerKeyHash {
    std::size_t operator()(const IdnPeerKey& key) const noexcept;
};

class IDNHelloConnection : public LLNode<ConnectionNode> {
public:
    IDNHelloConnection(std::uint8_t clientGroup, const char* name);
    IDNHelloConnection(const IDNHelloConnection&) = delete;
    IDNHelloConnection& operator=(const IDNHelloConnection&) = delete;

    virtual void closeSession(ODFEnvironment* env);
    virtual void abortSession(ODFEnvironment* env);
    virtual ~IDNHelloConnection();
    // 0 same peer and group, 1 other family, -1 not comparable.
    virtual int compareAddress(const sockaddr* address, socklen_t length, std::uint8_t clientGroup) = 0;
    virtual void handleLinkClose(ODFEnvironment* env);
    virtual void handleTimeout(ODFEnvironment* env, std::int32_t dt);
    virtual void handleAbort(ODFEnvironment* env);
    virtual bool checkTimeout(ODFEnvironment* env, std::uint32_t now);

    std::uint8_t clientGroup;
    char name[64];
    std::uint32_t lastPacketTime = 0;
    ODFSession* session = nullptr;  // not owned
    std::uint16_t inputEvents = IDN_EVENT_CONNECTION_NEW;
    bool sequenceSeen = false;
    std::uint16_t expectedSequence = 0;
    // Set by the server that indexed it.
    IdnPeerKey peerKey;
    bool indexed = false;
    // The server's displacement order: since when the peer has been silent
    // (its creation, then its latest valid stream data), and its place in
    // one of the two orders (never valid / streaming), oldest at the tail.
    std::uint32_t quietSince = 0;
    bool validSeen = false;
    bool inQuietOrder = false;
    IDNHelloConnection* quieter = nullptr;  // toward the oldest
    IDNHelloConnection* louder = nullptr;   // toward the newest
};

class IDNServer {
public:
    // The services stay owned by the caller and are listed in this order.
    explicit IDNServer(const std::vector<IDNService*>& services);
    IDNServer(const IDNServer&) = delete;
    IDNServer& operator=(const IDNServer&) = delete;

    virtual IDNHelloConnection* createConnection(const sockaddr* address, socklen_t length, std::uint8_t clientGroup,
                                                 const char* name) = 0;
    virtual ODFSession* createSession(const char* name) = 0;
    virtual bool isClientGroupExcluded(std::uint8_t group);
    // Takes the packet: handed on or freed on every path.
    virtual void processCommand(ODFEnvironment* env, ReceiveContext* context, Taxi* packet);
    virtual ~IDNServer();
    void setUnitID(const std::uint8_t* bytes, std::size_t size);
    void getUnitID(std::uint8_t* out, std::size_t size) const;
    void setHostName(const char* text, std::size_t size);
    void getHostName(char* out, std::size_t size) const;
    IDNService* findService(std::uint8_t serviceId);
    IDNService* findDefaultService(std::uint8_t serviceMode);
    // now = 0 is the shutdown tick: every connection and session ends and
    // the outputs close their adapters forcibly.
    virtual void tick(ODFEnvironment* env, std::uint32_t now);

    // More peers than this get no connection (acknowledged 0xEC): each one
    // costs memory and a share of every tick.
    static constexpr std::size_t kMaxConnections = 1024;
    // A connection without valid stream data for this long gives way to a
    // new peer when the table is full.
    static constexpr std::uint32_t kDisplaceAfterUs = 1000000;

    // Tests fill a small table; the product keeps kMaxConnections.
    void setMaxConnections(std::size_t limit) { maxConnections_ = limit; }

    std::size_t connectionCount() const;
    std::size_t sessionCount() const;
    IDNHelloConnection* firstConnection() const { return static_cast<IDNHelloConnection*>(connections_); }

protected:
    // The reply to each IDN-Hello request, built in the context's send buffer
    // and sent; a request that cannot be answered is logged.
    void replyPing(ODFEnvironment* env, ReceiveContext* context, const Taxi* packet, std::size_t total);
    void replyGroup(ODFEnvironment* env, ReceiveContext* context, const Taxi* packet, std::size_t total);
    void replyScan(ReceiveContext* context, const std::uint8_t* request);
    void replyServiceMap(ODFEnvironment* env, ReceiveContext* context, const std::uint8_t* request);
    // The acknowledgement of a real-time packet from an excluded client group.
    void replyGroupExcluded(ReceiveContext* context, const std::uint8_t* request);
    void abortConnection(ODFEnvironment* env, const ReceiveContext* context, std::uint8_t clientGroup);
    void processRtConnection(ODFEnvironment* env, ReceiveContext* context, bool acknowledge, std::uint8_t command,
                             Taxi* packet);
    void processRtPacket(ODFEnvironment* env, IDNHelloConnection* connection, Taxi* packet);
    void processStreamMessage(ODFEnvironment* env, IDNHelloConnection* connection, Taxi* message);
    IDNHelloConnection* findConnection(ODFEnvironment* env, const ReceiveContext* context, std::uint8_t clientGroup);
    // A new connection for the context's peer and group, indexed and linked,
    // in the place of a silent one when the table is full; none (logged) when
    // every place streams or memory is short.
    IDNHelloConnection* openConnection(ODFEnvironment* env, const ReceiveContext* context, std::uint8_t clientGroup,
                                       std::uint32_t now);
    // The connection silent longest that may give way at `now`, or none.
    IDNHelloConnection* displaceable(std::uint32_t now) const;
    // Valid stream data arrived at `now`: the connection is the newest streamer.
    void markStreaming(IDNHelloConnection* connection, std::uint32_t now);
    void sendReply(ReceiveContext* context, std::size_t length);
    // Unlinks, unindexes and deletes a connection.
    void destroyConnection(IDNHelloConnection* connection);
    // Ends every connection and session; used by the shutdown tick.
    void shutdown(ODFEnvironment* env);

    LLNode<ServiceNode>* services_ = nullptr;
    LLNode<ConnectionNode>* connections_ = nullptr;
    std::unordered_map<IdnPeerKey, IDNHelloConnection*, IdnPeerKeyHash> connectionIndex_;
    LLNode<SessionNode>* sessions_ = nullptr;
    struct QuietOrder {
        IDNHelloConnection* newest = nullptr;
        IDNHelloConnection* oldest = nullptr;
    };
    void pushNewest(QuietOrder& order, IDNHelloConnection* connection);
    void unlinkQuiet(IDNHelloConnection* connection);
    QuietOrder neverValid_;  // by creation
    QuietOrder streaming_;   // by latest valid data
    std::size_t maxConnections_ = kMaxConnections;
    std::uint8_t unitID_[16] = {};
    char hostName_[20] = {};
    std::uint16_t groupMask_ = 0xFFFF;
};

// The unit ID the server derives from its host name field (20 bytes).
void idnUnitIdFromHostName(const char (&hostName)[20], std::uint8_t (&unitId)[16]);
