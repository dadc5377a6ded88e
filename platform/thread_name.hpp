#pragma once
// Names the calling thread for debuggers, `top -H` and the benchmarks'
// per-thread accounting. Best effort: a name that cannot be set is ignored.
// Linux keeps at most 15 characters; longer names are cut.

#include <string>
#include <string_view>

namespace orvane::platform {

void setCurrentThreadName(std::string_view name);
// The calling thread's name, or an empty text where the platform has none.
std::string currentThreadName();

}  // namespace orvane::platform
