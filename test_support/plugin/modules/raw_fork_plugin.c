/*
 * A point plugin with one controller ("rawfork-1", "Raw fork laser") whose
 * first connect_controller forks by the raw system call: no fork handlers
 * run, so the child keeps every descriptor of the program as it was. The
 * child sleeps ORVANE_TEST_RAW_FORK_SLEEP_MS (60 s when unset), then ends;
 * it calls nothing but system calls, as nothing else is safe there. The
 * parent writes the child's pid to the file named by
 * ORVANE_TEST_FORK_CHILD_PID.
 */
#define _GNU_SOURCE

#include "orvane_plugin_api.h"

#include <errno.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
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

static void fork_once(void) {
    if (atomic_fetch_add(&forked, 1) != 0) return;
    const char* after = getenv("ORVANE_TEST_RAW_FORK_SLEEP_MS");
    const long ms = after != NULL ? atol(after) : 60000;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    const long child = syscall(SYS_fork);
    if (child == 0) {
        while (syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &left, &left) != 0 && errno == EINTR) {
        }
        syscall(SYS_exit_group, 0);
    }
    if (child < 0) return;
    char text[32];
    snprintf(text, sizeof text, "%ld\n", child);
    write_file(getenv("ORVANE_TEST_FORK_CHILD_PID"), text);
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
    strcpy(desc.id, "rawfork-1");
    strcpy(desc.display_name, "Raw fork laser");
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

static const orvane_plugin_api raw_fork_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .plugin_id = "com.example.rawfork",
    .plugin_version = "1.0.0",
    .controller_type = "RawForkLaser",
    .display_name = "Raw Fork Plugin",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
    .set_output_enabled = set_output_enabled,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &raw_fork_api; }
