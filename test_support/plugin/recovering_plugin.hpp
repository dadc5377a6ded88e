#pragma once
// The signal plugin built on a stand-in SDK that recovers the faults it
// expects (modules/signal_plugin.c, modules/recovering_sdk.c), packed with the
// SDK shipped beside its library as plugin/README.md tells authors. A target
// gets the two library paths as ORVANE_TEST_RECOVERING_PLUGIN and
// ORVANE_TEST_RECOVERING_SDK.

#include <filesystem>
#include <string>

#include "test_support/plugin_zip/test_package.hpp"
#include "test_support/plugin_zip/zip_writer.hpp"

namespace orvane::test {

inline constexpr const char* kRecoveringId = "com.example.signals";
// Its one unit.
inline constexpr const char* kRecoveringUnit = "sig-1";

// Writes the package in `scratch`; its path.
inline std::filesystem::path writeRecoveringPackage(const std::filesystem::path& scratch) {
    TestPackageOptions options;
    options.id = kRecoveringId;
    options.name = "Signal Plugin";
    options.controllerType = "SignalLaser";
    options.libraryBytes = readWholeFile(ORVANE_TEST_RECOVERING_PLUGIN);
    ZipLayout layout = testPackage(options);
    layout.entries.push_back(
        zipFile("bin/linux/liborvane_test_recovering_sdk.so", readWholeFile(ORVANE_TEST_RECOVERING_SDK)));
    const auto package = scratch / "recovering.orvaneplugin";
    writeZip(package, layout);
    return package;
}

// Crash records left in a plugin store, with their text (none after a run
// that did not crash).
inline std::string crashRecordsIn(const std::filesystem::path& store) {
    std::string found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(store, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".plugin-calls-crash-", 0) == 0) found += name + ": " + readWholeFile(entry.path()) + "\n";
    }
    return found;
}

}  // namespace orvane::test
