#pragma once
// The outer half of a whole-program benchmark: waits for a quiet machine,
// then runs this same program again inside a private network namespace (only
// loopback), where the measuring half runs.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/e2e/network_namespace.hpp"
#include "test_support/e2e/private_network_test.hpp"

namespace orvane::bench {

inline constexpr const char* kInsidePrivateNetworkVariable = "ORVANE_BENCH_PRIVATE_NETWORK";

inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

// Runs `inside` in the namespace (after bringing loopback up there) and
// returns its result. Outside it, waits until the 1-minute load average is
// below `maxLoad` (0: never waits) and replaces this process with the same
// command run in a new namespace; returns only when that fails.
template <typename Inside>
int runInPrivateNetwork(int argc, char** argv, double maxLoad, Inside&& inside) {
    using namespace std::chrono_literals;
    const char* insideFlag = std::getenv(kInsidePrivateNetworkVariable);
    if (insideFlag != nullptr && std::strcmp(insideFlag, "1") == 0) {
        std::string error;
        if (!orvane::test::enterPrivateNetwork(error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        return inside();
    }

    if (maxLoad > 0) {
        for (double load = loadAverage(); load >= maxLoad; load = loadAverage()) {
            std::printf("load average %.2f, waiting for it to drop below %.1f\n", load, maxLoad);
            std::fflush(stdout);
            std::this_thread::sleep_for(30s);
        }
    }
    std::printf("load average %.2f at the start, %u cores\n", loadAverage(), std::thread::hardware_concurrency());
    std::fflush(stdout);
    const auto prefix = orvane::test::networkNamespacePrefix();
    if (!prefix) {
        std::fprintf(stderr, "no private network namespace can be made here (unshare -n, unshare -r -n)\n");
        return 1;
    }
    std::vector<std::string> command = *prefix;
    command.push_back(orvane::test::ownExecutable());
    for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& c : command) raw.push_back(c.data());
    raw.push_back(nullptr);
    ::setenv(kInsidePrivateNetworkVariable, "1", 1);
    ::execvp(raw[0], raw.data());
    std::perror("execvp");
    return 1;
}

}  // namespace orvane::bench
