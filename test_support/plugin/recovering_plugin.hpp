#pragma once
// The signal plugin built on a stand-in SDK that recovers the faults it
// expects (modules/signal_plugin.c, modules/recovering_sdk.c), packed with the
// SDK shipped beside its library as plugin/README.md tells authors. A target
// gets the two library paths as ORVANE_TEST_RECOVERING_PLUGIN and
// ORVANE_TEST_RECOVERING_SDK.

#include <filesystem>
#include <string>

#include "test_support/plugin/sdk_package.hpp"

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
    return writePackageWithSdk(options, ORVANE_TEST_RECOVERING_SDK, "liborvane_test_recovering_sdk.so",
                               scratch / "recovering.orvaneplugin");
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
