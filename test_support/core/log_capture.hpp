#pragma once
// Captures the core's info and error lines for the life of the object and
// puts the default sinks back afterwards.

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines without their trailing newline.
    std::vector<std::string> infoLines() const;
    std::vector<std::string> errorLines() const;
    // Lines of either kind that contain `needle`.
    std::size_t count(std::string_view needle) const;
    // Info lines that contain `needle`, in order.
    std::vector<std::string> infoContaining(std::string_view needle) const;
    // Waits (bounded) until an info line contains `needle`.
    bool waitForInfo(std::string_view needle,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    void clear();

    static std::size_t countStartingWith(const std::vector<std::string>& lines, std::string_view prefix);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> info_;
    std::vector<std::string> error_;
};

}  // namespace orvane::test
