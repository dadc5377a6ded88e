# Network layer: cost of the blocking deadline calls on loopback.
orvane_benchmark(net_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_with_deadline.cpp DEPS orvane_net)
