/*
 * Ties the path of each test plugin library, supplied by the build as a macro, to the three texts
 * that identify the plugin, so a test can pass one constant around instead of four loose strings.
 * Nothing is loaded or run here: the constants are plain read-only data, and a test picks one and
 * reads its fields. The macros are used as soon as the header is included, so a target that lacks
 * even one of them fails to compile, including when its tests never touch that plugin.
 */
#pragma once
// The misbehaving test plugins (modules/misbehaving_plugin.c), each with the
// identity its package needs. A target gets the library paths through
// orvane_use_misbehaving_plugins (misbehaving_plugins.cmake).

namespace orvane::test {

// A plain aggregate, filled by position. The four members share one type, so swapping two of them
// in an initializer still compiles and shows up only when a test runs; keep the order library, id,
// displayName, controllerType. The struct owns nothing: the pointers must refer to text that lasts
// as long as the program, which string literals do.
struct MisbehavingPlugin {
    // Comes from a macro named after the constant: kHangConnect reads
    // ORVANE_TEST_HANG_CONNECT_PLUGIN. A new entry needs its macro defined in every target that
    // includes this header.
    const char* library;
    // Differs for every entry, so plugins used in the same test stay apart.
    const char* id;
    // Can't be derived from the other fields, since its wording is free: CtorHang is spelled out
    // as "Constructor Hang Plugin".
    const char* displayName;
    // In lower case this gives the last part of the id, as HangConnect gives
    // com.example.hangconnect, except for the entries whose type ends in Laser: ForkLaser goes
    // with com.example.fork.
    const char* controllerType;
};

// Being inline, each constant is one object shared by all the sources of a program, so those
// sources must see the same macro values.
inline const MisbehavingPlugin kHangConnect{ORVANE_TEST_HANG_CONNECT_PLUGIN, "com.example.hangconnect",
                                            "Hang Connect Plugin", "HangConnect"};
// Both the id and the type begin with the whole id and type of kHangConnect, as do those of
// kHangConnectOutput. Compare them in full: a prefix or substring search for "HangConnect" matches
// all three.
inline const MisbehavingPlugin kHangConnectRate{ORVANE_TEST_HANG_CONNECT_RATE_PLUGIN, "com.example.hangconnectrate",
                                                "Hang Connect Rate Plugin", "HangConnectRate"};
inline const MisbehavingPlugin kHangConnectOutput{ORVANE_TEST_HANG_CONNECT_OUTPUT_PLUGIN,
                                                  "com.example.hangconnectoutput", "Hang Connect Output Plugin",
                                                  "HangConnectOutput"};
inline const MisbehavingPlugin kHangSettingCount{ORVANE_TEST_HANG_SETTING_COUNT_PLUGIN, "com.example.hangsettingcount",
                                                 "Hang Setting Count Plugin", "HangSettingCount"};
inline const MisbehavingPlugin kHangDestroyController{ORVANE_TEST_HANG_DESTROY_CONTROLLER_PLUGIN,
                                                      "com.example.hangdestroycontroller",
                                                      "Hang Destroy Controller Plugin", "HangDestroyController"};
inline const MisbehavingPlugin kHangDestroyBackend{ORVANE_TEST_HANG_DESTROY_BACKEND_PLUGIN,
                                                   "com.example.hangdestroybackend", "Hang Destroy Backend Plugin",
                                                   "HangDestroyBackend"};
inline const MisbehavingPlugin kHangCreateBackend{ORVANE_TEST_HANG_CREATE_BACKEND_PLUGIN,
                                                  "com.example.hangcreatebackend", "Hang Create Backend Plugin",
                                                  "HangCreateBackend"};
// The doubled word in the display name is intended: the name ends in "Setting", and "Plugin" is
// then appended as in the other entries.
inline const MisbehavingPlugin kHangSetPluginSetting{ORVANE_TEST_HANG_SET_PLUGIN_SETTING_PLUGIN,
                                                     "com.example.hangsetpluginsetting",
                                                     "Hang Set Plugin Setting Plugin", "HangSetPluginSetting"};
inline const MisbehavingPlugin kCrashConnect{ORVANE_TEST_CRASH_CONNECT_PLUGIN, "com.example.crashconnect",
                                             "Crash Connect Plugin", "CrashConnect"};
inline const MisbehavingPlugin kCrashSend{ORVANE_TEST_CRASH_SEND_PLUGIN, "com.example.crashsend", "Crash Send Plugin",
                                          "CrashSend"};
inline const MisbehavingPlugin kLogThread{ORVANE_TEST_LOG_THREAD_PLUGIN, "com.example.logthread", "Log Thread Plugin",
                                          "LogThread"};
inline const MisbehavingPlugin kSlowConnect{ORVANE_TEST_SLOW_CONNECT_PLUGIN, "com.example.slowconnect",
                                            "Slow Connect Plugin", "SlowConnect"};
inline const MisbehavingPlugin kSlowDestroyController{ORVANE_TEST_SLOW_DESTROY_CONTROLLER_PLUGIN,
                                                      "com.example.slowdestroycontroller",
                                                      "Slow Destroy Controller Plugin", "SlowDestroyController"};
inline const MisbehavingPlugin kExitSend{ORVANE_TEST_EXIT_SEND_PLUGIN, "com.example.exitsend", "Exit Send Plugin",
                                         "ExitSend"};
// Here and in the entries below, Ctor and Dtor are short in the id and type but written out in the
// display name, so a search for one form misses the other.
inline const MisbehavingPlugin kCtorHang{ORVANE_TEST_CTOR_HANG_PLUGIN, "com.example.ctorhang",
                                         "Constructor Hang Plugin", "CtorHang"};
inline const MisbehavingPlugin kCtorCrash{ORVANE_TEST_CTOR_CRASH_PLUGIN, "com.example.ctorcrash",
                                          "Constructor Crash Plugin", "CtorCrash"};
inline const MisbehavingPlugin kCtorWait{ORVANE_TEST_CTOR_WAIT_PLUGIN, "com.example.ctorwait",
                                         "Constructor Wait Plugin", "CtorWait"};
inline const MisbehavingPlugin kCtorExit{ORVANE_TEST_CTOR_EXIT_PLUGIN, "com.example.ctorexit",
                                         "Constructor Exit Plugin", "CtorExit"};
inline const MisbehavingPlugin kDtorSlow{ORVANE_TEST_DTOR_SLOW_PLUGIN, "com.example.dtorslow", "Destructor Slow Plugin",
                                         "DtorSlow"};
inline const MisbehavingPlugin kDtorCrash{ORVANE_TEST_DTOR_CRASH_PLUGIN, "com.example.dtorcrash",
                                          "Destructor Crash Plugin", "DtorCrash"};
// The id, display name and type are shorter than the constant's name: SlowSetting, not
// SlowSetPluginSetting. Only the macro keeps the long form, so take the texts from the fields
// rather than building them from the name.
inline const MisbehavingPlugin kSlowSetPluginSetting{ORVANE_TEST_SLOW_SET_PLUGIN_SETTING_PLUGIN,
                                                     "com.example.slowsetting", "Slow Setting Plugin", "SlowSetting"};
inline const MisbehavingPlugin kIgnoreStopSignals{ORVANE_TEST_IGNORE_STOP_SIGNALS_PLUGIN,
                                                  "com.example.ignorestopsignals", "Ignore Stop Signals Plugin",
                                                  "IgnoreStopSignals"};
// Extends the id and type of kCtorHang, so the two are told apart only by a full comparison.
inline const MisbehavingPlugin kCtorHangProgram{ORVANE_TEST_CTOR_HANG_PROGRAM_PLUGIN, "com.example.ctorhangprogram",
                                                "Constructor Hang In Program Plugin", "CtorHangProgram"};
inline const MisbehavingPlugin kThreadCrash{ORVANE_TEST_THREAD_CRASH_PLUGIN, "com.example.threadcrash",
                                            "Thread Crash Plugin", "ThreadCrash"};
inline const MisbehavingPlugin kThreadExit{ORVANE_TEST_THREAD_EXIT_PLUGIN, "com.example.threadexit",
                                           "Thread Exit Plugin", "ThreadExit"};
inline const MisbehavingPlugin kOverflowConnect{ORVANE_TEST_OVERFLOW_CONNECT_PLUGIN, "com.example.overflowconnect",
                                                "Overflow Connect Plugin", "OverflowConnect"};
// modules/fork_plugin.c: its unit "fork-1".
inline const MisbehavingPlugin kForkConnect{ORVANE_TEST_FORK_CONNECT_PLUGIN, "com.example.fork", "Fork Plugin",
                                            "ForkLaser"};
// modules/raw_fork_plugin.c: its unit "rawfork-1".
inline const MisbehavingPlugin kRawForkConnect{ORVANE_TEST_RAW_FORK_CONNECT_PLUGIN, "com.example.rawfork",
                                               "Raw Fork Plugin", "RawForkLaser"};
// modules/signal_plugin.c: its unit "sig-1".
inline const MisbehavingPlugin kSignals{ORVANE_TEST_SIGNALS_PLUGIN, "com.example.signals", "Signal Plugin",
                                        "SignalLaser"};
// Returns to the common pattern after the Laser entries: ThrowSend in lower case ends the id.
inline const MisbehavingPlugin kThrowSend{ORVANE_TEST_THROW_SEND_PLUGIN, "com.example.throwsend", "Throw Send Plugin",
                                          "ThrowSend"};

}  // namespace orvane::test
