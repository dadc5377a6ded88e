#pragma once
// Bounded waits for tests: poll a condition until it holds or a real-time
// deadline passes. Never a bare sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace orvane::test {

inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orvane::test
