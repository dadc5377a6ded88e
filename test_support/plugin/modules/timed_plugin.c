/*
 * A working point plugin with one controller ("timed-1", "Timed laser") whose
 * load or connect takes its time, chosen by a define:
 *   SLEEP_LOAD    the library's constructor sleeps ORVANE_TEST_LOAD_MS (3000 by
 *                 default); in the program, not in the trial helper, it first
 *                 creates the file named by ORVANE_TEST_LOAD_MARK;
 *   SLEEP_CONNECT connect_controller creates the file named by
 *                 ORVANE_TEST_CONNECT_MARK, then sleeps 1.5 s;
 *   SPIN_LOAD     the library's constructor runs until its thread has used
 *                 ORVANE_TEST_LOAD_MS (4000 by default) of processor time;
 *   POLL_LOAD     the library's constructor polls for a device that never
 *                 comes, for ever: it sleeps 100 ms, then works ~2 ms;
 *   FORK_LOAD     the library's constructor starts a process of its own that
 *                 sleeps 60 s, and writes its pid to the file named by
 *                 ORVANE_TEST_FORK_PID.
 * A mark is how a test knows the slow part began.
 */
#define _POSIX_C_SOURCE 200809L

#include "orvane_plugin_api.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(SLEEP_LOAD)
#define TIMED_ID "com.example.sleepload"
#define TIMED_TYPE "SleepLoad"
#define TIMED_NAME "Sleep Load Plugin"
#elif defined(SLEEP_CONNECT)
#define TIMED_ID "com.example.sleepconnect"
#define TIMED_TYPE "SleepConnect"
#define TIMED_NAME "Sleep Connect Plugin"
#elif defined(SPIN_LOAD)
#define TIMED_ID "com.example.spinload"
#define TIMED_TYPE "SpinLoad"
#define TIMED_NAME "Spin Load Plugin"
#elif defined(POLL_LOAD)
#define TIMED_ID "com.example.pollload"
#define TIMED_TYPE "PollLoad"
#define TIMED_NAME "Poll Load Plugin"
#elif defined(FORK_LOAD)
#define TIMED_ID "com.example.forkload"
#define TIMED_TYPE "ForkLoad"
#define TIMED_NAME "Fork Load Plugin"
#else
#error "define one timing (see the top of this file)"
#endif

__attribute__((unused)) static long env_ms(const char* name, long fallback) {
    const char* text = getenv(name);
    return text != NULL && atol(text) > 0 ? atol(text) : fallback;
}

__attribute__((unused)) static void mark(const char* variable) {
    const char* path = getenv(variable);
    if (path == NULL) return;
    FILE* file = fopen(path, "w");
    if (file != NULL) fclose(file);
}

__attribute__((unused)) static void sleep_ms(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)host;
    (void)config;
    return calloc(1, sizeof(unsigned long));
}

static void destroy_backend(void* backend) { free(backend); }

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "timed-1");
    strcpy(desc.display_name, "Timed laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
#if defined(SLEEP_CONNECT)
    mark("ORVANE_TEST_CONNECT_MARK");
    sleep_ms(1500);
#endif
    return calloc(1, sizeof(unsigned long));
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api timed_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .plugin_id = TIMED_ID,
    .plugin_version = "1.0.0",
    .controller_type = TIMED_TYPE,
    .display_name = TIMED_NAME,
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &timed_api; }

#if defined(SLEEP_LOAD)
/* The trial helper is told apart by its executable's name. */
static int in_trial_helper(void) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return 0;
    exe[n] = '\0';
    const char* slash = strrchr(exe, '/');
    return strncmp(slash != NULL ? slash + 1 : exe, "orvane-plugin-check", 19) == 0;
}

__attribute__((constructor)) static void sleep_at_load(void) {
    if (!in_trial_helper()) mark("ORVANE_TEST_LOAD_MARK");
    sleep_ms(env_ms("ORVANE_TEST_LOAD_MS", 3000));
}
#endif

#if defined(SPIN_LOAD) || defined(POLL_LOAD)
static long long thread_cpu_ns(void) {
    struct timespec now;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}
#endif

#if defined(SPIN_LOAD)
__attribute__((constructor)) static void spin_at_load(void) {
    const long long until = thread_cpu_ns() + env_ms("ORVANE_TEST_LOAD_MS", 4000) * 1000000LL;
    volatile unsigned long spin = 0;
    while (thread_cpu_ns() < until) {
        for (int i = 0; i < 10000; ++i) spin = spin + 1;
    }
}
#elif defined(POLL_LOAD)
__attribute__((constructor)) static void poll_at_load(void) {
    volatile unsigned long spin = 0;
    for (;;) {
        sleep_ms(100);
        const long long until = thread_cpu_ns() + 2000000LL;
        while (thread_cpu_ns() < until) {
            for (int i = 0; i < 1000; ++i) spin = spin + 1;
        }
    }
}
#elif defined(FORK_LOAD)
__attribute__((constructor)) static void fork_at_load(void) {
    const pid_t child = fork();
    if (child == 0) {
        sleep_ms(60000);
        _exit(0);
    }
    const char* path = getenv("ORVANE_TEST_FORK_PID");
    if (child < 0 || path == NULL) return;
    FILE* file = fopen(path, "w");
    if (file == NULL) return;
    fprintf(file, "%ld\n", (long)child);
    fclose(file);
}
#endif
