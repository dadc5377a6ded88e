# The timed test plugins (modules/timed_plugin.c): a working plugin whose load
# or connect takes its time, one module per timing, target
# orvane_test_<name>_plugin built with the define <NAME>.
set(ORVANE_TIMED_PLUGINS sleep_load sleep_connect spin_load fork_load)

# Gives <target> every module of the family as ORVANE_TEST_<NAME>_PLUGIN, its path.
function(orvane_use_timed_plugins target)
  foreach(timing ${ORVANE_TIMED_PLUGINS})
    string(TOUPPER ${timing} define)
    add_dependencies(${target} orvane_test_${timing}_plugin)
    target_compile_definitions(${target} PRIVATE
      ORVANE_TEST_${define}_PLUGIN="$<TARGET_FILE:orvane_test_${timing}_plugin>")
  endforeach()
endfunction()
