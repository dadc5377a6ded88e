// The socket side of the server: one datagram in, one reply out, on
// loopback; receive errors; the start-up handshake and the network thread.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support/idn/idn_test_client.hpp"
#include "virtual_controller/idn_server/tests/adapter_fixture.hpp"
#include "virtual_controller/idn_server/tests/server_fixture.hpp"

namespace {

using idn_test::RecordingEnvironment;
namespace enc = orvane::test::idn;

class LoopbackSocket {
public:
    LoopbackSocket() {
        // Non-blocking mode lets a receive with nothing queued return at once instead of hanging
        // the test.
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        // Zeroed, so sin_port stays 0 and bind() chooses a free port; getsockname() below reads
        // back which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "bind to loopback";
        socklen_t n = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~LoopbackSocket() { ::close(fd); }
    int fd;
    std::uint16_t port;
};

// Calls receiveUDP() directly, without the network thread, so each return value can be checked: 0
// for an empty socket, 1 for a handled datagram.
TEST(SockIdnServer, ReceivesOneDatagramAndRepliesToItsSender) {
    RecordingEnvironment env;
    SockIDNServer server({});
    LoopbackSocket socket;
    auto context = std::make_unique<ReceiveContext>();
    EXPECT_EQ(server.receiveUDP(&env, socket.fd, 1000, *context), 0);  // nothing waiting

    enc::IdnTestClient client(socket.port);
    ASSERT_TRUE(client.send(enc::pingRequest(0x4242, {9, 8, 7})));
    int result = 0;
    // Loopback delivery may lag behind send(), so the call is repeated until it returns non-zero;
    // the lambda stores that value for the check below.
    ASSERT_TRUE(
        orvane::test::waitUntil([&] { return (result = server.receiveUDP(&env, socket.fd, 1000, *context)) != 0; }));
    EXPECT_EQ(result, 1);
    // The context is named after the sender's address and port, so the port here must be the
    // client's, not the server socket's.
    EXPECT_EQ(std::string(context->name), "127.0.0.1:" + std::to_string(client.localPort()) + ",cg<0>");
    const auto reply = client.receive();
    ASSERT_TRUE(reply);
    // The reply repeats the request's sequence 0x4242 and its three payload bytes; only the
    // leading command byte differs from an echo.
    EXPECT_EQ(*reply, (enc::Bytes{0x09, 0x00, 0x42, 0x42, 9, 8, 7}));
    // Nothing taken from the taxi source for this datagram may still be held once the reply is
    // out.
    EXPECT_EQ(env.taxiSource.liveCount(), 0u);
}

TEST(SockIdnServer, ReceiveErrorOnAnUnusableSocketEndsTheLoop) {
    RecordingEnvironment env;
    SockIDNServer server({});
    auto context = std::make_unique<ReceiveContext>();
    // Descriptor -1 makes recvfrom() fail with EBADF, which is errno 9 in the log line below. The
    // result must be negative, since 0 already means that nothing was waiting.
    EXPECT_LT(server.receiveUDP(&env, -1, 1000, *context), 0);
    EXPECT_TRUE(env.logged("recv: recvfrom() failed, errno=9")) << env.all();
}

// Covers three ways a start can go wrong: no report at all, a reported failure without a text, and
// a failure met by the loop itself.
TEST(SockIdnServer, StartupHandshake) {
    std::string error;
    SockIDNServer never({});
    EXPECT_FALSE(never.waitForStartup(5, error));
    EXPECT_EQ(error, "IDN server startup timed out.");

    SockIDNServer failed({});
    // A null reason must still give the waiting side a usable message, here the general one.
    failed.reportStartupFailure(nullptr);
    EXPECT_FALSE(failed.waitForStartup(2000, error));
    EXPECT_EQ(error, "IDN server startup failed.");

    SockIDNServer::Options bad;
    bad.bindAddress = "not-an-address";
    SockIDNServer badAddress({}, bad);
    idn_test::ConsoleCapture console;
    std::thread loop([&] { badAddress.mainNetLoop(); });
    EXPECT_FALSE(badAddress.waitForStartup(2000, error));
    // No requestStop() is needed: after the failed start mainNetLoop() returns by itself, or this
    // join would hang.
    loop.join();
    EXPECT_EQ(error, "bind() failed: Invalid argument");
    EXPECT_NE(console.text().find("bind() failed, errno="), std::string::npos);
}

// One wave service behind a server on a free loopback port.
struct OneServiceServer {
    // Declaration order matters: output is built from adapter and beam keeps a pointer to output,
    // so each must exist before the next and is destroyed after it.
    std::shared_ptr<enc::TestLaproAdapter> adapter = std::make_shared<enc::TestLaproAdapter>("beam", 100000);
    V1LaproGraphicOutput output{adapter};
    IDNLaproService beam{1, "OL Beam", true, &output};

    static SockIDNServer::Options loopback() {
        SockIDNServer::Options options;
        // Port 0 asks for any free port; tests read the real one from boundPort() after
        // waitForStartup() has succeeded.
        options.port = 0;
        options.bindAddress = "127.0.0.1";
        return options;
    }
};

TEST(SockIdnServer, NetworkThreadServesUntilStopped) {
    idn_test::ConsoleCapture console;
    OneServiceServer parts;
    SockIDNServer::Options options = OneServiceServer::loopback();
    options.hostName = "a-host-name-that-is-too-long";
    SockIDNServer server({&parts.beam}, options);
    std::thread loop([&] { server.mainNetLoop(); });
    std::string error;
    ASSERT_TRUE(server.waitForStartup(2000, error)) << error;
    EXPECT_TRUE(error.empty());
    ASSERT_NE(server.boundPort(), 0);

    enc::IdnTestClient client(server.boundPort());
    const auto scan = client.scan();
    ASSERT_TRUE(scan);
    // The configured name has 28 characters. The scan must show this name instead, not a shortened
    // piece of the long one.
    EXPECT_EQ(scan->hostName, "orvane-link");
    enc::StreamWriter writer(0, enc::layoutXY16RGB8());
    const auto ack = client.sendWithAck(writer.wave(std::vector<enc::TestSample>(50), 5000, true));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->result, 0);
    EXPECT_EQ(ack->status, 0x01);

    server.requestStop();
    loop.join();
    EXPECT_FALSE(server.loopFailed());
    const std::string text = console.text();
    // rfind() with position 0 can match only at the very start, so this checks that the text is
    // the first output.
    EXPECT_EQ(text.rfind("Starting Network Thread\n", 0), 0u) << text;
    // The shutdown tick closed the output and freed the queued buffer.
    EXPECT_NE(text.find("IDN server terminated. Taxi count = 0\n"), std::string::npos) << text;
}

// With a wait of ten minutes, a loop that slept through a datagram or a stop request would miss
// the limits here by far.
TEST(SockIdnServer, IdleLoopWaitsLongYetAnswersAndStopsAtOnce) {
    idn_test::ConsoleCapture console;
    OneServiceServer parts;
    SockIDNServer::Options options = OneServiceServer::loopback();
    options.idleWaitMs = 600'000;  // only a datagram or the stop can end it in time
    SockIDNServer server({&parts.beam}, options);
    std::thread loop([&] { server.mainNetLoop(); });
    std::string error;
    ASSERT_TRUE(server.waitForStartup(2000, error)) << error;

    enc::IdnTestClient client(server.boundPort());
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(client.scan()) << k;

    const auto begin = std::chrono::steady_clock::now();
    server.requestStop();
    loop.join();
    // The bound is generous for slow machines yet far below the 600 seconds that an uninterrupted
    // wait would take.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
    EXPECT_FALSE(server.loopFailed());
}

}  // namespace
