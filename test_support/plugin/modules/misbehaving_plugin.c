/*
 * A point plugin with one controller ("bad-1", "Bad laser") and one mistake a
 * plugin author makes, chosen by a define:
 *   HANG_CONNECT             connect_controller never returns;
 *   HANG_CONNECT_RATE        set_point_rate never returns (the first call is at connect);
 *   HANG_CONNECT_OUTPUT      set_output_enabled never returns (likewise);
 *   HANG_SETTING_COUNT       get_setting_count never returns (read at load);
 *   HANG_DESTROY_CONTROLLER  destroy_controller never returns;
 *   HANG_DESTROY_BACKEND     destroy_backend never returns;
 *   HANG_CREATE_BACKEND      create_backend never returns;
 *   HANG_SET_PLUGIN_SETTING  one plugin setting whose setter returns at its first
 *                            call (the backend start) and never after it;
 *   CRASH_CONNECT            connect_controller writes through a null pointer;
 *   CRASH_SEND               send_points does so at its 21st call;
 *   SLOW_DISCOVER            discover takes 3 s and reports "bad-1" at its first
 *                            call, "bad-1" and "bad-2" from its second call on;
 *   LOG_THREAD               create_backend starts a thread that calls the host's
 *                            log every 10 ms for as long as the process lives;
 *   SLOW_CONNECT             connect_controller takes 3 s;
 *   SLOW_DESTROY_CONTROLLER  destroy_controller takes 1.5 s (a plugin joining its own thread);
 *   EXIT_SEND                send_points calls exit(3) at its 21st call;
 *   THREAD_EXIT              create_backend starts a thread of the plugin's own that
 *                            calls exit(3) 2 s later (ORVANE_TEST_EXIT_AFTER_MS, when
 *                            set, gives the time), quick_exit(4) when
 *                            ORVANE_TEST_QUICK_EXIT is set;
 *   THREAD_CRASH             connect_controller starts a thread of the plugin's own
 *                            that writes through a null pointer 300 ms later;
 *   OVERFLOW_CONNECT         connect_controller recurses until its stack runs out;
 *   CTOR_HANG                the library's constructor never returns (inside dlopen);
 *   CTOR_CRASH               the library's constructor writes through a null pointer;
 *   CTOR_GATE                the library's constructor writes a byte to the
 *                            descriptor named by ORVANE_TEST_CTOR_ENTERED_FD, then
 *                            waits for one on ORVANE_TEST_CTOR_GATE_FD;
 *   CTOR_WAIT                the library's constructor waits (10 ms steps) while the
 *                            file named by ORVANE_TEST_CTOR_HOLD exists;
 *   CTOR_EXIT                the library's constructor calls exit(3);
 *   DTOR_SLOW                the library's destructor takes 10 s;
 *   DTOR_CRASH               the library's destructor writes through a null pointer;
 *   IGNORE_STOP_SIGNALS      create_backend sets SIGTERM, SIGINT and SIGHUP to SIG_IGN
 *                            (as some libraries do);
 *   CTOR_HANG_PROGRAM        the library's constructor never returns, except in the
 *                            trial helper (orvane-plugin-check), where it returns;
 *   SLOW_SET_PLUGIN_SETTING  one plugin setting whose setter returns at once at its
 *                            first call (the backend start) and takes 3 s after it;
 *                            its backend calls (create_backend, destroy_backend,
 *                            discover, set_plugin_setting) log "slow setting plugin:
 *                            calls overlap" as an error when one begins while
 *                            another runs, and each setter's and discover's end
 *                            is logged.
 * A call that stops returning, or a slow call, first creates the file named by
 * ORVANE_TEST_STUCK_MARK, so a test knows the call was reached; one that
 * stops returning returns after all once the file named by
 * ORVANE_TEST_RELEASE_MARK (when set) exists.
 */
#define _POSIX_C_SOURCE 200809L

#include "orvane_plugin_api.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#if defined(LOG_THREAD) || defined(THREAD_CRASH) || defined(THREAD_EXIT)
#include <pthread.h>
#endif
#if defined(IGNORE_STOP_SIGNALS)
#include <signal.h>
#endif

#if defined(HANG_CONNECT)
#define BAD_ID "com.example.hangconnect"
#define BAD_TYPE "HangConnect"
#define BAD_NAME "Hang Connect Plugin"
#elif defined(HANG_CONNECT_RATE)
#define BAD_ID "com.example.hangconnectrate"
#define BAD_TYPE "HangConnectRate"
#define BAD_NAME "Hang Connect Rate Plugin"
#elif defined(HANG_CONNECT_OUTPUT)
#define BAD_ID "com.example.hangconnectoutput"
#define BAD_TYPE "HangConnectOutput"
#define BAD_NAME "Hang Connect Output Plugin"
#elif defined(HANG_SETTING_COUNT)
#define BAD_ID "com.example.hangsettingcount"
#define BAD_TYPE "HangSettingCount"
#define BAD_NAME "Hang Setting Count Plugin"
#elif defined(HANG_DESTROY_CONTROLLER)
#define BAD_ID "com.example.hangdestroycontroller"
#define BAD_TYPE "HangDestroyController"
#define BAD_NAME "Hang Destroy Controller Plugin"
#elif defined(HANG_DESTROY_BACKEND)
#define BAD_ID "com.example.hangdestroybackend"
#define BAD_TYPE "HangDestroyBackend"
#define BAD_NAME "Hang Destroy Backend Plugin"
#elif defined(HANG_CREATE_BACKEND)
#define BAD_ID "com.example.hangcreatebackend"
#define BAD_TYPE "HangCreateBackend"
#define BAD_NAME "Hang Create Backend Plugin"
#elif defined(HANG_SET_PLUGIN_SETTING)
#define BAD_ID "com.example.hangsetpluginsetting"
#define BAD_TYPE "HangSetPluginSetting"
#define BAD_NAME "Hang Set Plugin Setting Plugin"
#elif defined(CRASH_CONNECT)
#define BAD_ID "com.example.crashconnect"
#define BAD_TYPE "CrashConnect"
#define BAD_NAME "Crash Connect Plugin"
#elif defined(CRASH_SEND)
#define BAD_ID "com.example.crashsend"
#define BAD_TYPE "CrashSend"
#define BAD_NAME "Crash Send Plugin"
#elif defined(SLOW_DISCOVER)
#define BAD_ID "com.example.slowdiscover"
#define BAD_TYPE "SlowDiscover"
#define BAD_NAME "Slow Discover Plugin"
#elif defined(LOG_THREAD)
#define BAD_ID "com.example.logthread"
#define BAD_TYPE "LogThread"
#define BAD_NAME "Log Thread Plugin"
#elif defined(SLOW_CONNECT)
#define BAD_ID "com.example.slowconnect"
#define BAD_TYPE "SlowConnect"
#define BAD_NAME "Slow Connect Plugin"
#elif defined(SLOW_DESTROY_CONTROLLER)
#define BAD_ID "com.example.slowdestroycontroller"
#define BAD_TYPE "SlowDestroyController"
#define BAD_NAME "Slow Destroy Controller Plugin"
#elif defined(EXIT_SEND)
#define BAD_ID "com.example.exitsend"
#define BAD_TYPE "ExitSend"
#define BAD_NAME "Exit Send Plugin"
#elif defined(THREAD_EXIT)
#define BAD_ID "com.example.threadexit"
#define BAD_TYPE "ThreadExit"
#define BAD_NAME "Thread Exit Plugin"
#elif defined(THREAD_CRASH)
#define BAD_ID "com.example.threadcrash"
#define BAD_TYPE "ThreadCrash"
#define BAD_NAME "Thread Crash Plugin"
#elif defined(OVERFLOW_CONNECT)
#define BAD_ID "com.example.overflowconnect"
#define BAD_TYPE "OverflowConnect"
#define BAD_NAME "Overflow Connect Plugin"
#elif defined(CTOR_HANG)
#define BAD_ID "com.example.ctorhang"
#define BAD_TYPE "CtorHang"
#define BAD_NAME "Constructor Hang Plugin"
#elif defined(CTOR_CRASH)
#define BAD_ID "com.example.ctorcrash"
#define BAD_TYPE "CtorCrash"
#define BAD_NAME "Constructor Crash Plugin"
#elif defined(CTOR_GATE)
#define BAD_ID "com.example.ctorgate"
#define BAD_TYPE "CtorGate"
#define BAD_NAME "Constructor Gate Plugin"
#elif defined(CTOR_WAIT)
#define BAD_ID "com.example.ctorwait"
#define BAD_TYPE "CtorWait"
#define BAD_NAME "Constructor Wait Plugin"
#elif defined(CTOR_EXIT)
#define BAD_ID "com.example.ctorexit"
#define BAD_TYPE "CtorExit"
#define BAD_NAME "Constructor Exit Plugin"
#elif defined(DTOR_SLOW)
#define BAD_ID "com.example.dtorslow"
#define BAD_TYPE "DtorSlow"
#define BAD_NAME "Destructor Slow Plugin"
#elif defined(DTOR_CRASH)
#define BAD_ID "com.example.dtorcrash"
#define BAD_TYPE "DtorCrash"
#define BAD_NAME "Destructor Crash Plugin"
#elif defined(IGNORE_STOP_SIGNALS)
#define BAD_ID "com.example.ignorestopsignals"
#define BAD_TYPE "IgnoreStopSignals"
#define BAD_NAME "Ignore Stop Signals Plugin"
#elif defined(CTOR_HANG_PROGRAM)
#define BAD_ID "com.example.ctorhangprogram"
#define BAD_TYPE "CtorHangProgram"
#define BAD_NAME "Constructor Hang In Program Plugin"
#elif defined(SLOW_SET_PLUGIN_SETTING)
#define BAD_ID "com.example.slowsetting"
#define BAD_TYPE "SlowSetting"
#define BAD_NAME "Slow Setting Plugin"
#else
#error "define one misbehaviour (see the top of this file)"
#endif

#if !defined(CRASH_CONNECT) && !defined(CRASH_SEND) && !defined(SLOW_DISCOVER) && !defined(LOG_THREAD) &&     \
    !defined(EXIT_SEND) && !defined(CTOR_CRASH) && !defined(CTOR_GATE) && !defined(CTOR_EXIT) &&              \
    !defined(DTOR_SLOW) && !defined(DTOR_CRASH) && !defined(IGNORE_STOP_SIGNALS) && !defined(THREAD_CRASH) && \
    !defined(OVERFLOW_CONNECT) && !defined(THREAD_EXIT)
static void mark_reached(void) {
    const char* mark = getenv("ORVANE_TEST_STUCK_MARK");
    if (mark != NULL) {
        FILE* file = fopen(mark, "w");
        if (file != NULL) fclose(file);
    }
}
#endif

#if !defined(CRASH_CONNECT) && !defined(CRASH_SEND) && !defined(SLOW_DISCOVER) && !defined(LOG_THREAD) &&         \
    !defined(SLOW_CONNECT) && !defined(SLOW_DESTROY_CONTROLLER) && !defined(EXIT_SEND) && !defined(CTOR_CRASH) && \
    !defined(CTOR_GATE) && !defined(SLOW_SET_PLUGIN_SETTING) && !defined(CTOR_WAIT) && !defined(CTOR_EXIT) &&     \
    !defined(DTOR_SLOW) && !defined(DTOR_CRASH) && !defined(IGNORE_STOP_SIGNALS) && !defined(THREAD_CRASH) &&     \
    !defined(OVERFLOW_CONNECT) && !defined(THREAD_EXIT)
/* Returns only once the file named by ORVANE_TEST_RELEASE_MARK exists: a
 * test process that runs on lets its call return and leaves nothing behind. */
static void never_return(void) {
    mark_reached();
    const char* release = getenv("ORVANE_TEST_RELEASE_MARK");
    if (release == NULL) {
        for (;;) pause();
    }
    const struct timespec period = {0, 10 * 1000000L};
    while (access(release, F_OK) != 0) nanosleep(&period, NULL);
}
#endif

#if defined(CRASH_CONNECT) || defined(CRASH_SEND) || defined(CTOR_CRASH) || defined(DTOR_CRASH) || defined(THREAD_CRASH)
/* A real invalid write: the compiler cannot see the pointer is null, so it
 * emits the store rather than a trap instruction, and the process gets SIGSEGV. */
static void crash(void) {
    volatile int* volatile target = NULL;
    *target = 1;
}
#endif

#if defined(SLOW_DISCOVER) || defined(SLOW_CONNECT) || defined(SLOW_DESTROY_CONTROLLER) ||                   \
    defined(SLOW_SET_PLUGIN_SETTING) || defined(CTOR_WAIT) || defined(DTOR_SLOW) || defined(THREAD_CRASH) || \
    defined(THREAD_EXIT)
static void sleep_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
#endif

static atomic_int discover_calls = 0;
#if defined(HANG_SET_PLUGIN_SETTING) || defined(SLOW_SET_PLUGIN_SETTING)
static atomic_int plugin_setting_calls = 0;
#endif
static const orvane_host_api* _Atomic host_api = NULL;

static inline void say(int32_t level, const char* text) {
    const orvane_host_api* host = host_api;
    if (host != NULL) host->log(level, text);
}

#if defined(SLOW_SET_PLUGIN_SETTING)
/* The backend calls running now; a second one is the host's fault. */
static atomic_int backend_calls_inside = 0;
static void enter_backend_call(void) {
    if (atomic_fetch_add(&backend_calls_inside, 1) > 0) say(ORVANE_LOG_ERROR, "slow setting plugin: calls overlap");
}
static void leave_backend_call(void) { atomic_fetch_sub(&backend_calls_inside, 1); }
#else
static void enter_backend_call(void) {}
static void leave_backend_call(void) {}
#endif

#if defined(LOG_THREAD)
static void* log_forever(void* unused) {
    (void)unused;
    struct timespec period = {0, 10 * 1000000L};
    for (;;) {
        say(ORVANE_LOG_INFO, "log thread plugin: tick");
        nanosleep(&period, NULL);
    }
    return NULL;
}
#endif

#if defined(THREAD_CRASH)
static void* crash_later(void* unused) {
    (void)unused;
    sleep_ms(300);
    crash();
    return NULL;
}
#endif

#if defined(THREAD_EXIT)
/* Ends the program from a thread no host call is on. */
static void* exit_later(void* unused) {
    (void)unused;
    const char* after = getenv("ORVANE_TEST_EXIT_AFTER_MS");
    sleep_ms(after != NULL ? atol(after) : 2000);
    if (getenv("ORVANE_TEST_QUICK_EXIT") != NULL) quick_exit(4);
    exit(3);
}
#endif

#if defined(OVERFLOW_CONNECT)
/* Each level keeps a page of its own live until the one below returns, which none does. */
static unsigned recurse(unsigned depth) {
    volatile unsigned char page[4096];
    if (depth == 0xFFFFFFFFu) return 0;
    page[0] = (unsigned char)depth;
    page[sizeof page - 1] = (unsigned char)depth;
    return recurse(depth + 1) + page[0] + page[sizeof page - 1];
}
#endif

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)config;
    host_api = host;
    enter_backend_call();
#if defined(HANG_CREATE_BACKEND)
    never_return();
#endif
#if defined(IGNORE_STOP_SIGNALS)
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
#endif
#if defined(THREAD_EXIT)
    pthread_t exiting;
    if (pthread_create(&exiting, NULL, exit_later, NULL) == 0) pthread_detach(exiting);
#endif
#if defined(LOG_THREAD)
    /* The mistake: the thread is never joined, not even by destroy_backend. */
    pthread_t thread;
    if (pthread_create(&thread, NULL, log_forever, NULL) == 0) pthread_detach(thread);
#endif
    void* backend = calloc(1, sizeof(unsigned long));
    leave_backend_call();
    return backend;
}

static void destroy_backend(void* backend) {
#if defined(HANG_DESTROY_BACKEND)
    (void)backend;
    never_return();
#else
    enter_backend_call();
    free(backend);
    leave_backend_call();
#endif
}

static const orvane_setting_def mode_setting = {
    .struct_size = ORVANE_SETTING_DEF_MIN_SIZE,
    .key = "mode",
    .label = "Mode",
    .type = ORVANE_SETTING_INTEGER,
    .default_value = "1",
};

static uint32_t get_setting_count(uint32_t scope) {
#if defined(HANG_SETTING_COUNT)
    (void)scope;
    never_return();
    return 0;
#elif defined(HANG_SET_PLUGIN_SETTING) || defined(SLOW_SET_PLUGIN_SETTING)
    return scope == ORVANE_SETTING_SCOPE_PLUGIN ? 1u : 0u;
#else
    (void)scope;
    return 0;
#endif
}

static const orvane_setting_def* get_setting_definition(uint32_t scope, uint32_t index) {
#if defined(HANG_SET_PLUGIN_SETTING) || defined(SLOW_SET_PLUGIN_SETTING)
    return scope == ORVANE_SETTING_SCOPE_PLUGIN && index == 0 ? &mode_setting : NULL;
#else
    (void)scope;
    (void)index;
    (void)mode_setting;
    return NULL;
#endif
}

static orvane_status set_plugin_setting(void* backend, const char* key, const char* value) {
    (void)backend;
    (void)key;
    (void)value;
#if defined(HANG_SET_PLUGIN_SETTING)
    if (atomic_fetch_add(&plugin_setting_calls, 1) > 0) never_return();
#endif
#if defined(SLOW_SET_PLUGIN_SETTING)
    enter_backend_call();
    if (atomic_fetch_add(&plugin_setting_calls, 1) > 0) {
        mark_reached();
        sleep_ms(3000);
        say(ORVANE_LOG_INFO, "slow setting plugin: setter returns");
    }
    leave_backend_call();
#endif
    return ORVANE_STATUS_OK;
}

static void report(orvane_found_fn found, void* user, const char* id, const char* name) {
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, id);
    strcpy(desc.display_name, name);
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    enter_backend_call();
    const int call = atomic_fetch_add(&discover_calls, 1);
#if defined(SLOW_DISCOVER)
    sleep_ms(3000);
#endif
    report(found, user, "bad-1", "Bad laser");
#if defined(SLOW_DISCOVER)
    if (call > 0) report(found, user, "bad-2", "Bad laser 2");
#else
    (void)call;
#endif
#if defined(SLOW_SET_PLUGIN_SETTING)
    say(ORVANE_LOG_INFO, "slow setting plugin: discover returns");
#endif
    leave_backend_call();
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
#if defined(HANG_CONNECT)
    never_return();
#endif
#if defined(CRASH_CONNECT)
    crash();
#endif
#if defined(SLOW_CONNECT)
    mark_reached();
    sleep_ms(3000);
#endif
#if defined(THREAD_CRASH)
    pthread_t thread;
    if (pthread_create(&thread, NULL, crash_later, NULL) == 0) pthread_detach(thread);
#endif
#if defined(OVERFLOW_CONNECT)
    if (recurse(0) == 1) return NULL;
#endif
    return calloc(1, sizeof(unsigned long));
}

static void destroy_controller(void* controller) {
#if defined(HANG_DESTROY_CONTROLLER)
    (void)controller;
    never_return();
#else
#if defined(SLOW_DESTROY_CONTROLLER)
    mark_reached();
    sleep_ms(1500);
#endif
    free(controller);
#endif
}

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    (void)count;
#if defined(CRASH_SEND)
    unsigned long* sends = controller;
    if (++*sends > 20) crash();
#elif defined(EXIT_SEND)
    unsigned long* sends = controller;
    if (++*sends > 20) exit(3);
#else
    (void)controller;
#endif
    return ORVANE_STATUS_OK;
}

static void set_point_rate(void* controller, uint32_t points_per_second) {
    (void)controller;
    (void)points_per_second;
#if defined(HANG_CONNECT_RATE)
    never_return();
#endif
}

static void set_output_enabled(void* controller, uint8_t enabled) {
    (void)controller;
    (void)enabled;
#if defined(HANG_CONNECT_OUTPUT)
    never_return();
#endif
}

static const orvane_plugin_api misbehaving_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .plugin_id = BAD_ID,
    .plugin_version = "1.0.0",
    .controller_type = BAD_TYPE,
    .display_name = BAD_NAME,
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
    .set_output_enabled = set_output_enabled,
    .get_setting_count = get_setting_count,
    .get_setting_definition = get_setting_definition,
    .set_plugin_setting = set_plugin_setting,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &misbehaving_api; }

#if defined(CTOR_HANG)
__attribute__((constructor)) static void hang_at_load(void) { never_return(); }
#elif defined(CTOR_HANG_PROGRAM)
/* Passes its trial: the helper is told apart by its executable's name. */
__attribute__((constructor)) static void hang_in_program(void) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return;
    exe[n] = '\0';
    const char* slash = strrchr(exe, '/');
    if (strncmp(slash != NULL ? slash + 1 : exe, "orvane-plugin-check", 19) == 0) return;
    never_return();
}
#elif defined(CTOR_CRASH)
__attribute__((constructor)) static void crash_at_load(void) { crash(); }
#elif defined(CTOR_GATE)
__attribute__((constructor)) static void wait_at_load(void) {
    const char* entered = getenv("ORVANE_TEST_CTOR_ENTERED_FD");
    const char* fd = getenv("ORVANE_TEST_CTOR_GATE_FD");
    char byte = 1;
    if (entered != NULL && write(atoi(entered), &byte, 1) != 1) return;
    if (fd != NULL) {
        while (read(atoi(fd), &byte, 1) < 0 && errno == EINTR) {
        }
    }
}
#elif defined(CTOR_WAIT)
__attribute__((constructor)) static void wait_at_load(void) {
    mark_reached();
    const char* hold = getenv("ORVANE_TEST_CTOR_HOLD");
    while (hold != NULL && access(hold, F_OK) == 0) sleep_ms(10);
}
#elif defined(CTOR_EXIT)
__attribute__((constructor)) static void exit_at_load(void) { exit(3); }
#elif defined(DTOR_SLOW)
__attribute__((destructor)) static void slow_at_unload(void) { sleep_ms(10000); }
#elif defined(DTOR_CRASH)
__attribute__((destructor)) static void crash_at_unload(void) { crash(); }
#endif
