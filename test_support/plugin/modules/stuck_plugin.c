/*
 * A point plugin with one controller ("stuck-1") and one call that never
 * returns, for the whole-program stop tests:
 *   STUCK_SEND  send_points accepts 20 batches, then never returns;
 *   STUCK_RATE  set_point_rate never returns for any rate but 30000;
 *   STUCK_SETTINGS  one controller setting, whose definition slots answer
 *               until the first discover and never return after it.
 * As the call stops returning it creates the file named by
 * ORVANE_TEST_STUCK_MARK, so a test knows when to stop the program.
 */
#define _POSIX_C_SOURCE 200809L

#include "orvane_plugin_api.h"

#include <stdatomic.h>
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
#elif defined(STUCK_SETTINGS)
#define STUCK_ID "com.example.stucksettings"
#define STUCK_TYPE "StuckSettings"
#define STUCK_NAME "Stuck Settings Plugin"
#else
#error "define STUCK_SEND, STUCK_RATE or STUCK_SETTINGS"
#endif

static void never_return(void) {
    const char* mark = getenv("ORVANE_TEST_STUCK_MARK");
    if (mark != NULL) {
        FILE* file = fopen(mark, "w");
        if (file != NULL) fclose(file);
    }
    for (;;) pause();
}

#if defined(STUCK_SETTINGS)
/* Set by discover: the loader has read the definitions by then. */
static atomic_int definitions_stuck = 0;

static const orvane_setting_def gain_setting = {
    .struct_size = ORVANE_SETTING_DEF_MIN_SIZE,
    .key = "gain",
    .label = "Gain",
    .type = ORVANE_SETTING_INTEGER,
    .default_value = "5",
};

static uint32_t get_setting_count(uint32_t scope) {
    if (definitions_stuck) never_return();
    return scope == ORVANE_SETTING_SCOPE_CONTROLLER ? 1u : 0u;
}

static const orvane_setting_def* get_setting_definition(uint32_t scope, uint32_t index) {
    if (definitions_stuck) never_return();
    return scope == ORVANE_SETTING_SCOPE_CONTROLLER && index == 0 ? &gain_setting : NULL;
}

static orvane_status set_controller_setting(void* controller, const char* key, const char* value) {
    (void)controller;
    (void)key;
    (void)value;
    return ORVANE_STATUS_OK;
}
#endif

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
#if defined(STUCK_SETTINGS)
    definitions_stuck = 1;
#endif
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
#if defined(STUCK_SETTINGS)
    .struct_size = ORVANE_PLUGIN_API_FULL_SIZE,
    .get_setting_count = get_setting_count,
    .get_setting_definition = get_setting_definition,
    .set_controller_setting = set_controller_setting,
#else
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
#endif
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
