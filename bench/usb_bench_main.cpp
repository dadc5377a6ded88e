// Entry of the USB benchmarks.

#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
