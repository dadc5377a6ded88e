# Controller core hot paths: point requests with shaping, the frame segmenter
# and the frame scheduler.
orvane_benchmark(core_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_streaming_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/core_frames_bench.cpp
          ${CMAKE_CURRENT_LIST_DIR}/core_alloc_counter.cpp
  DEPS orvane_core)
