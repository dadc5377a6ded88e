// The host made by the registry serves on the IDN port, 7255 (run alone:
// this program holds a CTest resource lock on the port).

#include <gtest/gtest.h>

#include "test_support/idn/idn_test_client.hpp"
#include "test_support/vc/recording_target.hpp"
#include "virtual_controller/host.hpp"
#include "virtual_controller/idn_server/idn_console.hpp"

namespace {

using namespace orvane_link::virtual_controller;
namespace enc = orvane::test::idn;

TEST(IdnDefaultPort, RegistryHostAnswersOnPort7255) {
    const auto previous = setIdnConsoleWriter([](std::string_view) {});
    std::string error;
    auto host = createVirtualControllerHost("idn", VirtualControllerHostConfig{15000, {}}, error);
    ASSERT_TRUE(host) << error;
    auto beam = std::make_shared<orvane::test::RecordingTarget>(TargetInfo{"b1", "Beam", "Test", 0});
    ASSERT_TRUE(host->start({beam}, error)) << error;
    ASSERT_EQ(host->endpoints().size(), 1u);
    EXPECT_EQ(host->endpoints()[0].port, 7255);
    enc::IdnTestClient client(enc::kIdnPort);
    const auto map = client.serviceMap();
    ASSERT_TRUE(map);
    ASSERT_EQ(map->size(), 1u);
    EXPECT_EQ((*map)[0].name, "OL Beam");
    host->stop();
    setIdnConsoleWriter(previous);
}

}  // namespace
