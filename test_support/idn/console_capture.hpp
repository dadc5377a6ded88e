#pragma once
// Captures (or silences) what the IDN server prints to its console for the
// life of the object, restoring the previous writer afterwards.

#include <mutex>
#include <string>
#include <string_view>

#include "virtual_controller/idn_server/idn_console.hpp"

namespace orvane::test::idn {

class ConsoleCapture {
public:
    ConsoleCapture() {
        previous_ = setIdnConsoleWriter([this](std::string_view t) {
            std::lock_guard lock(mutex_);
            text_.append(t);
        });
    }
    ~ConsoleCapture() { setIdnConsoleWriter(previous_); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::string text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    IdnConsoleWriter previous_;
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace orvane::test::idn
