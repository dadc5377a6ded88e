# Plugin streaming hot path: converting a batch to the plugin's point format.
orvane_benchmark(plugin_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_points_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/core_alloc_counter.cpp
  DEPS orvane_plugin)
