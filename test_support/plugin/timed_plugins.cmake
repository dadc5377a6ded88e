# The timed test plugins (modules/timed_plugin.c): a working plugin whose load
# or connect takes its time, one module per timing, target
# orvane_test_<name>_plugin built with the define <NAME>. They join the
# misbehaving family's list (misbehaving_plugins.cmake), which builds them and
# gives their paths to the test programs.
set(ORVANE_TIMED_PLUGINS sleep_load sleep_connect spin_load poll_load fork_load)
