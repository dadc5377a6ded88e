#include "test_support/core/log_capture.hpp"

#include "core/log.hpp"

namespace orvane::test {

namespace {
std::string stripNewline(std::string_view text) {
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

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    info_.clear();
    error_.clear();
}

}  // namespace orvane::test
