#pragma once
// The example point plugin counts the points it receives into a file
// ("<points> <lit>") once its count_file setting names one: whole-program
// tests stream to it and read what arrived.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

#include "plugin/settings_file.hpp"
#include "test_support/e2e/child_process.hpp"
#include "test_support/e2e/pattern_senders.hpp"
#include "test_support/e2e/test_pattern.hpp"
#include "test_support/wait.hpp"

namespace orvane::test {

// Sets the example plugin's count_file in the plugin store at `store`; the
// empty text, or why it failed.
inline std::string countExamplePointsInto(const std::string& store, const std::filesystem::path& countFile) {
    plugin::PluginSettingsStore settings([store] { return store + "/settings.json"; });
    std::string error;
    if (!plugin::saveSettingValue(settings, {"com.example.point", "", "count_file"}, countFile.string(), &error)) {
        return error.empty() ? "not saved" : error;
    }
    return {};
}

// Points and lit points as the plugin last wrote them; zeros until its first write.
inline std::pair<std::uint64_t, std::uint64_t> examplePointCounts(const std::filesystem::path& countFile) {
    std::istringstream in(readWholeFile(countFile));
    std::uint64_t points = 0, lit = 0;
    in >> points >> lit;
    return {points, lit};
}

// Sends the square pattern over IDN for `duration` (one second: 30000
// points) and is true once 20000 of its points arrived lit, within 10 s.
inline bool patternPointsArriveLit(const std::filesystem::path& countFile, std::string& error,
                                   std::chrono::milliseconds duration = std::chrono::seconds(1)) {
    using namespace std::chrono_literals;
    PatternStream stream;
    stream.duration = duration;
    if (!sendPatternOverIdn(7255, 1, squarePattern(), stream, error)) return false;
    if (waitUntil([&] { return examplePointCounts(countFile).second >= 20000; }, 10s)) return true;
    const auto counts = examplePointCounts(countFile);
    error = std::to_string(counts.first) + " points, " + std::to_string(counts.second) + " lit";
    return false;
}

}  // namespace orvane::test
