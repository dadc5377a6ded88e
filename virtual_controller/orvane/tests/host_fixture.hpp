#pragma once
// Shared helpers of the host and session tests: free loopback
// ports and a running host with one recording target on 127.0.0.1.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"
#include "test_support/core/log_capture.hpp"
#include "test_support/ports.hpp"
#include "test_support/vc/recording_target.hpp"
#include "test_support/wait.hpp"
#include "virtual_controller/orvane/protocol_host.hpp"

namespace orvane::test {

// A base port whose next `count` ports are free on 127.0.0.1 right now.
inline std::uint16_t freeTcpPorts(std::size_t count = 1) {
    const std::uint16_t base = orvane::test::freeTcpPortRange(count);
    if (base == 0) ADD_FAILURE() << "no free port range";
    return base;
}

using Options = std::unordered_map<std::string, std::string>;

// Options of a host that listens on loopback only and announces nothing,
// unless the test overrides them.
inline Options loopbackOptions(std::uint16_t basePort, const Options& extra = {}) {
    Options options{{"listen_address", "127.0.0.1"},
                    {"tcp_port", std::to_string(basePort)},
                    {"broadcast_addresses", "127.0.0.1"},
                    {"discovery", "off"}};
    for (const auto& [k, v] : extra) options[k] = v;
    return options;
}

inline orvane_link::virtual_controller::TargetInfo targetInfo(std::string id, std::string name,
                                                              std::uint32_t maxPointRate = 0) {
    orvane_link::virtual_controller::TargetInfo info;
    info.id = std::move(id);
    info.name = std::move(name);
    info.controllerType = "Test";
    info.maxPointRate = maxPointRate;
    return info;
}

// One running host with one recording target.
struct RunningHost {
    explicit RunningHost(const Options& extra = {},
                         orvane_link::virtual_controller::TargetInfo info = targetInfo("dac-1", "Stage left"))
        : target(std::make_shared<RecordingTarget>(std::move(info))) {
        port = freeTcpPorts();
        orvane_link::virtual_controller::VirtualControllerHostConfig config;
        config.options = loopbackOptions(port, extra);
        host = std::make_unique<orvane_link::virtual_controller::OrvaneProtocolVirtualControllerHost>(config);
        std::string error;
        started = host->start({target}, error);
        EXPECT_TRUE(started) << error;
    }
    ~RunningHost() { host->stop(); }

    std::string availability() const {
        auto list = host->endpoints();
        return list.empty() ? std::string() : list.front().properties.at("availability");
    }

    std::shared_ptr<RecordingTarget> target;
    std::unique_ptr<orvane_link::virtual_controller::OrvaneProtocolVirtualControllerHost> host;
    std::uint16_t port = 0;
    bool started = false;
};

}  // namespace orvane::test
