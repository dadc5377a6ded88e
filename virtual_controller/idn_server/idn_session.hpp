#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// Sessions of the IDN server: the 64 IDN-Stream channels of one client
// connection and their attachment to services.
//
// Channel states: closed -> opened by a message with the routing flag ->
// configured (service and inlet attached, or nothing for mode 0) ->
// reconfigured by a routing message naming another service or mode ->
// closed by the close flag or when the session releases all channels
// (inactivity, connection close, abort, timeout, shutdown).
// Network thread only.

#include <cstdint>

#include "virtual_controller/idn_server/lapro_adapter.hpp"
#include "virtual_controller/idn_server/ll_node.hpp"
#include "virtual_controller/idn_server/odf_environment.hpp"

class IDNInlet;
class IDNServer;
class IDNService;

// Channel flag bits.
enum : std::uint8_t {
    IDN_CHANNEL_OPEN = 0x01,
    IDN_CHANNEL_NO_SERVICE = 0x10,
    IDN_CHANNEL_NO_INLET = 0x20,
    IDN_CHANNEL_CONFIGURED = 0x30,
};

// Channel status word bits (inlet bits are or-ed in when reported).
enum : std::uint32_t {
    IDN_STATUS_OPENED = 0x0001,
    IDN_STATUS_CLOSED = 0x0002,
    IDN_STATUS_NO_SERVICE = 0x0010,
    IDN_STATUS_NO_INLET = 0x0020,
};

inline constexpr unsigned kIdnChannelCount = 64;

struct ChannelEntry {
    std::uint8_t channelId = 0;
    std::uint8_t flags = 0;
    std::uint8_t serviceId = 0;
    std::uint8_t serviceMode = 0;
    IDNService* service = nullptr;
    IDNInlet* conduit = nullptr;
};

class IDNSession : public LLNode<SessionNode> {
public:
    explicit IDNSession(const char* name);
    IDNSession(const IDNSession&) = delete;
    IDNSession& operator=(const IDNSession&) = delete;

    virtual void openChannel(ChannelEntry& channel);
    virtual void closeChannel(ODFEnvironment* env, ChannelEntry& channel, bool graceful);
    virtual IDNService* requestService(ODFEnvironment* env, ChannelEntry& channel, std::uint8_t serviceId,
                                       std::uint8_t serviceMode);
    virtual void releaseService(ODFEnvironment* env, ChannelEntry& channel, IDNService* service);
    virtual IDNInlet* requestConduit(ODFEnvironment* env, ChannelEntry& channel, IDNService* service,
                                     std::uint8_t serviceMode);
    virtual void releaseConduit(ODFEnvironment* env, ChannelEntry& channel, IDNService* service, IDNInlet* conduit,
                                bool graceful);
    virtual void passToConduit(ODFEnvironment* env, ChannelEntry& channel, Taxi* message);
    virtual ~IDNSession();
    virtual void closeChannelById(ODFEnvironment* env, unsigned channelId);
    virtual void releaseAllChannels(ODFEnvironment* env);
    // 0 when the message was taken, -1 when the caller must free it.
    virtual int processChannelMessage(ODFEnvironment* env, Taxi* message);

    const char* name() const { return name_; }
    unsigned openChannelCount() const { return openCount_; }
    const ChannelEntry& channel(unsigned id) const { return channels_[id % kIdnChannelCount]; }
    // Wave or frame chunks of this session that reached a service's output.
    std::uint64_t validChunks() const { return validChunks_; }

protected:
    void releaseHandles(ODFEnvironment* env, ChannelEntry& channel, bool graceful);

    char name_[64];
    ChannelEntry channels_[kIdnChannelCount];
    unsigned openCount_ = 0;
    std::uint64_t validChunks_ = 0;
};

class ODFSession : public IDNSession {
public:
    ODFSession(IDNServer* server, const char* name);
    ~ODFSession() override;

    void openChannel(ChannelEntry& channel) override;
    void closeChannel(ODFEnvironment* env, ChannelEntry& channel, bool graceful) override;
    IDNService* requestService(ODFEnvironment* env, ChannelEntry& channel, std::uint8_t serviceId,
                               std::uint8_t serviceMode) override;
    void releaseService(ODFEnvironment* env, ChannelEntry& channel, IDNService* service) override;
    IDNInlet* requestConduit(ODFEnvironment* env, ChannelEntry& channel, IDNService* service,
                             std::uint8_t serviceMode) override;
    void releaseConduit(ODFEnvironment* env, ChannelEntry& channel, IDNService* service, IDNInlet* conduit,
                        bool graceful) override;
    void releaseAllChannels(ODFEnvironment* env) override;
    int processChannelMessage(ODFEnvironment* env, Taxi* message) override;

    // Low 16 bits of the status word and the inlet's status, both cleared
    // (the word keeps only its "closed" bit). 0 above channel 63.
    std::uint16_t getChannelStatus(unsigned channelId);
    // Merges the status of the services attached to `channelId`, or of every
    // channel when it is above 63.
    void gatherServiceStatus(unsigned channelId, AdapterStatus& status);

    void cancelGracefully(ODFEnvironment* env);
    void cancelImmediately(ODFEnvironment* env);
    // True when the session is cancelled and can be destroyed; releases the
    // channels of a session silent for more than a second.
    bool checkTeardown(ODFEnvironment* env, std::uint32_t now);

    bool isAlive() const { return alive_ != 0; }
    bool isActive() const { return active_; }

private:
    IDNServer* server_;
    int alive_ = 1;
    bool active_ = false;
    std::uint32_t lastMessageTime_ = 0;
    std::uint32_t statusWords_[kIdnChannelCount];
};
