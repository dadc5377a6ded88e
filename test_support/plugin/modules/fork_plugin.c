/*
 * A point plugin with one controller ("fork-1", "Fork laser") whose first
 * connect_controller forks without exec, as a plugin that runs a tool does
 * before its exec fails. The child, on the thread that was inside the call,
 * waits ORVANE_TEST_FORK_AFTER_MS (500 ms when unset), then calls exit(0),
 * or writes through a null pointer when ORVANE_TEST_FORK_END is "crash".
 * The parent writes the child's pid to the file named by
 * ORVANE_TEST_FORK_CHILD_PID, and a thread of the plugin's own waits for
 * the child and writes how it ended ("exit <code>" or "signal <number>") to
 * the file named by ORVANE_TEST_FORK_CHILD_END.
 * With ORVANE_TEST_FORK_END "helper" the child starts a helper as a daemon is
 * started (setsid, fork again, no exec), writes the helper's pid to the file
 * named by ORVANE_TEST_FORK_HELPER_PID and ends by _exit(0); the helper
 * sleeps 60 s, outliving the program.
 */
#define _GNU_SOURCE

#include "orvane_plugin_api.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static atomic_int forked = 0;

/* Whole or not at all: written beside, then renamed. */
static void write_file(const char* path, const char* text) {
    if (path == NULL) return;
    char partial[4096];
    if (snprintf(partial, sizeof partial, "%s.part", path) >= (int)sizeof partial) return;
    FILE* out = fopen(partial, "w");
    if (out == NULL) return;
    fputs(text, out);
    if (fclose(out) == 0) rename(partial, path);
}

static void* wait_for_child(void* arg) {
    const pid_t child = (pid_t)(intptr_t)arg;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
    }
    char text[64];
    if (WIFEXITED(status)) {
        snprintf(text, sizeof text, "exit %d\n", WEXITSTATUS(status));
    } else {
        snprintf(text, sizeof text, "signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    write_file(getenv("ORVANE_TEST_FORK_CHILD_END"), text);
    return NULL;
}

__attribute__((noinline, noreturn)) static void end_the_child(void) {
    const char* after = getenv("ORVANE_TEST_FORK_AFTER_MS");
    const long ms = after != NULL ? atol(after) : 500;
    const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    struct timespec left = pause;
    while (nanosleep(&left, &left) != 0) {
    }
    const char* end = getenv("ORVANE_TEST_FORK_END");
    if (end != NULL && strcmp(end, "crash") == 0) {
        volatile int* volatile target = NULL;
        *target = 1;
    }
    exit(0);
}

/* The pid is written before the child ends, so it is there once the child's
 * end is. */
__attribute__((noreturn)) static void start_helper(void) {
    if (setsid() < 0) _exit(1);
    const pid_t helper = fork();
    if (helper < 0) _exit(1);
    if (helper > 0) {
        char text[32];
        snprintf(text, sizeof text, "%d\n", (int)helper);
        write_file(getenv("ORVANE_TEST_FORK_HELPER_PID"), text);
        _exit(0);
    }
    struct timespec left = {60, 0};
    while (nanosleep(&left, &left) != 0) {
    }
    _exit(0);
}

static void fork_once(void) {
    if (atomic_fetch_add(&forked, 1) != 0) return;
    const pid_t child = fork();
    if (child == 0) {
        const char* end = getenv("ORVANE_TEST_FORK_END");
        if (end != NULL && strcmp(end, "helper") == 0) start_helper();
        end_the_child();
    }
    if (child < 0) return;
    char text[32];
    snprintf(text, sizeof text, "%d\n", (int)child);
    write_file(getenv("ORVANE_TEST_FORK_CHILD_PID"), text);
    pthread_t waiter;
    if (pthread_create(&waiter, NULL, wait_for_child, (void*)(intptr_t)child) == 0) pthread_detach(waiter);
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
    strcpy(desc.id, "fork-1");
    strcpy(desc.display_name, "Fork laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    fork_once();
    return calloc(1, sizeof(unsigned long));
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    unsigned long* sent = controller;
    *sent += count;
    return ORVANE_STATUS_OK;
}

static void set_point_rate(void* controller, uint32_t points_per_second) {
    (void)controller;
    (void)points_per_second;
}

static void set_output_enabled(void* controller, uint8_t enabled) {
    (void)controller;
    (void)enabled;
}

static const orvane_plugin_api fork_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .plugin_id = "com.example.fork",
    .plugin_version = "1.0.0",
    .controller_type = "ForkLaser",
    .display_name = "Fork Plugin",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
    .set_output_enabled = set_output_enabled,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &fork_api; }
