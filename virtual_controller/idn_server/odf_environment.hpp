#pragma once
// Glossary: Lapro = laser projector graphics; ODF = the network thread's environment;
// Taxi = a packet buffer; RT = IDN real-time (stream) messages.
// The network thread's environment: its packet buffer source, its log and
// the server clock. Created on the network thread; tests make their own to
// read the log and drive time.

#include <cstdint>
#include <string_view>

#include "virtual_controller/idn_server/log_throttle.hpp"
#include "virtual_controller/idn_server/taxi.hpp"

struct _ODF_TAXI_SOURCE {};
struct _ODF_ENV {};

// Log levels: 4 and 6 errors, 8 warnings, 10 and 12 information.
enum : int {
    ODF_LOG_FATAL = 4,
    ODF_LOG_ERROR = 6,
    ODF_LOG_WARNING = 8,
    ODF_LOG_INFO = 10,
    ODF_LOG_DETAIL = 12,
};

class ODFEnvironment : public _ODF_ENV {
public:
    ODFEnvironment() = default;
    ODFEnvironment(const ODFEnvironment&) = delete;
    ODFEnvironment& operator=(const ODFEnvironment&) = delete;
    virtual ~ODFEnvironment() = default;

    // Each format is one kind of line: at most one a second is written, the
    // next one written tells how many were left out (peers cause most of
    // them once per packet).
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Renders one formatted line: errors bold red, warnings bold yellow, on
    // standard output (through the IDN console writer).
    virtual void writeLog(int level, std::string_view line);

    // Microseconds since the first use of the server clock (steady clock,
    // start point taken once per process).
    virtual std::uint64_t getTimeUs();

    TaxiSource taxiSource;
    // Off where every line must be seen (tests of exact lines) or where
    // several threads share the environment.
    bool throttleLines = true;

private:
    LogThrottle throttle_;
};

// Logs to the console; used where no network thread environment is at hand
// (objects torn down outside the network thread).
ODFEnvironment& odfDefaultEnvironment();
