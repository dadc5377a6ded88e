#pragma once
// Heap allocations counted by the core benchmark program's own operator new.

#include <atomic>
#include <cstdint>

namespace core_bench {
extern std::atomic<std::uint64_t> allocationCount;
}
