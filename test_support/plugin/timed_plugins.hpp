#pragma once
// The timed test plugins (modules/timed_plugin.c), each with the identity its
// package needs. A target gets the library paths through
// orvane_use_timed_plugins (timed_plugins.cmake).

#include "test_support/plugin/misbehaving_plugins.hpp"

namespace orvane::test {

inline const MisbehavingPlugin kSleepLoad{ORVANE_TEST_SLEEP_LOAD_PLUGIN, "com.example.sleepload", "Sleep Load Plugin",
                                          "SleepLoad"};
inline const MisbehavingPlugin kSleepConnect{ORVANE_TEST_SLEEP_CONNECT_PLUGIN, "com.example.sleepconnect",
                                             "Sleep Connect Plugin", "SleepConnect"};
inline const MisbehavingPlugin kSpinLoad{ORVANE_TEST_SPIN_LOAD_PLUGIN, "com.example.spinload", "Spin Load Plugin",
                                         "SpinLoad"};
inline const MisbehavingPlugin kPollLoad{ORVANE_TEST_POLL_LOAD_PLUGIN, "com.example.pollload", "Poll Load Plugin",
                                         "PollLoad"};
inline const MisbehavingPlugin kForkLoad{ORVANE_TEST_FORK_LOAD_PLUGIN, "com.example.forkload", "Fork Load Plugin",
                                         "ForkLoad"};

}  // namespace orvane::test
