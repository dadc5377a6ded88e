/*
 * Each line goes through log(), which updates the recent lines, the error state and the file under
 * one mutex and echoes to the console after letting it go. The readers take the same mutex and
 * hand out copies, so a caller holds nothing that a later line could change. Text from the core
 * log arrives through sinks that trim and prefix it before calling log(). Rotation goes by a byte
 * count kept in memory, which the constructor starts from the size of the existing file.
 */
#include "link/runtime_logger.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "platform/file_modes.hpp"
#include "platform/file_replace.hpp"
#include "platform/folders.hpp"

namespace orvane_link {

namespace {
constexpr const char* kLogFileName = "orvane-link.log";

// Appends to the file name itself, giving "orvane-link.log.1"; operator/ would name a child of the
// log file instead.
std::filesystem::path withSuffix(const std::filesystem::path& path, const char* suffix) {
    auto copy = path;
    copy += suffix;
    return copy;
}

std::string timeStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // Fills a struct of this call's own, where plain localtime shares one buffer between threads.
    localtime_r(&now, &local);
    char text[32];
    // The format gives 19 characters for a four-digit year, so 32 bytes leave room for the
    // terminator, which n does not count.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

orvane::log::Sink makeCoreSink(std::weak_ptr<RuntimeLogger> weak, bool isError) {
    return [weak = std::move(weak), isError](std::string_view text) {
        // The strong reference lasts for this one call, so the logger cannot be destroyed while
        // the line is being written.
        auto logger = weak.lock();
        if (!logger) return;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        // Text made up only of line breaks is empty by now and logs nothing.
        if (text.empty()) return;
        std::string line;
        // 9 is the length of the "[orvane] " prefix.
        line.reserve(9 + text.size());
        line.append("[orvane] ").append(text);
        logger->log(isError, line);
    };
}
}  // namespace

std::filesystem::path dataDirectoryPath() {
    return orvane::platform::dataDirectoryPath(orvane::platform::processEnvironment());
}

const std::string& dataDirectory() {
    // Initialisation of a local static runs once, and other threads calling meanwhile wait for it.
    // A folder that cannot be created does not stop the path from being returned.
    static const std::string directory = [] {
        const auto path = dataDirectoryPath();
        std::error_code ec;
        orvane::platform::createOwnFolders(path, ec);
        return path.string();
    }();
    return directory;
}

RuntimeLogger::RuntimeLogger() {
    const auto folder = std::filesystem::path(dataDirectory()) / "logs";
    std::error_code ec;
    orvane::platform::createOwnFolders(folder, ec);
    logPath_ = folder / kLogFileName;
    const auto size = std::filesystem::file_size(logPath_, ec);
    // On a first start there is no file, so file_size fails and counting begins at 0.
    fileSize_ = ec ? 0 : static_cast<std::uint64_t>(size);
}

void RuntimeLogger::log(bool isError, const std::string& line) {
    // A plugin's signal handler that runs on this thread must not log into the mutex held here.
    const orvane::log::InsideLog inside;
    {
        std::lock_guard lock(mutex_);
        recent_.push_back(line);
        while (recent_.size() > kRecentLines) recent_.pop_front();
        if (isError) {
            lastError_ = line;
            ++errorCount_;
        }
        // Writing while the mutex is held keeps the file in the same order as recent_ and guards
        // fileSize_.
        appendToFileLocked(isError, line);
    }
    // Runs after the mutex is released so that a slow console does not block other threads; two
    // threads' lines may therefore echo in another order than the file has them.
    if (consoleEcho_.load(std::memory_order_relaxed)) {
        std::string echoed;
        echoed.reserve(line.size() + 1);
        echoed.append(line).push_back('\n');
        std::FILE* stream = isError ? stderr : stdout;
        std::fwrite(echoed.data(), 1, echoed.size(), stream);
        std::fflush(stream);
    }
}

void RuntimeLogger::appendToFileLocked(bool isError, const std::string& line) {
    std::string text;
    // The additions come to 28 bytes: 19 for the time, 7 for the level with its spaces and 2 for
    // the line end.
    text.reserve(line.size() + 32);
    text.append(timeStamp()).append(isError ? " ERROR " : " INFO  ").append(line).append("\r\n");
    // Checked before writing: at 5,242,800 bytes, a text of 100 would pass the limit of 5,242,880,
    // so it opens a new file.
    if (fileSize_ + text.size() > kRotateBytes) rotateLocked();
    // Opened per line so the other program and the user can move or read the
    // file. A line is written whole or not at all.
    const auto written = orvane::platform::appendFileContents(logPath_, text);
    if (written.ok) {
        fileSize_ += text.size();
        fileFailing_ = false;
        return;
    }
    if (fileFailing_) return;
    // Said once until the file takes lines again, on the console and in the
    // lines the front ends show, since the file cannot hold it.
    fileFailing_ = true;
    const std::string notice = "[RuntimeLogger] Cannot write the log file: " + written.error +
                               "; lines are not kept in it until it can be written again";
    // Not the last error: that one tells a failed discovery from an empty one.
    recent_.push_back(notice);
    while (recent_.size() > kRecentLines) recent_.pop_front();
    std::fprintf(stderr, "%s\n", notice.c_str());
    std::fflush(stderr);
}

// Works from the oldest file to the newest, so each name is free before the next file moves into
// it: ".2" is deleted, ".1" becomes ".2", the current log becomes ".1". The caller holds mutex_.
void RuntimeLogger::rotateLocked() {
    std::error_code ec;
    const auto first = withSuffix(logPath_, ".1");
    const auto second = withSuffix(logPath_, ".2");
    std::filesystem::remove(second, ec);
    if (std::filesystem::exists(first, ec)) std::filesystem::rename(first, second, ec);
    if (std::filesystem::exists(logPath_, ec)) std::filesystem::rename(logPath_, first, ec);
    fileSize_ = 0;
}

// errorCount_ is left alone, so a caller comparing two readings is not misled by a clear in
// between.
void RuntimeLogger::clearRecent() {
    const orvane::log::InsideLog inside;
    std::lock_guard lock(mutex_);
    recent_.clear();
    lastError_.clear();
}

std::vector<std::string> RuntimeLogger::recentLines() const {
    const orvane::log::InsideLog inside;
    std::lock_guard lock(mutex_);
    return {recent_.begin(), recent_.end()};
}

// Empty until an error line arrives, and again after clearRecent().
std::string RuntimeLogger::lastError() const {
    const orvane::log::InsideLog inside;
    std::lock_guard lock(mutex_);
    return lastError_;
}

std::uint64_t RuntimeLogger::errorCount() const {
    const orvane::log::InsideLog inside;
    std::lock_guard lock(mutex_);
    return errorCount_;
}

std::string RuntimeLogger::persistentLogPath() const {
    const orvane::log::InsideLog inside;
    std::lock_guard lock(mutex_);
    return logPath_.string();
}

orvane::log::Sink makeCoreInfoSink(std::weak_ptr<RuntimeLogger> logger) {
    return makeCoreSink(std::move(logger), false);
}

orvane::log::Sink makeCoreErrorSink(std::weak_ptr<RuntimeLogger> logger) {
    return makeCoreSink(std::move(logger), true);
}

void installCoreSinks(const std::shared_ptr<RuntimeLogger>& logger) {
    orvane::log::setSinks(makeCoreInfoSink(logger), makeCoreErrorSink(logger));
}

}  // namespace orvane_link
