# Orvane protocol: point decoding against a plain copy, and one loopback
# session streaming raw points into a counting target.
file(GLOB orvane_bench_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/orvane_*.cpp)
orvane_benchmark(orvane_bench SOURCES ${orvane_bench_sources}
                 DEPS orvane_vc_orvane orvane_test_orvane orvane_test_vc orvane_platform)
