/*
 * A point plugin with one controller ("recover-1", "Recovering laser") built
 * on a stand-in SDK (recovering_sdk.c, shipped beside it) whose fault
 * handler recovers the faults it expects. By the environment:
 *   ORVANE_TEST_RECOVER        how the SDK recovers ("longjmp", "mprotect",
 *                              "loop"); connect_controller starts the SDK;
 *   ORVANE_TEST_RECOVER_SENDS  a file: send_points probes at its 10th, 20th
 *                              and 30th call (three expected faults), then at
 *                              its 40th writes "recovered <n>" there, n the
 *                              probes it got through;
 *   ORVANE_TEST_RECOVER_CRASH  set: send_points writes through a null
 *                              pointer at its 50th call (a real crash).
 */
#define _GNU_SOURCE

#include "orvane_plugin_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void sdk_start(const char* how);
int sdk_probe(void);

struct recovering_controller {
    unsigned long calls;
    int through;
};

static void write_file(const char* path, const char* text) {
    if (path == NULL) return;
    char partial[4096];
    if (snprintf(partial, sizeof partial, "%s.part", path) >= (int)sizeof partial) return;
    FILE* out = fopen(partial, "w");
    if (out == NULL) return;
    fputs(text, out);
    if (fclose(out) == 0) rename(partial, path);
}

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)host;
    (void)config;
    return calloc(1, 1);
}

static void destroy_backend(void* backend) { free(backend); }

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "recover-1");
    strcpy(desc.display_name, "Recovering laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    sdk_start(getenv("ORVANE_TEST_RECOVER"));
    return calloc(1, sizeof(struct recovering_controller));
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* handle, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    (void)count;
    struct recovering_controller* controller = handle;
    const unsigned long call = ++controller->calls;
    if (getenv("ORVANE_TEST_RECOVER") != NULL && (call == 10 || call == 20 || call == 30))
        controller->through += sdk_probe();
    if (call == 40) {
        char text[64];
        snprintf(text, sizeof text, "recovered %d\n", controller->through);
        write_file(getenv("ORVANE_TEST_RECOVER_SENDS"), text);
    }
    if (call == 50 && getenv("ORVANE_TEST_RECOVER_CRASH") != NULL) {
        volatile int* volatile target = NULL;
        *target = 1;
    }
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

static const orvane_plugin_api recovering_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .plugin_id = "com.example.recovering",
    .plugin_version = "1.0.0",
    .controller_type = "RecoveringLaser",
    .display_name = "Recovering Plugin",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
    .set_output_enabled = set_output_enabled,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &recovering_api; }
