# The plugins that change what the process shares (modules/process_state_plugin.cpp):
# target orvane_test_<name>_plugin built with PROCESS_STATE_<NAME>. Included
# where the modules are built and by the test programs that load them.
set(ORVANE_PROCESS_STATE_PLUGINS locale_all locale_numeric locale_global umask limits helper)
set(ORVANE_TEST_LOCPATH ${CMAKE_BINARY_DIR}/test-locales)

# Gives <target> every one of them as ORVANE_TEST_PROCESS_STATE_<NAME>_PLUGIN, its
# path, and ORVANE_TEST_LOCPATH, a folder that holds the de_DE.UTF-8 locale.
function(orvane_use_process_state_plugins target)
  add_dependencies(${target} orvane_test_de_locale)
  target_compile_definitions(${target} PRIVATE ORVANE_TEST_LOCPATH="${ORVANE_TEST_LOCPATH}")
  foreach(state ${ORVANE_PROCESS_STATE_PLUGINS})
    string(TOUPPER ${state} define)
    add_dependencies(${target} orvane_test_process_state_${state}_plugin)
    target_compile_definitions(${target} PRIVATE
      ORVANE_TEST_PROCESS_STATE_${define}_PLUGIN="$<TARGET_FILE:orvane_test_process_state_${state}_plugin>")
  endforeach()
endfunction()
