/*
 * Swaps the log's two sinks for lambdas that append each text to a vector of its own, and puts the
 * default sinks back on destruction. One mutex guards both vectors, so lines may be logged on one
 * thread while another queries them. Queries either copy a vector or scan it under the lock.
 */
#include "test_support/core/log_capture.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "test_support/wait.hpp"

namespace orvane::test {

namespace {
std::string stripNewline(std::string_view text) {
    // Takes off one newline at most: "a\n\n" becomes "a\n".
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
}
}  // namespace

LogCapture::LogCapture() {
    log::setSinks(
        [this](std::string_view text) {
            std::lock_guard lock(mutex_);
            info_.push_back(stripNewline(text));
        },
        [this](std::string_view text) {
            std::lock_guard lock(mutex_);
            error_.push_back(stripNewline(text));
        });
}

// Runs before the members are destroyed, so the sinks holding `this` are replaced first.
LogCapture::~LogCapture() { log::resetSinks(); }

std::vector<std::string> LogCapture::infoLines() const {
    std::lock_guard lock(mutex_);
    return info_;
}

std::vector<std::string> LogCapture::errorLines() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::size_t LogCapture::count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto* lines : {&info_, &error_}) {
        for (const auto& line : *lines) {
            if (line.find(needle) != std::string::npos) ++n;
        }
    }
    return n;
}

std::vector<std::string> LogCapture::infoContaining(std::string_view needle) const {
    std::vector<std::string> out;
    // Moves lines out of the copy infoLines() made, never out of info_. Taking mutex_ here as well
    // would deadlock.
    for (auto& line : infoLines()) {
        if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
}

bool LogCapture::waitForInfo(std::string_view needle, std::chrono::milliseconds timeout) const {
    return waitUntil(
        [&] {
            // Locked per check, so a sink can append the awaited line in between.
            std::lock_guard lock(mutex_);
            return std::any_of(info_.begin(), info_.end(),
                               [&](const std::string& line) { return line.find(needle) != std::string::npos; });
        },
        timeout);
}

std::size_t LogCapture::countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::string_view(line).substr(0, prefix.size()) == prefix;
    }));
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    info_.clear();
    error_.clear();
}

}  // namespace orvane::test
