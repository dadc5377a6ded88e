# Link target hot paths: the point fill and continuous submissions.
orvane_benchmark(link_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_target_bench.cpp DEPS orvane_link)
