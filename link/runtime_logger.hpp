#pragma once
// Where every log line of a running link ends up: the last lines in memory for
// the front ends, the persistent log file in the data folder (rotated at
// 5 MiB, two old files kept) and, on request, the console. A log file that
// cannot be written (a full disk) is said once on the console and in the
// recent lines; it never ends in part of a line.
//
// Lock order: runtime mutex, then a target's mutex, then the logger mutex.
// The logger calls nothing but the file system while holding its mutex, and
// a thread holding it is inside the log (orvane::log::InsideLog).

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace orvane_link {

// The per-user data folder ("OrvaneLink" under the roaming application data
// folder, else under the temporary folder). Computed and created once per
// process on first use; later changes of the environment have no effect.
const std::string& dataDirectory();
// The same path computed afresh, without creating anything.
std::filesystem::path dataDirectoryPath();

class RuntimeLogger {
public:
    static constexpr std::size_t kRecentLines = 250;
    static constexpr std::uint64_t kRotateBytes = 5u * 1024u * 1024u;

    // Logs into dataDirectory()/logs/orvane-link.log.
    RuntimeLogger();
    RuntimeLogger(const RuntimeLogger&) = delete;
    RuntimeLogger& operator=(const RuntimeLogger&) = delete;

    void log(bool isError, const std::string& line);
    void clearRecent();
    std::vector<std::string> recentLines() const;
    std::string lastError() const;
    // Error lines so far: a caller compares two readings to learn whether a
    // step of its own logged one.
    std::uint64_t errorCount() const;
    std::string persistentLogPath() const;
    void setConsoleEcho(bool on) { consoleEcho_.store(on, std::memory_order_relaxed); }

private:
    void appendToFileLocked(bool isError, const std::string& line);
    void rotateLocked();

    mutable std::mutex mutex_;
    std::deque<std::string> recent_;
    std::string lastError_;
    std::uint64_t errorCount_ = 0;
    std::filesystem::path logPath_;
    std::uint64_t fileSize_ = 0;
    bool fileFailing_ = false;  // the last append failed and was reported
    std::atomic<bool> consoleEcho_{false};
};

// Core log sinks that forward into `logger` behind "[orvane] ". They hold only
// a weak reference, so a line that arrives after the logger is gone is dropped.
orvane::log::Sink makeCoreInfoSink(std::weak_ptr<RuntimeLogger> logger);
orvane::log::Sink makeCoreErrorSink(std::weak_ptr<RuntimeLogger> logger);
// Installs both sinks into the core log facility.
void installCoreSinks(const std::shared_ptr<RuntimeLogger>& logger);

}  // namespace orvane_link
