# The misbehaving plugin family (modules/misbehaving_plugin.c): one module per
# mistake, target orvane_test_<name>_plugin built with the define <NAME>;
# throw_send is C++ (modules/throw_plugin.cpp), fork_connect is modules/fork_plugin.c,
# signals is modules/signal_plugin.c.
# Included where the modules are built and by the test programs that load them.
set(ORVANE_MISBEHAVING_PLUGINS hang_connect hang_connect_rate hang_connect_output hang_setting_count
  hang_destroy_controller hang_destroy_backend hang_create_backend hang_set_plugin_setting crash_connect crash_send
  slow_discover log_thread ctor_hang ctor_crash)
list(APPEND ORVANE_MISBEHAVING_PLUGINS slow_connect slow_destroy_controller exit_send slow_set_plugin_setting)
list(APPEND ORVANE_MISBEHAVING_PLUGINS ctor_wait ctor_exit dtor_slow dtor_crash ignore_stop_signals ctor_hang_program)
list(APPEND ORVANE_MISBEHAVING_PLUGINS thread_crash overflow_connect throw_send thread_exit)
# A child forked without exec in connect_controller (modules/fork_plugin.c).
list(APPEND ORVANE_MISBEHAVING_PLUGINS fork_connect)
# A child forked by the raw system call in connect_controller (modules/raw_fork_plugin.c).
list(APPEND ORVANE_MISBEHAVING_PLUGINS raw_fork_connect)
# What vendor SDKs do with the process's signals (modules/signal_plugin.c).
list(APPEND ORVANE_MISBEHAVING_PLUGINS signals)
include(${CMAKE_CURRENT_LIST_DIR}/timed_plugins.cmake)
list(APPEND ORVANE_MISBEHAVING_PLUGINS ${ORVANE_TIMED_PLUGINS})

# Gives <target> every module of the family as ORVANE_TEST_<NAME>_PLUGIN, its path.
function(orvane_use_misbehaving_plugins target)
  foreach(misbehaviour ${ORVANE_MISBEHAVING_PLUGINS})
    string(TOUPPER ${misbehaviour} define)
    add_dependencies(${target} orvane_test_${misbehaviour}_plugin)
    target_compile_definitions(${target} PRIVATE
      ORVANE_TEST_${define}_PLUGIN="$<TARGET_FILE:orvane_test_${misbehaviour}_plugin>")
  endforeach()
endfunction()

# Gives <target> the signal plugin built on a stand-in SDK that recovers the
# faults it expects, and that SDK (test_support/plugin/recovering_plugin.hpp).
function(orvane_use_recovering_plugin target)
  add_dependencies(${target} orvane_test_recovering_sdk orvane_test_recovering_plugin)
  target_compile_definitions(${target} PRIVATE
    ORVANE_TEST_RECOVERING_SDK="$<TARGET_FILE:orvane_test_recovering_sdk>"
    ORVANE_TEST_RECOVERING_PLUGIN="$<TARGET_FILE:orvane_test_recovering_plugin>")
endfunction()
