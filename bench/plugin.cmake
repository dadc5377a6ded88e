# Plugin streaming hot path: converting a batch to the plugin's point format.
orvane_benchmark(plugin_points_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_points_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/core_alloc_counter.cpp
  DEPS orvane_plugin)
# Keeping the crash hook first after each plugin call: a streaming call, a
# call that asks the kernel, and one whose plugin sets its handler again.
orvane_benchmark(plugin_hook_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_hook_bench.cpp
  ${ORVANE_SIGNAL_ACTIONS_SOURCE} DEPS orvane_plugin)
# Plugin store: the plugin list as the GUI rebuilds it every frame (one state
# read, verified revisions from the cache), and inspecting a package.
orvane_benchmark(plugin_store_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_store_bench.cpp
                 DEPS orvane_plugin orvane_test_plugin_zip)
# Plugins that misbehave: the worker's CPU with a plugin refusing every send,
# the stop with a send that never returns, and the Plugins window's longest
# frame gap while a large package installs.
if(TARGET orvane_gui AND ORVANE_BUILD_TESTS)
  orvane_benchmark(plugin_misbehave_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_misbehave_bench.cpp
                   DEPS orvane_plugin orvane_gui orvane_test_plugin orvane_test_core orvane_test_plugin_zip orvane_test_support)
endif()
# The whole console program with a plugin that reports 10,000 controllers:
# the start's time, threads and CPU, the steady CPU and the stop by SIGINT,
# per virtual controller host, inside a private network namespace.
if(ORVANE_BUILD_TESTS AND TARGET orvane-link-cli)
  orvane_benchmark(plugin_many_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_many_program.cpp
                   DEPS orvane_plugin orvane_test_e2e orvane_test_plugin_zip orvane_test_support)
  if(TARGET plugin_many_program)
    add_dependencies(plugin_many_program orvane-link-cli orvane_test_many_plugin)
    target_compile_definitions(plugin_many_program PRIVATE
      ORVANE_CONSOLE_PROGRAM="$<TARGET_FILE:orvane-link-cli>"
      ORVANE_TEST_MANY_PLUGIN="$<TARGET_FILE:orvane_test_many_plugin>")
  endif()
endif()
# The trial load of many plugin libraries (20 by default): trialLoadLibraries
# alone, and the console program's start to "Link running." with that many
# plugins installed against one, inside a private network namespace.
if(ORVANE_BUILD_TESTS AND TARGET orvane-link-cli)
  orvane_benchmark(plugin_trial_program SOURCES ${CMAKE_CURRENT_LIST_DIR}/plugin_trial_program.cpp
                   DEPS orvane_plugin orvane_test_e2e orvane_test_plugin_zip orvane_test_support)
  if(TARGET plugin_trial_program)
    add_dependencies(plugin_trial_program orvane-link-cli orvane-plugin-check example_point_plugin
      orvane_test_spin_load_plugin orvane_test_sleep_load_plugin orvane_test_poll_load_plugin)
    target_compile_definitions(plugin_trial_program PRIVATE
      ORVANE_CONSOLE_PROGRAM="$<TARGET_FILE:orvane-link-cli>"
      ORVANE_EXAMPLE_PLUGIN="$<TARGET_FILE:example_point_plugin>"
      ORVANE_EXAMPLE_MANIFEST="${PROJECT_SOURCE_DIR}/plugin/example/manifest.json"
      ORVANE_TEST_SPIN_LOAD_PLUGIN="$<TARGET_FILE:orvane_test_spin_load_plugin>"
      ORVANE_TEST_SLEEP_LOAD_PLUGIN="$<TARGET_FILE:orvane_test_sleep_load_plugin>"
      ORVANE_TEST_POLL_LOAD_PLUGIN="$<TARGET_FILE:orvane_test_poll_load_plugin>")
  endif()
endif()
# The program's own open and close with its descriptor hooks, 0, 1 and 20
# plugins known, from 1 and 8 threads at once.
orvane_benchmark(program_descriptors_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_descriptors_bench.cpp
  DEPS orvane_plugin orvane_program_hooks)
