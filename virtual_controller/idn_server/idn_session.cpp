/*
 * Routes each stream message of a client to one of 64 channels and, through the channel's inlet,
 * to a service's output. The base session holds the channel state machine: it parses the header
 * and configuration, opens, attaches, passes on and closes. ODFSession overrides its request and
 * release hooks to reach the server's services, and keeps a status word per channel and a time of
 * last traffic. Service and inlet are attached and released as a pair, inlet first on release. A
 * cancel releases the channels and only marks the session; checkTeardown then reports that it can
 * be destroyed.
 */
#include "virtual_controller/idn_server/idn_session.hpp"

#include <cstdio>

#include "core/net/byte_order.hpp"
#include "virtual_controller/idn_server/idn_server.hpp"
#include "virtual_controller/idn_server/idn_service.hpp"
#include "virtual_controller/idn_server/idn_wire.hpp"

namespace {
void copyName(char (&out)[64], const char* name) {
    // A null or empty name becomes "(N/A)", and one longer than 63 characters is cut, so the array
    // always ends in a terminator.
    std::snprintf(out, sizeof out, "%s", (name != nullptr && name[0] != '\0') ? name : "(N/A)");
}
}  // namespace

// ---------------------------------------------------------------- IDNSession

IDNSession::IDNSession(const char* name) {
    copyName(name_, name);
    // The ID equals the array index for the session's whole life. closeChannel leaves it alone,
    // and ODFSession indexes its status words with it unchecked.
    for (unsigned k = 0; k < kIdnChannelCount; ++k) channels_[k].channelId = static_cast<std::uint8_t>(k);
}

IDNSession::~IDNSession() { unlink(); }

// Counts without looking at the flag, so it must be called on closed channels only, or openCount_
// would run ahead of the channels really open.
void IDNSession::openChannel(ChannelEntry& channel) {
    ++openCount_;
    channel.flags |= IDN_CHANNEL_OPEN;
}

// The inlet goes back before the service, because releaseConduit needs the service to return it
// to. A handle without its partner is logged and still released. Both pointers end up null, so a
// second call does nothing.
void IDNSession::releaseHandles(ODFEnvironment* env, ChannelEntry& channel, bool graceful) {
    if (channel.service != nullptr && channel.conduit != nullptr) {
        releaseConduit(env, channel, channel.service, channel.conduit, graceful);
        releaseService(env, channel, channel.service);
    } else if (channel.service != nullptr) {
        env->log(ODF_LOG_ERROR, "%s: Service handle without conduit handle, channelID=%u", name_,
                 static_cast<unsigned>(channel.channelId));
        releaseService(env, channel, channel.service);
    } else if (channel.conduit != nullptr) {
        env->log(ODF_LOG_ERROR, "%s: Conduit handle without service handle, channelID=%u", name_,
                 static_cast<unsigned>(channel.channelId));
        releaseConduit(env, channel, nullptr, channel.conduit, graceful);
    }
    channel.service = nullptr;
    channel.conduit = nullptr;
}

void IDNSession::closeChannel(ODFEnvironment* env, ChannelEntry& channel, bool graceful) {
    releaseHandles(env, channel, graceful);
    channel.serviceId = 0;
    channel.serviceMode = 0;
    channel.flags = 0;
    if (openCount_ > 0) --openCount_;
}

// These base hooks attach nothing: with them alone, a routing message for any mode but 0 leaves
// the channel open and marked as having no service.
IDNService* IDNSession::requestService(ODFEnvironment*, ChannelEntry&, std::uint8_t, std::uint8_t) { return nullptr; }
void IDNSession::releaseService(ODFEnvironment*, ChannelEntry&, IDNService*) {}
IDNInlet* IDNSession::requestConduit(ODFEnvironment*, ChannelEntry&, IDNService*, std::uint8_t) { return nullptr; }
void IDNSession::releaseConduit(ODFEnvironment*, ChannelEntry&, IDNService*, IDNInlet*, bool) {}

void IDNSession::passToConduit(ODFEnvironment* env, ChannelEntry& channel, Taxi* message) {
    IDNInlet* conduit = channel.conduit;
    // The message belongs to the inlet once processData is called and may be gone afterwards, so
    // success is measured by the inlet's counter. If it goes from 10 to 11, the session gains one
    // valid chunk; a message that produced no output adds 0.
    const std::uint64_t before = conduit->passedChunks();
    conduit->processData(env, message);
    validChunks_ += conduit->passedChunks() - before;
}

void IDNSession::closeChannelById(ODFEnvironment* env, unsigned channelId) {
    if (channelId >= kIdnChannelCount) return;
    ChannelEntry& channel = channels_[channelId];
    if (channel.flags & IDN_CHANNEL_OPEN) closeChannel(env, channel, true);
}

void IDNSession::releaseAllChannels(ODFEnvironment* env) {
    for (unsigned k = 0; k < kIdnChannelCount; ++k) closeChannelById(env, k);
}

int IDNSession::processChannelMessage(ODFEnvironment* env, Taxi* message) {
    if (message == nullptr || message->length < idn_wire::kMessageHeaderSize) return -1;
    const std::uint8_t* data = message->data;
    const std::uint16_t contentId = orvane::net::read_u16_be(data + 2);
    // The mask limits the channel to 0..63, so indexing channels_ needs no further check. Content
    // ID 0xC501 gives 0xC5 & 0x3F = channel 5, chunk type 0x01, with the configuration bit 0x4000
    // set.
    const unsigned channelId = (contentId >> 8) & 0x3Fu;
    const std::uint8_t chunkType = static_cast<std::uint8_t>(contentId & 0xFF);

    std::uint8_t flags = 0, serviceId = 0, serviceMode = 0;
    // Chunk types from 0xC0 up, such as frame sequels, are never read for a configuration. Their
    // flags stay 0, so they can neither open, reroute nor close a channel.
    if (chunkType < 0xC0 && (contentId & idn_wire::kContentCclf) != 0) {
        // The configuration header follows the 8-byte message header, and data[11] is the last
        // byte read here, so the first buffer must hold at least 12 bytes.
        if (message->length <= 11) {
            env->log(ODF_LOG_WARNING, "%s|Session: Premature message end (%u, channel config)", name_,
                     static_cast<unsigned>(message->length));
            return -1;
        }
        flags = data[9];
        serviceId = data[10];
        serviceMode = data[11];
    }

    ChannelEntry& channel = channels_[channelId];
    if ((channel.flags & IDN_CHANNEL_OPEN) == 0) {
        if ((flags & idn_wire::kCfgRouting) == 0) {
            env->log(ODF_LOG_WARNING, "%s|Session: Message on closed channel, channelID=%u", name_, channelId);
            return -1;
        }
        openChannel(channel);
    }

    if (flags & idn_wire::kCfgRouting) {
        // CONFIGURED (0x30) is both failure bits together, so the test has to compare the whole
        // mask. A channel with only NO_SERVICE gives 0x10, which is non-zero but not configured.
        const bool configured = (channel.flags & IDN_CHANNEL_CONFIGURED) == IDN_CHANNEL_CONFIGURED;
        // Repeating the current service and mode keeps the attachment untouched, so clients may
        // send their routing again and again. After a failed attach the test fails, and each
        // further routing message tries anew.
        if (!(configured && channel.serviceId == serviceId && channel.serviceMode == serviceMode)) {
            // The old inlet is let go before the new one is requested: the laser service serves
            // one channel at a time, so this channel could otherwise block its own change of mode.
            releaseHandles(env, channel, true);
            channel.serviceId = 0;
            channel.serviceMode = 0;
            channel.flags &= static_cast<std::uint8_t>(~IDN_CHANNEL_CONFIGURED);

            channel.serviceId = serviceId;
            channel.serviceMode = serviceMode;
            // Mode 0 counts as configured with no handles; later messages on the channel are then
            // left to the caller to free.
            if (serviceMode == 0) {
                channel.flags |= IDN_CHANNEL_CONFIGURED;
            } else if (IDNService* service = requestService(env, channel, serviceId, serviceMode)) {
                if (IDNInlet* conduit = requestConduit(env, channel, service, serviceMode)) {
                    channel.service = service;
                    channel.conduit = conduit;
                    channel.flags |= IDN_CHANNEL_CONFIGURED;
                } else {
                    // Without an inlet the service is handed back at once and neither pointer is
                    // stored, which keeps the rule that a channel holds both or none.
                    releaseService(env, channel, service);
                    // The opposite failure bit is cleared first, since both set together would
                    // read as configured. An open channel ends at 0x21 here.
                    channel.flags = static_cast<std::uint8_t>((channel.flags & ~IDN_CHANNEL_NO_SERVICE) |
                                                              IDN_CHANNEL_NO_INLET);
                }
            } else {
                channel.flags = static_cast<std::uint8_t>((channel.flags & ~IDN_CHANNEL_NO_INLET) |
                                                          IDN_CHANNEL_NO_SERVICE);
            }
        }
    }

    int result = -1;
    if (channel.service != nullptr) {
        if (channel.conduit != nullptr) {
            // From here on the message must not be touched. The close test below works on the
            // flags copied out earlier.
            passToConduit(env, channel, message);
        } else {
            TaxiSource::freeChain(message);
        }
        result = 0;
    }
    // The close flag closes the channel after its message, taken or not.
    if (flags & idn_wire::kCfgClose) closeChannel(env, channel, false);
    return result;
}

// ---------------------------------------------------------------- ODFSession

ODFSession::ODFSession(IDNServer* server, const char* name) : IDNSession(name), server_(server) {
    for (auto& word : statusWords_) word = IDN_STATUS_CLOSED;
}

// The release has to happen in this destructor: once the base destructor runs, virtual calls no
// longer reach the ODFSession hooks that return inlets. Services still attached must therefore
// outlive the session.
ODFSession::~ODFSession() {
    // Normally released by a cancel on the network thread already.
    if (openCount_ > 0) releaseAllChannels(&odfDefaultEnvironment());
}

void ODFSession::openChannel(ChannelEntry& channel) {
    IDNSession::openChannel(channel);
    // Assigned rather than or-ed, so the closed bit and any errors of the previous use disappear.
    statusWords_[channel.channelId] = IDN_STATUS_OPENED;
}

void ODFSession::closeChannel(ODFEnvironment* env, ChannelEntry& channel, bool graceful) {
    IDNSession::closeChannel(env, channel, graceful);
    // Errors not yet reported are overwritten too: a channel opened and closed by the same message
    // reports just 0x0002.
    statusWords_[channel.channelId] = IDN_STATUS_CLOSED;
}

IDNService* ODFSession::requestService(ODFEnvironment* env, ChannelEntry& channel, std::uint8_t serviceId,
                                       std::uint8_t serviceMode) {
    // ID 0 asks for the server's default for this mode. Any other ID must match; there is no
    // fallback to the default.
    IDNService* service = serviceId != 0 ? server_->findService(serviceId) : server_->findDefaultService(serviceMode);
    if (service == nullptr) {
        statusWords_[channel.channelId] |= IDN_STATUS_NO_SERVICE;
        env->log(ODF_LOG_WARNING, "%s|Attach<%u>: Muted, no service, serviceID=%u, serviceMode=%u", name_,
                 static_cast<unsigned>(channel.channelId), static_cast<unsigned>(serviceId),
                 static_cast<unsigned>(serviceMode));
    }
    return service;
}

void ODFSession::releaseService(ODFEnvironment* env, ChannelEntry& channel, IDNService* service) {
    // Services belong to the server; a session only lets go of them.
    if (service == nullptr) {
        env->log(ODF_LOG_ERROR, "%s|Detach<%u>: Invalid service", name_, static_cast<unsigned>(channel.channelId));
    }
}

IDNInlet* ODFSession::requestConduit(ODFEnvironment* env, ChannelEntry& channel, IDNService* service,
                                     std::uint8_t serviceMode) {
    const unsigned id = channel.channelId;
    if (service == nullptr) {
        env->log(ODF_LOG_ERROR, "%s|Attach<%u>: Invalid service", name_, id);
        return nullptr;
    }
    // An unsupported mode is reported to the client as "no service", although the channel's own
    // flags record it as a missing inlet. Only a refused request below reports "no inlet".
    if (!service->isModeSupported(serviceMode)) {
        statusWords_[id] |= IDN_STATUS_NO_SERVICE;
        env->log(ODF_LOG_WARNING, "%s|Attach<%u>: Invalid mode for service, serviceMode=%u", name_, id,
                 static_cast<unsigned>(serviceMode));
        return nullptr;
    }
    IDNInlet* inlet = service->requestInlet(env, serviceMode);
    if (inlet == nullptr) {
        statusWords_[id] |= IDN_STATUS_NO_INLET;
        env->log(ODF_LOG_WARNING, "%s|Attach<%u>: Failed to request inlet, serviceMode=%u", name_, id,
                 static_cast<unsigned>(serviceMode));
    }
    return inlet;
}

void ODFSession::releaseConduit(ODFEnvironment* env, ChannelEntry& channel, IDNService* service, IDNInlet* conduit,
                                bool /*graceful*/) {
    const unsigned id = channel.channelId;
    if (service != nullptr && conduit != nullptr) {
        service->releaseInlet(env, conduit);
    } else if (service != nullptr) {
        env->log(ODF_LOG_ERROR, "%s|Detach<%u>: Invalid inlet", name_, id);
    } else {
        env->log(ODF_LOG_ERROR, "%s|Detach<%u>: Invalid service", name_, id);
    }
}

void ODFSession::releaseAllChannels(ODFEnvironment* env) {
    IDNSession::releaseAllChannels(env);
    // Stops the inactivity check until the next message arrives.
    active_ = false;
}

int ODFSession::processChannelMessage(ODFEnvironment* env, Taxi* message) {
    // Time and activity are noted before the message is examined, so even one that is then refused
    // keeps the session from timing out.
    if (message != nullptr) lastMessageTime_ = message->receiveTime;
    active_ = true;
    return IDNSession::processChannelMessage(env, message);
}

std::uint16_t ODFSession::getChannelStatus(unsigned channelId) {
    if (channelId >= kIdnChannelCount) return 0;
    std::uint32_t status = statusWords_[channelId];
    if (IDNInlet* conduit = channels_[channelId].conduit) status |= conduit->readAndClearStatus();
    // Opened and error bits are reported once, while closed repeats until the channel opens again.
    // An opened channel with a timestamp error reads 0x1001, then 0 if nothing new happens.
    statusWords_[channelId] &= IDN_STATUS_CLOSED;
    return static_cast<std::uint16_t>(status & 0xFFFF);
}

void ODFSession::gatherServiceStatus(unsigned channelId, AdapterStatus& status) {
    auto merge = [&status](const ChannelEntry& channel) {
        if ((channel.flags & IDN_CHANNEL_OPEN) == 0) return;
        if ((channel.flags & IDN_CHANNEL_CONFIGURED) != IDN_CHANNEL_CONFIGURED || channel.service == nullptr) return;
        AdapterStatus one;
        channel.service->reportStatus(one);
        status.event1 = status.event1 || one.event1;
        status.event2 = status.event2 || one.event2;
        if (one.latencyValid) {
            status.latencyValid = true;
            // The largest latency wins: 800 and 1200 us merge to 1200. With this and the or-ed
            // events, a service met twice does not distort the result.
            if (one.latencyUs > status.latencyUs) status.latencyUs = one.latencyUs;
        }
    };
    if (channelId < kIdnChannelCount) {
        merge(channels_[channelId]);
    } else {
        for (const ChannelEntry& channel : channels_) merge(channel);
    }
}

void ODFSession::cancelGracefully(ODFEnvironment* env) {
    env->log(ODF_LOG_DETAIL, "%s|Session: Regular close%s", name_, openCount_ > 0 ? ", dangling channels" : "");
    releaseAllChannels(env);
    alive_ = 0;
}

void ODFSession::cancelImmediately(ODFEnvironment* env) {
    env->log(ODF_LOG_DETAIL, "%s|Session: Immediate close", name_);
    releaseAllChannels(env);
    alive_ = 0;
}

bool ODFSession::checkTeardown(ODFEnvironment* env, std::uint32_t now) {
    if (alive_ == 0) return true;
    // The signed difference survives the wrap of the 32-bit clock: from 0xFFFFFF00 to 0x00000100
    // is 512 us. A message stamped later than `now` gives a negative value and no timeout. The
    // session itself stays alive, and a new routing message can open its channels again.
    if (active_ && static_cast<std::int32_t>(now - lastMessageTime_) > 1000000) {
        env->log(ODF_LOG_DETAIL, "%s|Session: Inactivity timeout", name_);
        releaseAllChannels(env);
        active_ = false;
    }
    return false;
}
