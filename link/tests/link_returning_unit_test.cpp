// A linked network unit that goes silent and comes back streams again in the
// running link, with no new scan or start. Real clock, real sockets on
// loopback: the LaserCube family against its emulator.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/lasercubenet/lasercube_net_manager.hpp"
#include "link/link_runtime.hpp"
#include "link/tests/link_test_env.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/vc/fake_host.hpp"
#include "test_support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using orvane::test::LaserCubeNetEmulator;
using orvane::test::waitUntil;

TEST(LinkReturningUnit, LaserCubeSilentFor300MsStreamsAgain) {
    orvane::test::linkTestFolders();
    LaserCubeNetEmulator::Options unitOptions;
    unitOptions.identity.maxPointRate = 100000;
    auto unit = std::make_unique<LaserCubeNetEmulator>(unitOptions);
    std::string error;
    ASSERT_TRUE(unit->start(&error)) << error;
    unitOptions.commandPort = unit->commandPort();
    unitOptions.dataPort = unit->dataPort();

    orvane::core::ControllerTypeRegistry::Sources sources;
    sources.pluginDirectories = [] { return std::vector<std::string>{}; };
    sources.loadPluginsFromDirectory = [](const std::string&) {};
    sources.storedDriverChoices = [] { return orvane::core::ControllerDriverChoices{}; };
    orvane::core::ControllerTypeRegistry registry(sources);
    orvane::lasercubenet::LaserCubeNetManagerOptions managerOptions;
    managerOptions.listenPort = 0;
    managerOptions.discoveryAddress = "127.0.0.1";
    managerOptions.unitPorts = {unitOptions.commandPort, unitOptions.dataPort};
    orvane::core::ControllerTypeRegistration family;
    family.typeId = "test.lasercube-net";
    family.controllerType = orvane::lasercubenet::kControllerType;
    family.displayName = "LaserCube Net";
    family.isDefault = true;
    family.factory = [managerOptions] {
        return std::make_unique<orvane::lasercubenet::LaserCubeNetManager>(managerOptions);
    };
    registry.registerControllerType(std::move(family));
    // Host types stay registered for the process: a repeated run uses this one again.
    static const bool registered = orvane::test::registerFakeHost("rt-returning", "Returning Host",
                                                                  std::make_shared<orvane::test::FakeHostJournal>());
    ASSERT_TRUE(registered);

    orvane_link::LinkRuntime runtime(registry);
    orvane_link::LinkOptions options;
    options.virtualControllerId = "rt-returning";
    options.discoveryTimeoutMs = 5000;
    ASSERT_TRUE(runtime.startAll(options)) << runtime.snapshot().statusText;
    ASSERT_TRUE(waitUntil([&] { return !unit->takeDataPackets().empty(); }, 5s));

    // Off for 300 ms, then back on the same ports.
    unit.reset();
    const auto offAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return std::chrono::steady_clock::now() - offAt >= 300ms; }, 1s));
    ASSERT_TRUE(waitUntil(
        [&] {
            auto fresh = std::make_unique<LaserCubeNetEmulator>(unitOptions);
            if (!fresh->start()) return false;  // the port may linger a moment
            unit = std::move(fresh);
            return true;
        },
        2s));
    // Played, not just received: a restarted unit must get its rate again.
    std::size_t played = 0;
    EXPECT_TRUE(waitUntil(
        [&] {
            for (const auto& packet : unit->takeDataPackets()) played += packet.rate != 0 ? 1 : 0;
            return played >= 10;
        },
        5s))
        << "packets played after the unit returned: " << played;
    EXPECT_EQ(runtime.snapshot().state, orvane_link::LinkState::Running);
    runtime.stop();
}

}  // namespace
