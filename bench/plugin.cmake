# Plugin store: the plugin list as the GUI rebuilds it every frame (one state
# read, verified revisions from the cache), and inspecting a package.
orvane_benchmark(plugin_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_store_bench.cpp
                 DEPS orvane_plugin orvane_test_plugin_zip)
