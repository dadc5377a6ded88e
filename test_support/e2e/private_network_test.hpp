#pragma once
// Runs the current GoogleTest case again inside a private network namespace
// (only loopback, brought up there) and turns that run's result into this
// test's result, so whole programs can use the product's default ports and
// broadcast addresses without anything leaving the machine.
//
//     TEST(Program, Streams) {
//         RUN_IN_PRIVATE_NETWORK();
//         ... the scenario, which now runs inside the namespace ...
//     }

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orvane::test {

enum class PrivateNetworkRun { RunHere, Done, Skip };

// RunHere inside the namespace (the caller runs the scenario); Done after the
// inner run reported; Skip with `skipReason` when no namespace can be made.
PrivateNetworkRun runInsidePrivateNetwork(std::string& skipReason,
                                          std::chrono::seconds innerTimeout = std::chrono::seconds(45));

// The path of this test program.
std::string ownExecutable();

}  // namespace orvane::test

#define RUN_IN_PRIVATE_NETWORK()                                                               \
    do {                                                                                       \
        std::string skipReason_;                                                               \
        const auto where_ = ::orvane::test::runInsidePrivateNetwork(skipReason_);              \
        if (where_ == ::orvane::test::PrivateNetworkRun::Skip) GTEST_SKIP() << skipReason_;    \
        if (where_ == ::orvane::test::PrivateNetworkRun::Done) return;                         \
    } while (false)

#include <filesystem>
#include <map>

#include "test_support/etherdream/etherdream_emulator.hpp"

namespace orvane::test {

// Environment for a whole program whose data, plugin, temp and home folders
// all lie under `root` (the temp folder is created).
std::map<std::string, std::string> programUserFolders(const std::filesystem::path& root);

// An emulated Ether Dream where the product looks for one by default inside a
// private network: TCP 7765 on 127.0.0.1, broadcasts to port 7654 of
// 127.255.255.255 every 200 ms.
EtherDreamEmulatorConfig etherDreamOnDefaultPorts();

}  // namespace orvane::test
