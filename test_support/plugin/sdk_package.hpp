#pragma once
// Test packages that ship a stand-in SDK beside their library. writeSdkPackage:
// the stand-in SDK plugin (modules/sdk_plugin.c, its SDK modules/stand_in_sdk.c),
// for the whole-program tests that define ORVANE_TEST_SDK_PLUGIN and
// ORVANE_TEST_STAND_IN_SDK.

#include <filesystem>
#include <string>

#include "test_support/e2e/child_process.hpp"
#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"

namespace orvane::test {

inline constexpr const char* kSdkPluginId = "com.example.sdk";

// A test package whose library needs a second one shipped beside it, as
// vendors ship their SDK: `sdkLibrary` is packed as bin/linux/`sdkName`.
// Written as `package`; its path.
inline std::filesystem::path writePackageWithSdk(const TestPackageOptions& options, const std::string& sdkLibrary,
                                                 const std::string& sdkName, const std::filesystem::path& package) {
    ZipLayout layout = testPackage(options);
    layout.entries.push_back(zipFile("bin/linux/" + sdkName, readWholeFile(sdkLibrary)));
    writeZip(package, layout);
    return package;
}

#ifdef ORVANE_TEST_SDK_PLUGIN
// Written in `scratch` under the manifest version `version` (its library
// says 1.0.0); its path.
inline std::filesystem::path writeSdkPackage(const std::filesystem::path& scratch, const std::string& version) {
    TestPackageOptions options;
    options.id = kSdkPluginId;
    options.version = version;
    options.name = "Sdk Plugin";
    options.controllerType = "SdkLaser";
    options.libraryBytes = readWholeFile(ORVANE_TEST_SDK_PLUGIN);
    return writePackageWithSdk(options, ORVANE_TEST_STAND_IN_SDK, "liborvane_test_stand_in_sdk.so",
                               scratch / "sdk.orvaneplugin");
}
#endif

}  // namespace orvane::test
