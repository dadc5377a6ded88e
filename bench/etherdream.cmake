# Ether Dream: building the largest data command, and sustained streaming to
# the emulated unit on loopback at 30,000 and 100,000 points per second.
file(GLOB etherdream_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/etherdream_*.cpp)
orvane_benchmark(etherdream_bench SOURCES ${etherdream_bench_sources}
                 DEPS orvane_drv_etherdream orvane_test_etherdream)
