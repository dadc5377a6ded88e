# IDN server benchmarks: sample decoding, slicing, and a loopback flood.
file(GLOB idn_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/idn_*.cpp)
orvane_benchmark(idn_bench SOURCES ${idn_bench_sources}
                 DEPS orvane_idn_server orvane_vc_idn orvane_test_idn orvane_test_vc orvane_platform)
