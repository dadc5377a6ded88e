/*
 * Counts heap requests by replacing the program's global operator new and delete; array forms
 * reach the count through the library's defaults.
 */
#include "bench/core_alloc_counter.hpp"

#include <cstdlib>
#include <new>

namespace core_bench {
std::atomic<std::uint64_t> allocationCount{0};
}

void* operator new(std::size_t size) {
    core_bench::allocationCount.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would pass for exhausted memory, so one byte is requested
    // instead.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
