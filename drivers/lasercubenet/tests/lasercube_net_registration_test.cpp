// The family's entry in the controller-type registry.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry/controller_type_registry.hpp"
#include "drivers/lasercubenet/lasercube_net_manager.hpp"
#include "test_support/temp_dir.hpp"

TEST(LaserCubeNetRegistration, RegisteredWithItsFamilyAndFactory) {
    orvane::test::TempDir root;
    orvane::test::ScopedUserFolders folders(root.path());
    const auto own = orvane::lasercubenet::laserCubeNetRegistration();

    const auto types = orvane::core::listControllerTypes();
    const auto it = std::find_if(types.begin(), types.end(),
                                 [](const auto& t) { return t.typeId == "orvane.builtin.lasercube-net"; });
    ASSERT_NE(it, types.end());
    EXPECT_EQ(it->controllerType, "LaserCubeNet");
    EXPECT_EQ(it->displayName, "LaserCube Net");
    EXPECT_EQ(it->description, "Network LaserCube controllers discovered by broadcast.");
    EXPECT_TRUE(it->isDefault);

    ASSERT_TRUE(own.factory);
    // The factory's manager listens on the real discovery port, so only its
    // family name is checked through a manager made here with test options.
    orvane::lasercubenet::LaserCubeNetManagerOptions options;
    options.listenPort = 0;
    options.discoveryAddress = "127.0.0.1";
    orvane::lasercubenet::LaserCubeNetManager manager(options);
    EXPECT_EQ(manager.typeName(), "LaserCubeNet");
}
