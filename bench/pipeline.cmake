# The whole pipeline under load: emulated and in-process controllers linked
# through both hosts, each fed by its own test sender on loopback; and a soak
# mode that checks threads, descriptors and memory come back.
# What the benchmark measures with (tags, play times, CPU split), apart so
# that it is tested.
add_library(orvane_pipeline_measure STATIC ${CMAKE_CURRENT_LIST_DIR}/pipeline_probe.cpp
            ${CMAKE_CURRENT_LIST_DIR}/pipeline_playout.cpp ${CMAKE_CURRENT_LIST_DIR}/pipeline_cpu.cpp)
target_link_libraries(orvane_pipeline_measure PUBLIC orvane_build_flags orvane_core orvane_test_etherdream
                      orvane_test_lasercubenet)
orvane_tests(pipeline_measure_tests DIR ${CMAKE_CURRENT_LIST_DIR}/pipeline_tests DEPS orvane_pipeline_measure)
orvane_benchmark(pipeline_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_main.cpp ${CMAKE_CURRENT_LIST_DIR}/pipeline_rig.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pipeline_device.cpp
  DEPS orvane_pipeline_measure orvane_link orvane_registry orvane_drv_etherdream orvane_drv_lasercubenet
       orvane_test_etherdream orvane_test_lasercubenet orvane_test_orvane orvane_test_idn orvane_test_support
       orvane_vc_orvane
  WHOLE orvane_vc_idn)
if(TARGET pipeline_bench AND ORVANE_BUILD_TESTS)
  # Short runs so that CI proves the program still works; the goals are
  # reported, not enforced, here.
  add_test(NAME pipeline_bench_smoke
           COMMAND pipeline_bench --controllers 4 --rates 30000 --duration 1 --warmup 0.5)
  add_test(NAME pipeline_bench_soak_smoke
           COMMAND pipeline_bench --soak 4 --controllers 4 --rate 30000 --cycle-ms 500 --duration 0.5)
  set_tests_properties(pipeline_bench_smoke pipeline_bench_soak_smoke PROPERTIES LABELS bench TIMEOUT 90)
  # Names in the stacks a hang dumps.
  set_target_properties(pipeline_bench PROPERTIES ENABLE_EXPORTS ON)
endif()
