// orvane-test-emulator: lets the console program work without laser hardware.
//
//   orvane-test-emulator --serve [--device-port N] [--broadcast-port N] [--broadcast-address A]
//       An emulated Ether Dream on 127.0.0.1 that announces itself; on SIGINT
//       or SIGTERM it prints what it received, ending with one line
//       "summary received=N lit=N on_pattern=N runs=N longest=N pattern=N", and exits.
//   orvane-test-emulator --send orvane|idn [--port N] [--service N] [--seconds S] [--rate R]
//       Streams the test pattern to 127.0.0.1 over the Orvane protocol or IDN;
//       prints "points sent: N".
//   orvane-test-emulator --send idn-frames [--port N] [--service N] [--seconds S] [--rate R]
//                        [--points P] [--fps F] [--once]
//       Sends IDN frames of P points, F a second, each lasting its intervals
//       at rate R (0: one frame period), marked "once" when asked.
//   orvane-test-emulator --private-network
//       Inside a fresh network namespace: checks that no interface but
//       loopback is up and brings loopback up.
//
// Everything it sends goes to loopback addresses only.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "test_support/e2e/network_namespace.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"

namespace {

void usage(std::ostream& out) {
    out << "Usage: orvane-test-emulator --serve [--device-port 7765] [--broadcast-port 7654]\n"
           "                            [--broadcast-address 127.255.255.255]\n"
           "       orvane-test-emulator --send orvane|idn [--port N] [--service 1] [--seconds 2] [--rate 30000]\n"
           "       orvane-test-emulator --send idn-frames [--port 7255] [--service 1] [--seconds 5] [--rate 30000]\n"
           "                            [--points 300] [--fps 30] [--once]\n"
           "       orvane-test-emulator --private-network\n";
}

std::optional<std::uint64_t> number(const std::string& text, std::uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 10) {
        return std::nullopt;
    }
    const auto v = std::stoull(text);
    if (v > max) return std::nullopt;
    return v;
}

// As the paced senders count: one packet of pointsPerPacket every packet
// period, for as long as the duration lasts.
std::uint64_t pointsSent(const orvane::test::PatternStream& stream) {
    const std::uint64_t perPacket = stream.pointsPerPacket == 0 ? 1 : stream.pointsPerPacket;
    const std::uint64_t rate = stream.pointRate == 0 ? 1 : stream.pointRate;
    const std::uint64_t packetNs = perPacket * 1'000'000'000ULL / rate;
    const auto lengthNs = static_cast<std::uint64_t>(std::chrono::nanoseconds(stream.duration).count());
    return (lengthNs + packetNs - 1) / packetNs * perPacket;
}

std::string value(const std::map<std::string, std::string>& args, const char* key, const char* fallback) {
    const auto it = args.find(key);
    return it != args.end() ? it->second : std::string(fallback);
}

int serve(const std::map<std::string, std::string>& args) {
    orvane::test::EtherDreamEmulatorConfig config;
    config.address = "127.0.0.1";
    config.tcpPort = static_cast<std::uint16_t>(number(value(args, "--device-port", "7765"), 65535).value_or(0));
    config.broadcastPort = static_cast<std::uint16_t>(
        number(value(args, "--broadcast-port", "7654"), 65535).value_or(0));
    config.broadcastAddress = value(args, "--broadcast-address", "127.255.255.255");
    config.broadcastIntervalMs = 200;
    if (config.tcpPort == 0 || config.broadcastPort == 0) {
        std::cerr << "Invalid port\n";
        return 1;
    }
    if (config.broadcastAddress.rfind("127.", 0) != 0) {
        std::cerr << "Announcements go to loopback addresses (127.x.x.x) only\n";
        return 1;
    }

    // Signals are taken by sigwait below, never by a handler, so every
    // thread the emulator starts inherits them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto pattern = orvane::test::squarePattern();
    std::vector<orvane::etherdream::EtherDreamPoint> points;
    {
        orvane::test::EtherDreamEmulator unit(config);
        std::cout << "Emulated Ether Dream on 127.0.0.1:" << unit.tcpPort() << ", announcing to "
                  << config.broadcastAddress << ":" << config.broadcastPort << std::endl;
        int received = 0;
        sigwait(&stopSignals, &received);
        points = unit.points();
    }
    const auto report = orvane::test::analysePattern(points, pattern);
    std::cout << "Emulated Ether Dream received:\n"
              << orvane::test::describePattern(report, points) << "summary received=" << report.received
              << " lit=" << report.lit << " on_pattern=" << report.matching << " runs=" << report.runs
              << " longest=" << report.longestRun << " pattern=" << pattern.size() << std::endl;
    return report.matching > 0 ? 0 : 2;
}

int sendFrames(const std::map<std::string, std::string>& args) {
    const auto arg = [&](const char* key, const char* fallback) { return value(args, key, fallback); };
    const auto port = number(arg("--port", "7255"), 65535);
    const auto service = number(arg("--service", "1"), 255);
    const auto seconds = number(arg("--seconds", "5"), 3600);
    const auto rate = number(arg("--rate", "30000"), 100000);
    const auto points = number(arg("--points", "300"), 5000);
    const auto fps = number(arg("--fps", "30"), 1000);
    if (!port || *port == 0 || !service || !seconds || !rate || !points || *points < 2 || !fps || *fps == 0) {
        usage(std::cerr);
        return 1;
    }
    orvane::test::FrameStream stream;
    stream.frames = static_cast<std::size_t>(*seconds * *fps);
    stream.pointsPerFrame = static_cast<std::size_t>(*points);
    stream.framesPerSecond = static_cast<double>(*fps);
    stream.pointRate = static_cast<std::uint32_t>(*rate);
    stream.once = args.count("--once") != 0;
    std::string error;
    if (!orvane::test::sendFramesOverIdn(static_cast<std::uint16_t>(*port), static_cast<std::uint8_t>(*service), stream,
                                         error)) {
        std::cerr << "Sending the frames failed: " << error << "\n";
        return 1;
    }
    std::cout << "Sent " << stream.frames << " frames of " << *points << " points over idn to 127.0.0.1:" << *port
              << (stream.once ? " marked once" : "") << std::endl;
    return 0;
}

int send(const std::map<std::string, std::string>& args) {
    const std::string protocol = args.at("--send");
    if (protocol == "idn-frames") return sendFrames(args);
    if (protocol != "orvane" && protocol != "idn") {
        usage(std::cerr);
        return 1;
    }
    const auto arg = [&](const char* key, const char* fallback) { return value(args, key, fallback); };
    const auto port = number(arg("--port", protocol == "orvane" ? "45426" : "7255"), 65535);
    const auto service = number(arg("--service", "1"), 255);
    const auto seconds = number(arg("--seconds", "2"), 3600);
    const auto rate = number(arg("--rate", "30000"), 100000);
    if (!port || *port == 0 || !service || !seconds || !rate || *rate < 1000) {
        usage(std::cerr);
        return 1;
    }
    orvane::test::PatternStream stream;
    stream.pointRate = static_cast<std::uint32_t>(*rate);
    stream.duration = std::chrono::seconds(*seconds);
    const auto pattern = orvane::test::squarePattern();
    std::string error;
    const bool ok = protocol == "orvane"
                        ? orvane::test::sendPatternOverOrvane(static_cast<std::uint16_t>(*port), pattern, stream, error)
                        : orvane::test::sendPatternOverIdn(static_cast<std::uint16_t>(*port),
                                                           static_cast<std::uint8_t>(*service), pattern, stream, error);
    if (!ok) {
        std::cerr << "Sending the test pattern failed: " << error << "\n";
        return 1;
    }
    std::cout << "Sent the test pattern over " << protocol << " to 127.0.0.1:" << *port << " for " << *seconds
              << " s at " << *rate << " points/s\npoints sent: " << pointsSent(stream) << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> args;
    for (int k = 1; k < argc; ++k) {
        const std::string key = argv[k];
        if (key == "--help") {
            usage(std::cout);
            return 0;
        }
        if (key == "--private-network") {
            std::string error;
            if (!orvane::test::enterPrivateNetwork(error)) {
                std::cerr << error << "\n";
                return 1;
            }
            return 0;
        }
        if (key == "--serve" || key == "--once") {
            args[key] = "";
            continue;
        }
        if (key.rfind("--", 0) != 0 || k + 1 >= argc) {
            usage(std::cerr);
            return 1;
        }
        args[key] = argv[++k];
    }
    if (args.count("--serve") != 0) return serve(args);
    if (args.count("--send") != 0) return send(args);
    usage(std::cerr);
    return 1;
}
