#pragma once
// Heap allocations counted by the benchmark program's own operator new.

#include <atomic>
#include <cstdint>

namespace idn_bench {
extern std::atomic<std::uint64_t> allocationCount;
}
