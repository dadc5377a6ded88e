#include "core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace orvane::log {

namespace {
// Initial-exec: read from signal handlers, which must not reach the loader.
thread_local __attribute__((tls_model("initial-exec"))) int insideDepth = 0;

// Never destroyed, like the sinks: a thread of a plugin may log after main
// returned, while the static destructors run.
std::mutex& outputMutex() {
    static auto* m = new std::mutex;
    return *m;
}

struct Sinks {
    std::mutex mutex;
    Sink info = makeDefaultInfoSink();
    Sink error = makeDefaultErrorSink();
};

// A sink that forwards to a logger holds it weakly (the link's logger), so a
// line that comes after the logger is gone is dropped; one that comes before
// is kept.
Sinks& sinks() {
    static auto* s = new Sinks;
    return *s;
}

// Touch the sinks during static initialisation so they exist before main.
[[maybe_unused]] const bool sinksReady = (sinks(), true);

void writeTo(std::FILE* stream, std::string_view text) {
    std::lock_guard lock(outputMutex());
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void emit(bool isError, std::string_view text) {
    const InsideLog inside;
    Sink copy;
    {
        auto& s = sinks();
        std::lock_guard lock(s.mutex);
        copy = isError ? s.error : s.info;
    }
    if (!copy) return;
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    copy(line);
}
}  // namespace

Sink makeDefaultInfoSink() {
    return [](std::string_view text) { writeTo(stdout, text); };
}

Sink makeDefaultErrorSink() {
    return [](std::string_view text) { writeTo(stderr, text); };
}

void logInfo(std::string_view text) { emit(false, text); }
void logError(std::string_view text) { emit(true, text); }

InsideLog::InsideLog() noexcept { ++insideDepth; }
InsideLog::~InsideLog() { --insideDepth; }
bool insideLogHere() noexcept { return insideDepth > 0; }

void setSinks(Sink info, Sink error) {
    const InsideLog inside;
    if (!info) info = makeDefaultInfoSink();
    if (!error) error = makeDefaultErrorSink();
    auto& s = sinks();
    std::lock_guard lock(s.mutex);
    s.info = std::move(info);
    s.error = std::move(error);
}

void resetSinks() { setSinks({}, {}); }

}  // namespace orvane::log
