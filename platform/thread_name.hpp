#pragma once
// Names the calling thread for debuggers, `top -H` and the benchmarks'
// per-thread accounting. Best effort: a name that cannot be set is ignored.
// Linux keeps at most 15 characters; longer names are cut.
//
// Every thread the host starts names itself first thing, and naming marks it
// as the host's: a crash on it outside a plugin call is the host's own and
// names no plugin. A thread a plugin started is never marked.

#include <string>
#include <string_view>

namespace orvane::platform {

void setCurrentThreadName(std::string_view name);
// The calling thread's name, or an empty text where the platform has none.
std::string currentThreadName();

// Marks the calling thread as started by the host (setCurrentThreadName does;
// the main thread calls it itself).
void markHostThread();
// Whether the calling thread is marked. Async-signal-safe.
bool onHostThread();

}  // namespace orvane::platform
