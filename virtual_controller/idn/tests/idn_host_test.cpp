#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/clock.hpp"
#include "test_support/idn/console_capture.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/vc/recording_target.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

using namespace orvane_link::virtual_controller;
using orvane::test::RecordingTarget;
namespace enc = orvane::test::idn;

// Keeps the server's console lines out of the test output.
class QuietConsole {
public:
    QuietConsole() {
        previous_ = setIdnConsoleWriter([](std::string_view) {});
    }
    ~QuietConsole() { setIdnConsoleWriter(previous_); }

private:
    IdnConsoleWriter previous_;
};

using orvane::test::idn::ConsoleCapture;

SockIDNServerOptions loopback() {
    SockIDNServerOptions o;
    o.port = 0;
    o.bindAddress = "127.0.0.1";
    o.hostName = "lab";
    return o;
}

std::shared_ptr<RecordingTarget> target(std::string id, std::string name, std::uint32_t maxRate = 100000) {
    return std::make_shared<RecordingTarget>(TargetInfo{std::move(id), std::move(name), "Test", maxRate},
                                             orvane::test::RecordingTargetOptions{.logCalls = true});
}

// Size of this process's address space (the virtual memory limit counts it).
// Sanitizer builds leave out the one test that uses it.
[[maybe_unused]] std::size_t virtualMemoryBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
        std::fclose(f);
    }
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<std::shared_ptr<TargetSink>> sinks(std::initializer_list<std::shared_ptr<RecordingTarget>> list) {
    return {list.begin(), list.end()};
}

class IdnHost : public ::testing::Test {
protected:
    QuietConsole quiet;
};

TEST_F(IdnHost, ServicesAndEndpointsFollowTheTargets) {
    IdnVirtualControllerHost host(15000, loopback());
    auto beam = target("b1", "Beam"), unnamed = target("X1", ""), cube = target("c1", "Cube");
    std::string error;
    ASSERT_TRUE(host.start({beam, nullptr, unnamed, cube}, error)) << error;
    EXPECT_TRUE(host.isRunning());
    const auto endpoints = host.endpoints();
    ASSERT_EQ(endpoints.size(), 3u);
    const char* names[] = {"OL Beam", "OL X1", "OL Cube"};
    const char* ids[] = {"b1", "X1", "c1"};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const auto& e = endpoints[k];
        EXPECT_EQ(e.id, ids[k]);
        EXPECT_EQ(e.name, names[k]);
        EXPECT_EQ(e.address, names[k]);
        EXPECT_EQ(e.kind, "service");
        EXPECT_EQ(e.protocol, "IDN");
        EXPECT_EQ(e.transport, "udp");
        EXPECT_EQ(e.hostAddress, "0.0.0.0");
        EXPECT_EQ(e.port, host.boundPort());
        EXPECT_EQ(e.channels, 0u);
        EXPECT_EQ(e.properties.at("virtual_controller_id"), names[k]);
        EXPECT_EQ(e.properties.at("service_id"), std::to_string(k + 1));
    }

    enc::IdnTestClient client(host.boundPort());
    const auto map = client.serviceMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ((*map)[k].serviceId, k + 1);
        EXPECT_EQ((*map)[k].serviceType, 0x80);
        EXPECT_EQ((*map)[k].flags, k == 0 ? 1 : 0);
        EXPECT_EQ((*map)[k].name, names[k]);
    }
    const auto scan = client.scan();
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->hostName, "lab");
    EXPECT_EQ(scan->unitId[0], 7);
    EXPECT_EQ(scan->unitId[2], 0x24);

    EXPECT_FALSE(host.start({beam}, error));
    EXPECT_EQ(error, "IDN virtual controller host is already running.");
    host.stop();
    EXPECT_FALSE(host.isRunning());
    EXPECT_TRUE(host.endpoints().empty());
    // Each target is reset when its feeder starts and when it stops.
    EXPECT_EQ(beam->resets(), 2);
    EXPECT_EQ(cube->resets(), 2);
    // Stopped hosts may start again.
    ASSERT_TRUE(host.start({cube}, error)) << error;
    host.stop();
}

// Ids as show software sees them, in the service map's order, and the default one's.
std::vector<std::pair<std::string, unsigned>> mapOf(IdnVirtualControllerHost& host, std::string* defaultName) {
    enc::IdnTestClient client(host.boundPort());
    const auto map = client.serviceMap();
    std::vector<std::pair<std::string, unsigned>> ids;
    if (!map) return ids;
    for (const auto& entry : *map) {
        ids.emplace_back(entry.name, entry.serviceId);
        if ((entry.flags & 1) != 0) *defaultName = entry.name;
    }
    return ids;
}

// A host restarted with other targets (a route moved, a unit turned off)
// serves each laser under the id it had; a new laser takes the lowest free
// one; the first in list order is the default service; a frame sent to an
// id reaches that laser alone.
TEST_F(IdnHost, ALaserKeepsItsServiceIdAcrossRestarts) {
    auto ids = std::make_shared<IdnServiceIds>();
    IdnVirtualControllerHost host(15000, loopback(), ids);
    auto a = target("a", "A"), b = target("b", "B"), c = target("c", "C");
    using Map = std::vector<std::pair<std::string, unsigned>>;
    const struct {
        const char* name;
        std::vector<std::shared_ptr<RecordingTarget>> targets;
        Map map;
    } starts[] = {
        {"both", {a, b}, {{"OL A", 1}, {"OL B", 2}}},
        {"without A", {b}, {{"OL B", 2}}},
        {"a new laser first", {c, b}, {{"OL C", 3}, {"OL B", 2}}},
        {"all three", {a, b, c}, {{"OL A", 1}, {"OL B", 2}, {"OL C", 3}}},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        std::string error;
        ASSERT_TRUE(host.start({start.targets.begin(), start.targets.end()}, error)) << error;
        std::string defaultName;
        EXPECT_EQ(mapOf(host, &defaultName), start.map);
        EXPECT_EQ(defaultName, start.map.front().first);
        const auto endpoints = host.endpoints();
        ASSERT_EQ(endpoints.size(), start.map.size());
        for (std::size_t k = 0; k < endpoints.size(); ++k)
            EXPECT_EQ(endpoints[k].properties.at("service_id"), std::to_string(start.map[k].second));

        std::vector<std::size_t> before;
        for (const auto& t : {a, b, c}) before.push_back(t->replaceCount());
        enc::IdnTestClient client(host.boundPort());
        enc::StreamWriter frames(0, enc::layoutXY16RGB8(), 2);
        ASSERT_TRUE(client.send(frames.frame(std::vector<enc::TestSample>(100), 20000, true)));
        ASSERT_TRUE(b->waitForReplaces(before[1] + 1, std::chrono::seconds(5)));
        host.stop();
        EXPECT_EQ(a->replaceCount(), before[0]);
        EXPECT_EQ(c->replaceCount(), before[2]);
    }
}

// Two units whose names share their first 17 characters stay apart in what
// an IDN client sees, within the 20-byte name field.
TEST_F(IdnHost, LongNamesStayDistinctInTheServiceMap) {
    IdnVirtualControllerHost host(15000, loopback());
    auto a = target("ed-00000012AB", "Ether Dream 00000012AB"), b = target("ed-00000034CD", "Ether Dream 00000034CD");
    std::string error;
    ASSERT_TRUE(host.start({a, b}, error)) << error;
    enc::IdnTestClient client(host.boundPort());
    const auto map = client.serviceMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ((*map)[0].name, "OL Ether~ 00000012AB");
    EXPECT_EQ((*map)[1].name, "OL Ether~ 00000034CD");
    const auto endpoints = host.endpoints();
    EXPECT_EQ(endpoints[0].name, (*map)[0].name);
    EXPECT_EQ(endpoints[1].properties.at("virtual_controller_id"), (*map)[1].name);
    host.stop();
}

TEST_F(IdnHost, OnAStoppedClockDataAndStopStillReachTheFeeders) {
    // Time stands still: a feeder's wait ends only on its signal, which the
    // server raises after the datagram's batch and the host at stop.
    orvane::platform::ManualClock clock(orvane::platform::nowNs());
    orvane::platform::ScopedClockOverride useClock(clock);
    IdnVirtualControllerHost host(15000, loopback());
    auto beam = target("b1", "Beam", 100000);
    std::string error;
    ASSERT_TRUE(host.start(sinks({beam, target("b2", "B"), target("b3", "C")}), error)) << error;
    ASSERT_TRUE(orvane::test::waitUntil([&] { return clock.sleepers() == 3; }));

    enc::IdnTestClient client(host.boundPort());
    enc::StreamWriter frames(0, enc::layoutXY16RGB8(), 1);
    ASSERT_TRUE(client.send(frames.frame(std::vector<enc::TestSample>(200), 20000, true)));
    ASSERT_TRUE(beam->waitForReplaces(1, std::chrono::seconds(5)));
    // Now waiting for the frame's repeat, which never comes due.
    ASSERT_TRUE(orvane::test::waitUntil([&] { return clock.sleepers() == 3; }));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        host.stop();
        stopped = true;
    });
    EXPECT_TRUE(orvane::test::waitUntil([&] { return stopped.load(); }));
    // Frees feeders that missed the stop, so the test ends either way.
    clock.setAutoAdvance(true);
    stopper.join();
    EXPECT_EQ(beam->replaceCount(), 1u);
}

TEST_F(IdnHost, StartErrors) {
    std::string error;
    {
        IdnVirtualControllerHost host(15000, loopback());
        EXPECT_FALSE(host.start({}, error));
        EXPECT_EQ(error, "No IDN targets were created.");
        EXPECT_FALSE(host.start({nullptr, nullptr}, error));
        EXPECT_EQ(error, "No IDN targets were created.");
        EXPECT_FALSE(host.isRunning());
    }
    {
        IdnVirtualControllerHost host(15000, loopback());
        EXPECT_FALSE(host.addTarget(target("a", "A"), error));
        EXPECT_EQ(error, "Virtual controller host does not support adding targets while running.");
        EXPECT_FALSE(host.removeTarget("a", error));
        EXPECT_EQ(error, "Virtual controller host does not support removing targets while running.");
        EXPECT_FALSE(host.supportsLiveTargetChanges());
    }
}

// Service IDs are one byte: past 255 targets the host serves the first 255
// and leaves the rest alone, never failing the start of those it can serve.
TEST_F(IdnHost, MoreTargetsThanServiceIdsServeTheFirst255) {
    IdnVirtualControllerHost host(15000, loopback());
    std::vector<std::shared_ptr<RecordingTarget>> targets;
    std::vector<std::shared_ptr<TargetSink>> list;
    for (int k = 0; k < 300; ++k) {
        targets.push_back(target("t" + std::to_string(k), ""));
        list.push_back(targets.back());
    }
    std::string error;
    ASSERT_TRUE(host.start(list, error)) << error;
    EXPECT_TRUE(host.isRunning());
    const auto endpoints = host.endpoints();
    ASSERT_EQ(endpoints.size(), kIdnMaxServices);
    EXPECT_EQ(endpoints.back().id, "t254");
    EXPECT_EQ(endpoints.back().properties.at("service_id"), "255");
    enc::IdnTestClient client(host.boundPort());
    const auto map = client.serviceMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), kIdnMaxServices);
    host.stop();
    // Every feeder that started was stopped again; the rest never started.
    for (int k = 0; k < 255; ++k) ASSERT_EQ(targets[k]->resets(), 2) << k;
    for (int k = 255; k < 300; ++k) ASSERT_EQ(targets[k]->resets(), 0) << k;
}

TEST_F(IdnHost, PortInUseFailsWithBindErrorAndLeavesNothingRunning) {
    const int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(blocker, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);

    auto options = loopback();
    options.port = ntohs(address.sin_port);
    IdnVirtualControllerHost host(15000, options);
    auto beam = target("b1", "Beam");
    std::string error;
    EXPECT_FALSE(host.start({beam}, error));
    EXPECT_EQ(error, "IDN host could not start on 127.0.0.1:" + std::to_string(options.port) +
                         ": bind() failed: Address already in use");
    EXPECT_FALSE(host.isRunning());
    EXPECT_TRUE(host.endpoints().empty());
    EXPECT_EQ(beam->resets(), 2);  // its feeder ran and was stopped
    ::close(blocker);
    // The port is free now: the same host object starts.
    EXPECT_TRUE(host.start({beam}, error)) << error;
    host.stop();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Virtual memory for the threads' stacks runs out after a few feeders (a
// sanitizer's shadow memory cannot live under such a limit). The start must
// fail with an error and stop the feeders it started; the child process
// exits 0 only then, and an abort would be a signal.
TEST(IdnHostResources, FeederThatCannotStartFailsTheStartCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setIdnConsoleWriter([](std::string_view) {});
            std::vector<std::shared_ptr<RecordingTarget>> targets;
            std::vector<std::shared_ptr<TargetSink>> list;
            for (int k = 0; k < 40; ++k) {
                targets.push_back(target("t" + std::to_string(k), ""));
                list.push_back(targets.back());
            }
            IdnVirtualControllerHost host(15000, loopback());
            const std::size_t headroom = std::size_t{48} << 20;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = virtualMemoryBytes() + headroom;
            if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
            std::string error;
            const bool started = host.start(list, error);
            limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
            bool stopped = true;
            for (const auto& t : targets) stopped = stopped && (t->resets() == 0 || t->resets() == 2);
            const bool ok = !started && !host.isRunning() && stopped &&
                            error.rfind("IDN feeder thread failed to start: ", 0) == 0;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST_F(IdnHost, RegisteredAsTheDefaultHost) {
    const auto info = findVirtualControllerHost("idn");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->displayName, "IDN");
    EXPECT_EQ(info->description, "Expose linked controllers as IDN services.");
    EXPECT_TRUE(info->isDefault);
    EXPECT_FALSE(info->instancePerTarget);
    EXPECT_TRUE(info->settings.empty());
    ASSERT_TRUE(info->targetLimit);
    EXPECT_EQ(info->targetLimit({}), kIdnMaxServices);
    const auto defaultHost = defaultVirtualControllerHost();
    ASSERT_TRUE(defaultHost);
    EXPECT_EQ(defaultHost->id, "idn");
    std::string error;
    auto host = createVirtualControllerHost("idn", VirtualControllerHostConfig{15000, {{"ignored", "x"}}}, error);
    ASSERT_TRUE(host);
    EXPECT_EQ(host->id(), "idn");
    EXPECT_EQ(host->displayName(), "IDN");
    EXPECT_FALSE(host->isRunning());
}

// Laser software on loopback: finds the services, streams wave data to one
// target and frames to the other.
TEST_F(IdnHost, LoopbackClientStreamsWaveAndFrames) {
    IdnVirtualControllerHost host(15000, loopback());
    auto beam = target("b1", "Beam", 100000), cube = target("c1", "Cube", 100000);
    std::string error;
    ASSERT_TRUE(host.start(sinks({beam, cube}), error)) << error;
    enc::IdnTestClient client(host.boundPort());
    ASSERT_TRUE(client.ok());
    const auto map = client.serviceMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 2u);

    // Wave: ten chunks of 300 samples over 10 ms (30 kpps) to service 1.
    enc::StreamWriter wave(0, enc::layoutXY16RGB8(), 1);
    int x = -1500;
    for (int c = 0; c < 10; ++c) {
        std::vector<enc::TestSample> samples(300);
        for (auto& s : samples) {
            s.x = static_cast<std::int16_t>(x++);
            s.green = 0xFF00;
        }
        const auto ack = client.sendWithAck(wave.wave(samples, 10000, true));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->result, 0);
    }
    ASSERT_TRUE(beam->waitForContinuousPoints(6 * 451, std::chrono::seconds(5)));
    const auto chunks = beam->chunks();
    int expect = -1500;
    for (const auto& c : chunks) {
        EXPECT_EQ(c.chunk.durationUs, 15033u);
        for (const auto& p : c.chunk.points) {
            const int back = static_cast<int>(std::lround((p.x + 1.0) / 2.0 * 65535.0)) - 32768;
            ASSERT_EQ(back, expect++);
            ASSERT_FLOAT_EQ(p.g, 1.0f);
            ASSERT_FLOAT_EQ(p.i, 1.0f);
        }
    }
    EXPECT_EQ(cube->continuousChunks(), 0u);

    // Frames to service 2 on another channel: replaced at once, marked for
    // the target to repeat until the next.
    enc::StreamWriter frames(1, enc::layoutXY16RGB8(), 2);
    std::vector<enc::TestSample> frame(200);
    for (std::size_t k = 0; k < frame.size(); ++k) frame[k].y = static_cast<std::int16_t>(k);
    ASSERT_TRUE(client.sendWithAck(frames.frame(frame, 20000, true)));
    ASSERT_TRUE(cube->waitForReplaces(1, std::chrono::seconds(5)));
    const auto replaced = cube->replacedFrames();
    EXPECT_TRUE(replaced[0].frame.clearPrefetch);
    EXPECT_TRUE(replaced[0].frame.repeat);
    ASSERT_EQ(replaced[0].frame.slices.size(), 1u);
    EXPECT_EQ(replaced[0].frame.slices[0].points.size(), 200u);
    EXPECT_EQ(replaced[0].frame.slices[0].durationUs, 20000u);

    host.stop();
    EXPECT_EQ(beam->resets(), 2);
    EXPECT_EQ(beam->calls().back(), RecordingTarget::Call::Reset);
}

// Fragmented frames and a client that disappears mid-frame: nothing leaks,
// the output closes on the 1 s timeout and stop joins every thread.
// One sender floods service 1 far beyond any point rate while another streams
// to service 2: both targets get points while the flood runs, and the
// refusals of the full queue make a few console lines, not one per datagram.
TEST(IdnHostFlood, FloodedServiceAndItsNeighbourKeepGettingPoints) {
    ConsoleCapture console;
    IdnVirtualControllerHost host(15000, loopback());
    auto beam = target("b1", "Beam", 100000), cube = target("c1", "Cube", 100000);
    std::string error;
    ASSERT_TRUE(host.start(sinks({beam, cube}), error)) << error;
    enc::IdnTestClient flooder(host.boundPort());
    enc::IdnTestClient calm(host.boundPort());
    ASSERT_TRUE(flooder.ok() && calm.ok());

    enc::StreamWriter flood(0, enc::layoutXY16RGB8(), 1);
    enc::StreamWriter steady(0, enc::layoutXY16RGB8(), 2);
    const std::vector<enc::TestSample> big(1000);   // 1,000 samples in 1 ms: 1 Mpps
    const std::vector<enc::TestSample> small(300);  // 300 samples in 10 ms: 30 kpps
    const std::int64_t started = orvane::platform::nowNs();
    std::uint64_t calmSent = 0;
    std::int64_t calmLast = 0;
    bool beamServedDuringFlood = false;
    for (int k = 0; k < 20000; ++k) {
        flooder.send(flood.wave(big, 1000));
        // The neighbour streams in real time, whatever the flood's pace: a
        // channel left idle for 1 s times out, and on a loaded machine a
        // fixed count of flood datagrams can last that long.
        const std::int64_t now = orvane::platform::nowNs();
        if (now - calmLast >= 10'000'000) {
            ASSERT_TRUE(calm.sendWithAck(steady.wave(small, 10000, true)));
            calmSent += small.size();
            calmLast = now;
        }
        if (k % 1000 == 999 && beam->continuousPoints() > 0) beamServedDuringFlood = true;
    }
    const double seconds = static_cast<double>(orvane::platform::nowNs() - started) / 1e9;
    EXPECT_TRUE(beamServedDuringFlood || beam->waitForContinuousPoints(1, std::chrono::seconds(5)));
    // The neighbour's points all arrive but a last part-filled slice.
    EXPECT_TRUE(cube->waitForContinuousPoints(calmSent - 451, std::chrono::seconds(5))) << cube->continuousPoints();
    host.stop();
    const std::string text = console.text();
    std::size_t pushErrors = 0;
    for (std::size_t at = text.find("Adapter push error"); at != std::string::npos;
         at = text.find("Adapter push error", at + 1))
        ++pushErrors;
    EXPECT_LE(static_cast<double>(pushErrors), seconds + 2.0) << text.substr(0, 2000);
}

TEST_F(IdnHost, FragmentedFramesOverLoopback) {
    ConsoleCapture console;
    IdnVirtualControllerHost host(15000, loopback());
    auto beam = target("b1", "Beam", 1000000);
    std::string error;
    ASSERT_TRUE(host.start(sinks({beam}), error)) << error;
    enc::IdnTestClient client(host.boundPort());
    enc::StreamWriter writer(0, enc::layoutXY16RGB8(), 1);
    std::vector<enc::TestSample> frame(9000);
    for (std::size_t k = 0; k < frame.size(); ++k) frame[k].x = static_cast<std::int16_t>(k);
    for (const auto& packet : writer.fragmentedFrame(frame, 30000, 1400)) ASSERT_TRUE(client.send(packet));
    ASSERT_TRUE(beam->waitForReplaces(1, std::chrono::seconds(5)));
    const auto first = beam->replacedFrames().front().frame;
    ASSERT_EQ(first.slices.size(), 3u);
    std::size_t points = 0;
    for (const auto& s : first.slices) points += s.points.size();
    EXPECT_EQ(points, 9000u);
    // Half a frame, then silence.
    auto packets = writer.fragmentedFrame(frame, 30000, 1400);
    for (std::size_t k = 0; k < packets.size() / 2; ++k) client.send(packets[k]);
    host.stop();
    EXPECT_FALSE(host.isRunning());
    // Every packet buffer came back, the pending half frame included.
    EXPECT_NE(console.text().find("IDN server terminated. Taxi count = 0\n"), std::string::npos) << console.text();
}

}  // namespace
