#pragma once
// The package of the stand-in SDK plugin (modules/sdk_plugin.c, its SDK
// modules/stand_in_sdk.c shipped beside it), for the whole-program tests
// that define ORVANE_TEST_SDK_PLUGIN and ORVANE_TEST_STAND_IN_SDK.

#include <filesystem>
#include <string>

#include "test_support/e2e/child_process.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"

namespace orvane::test {

inline constexpr const char* kSdkPluginId = "com.example.sdk";

// Written in `scratch` under the manifest version `version` (its library
// says 1.0.0); its path.
inline std::filesystem::path writeSdkPackage(const std::filesystem::path& scratch, const std::string& version) {
    TestPackageOptions options;
    options.id = kSdkPluginId;
    options.version = version;
    options.name = "Sdk Plugin";
    options.controllerType = "SdkLaser";
    options.libraryBytes = readWholeFile(ORVANE_TEST_SDK_PLUGIN);
    ZipLayout layout = testPackage(options);
    layout.entries.push_back(
        zipFile("bin/linux/liborvane_test_stand_in_sdk.so", readWholeFile(ORVANE_TEST_STAND_IN_SDK)));
    const auto package = scratch / "sdk.orvaneplugin";
    writeZip(package, layout);
    return package;
}

}  // namespace orvane::test
