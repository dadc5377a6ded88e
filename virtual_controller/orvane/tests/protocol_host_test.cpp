/*
 * Tests the protocol host from its option texts up to a sender streaming into it. Options are
 * parsed into a config, and a host built from such options opens one TCP endpoint for each
 * distinct target id, counting ports up from the base. The host tests then start it on loopback
 * ports that were just found free and look at the endpoint list, the error texts, the log lines
 * and the announcements. Hosts are created stopped and serve nothing before start, so a refused
 * start has to leave them without endpoints.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>

#include "host_fixture.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "virtual_controller/orvane/protocol_codec.hpp"

using namespace orvane_link::virtual_controller;
using namespace orvane::test;

namespace {

// ---- options --------------------------------------------------------------

TEST(OrvaneHostOptions, DefaultsWithoutOptions) {
    // No key is given, so each expectation below is a built-in default. Changing a default in the
    // parser means changing it here and in the settings table of the registration test.
    const ProtocolHostConfig c = parseProtocolHostOptions({});
    EXPECT_EQ(c.listenAddress, "0.0.0.0");
    EXPECT_EQ(c.advertisedAddress, "");
    EXPECT_EQ(c.broadcastAddresses, std::vector<std::string>{kDefaultBroadcastAddress});
    EXPECT_EQ(c.tcpPort, 45426);
    EXPECT_EQ(c.discoveryPort, 45425);
    EXPECT_EQ(c.broadcastIntervalMs, 500u);
    EXPECT_EQ(c.minPointRate, 1000u);
    EXPECT_EQ(c.maxPointRate, 100000u);
    EXPECT_EQ(c.maxFramePoints, 300000u);
    EXPECT_EQ(c.maxRecordPayloadBytes, 4194304u);
    EXPECT_EQ(c.handshakeTimeoutMs, 2000u);
    EXPECT_EQ(c.sessionTimeoutMs, 1500u);
    EXPECT_EQ(c.maxUserChannels, 2);
    EXPECT_TRUE(c.discoveryEnabled);
}

TEST(OrvaneHostOptions, NumbersPortsAndClamps) {
    struct Case {
        Options options;
        // Picks one number out of the parsed config. The common 64-bit result lets fields of
        // different kinds share one table and holds the largest expected value, 4294967295,
        // without loss.
        std::function<std::uint64_t(const ProtocolHostConfig&)> field;
        std::uint64_t expected;
    };
    auto port = [](const ProtocolHostConfig& c) { return c.tcpPort; };
    auto interval = [](const ProtocolHostConfig& c) { return c.broadcastIntervalMs; };
    auto channels = [](const ProtocolHostConfig& c) { return c.maxUserChannels; };
    auto minRate = [](const ProtocolHostConfig& c) { return c.minPointRate; };
    auto maxRate = [](const ProtocolHostConfig& c) { return c.maxPointRate; };
    auto frame = [](const ProtocolHostConfig& c) { return c.maxFramePoints; };
    auto payload = [](const ProtocolHostConfig& c) { return c.maxRecordPayloadBytes; };
    auto handshake = [](const ProtocolHostConfig& c) { return c.handshakeTimeoutMs; };
    auto session = [](const ProtocolHostConfig& c) { return c.sessionTimeoutMs; };
    // Two rules meet here. Text that is not a number, or a number out of range, leaves the default
    // in place: an interval of 4294967296 gives 500. A readable number beyond a limit is moved to
    // that limit: an interval of 20 gives 100, and 7 channels give 2. Port 0 passes the parser and
    // is refused later, by start.
    const Case cases[] = {
        {{{"tcp_port", "70000"}}, port, 45426},
        {{{"tcp_port", "0"}}, port, 0},
        {{{"tcp_port", " 45500"}}, port, 45500},  // leading blanks are accepted
        {{{"tcp_port", "45500 "}}, port, 45426},  // trailing ones are not
        {{{"tcp_port", "+45500"}}, port, 45500},
        {{{"tcp_port", "-0"}}, port, 0},
        {{{"tcp_port", "-1"}}, port, 45426},  // negated modulo 2^64: out of range
        {{{"tcp_port", "4x"}}, port, 45426},
        {{{"tcp_port", ""}}, port, 45426},
        {{{"tcp_port", "+"}}, port, 45426},
        {{{"tcp_port", "65535"}}, port, 65535},
        {{{"tcp_port", "65536"}}, port, 45426},
        {{{"tcp_port", "99999999999999999999999"}}, port, 45426},
        {{{"broadcast_interval_ms", "20"}}, interval, 100},
        {{{"broadcast_interval_ms", "4294967295"}}, interval, 4294967295u},
        {{{"broadcast_interval_ms", "4294967296"}}, interval, 500},
        {{{"max_user_channels", "7"}}, channels, 2},
        {{{"max_user_channels", "1"}}, channels, 1},
        {{{"max_user_channels", "4294967295"}}, channels, 2},
        {{{"min_point_rate", "0"}, {"max_point_rate", "0"}}, minRate, 1},
        {{{"min_point_rate", "0"}, {"max_point_rate", "0"}}, maxRate, 1},
        {{{"max_point_rate", "500"}}, maxRate, 1000},
        {{{"min_point_rate", "200000"}}, maxRate, 200000},  // the kept maximum is raised too
        {{{"max_frame_points", "0"}}, frame, 1},
        {{{"max_frame_points", "4294967295"}}, frame, 4294967295u},
        {{{"max_record_payload_bytes", "10"}}, payload, 1024},
        {{{"handshake_timeout_ms", "1"}}, handshake, 100},
        {{{"session_timeout_ms", "1"}}, session, 250},
        {{{"Session_Timeout_Ms", "9999"}}, session, 1500},  // keys are case-sensitive
    };
    for (const auto& c : cases) {
        std::string label;
        // Spells out the row's options for the failure message, because the rows have no names of
        // their own.
        for (const auto& [k, v] : c.options) label += k + "=\"" + v + "\" ";
        EXPECT_EQ(c.field(parseProtocolHostOptions(c.options)), c.expected) << label;
    }
}

TEST(OrvaneHostOptions, TextsAddressListsAndDiscovery) {
    auto parse = [](Options o) { return parseProtocolHostOptions(o); };
    // Entries that are blank after trimming are dropped. When none is left the default address is
    // used, so the list does not end up empty.
    EXPECT_EQ(parse({{"broadcast_addresses", " , ,\t, "}}).broadcastAddresses,
              std::vector<std::string>{kDefaultBroadcastAddress});
    EXPECT_EQ(parse({{"broadcast_addresses", " 127.0.0.1 ,\t127.255.255.255 ,"}}).broadcastAddresses,
              (std::vector<std::string>{"127.0.0.1", "127.255.255.255"}));
    // These four spellings switch discovery off. The value is compared as it stands, without
    // trimming or folding case, so "OFF" and " off" leave it on, unlike the address texts, which
    // are trimmed.
    EXPECT_FALSE(parse({{"discovery", "off"}}).discoveryEnabled);
    EXPECT_FALSE(parse({{"discovery", "0"}}).discoveryEnabled);
    EXPECT_FALSE(parse({{"discovery", "false"}}).discoveryEnabled);
    EXPECT_FALSE(parse({{"discovery", "no"}}).discoveryEnabled);
    EXPECT_TRUE(parse({{"discovery", "OFF"}}).discoveryEnabled);
    EXPECT_TRUE(parse({{"discovery", " off"}}).discoveryEnabled);

    // A listen address other than 0.0.0.0 becomes the advertised address.
    const auto listen = parse({{"listen_address", " 192.168.1.20\n"}});
    // The leading blank and the trailing line break are gone from both addresses.
    EXPECT_EQ(listen.listenAddress, "192.168.1.20");
    EXPECT_EQ(listen.advertisedAddress, "192.168.1.20");
    // An explicit advertised address wins over the one taken from the listen address. It may be a
    // host name, since the text is passed on without being checked as a numeric address.
    const auto both = parse({{"listen_address", "192.168.1.20"}, {"advertised_address", " lasers.local "}});
    EXPECT_EQ(both.advertisedAddress, "lasers.local");
    // A present key always replaces the text, also with an empty one.
    EXPECT_EQ(parse({{"listen_address", "   "}}).listenAddress, "");
}

// ---- registration ---------------------------------------------------------

TEST(OrvaneHostRegistration, DeclaresTenSettingsAndCreatesStoppedHosts) {
    const auto reg = orvaneProtocolHostRegistration();
    EXPECT_EQ(reg.id, "orvane");
    EXPECT_EQ(reg.displayName, "Orvane Protocol");
    EXPECT_EQ(reg.description, "Expose linked controllers through the Orvane protocol.");
    EXPECT_FALSE(reg.isDefault);
    EXPECT_FALSE(reg.instancePerTarget);
    struct Expected {
        const char* key;
        const char* label;
        VirtualControllerHostSettingKind kind;
        const char* value;
    };
    using K = VirtualControllerHostSettingKind;
    // The order counts: the settings are compared by index, and the description check further down
    // picks number 7. A setting inserted in the middle shifts both.
    const Expected expected[] = {
        {"listen_address", "Listen Address", K::Text, "0.0.0.0"},
        {"advertised_address", "Advertised Address", K::Text, ""},
        {"tcp_port", "TCP Port", K::Integer, "45426"},
        {"discovery_port", "Discovery Port", K::Integer, "45425"},
        {"broadcast_addresses", "Broadcast Addresses", K::Text, kDefaultBroadcastAddress},
        {"broadcast_interval_ms", "Broadcast Interval", K::Integer, "500"},
        {"max_frame_points", "Max Frame Points", K::Integer, "300000"},
        {"max_user_channels", "User Channels", K::Integer, "2"},
        {"handshake_timeout_ms", "Handshake Timeout", K::Integer, "2000"},
        {"session_timeout_ms", "Session Timeout", K::Integer, "1500"},
    };
    // Has to stop the test on a mismatch, because the loop runs to the size of the registered list
    // and would read past the end of the expected array if that list were longer.
    ASSERT_EQ(reg.settings.size(), std::size(expected));
    for (std::size_t n = 0; n < reg.settings.size(); ++n) {
        EXPECT_EQ(reg.settings[n].key, expected[n].key);
        EXPECT_EQ(reg.settings[n].label, expected[n].label);
        EXPECT_EQ(reg.settings[n].kind, expected[n].kind);
        EXPECT_EQ(reg.settings[n].defaultValue, expected[n].value);
        EXPECT_TRUE(reg.settings[n].choices.empty());
        EXPECT_FALSE(reg.settings[n].description.empty());
    }
    // Index 7 is max_user_channels in the table above.
    EXPECT_EQ(reg.settings[7].description, "Maximum accepted user channels. Orvane Link currently maps u1 and u2.");

    // The static registrar put it into the process registry.
    const auto found = findVirtualControllerHost("orvane");
    // Stops the test here when the lookup fails, since the optional is dereferenced right after.
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->settings.size(), 10u);
    // One TCP port a target, from the base port up to 65535.
    ASSERT_TRUE(found->targetLimit);
    // Both ends count: from 65500 up to 65535 there are 36 ports. The first call passes no options
    // and so starts from the default base port.
    EXPECT_EQ(found->targetLimit({}), 65536u - 45426u);
    EXPECT_EQ(found->targetLimit({{"tcp_port", "65500"}}), 36u);
    std::string error;
    // Creating a host opens nothing. It reports itself as not running and lists no endpoints until
    // start is called.
    auto host = createVirtualControllerHost("orvane", {}, error);
    ASSERT_NE(host, nullptr) << error;
    EXPECT_EQ(host->id(), "orvane");
    EXPECT_EQ(host->displayName(), "Orvane Protocol");
    EXPECT_FALSE(host->isRunning());
    EXPECT_TRUE(host->supportsLiveTargetChanges());
    EXPECT_TRUE(host->endpoints().empty());
}

// ---- start, stop and target changes -----------------------------------------

std::unique_ptr<OrvaneProtocolVirtualControllerHost> makeHost(const Options& options) {
    // Only constructs the host. Each test calls start itself, so that it can examine a refusal and
    // its text.
    VirtualControllerHostConfig config;
    config.options = options;
    return std::make_unique<OrvaneProtocolVirtualControllerHost>(config);
}

// The name and rate may be left out. An empty name makes the host build a display name, and a rate
// of 0 sets no limit of the target's own, so the host's maximum is announced.
std::shared_ptr<TargetSink> target(std::string id, std::string name = "", std::uint32_t maxRate = 0) {
    return std::make_shared<RecordingTarget>(targetInfo(std::move(id), std::move(name), maxRate));
}

TEST(OrvaneHost, StartRefusals) {
    // One string serves all the calls below, so each refusal has to replace the text left by the
    // one before.
    std::string error;
    auto host = makeHost(loopbackOptions(freeTcpPorts()));
    EXPECT_FALSE(host->start({}, error));
    EXPECT_EQ(error, "Orvane protocol host requires at least one target.");

    // Port 0 would let the system choose a port, which the host does not allow: it numbers its
    // endpoints upwards from the base.
    host = makeHost(loopbackOptions(0));
    EXPECT_FALSE(host->start({target("a")}, error));
    EXPECT_EQ(error, "Orvane protocol TCP base port must be between 1 and 65535.");
    EXPECT_FALSE(host->isRunning());

    // The extra options override the "off" that the loopback options put in, so the discovery port
    // is really needed in this case.
    host = makeHost(loopbackOptions(freeTcpPorts(), {{"discovery", "on"}, {"discovery_port", "0"}}));
    EXPECT_FALSE(host->start({target("a")}, error));
    EXPECT_EQ(error, "Orvane protocol discovery port must be between 1 and 65535.");

    // With discovery off the discovery port is not needed.
    host = makeHost(loopbackOptions(freeTcpPorts(), {{"discovery_port", "0"}}));
    EXPECT_TRUE(host->start({target("a")}, error)) << error;
    host->stop();

    host = makeHost(loopbackOptions(freeTcpPorts(), {{"listen_address", "not-an-address"}}));
    EXPECT_FALSE(host->start({target("a")}, error));
    // Searching backwards from position 0 is a "starts with" test. What follows the prefix is left
    // open and is printed if the check fails.
    EXPECT_EQ(error.rfind("Invalid Orvane protocol listen address not-an-address: ", 0), 0u) << error;

    // A missing sink refuses the whole start, even though the target before it is valid, and no
    // endpoint of that target remains. A port that cannot be bound is treated more mildly, as a
    // later test shows.
    host = makeHost(loopbackOptions(freeTcpPorts()));
    EXPECT_FALSE(host->start({target("a"), nullptr}, error));
    EXPECT_EQ(error, "Orvane protocol target is missing a sink.");
    EXPECT_FALSE(host->isRunning());
    EXPECT_TRUE(host->endpoints().empty());
}

TEST(OrvaneHost, EndpointsTakeTheFirstFreePortsAndReuseFreedOnes) {
    const std::uint16_t base = freeTcpPorts(4);
    auto host = makeHost(loopbackOptions(base));
    std::string error;
    ASSERT_TRUE(host->start({target("a", "A"), target("b", "B"), target("c", "C")}, error)) << error;
    // Starting a running host reports success but does not take over the new list: "z" does not
    // appear among the three endpoints below.
    EXPECT_TRUE(host->start({target("z")}, error));  // running: ignored
    auto list = host->endpoints();
    ASSERT_EQ(list.size(), 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(list[k].port, base + k);

    ASSERT_TRUE(host->removeTarget("b", error));
    EXPECT_FALSE(host->removeTarget("b", error));
    EXPECT_EQ(error, "Orvane protocol target is not active.");
    // The new target gets the lowest free port, the one "b" gave back, not the next one after "c".
    // It is still listed last, so the list follows the order of adding and not the port numbers.
    ASSERT_TRUE(host->addTarget(target("d"), error)) << error;
    list = host->endpoints();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "a");
    EXPECT_EQ(list[1].id, "c");
    EXPECT_EQ(list[2].id, "d");
    EXPECT_EQ(list[2].port, base + 1);

    // An id already served opens nothing.
    EXPECT_TRUE(host->addTarget(target("a", "Other"), error));
    EXPECT_EQ(host->endpoints().size(), 3u);
    EXPECT_FALSE(host->addTarget(nullptr, error));
    EXPECT_EQ(error, "Orvane protocol target is missing a sink.");

    // The endpoint really listens, and stops listening once removed.
    OrvaneSender sender;
    // The cast is needed because base + 1 is computed as an int.
    EXPECT_TRUE(sender.connect(static_cast<std::uint16_t>(base + 1)));
    // Closes the first connection, so that the next connect is a fresh attempt which the removed
    // endpoint has to refuse.
    sender.disconnect();
    ASSERT_TRUE(host->removeTarget("d", error));
    EXPECT_FALSE(sender.connect(static_cast<std::uint16_t>(base + 1)));

    // Stopping twice is allowed. Afterwards adding and removing fail with the "not running" text,
    // even for "a", which was being served until then.
    host->stop();
    host->stop();
    EXPECT_FALSE(host->isRunning());
    EXPECT_TRUE(host->endpoints().empty());
    EXPECT_FALSE(host->addTarget(target("e"), error));
    EXPECT_EQ(error, "Orvane protocol host is not running.");
    EXPECT_FALSE(host->removeTarget("a", error));
    EXPECT_EQ(error, "Orvane protocol host is not running.");
}

TEST(OrvaneHost, EmptyIdsShareOneEndpoint) {
    // Two ports are free, so a second endpoint would have had room. That there is just one comes
    // from the equal ids, not from a lack of ports.
    auto host = makeHost(loopbackOptions(freeTcpPorts(2)));
    std::string error;
    ASSERT_TRUE(host->start({target("", "One"), target("", "Two")}, error)) << error;
    EXPECT_EQ(host->endpoints().size(), 1u);
}

TEST(OrvaneHost, LastPortLeavesRoomForOneEndpoint) {
    // Uses the highest TCP port there is instead of a port range found free, because a second
    // endpoint must have nowhere to go. The first target still opens.
    auto host = makeHost(loopbackOptions(65535));
    std::string error;
    ASSERT_TRUE(host->start({target("a")}, error)) << error;
    EXPECT_FALSE(host->addTarget(target("b"), error));
    EXPECT_EQ(error, "No Orvane protocol TCP ports remain at or above the configured base port.");
    EXPECT_EQ(host->endpoints().size(), 1u);
}

TEST(OrvaneHost, BindFailureLeavesThatEndpointOutAndKeepsTheRest) {
    // Set up before any host starts, so that the line logged during start is captured.
    LogCapture logs;
    const std::uint16_t base = freeTcpPorts(3);
    asio::io_context io;
    // This constructor opens, binds and listens at once. The acceptor lives until the end of the
    // test, so the middle port stays taken for both hosts below.
    asio::ip::tcp::acceptor blocker(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                                                static_cast<std::uint16_t>(base + 1)));
    // Ends just before the system's own message, whose wording differs between platforms. The
    // checks below therefore compare the beginning only.
    const std::string prefix = "Orvane protocol TCP bind failed on 127.0.0.1:" + std::to_string(base + 1) + ": ";
    {
        // One unit whose port is taken must not take the others down with it.
        auto host = makeHost(loopbackOptions(base));
        // The host is not stopped by hand. Leaving this block destroys it, which has to release
        // its ports, because the base port is bound again at the end of the test.
        std::string error;
        ASSERT_TRUE(host->start({target("a"), target("b"), target("c")}, error)) << error;
        const auto endpoints = host->endpoints();
        ASSERT_EQ(endpoints.size(), 2u);
        EXPECT_EQ(endpoints[0].id, "a");
        EXPECT_EQ(endpoints[0].port, base);
        EXPECT_EQ(endpoints[1].id, "c");
        EXPECT_EQ(endpoints[1].port, base + 2);  // the failed port is not tried again
        // The failure is not returned to the caller here, as the start succeeds with two
        // endpoints. The single log line is where it shows.
        ASSERT_EQ(logs.errorLines().size(), 1u);
        EXPECT_EQ(logs.errorLines()[0].rfind("[OrvaneProtocolHost] endpoint failed b " + prefix, 0), 0u)
            << logs.errorLines()[0];
    }
    // With no endpoint open the start fails with the error, and nothing stays open.
    auto host = makeHost(loopbackOptions(static_cast<std::uint16_t>(base + 1)));
    // This host begins at the blocked port and has one target, so no endpoint is left to keep it
    // alive. The same failure now comes back through the error string.
    std::string error;
    EXPECT_FALSE(host->start({target("a")}, error));
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    // Something has to follow the prefix, namely the reason for the failure.
    EXPECT_GT(error.size(), prefix.size());
    EXPECT_FALSE(host->isRunning());
    EXPECT_TRUE(host->endpoints().empty());
    // Opens and binds by hand with error codes, so that a port still held by the first host shows
    // up as a failed check and not as an exception.
    asio::ip::tcp::acceptor again(io);
    std::error_code ec;
    again.open(asio::ip::tcp::v4(), ec);
    again.bind(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), base), ec);
    EXPECT_FALSE(ec) << ec.message();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Open descriptors of this process.
int openDescriptors() {
    // Counts the entries Linux lists for this process. The iterator holds a descriptor of its own
    // while it runs, so the result includes one that is closed again on return.
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Many units and few descriptors: the endpoints that fit open, the rest fail
// with a line each, and nothing escapes the starting thread. Run in a child
// process, whose exit code tells; an escaped exception would abort it. (The
// sanitizers' runtimes need descriptors of their own at such a limit.)
TEST(OrvaneHostResources, DescriptorsRunningOutFailOnlyTheEndpointsBeyondThem) {
    // In this style the child process runs the test again from its beginning instead of continuing
    // from a fork in the middle. It has to be set before the EXPECT_EXIT below.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // There is a port for each of the forty targets, so that an endpoint which fails does so for
    // want of a descriptor and not of a port.
    const std::uint16_t base = freeTcpPorts(40);
    // The targets and the host are built first, and then the limit is lowered to forty descriptors
    // above those in use. Exit code 2 means the limit could not be set and 1 that the counts were
    // wrong. For 0, some endpoints but not all must have opened, and each of the others must have
    // logged exactly one error line. The lowered limit ends with the child, so later tests are not
    // affected.
    EXPECT_EXIT(
        {
            LogCapture logs;
            std::vector<std::shared_ptr<TargetSink>> targets;
            for (int k = 0; k < 40; ++k) targets.push_back(target("unit-" + std::to_string(k)));
            auto host = makeHost(loopbackOptions(base));
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(openDescriptors() + 40);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(2);
            std::string error;
            const bool started = host->start(targets, error);
            const std::size_t open = host->endpoints().size();
            const std::size_t failed = logs.errorLines().size();
            host->stop();
            std::_Exit(started && open > 0 && open < 40 && open + failed == 40 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(OrvaneHost, EndpointDescriptionsAndNames) {
    const std::uint16_t base = freeTcpPorts(4);
    // Values other than the defaults, so that the channel count and the discovery port checked
    // below must come from the options.
    auto host = makeHost(loopbackOptions(base, {{"max_user_channels", "1"}, {"discovery_port", "47000"}}));
    std::string error;
    ASSERT_TRUE(
        host->start({target("x1", "OL - Booth"), target("x2", "Stage left"), target("abc", ""), target("", "")}, error))
        << error;
    // The prefix "OL - " is added unless the name already begins with it. Without a name the id is
    // used, and without either a text with the target's position counted from 1, hence the 4 for
    // the last one. The id itself stays empty in this list.
    const auto list = host->endpoints();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "OL - Booth");
    EXPECT_EQ(list[1].name, "OL - Stage left");
    EXPECT_EQ(list[2].name, "OL - abc");
    EXPECT_EQ(list[3].name, "OL - Orvane target 4");
    EXPECT_EQ(list[3].id, "");

    // This endpoint was given a name without the prefix. Its discovery port is reported even
    // though discovery is off in the loopback options.
    const auto& e = list[1];
    EXPECT_EQ(e.id, "x2");
    EXPECT_EQ(e.address, "127.0.0.1:" + std::to_string(base + 1));
    EXPECT_EQ(e.kind, "virtual-dac");
    EXPECT_EQ(e.protocol, "orvane");
    EXPECT_EQ(e.transport, "tcp");
    EXPECT_EQ(e.hostAddress, "127.0.0.1");
    EXPECT_EQ(e.port, base + 1);
    EXPECT_EQ(e.channels, 1u);
    EXPECT_EQ(e.properties.at("stream_modes"), "raw,frame-by-count");
    EXPECT_EQ(e.properties.at("discovery_port"), "47000");
    EXPECT_EQ(e.properties.at("availability"), "available");
}

TEST(OrvaneHost, WildcardListenAddressLetsSendersUseTheSourceAddress) {
    const std::uint16_t base = freeTcpPorts();
    // The wildcard names no address a sender could connect to. The description therefore points to
    // the source address of the UDP announcement, and the host address stays empty.
    auto host = makeHost(loopbackOptions(base, {{"listen_address", "0.0.0.0"}}));
    std::string error;
    ASSERT_TRUE(host->start({target("a")}, error)) << error;
    const auto list = host->endpoints();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].address, "UDP source address, port " + std::to_string(base));
    EXPECT_EQ(list[0].hostAddress, "");
}

// ---- announcements ------------------------------------------------------------

Options announcing(const AnnouncementListener& listener, const Options& extra = {}) {
    // The first broadcast address is invalid on purpose: it must not keep the announcements from
    // reaching 127.0.0.1. The interval of 100 ms is the lowest the parser allows, which keeps the
    // waits short.
    Options o{{"discovery", "on"},
              {"discovery_port", std::to_string(listener.port())},
              {"broadcast_addresses", "not-an-address, 127.0.0.1"},
              {"broadcast_interval_ms", "100"}};
    // The test's own options come last and replace any of the above.
    for (const auto& [k, v] : extra) o[k] = v;
    return o;
}

TEST(OrvaneHost, AnnouncesEveryEndpointWithItsRatesAndNames) {
    // Created before the host, because its port goes into the host's options and it should already
    // be listening when the first announcement is sent.
    AnnouncementListener listener;
    // One port for each target passed in, so the third would have had room if the empty ids were
    // not shared.
    const std::uint16_t base = freeTcpPorts(3);
    auto host = makeHost(loopbackOptions(base, announcing(listener)));
    std::string error;
    ASSERT_TRUE(host->start({target("dac-1", "Stage left", 30000), target("", "", 0), target("", "Named", 0)}, error))
        << error;
    // Two endpoints: the two empty ids share one.
    std::map<std::uint16_t, AnnouncementListener::Heard> heard;
    // Announcements repeat and may arrive in any order. Keying them by port lets a repeat
    // overwrite the earlier one, and the wait ends once both endpoints have been heard.
    ASSERT_TRUE(waitUntil([&] {
        if (auto h = listener.next(std::chrono::milliseconds(200))) heard[h->announce.tcpPort] = *h;
        return heard.size() == 2;
    }));
    const auto& first = heard.at(base).announce;
    EXPECT_EQ(first.targetId, "dac-1");
    EXPECT_EQ(first.displayName, "OL - Stage left");
    EXPECT_EQ(first.kind, "virtual");
    EXPECT_EQ(first.advertisedAddress, "127.0.0.1");
    EXPECT_EQ(first.minPointRate, 1000u);
    // The target's own limit of 30000 is lower than the host's 100000 and is the one announced.
    EXPECT_EQ(first.maxPointRate, 30000u);
    EXPECT_EQ(first.maxFramePoints, 300000u);
    EXPECT_EQ(first.userChannels, 2);
    EXPECT_EQ(first.busy, 0);
    EXPECT_EQ(first.layoutWord, 9);
    EXPECT_EQ(first.trailer, 5u);
    EXPECT_EQ(heard.at(base).sourceAddress, "127.0.0.1");
    // The 36 fixed bytes are followed by the id (5), the display name (15), the kind (7) and the
    // advertised address (9).
    EXPECT_EQ(heard.at(base).size, 36u + 5 + 15 + 7 + 9);

    // An empty id is announced as "target-" and the target's position, although the endpoint list
    // shows it as empty. The nameless target came first, so its generated name is used and "Named"
    // is dropped. Its rate of 0 leaves the host's maximum.
    const auto& second = heard.at(static_cast<std::uint16_t>(base + 1)).announce;
    EXPECT_EQ(second.targetId, "target-2");
    EXPECT_EQ(second.displayName, "OL - Orvane target 2");
    EXPECT_EQ(second.maxPointRate, 100000u);
}

TEST(OrvaneHost, MinimumRateAboveTargetMaximumIsNarrowed) {
    AnnouncementListener listener;
    // The minimum of 50000 lies above what the target can do, so it is brought down to 30000. This
    // is the reverse of option parsing, where a minimum above the maximum raises the maximum.
    auto host = makeHost(loopbackOptions(freeTcpPorts(), announcing(listener, {{"min_point_rate", "50000"}})));
    std::string error;
    ASSERT_TRUE(host->start({target("a", "A", 30000)}, error)) << error;
    auto heard = listener.next();
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->announce.minPointRate, 30000u);
    EXPECT_EQ(heard->announce.maxPointRate, 30000u);
}

TEST(OrvaneHost, SenderHearsAnnouncementConnectsAndStreams) {
    // Declared before the host and so destroyed after it, which keeps the listener there for as
    // long as the host may announce.
    AnnouncementListener listener;
    RunningHost running(announcing(listener));
    ASSERT_TRUE(running.started);
    auto heard = listener.next();
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->announce.busy, 0);

    OrvaneSender sender;
    // Follows the rule for senders: use the advertised address, or the source address of the
    // datagram when none is advertised.
    const std::string address = heard->announce.advertisedAddress.empty() ? heard->sourceAddress
                                                                          : heard->announce.advertisedAddress;
    ASSERT_TRUE(sender.connect(heard->announce.tcpPort, address));
    auto welcome = sender.handshake();
    ASSERT_TRUE(welcome.has_value());
    // Has to come after the handshake, because the number of user channels settled there decides
    // the size of each point.
    const auto points = makeTestPoints(300, sender.userChannels());
    ASSERT_TRUE(sender.sendPoints(points));
    // The points travel over TCP and are taken in by the host in its own time, so the test waits
    // for the full count before it looks at the chunks.
    ASSERT_TRUE(running.target->waitFor([](const RecordingTarget& t) { return t.continuousPoints() == 300; }));
    const auto chunks = running.target->chunks();
    // The 300 points went out in one call and must arrive as one chunk, not in pieces.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].chunk.points,
              orvane_link::virtual_controller::orvane_protocol::protocolPointsToLaserPoints(points));

    // While the session runs, announcements and the description say busy.
    EXPECT_EQ(running.availability(), "busy");
    // Announcements sent before the session began may still be queued with busy 0, so the test
    // reads on until one reports 1.
    EXPECT_TRUE(waitUntil([&] {
        auto h = listener.next(std::chrono::milliseconds(200));
        return h && h->announce.busy == 1;
    }));
}

}  // namespace
