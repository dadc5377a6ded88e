#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// The IDN server on a UDP socket with its network thread. The host starts
// mainNetLoop on a thread of its own, waits for the start-up result and later
// requests the stop and joins the thread.
//
// Loop: wait up to 20 ms for the socket (re-armed every pass), read the
// datagrams that are waiting (at most 256), tick. A receive error caused by one datagram (a vanished peer,
// an interrupted call, a failed name lookup, no memory for the buffer) is
// logged and the loop goes on; a fatal socket error ends the loop, and
// loopFailed() tells the host.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wake_fd.hpp"
#include "virtual_controller/idn_server/idn_server.hpp"

class SockIDNHelloConnection : public IDNHelloConnection {
public:
    SockIDNHelloConnection(const sockaddr* address, socklen_t length, std::uint8_t clientGroup, const char* name);
    int compareAddress(const sockaddr* address, socklen_t length, std::uint8_t clientGroup) override;

    sockaddr_storage address = {};
};

struct SockIDNServerOptions {
    std::uint16_t port = 7255;            // 0 = any free port (see boundPort)
    std::string bindAddress = "0.0.0.0";  // numeric IPv4
    std::optional<std::string> hostName;  // instead of the system's host name
    // The loop's wait while no connection or session is open; a datagram or
    // a stop request ends it at once.
    int idleWaitMs = 250;
};

class SockIDNServer : public IDNServer {
public:
    using Options = SockIDNServerOptions;

    explicit SockIDNServer(const std::vector<IDNService*>& services, Options options = Options());
    ~SockIDNServer() override;

    IDNHelloConnection* createConnection(const sockaddr* address, socklen_t length, std::uint8_t clientGroup,
                                         const char* name) override;
    ODFSession* createSession(const char* name) override;

    // The network thread's body.
    void mainNetLoop();
    // Waits until start-up was reported or timeoutMs passed.
    bool waitForStartup(int timeoutMs, std::string& error);
    void reportStartupFailure(const char* message);
    void requestStop();
    // Reads one datagram: 1 when one was read (handled or dropped), 0 when
    // none was waiting, negative when the socket failed and the loop ends.
    int receiveUDP(ODFEnvironment* env, int socket, std::uint32_t now, ReceiveContext& context);

    // The port the socket is bound to (valid after a successful start-up).
    std::uint16_t boundPort() const { return boundPort_.load(); }
    // True once the loop ended on a fatal error instead of a stop request.
    bool loopFailed() const { return loopFailed_.load(); }

    // Sets the host name field and the unit ID derived from it.
    void applyHostName(const char* systemName);

    // The host name field for `systemName`: "orvane-link" when there is none
    // or it does not fit 19 bytes with its terminator.
    static void makeHostNameField(const char* systemName, char (&field)[20]);

private:
    // Opens, configures and binds the socket and stores the bound port; -1
    // (start-up failure reported) when that fails.
    int openSocket();
    // The configured host name, else the system's.
    void applyConfiguredHostName();
    void reportStartupSuccess();
    void finishStartup(std::string error);
    // One wait, the datagrams waiting and the tick; false when the socket
    // failed and the loop ends (no tick then).
    bool runPass(ODFEnvironment& env, int sock, ReceiveContext& context);

    Options options_;
    std::atomic<bool> stopRequested_{false};
    orvane::platform::WakeFd stopWake_;  // ends a long wait of the loop at once
    std::atomic<bool> loopFailed_{false};
    std::atomic<std::uint16_t> boundPort_{0};
    std::mutex startupMutex_;
    std::condition_variable startupCv_;
    bool startupDone_ = false;
    std::string startupError_;  // empty once started well
    std::vector<std::uint8_t> receiveBuffer_;
};
