# AVB family: the audio render callback pulling from link targets, 2 and 8
# banks at 48,000 and 96,000 frames/s.
if(TARGET orvane_test_avb)
  orvane_benchmark(avb_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/avb_render_bench.cpp
                   ${CMAKE_CURRENT_LIST_DIR}/core_alloc_counter.cpp
                   DEPS orvane_drv_avb orvane_test_avb orvane_link)
endif()
