/*
 * Redirects info and error log lines into two string lists while an object of the class lives, so
 * a test can check what was logged. Both sinks append through one mutex-guarded helper, and
 * readers get copies taken under the same mutex.
 */
#pragma once
// Collects log lines for the duration of a test.

#include "core/log.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::net::test {

class LogCapture {
public:
    LogCapture() {
        // The sinks hold this object's address, which is why copying is deleted.
        log::setSinks([this](std::string_view t) { add(infos_, t); }, [this](std::string_view t) { add(errors_, t); });
    }
    ~LogCapture() { log::resetSinks(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> infos() const {
        std::lock_guard lock(mutex_);
        return infos_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        return errors_;
    }
    static std::size_t countStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            // substr clamps to the line's length, so a line shorter than the prefix simply
            // compares unequal.
            return std::string_view(l).substr(0, prefix.size()) == prefix;
        }));
    }

private:
    void add(std::vector<std::string>& to, std::string_view text) {
        std::string line(text);
        // Strips one newline only.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::lock_guard lock(mutex_);
        to.push_back(std::move(line));
    }

    mutable std::mutex mutex_;
    std::vector<std::string> infos_;
    std::vector<std::string> errors_;
};

}  // namespace orvane::net::test
