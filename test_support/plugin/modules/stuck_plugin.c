/*
 * A point plugin with one controller ("stuck-1") and one call that never
 * returns, for the whole-program stop tests:
 *   STUCK_SEND  send_points accepts 20 batches, then never returns;
 *   STUCK_RATE  set_point_rate never returns for any rate but 30000.
 * As the call stops returning it creates the file named by
 * ORVANE_TEST_STUCK_MARK, so a test knows when to stop the program.
 */
#define _POSIX_C_SOURCE 200809L

#include "orvane_plugin_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(STUCK_SEND)
#define STUCK_ID "com.example.stucksend"
#define STUCK_TYPE "StuckSend"
#define STUCK_NAME "Stuck Send Plugin"
#elif defined(STUCK_RATE)
#define STUCK_ID "com.example.stuckrate"
#define STUCK_TYPE "StuckRate"
#define STUCK_NAME "Stuck Rate Plugin"
#else
#error "define STUCK_SEND or STUCK_RATE"
#endif

static void never_return(void) {
    const char* mark = getenv("ORVANE_TEST_STUCK_MARK");
    if (mark != NULL) {
        FILE* file = fopen(mark, "w");
        if (file != NULL) fclose(file);
    }
    for (;;) pause();
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "stuck-1");
    strcpy(desc.display_name, "Stuck laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return calloc(1, sizeof(unsigned long));
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    (void)count;
#if defined(STUCK_SEND)
    unsigned long* sends = controller;
    if (++*sends > 20) never_return();
#else
    (void)controller;
#endif
    return ORVANE_STATUS_OK;
}

static void set_point_rate(void* controller, uint32_t points_per_second) {
    (void)controller;
#if defined(STUCK_RATE)
    if (points_per_second != 30000) never_return();
#else
    (void)points_per_second;
#endif
}

static const orvane_plugin_api stuck_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = STUCK_ID,
    .plugin_version = "1.0.0",
    .controller_type = STUCK_TYPE,
    .display_name = STUCK_NAME,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &stuck_api; }
