# IDN network family: the cost of turning one frame into wave datagrams.
orvane_benchmark(idnnet_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/idnnet_wave_bench.cpp DEPS orvane_drv_idn)
