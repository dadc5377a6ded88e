# Ether Dream: building the largest data command, and sustained streaming to
# the emulated unit on loopback at 30,000 and 100,000 points per second.
orvane_benchmark(etherdream_bench
                 SOURCES ${CMAKE_CURRENT_LIST_DIR}/etherdream_packet_bench.cpp
                         ${CMAKE_CURRENT_LIST_DIR}/etherdream_stream_bench.cpp
                 DEPS orvane_drv_etherdream orvane_test_etherdream)
# Full-rate streaming for a stretch of wall time, optionally beside busy loops:
# underflows, data commands, wake-ups and CPU of the worker.
orvane_benchmark(etherdream_rate_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/etherdream_rate_bench.cpp
                 DEPS orvane_drv_etherdream orvane_test_etherdream)
