/* Plugins whose units break the interface's rules for them, each counting
 * the calls the host makes:
 * - UNIT_RULES_MAX_ZERO: a frame plugin whose one unit "p13-1" ("P13 Laser")
 *   answers get_frame_requirements with max_points 0. Identity:
 *   com.example.maxzero 1.0.0 MaxZeroLaser "Max Zero Laser".
 * - UNIT_RULES_SAME_ID: a point plugin that reports two units under the id
 *   "dup-1": "dup A" first, then "dup B". Identity: com.example.sameid 1.0.0
 *   SameIdLaser "Same Id Laser". */
#define _POSIX_C_SOURCE 200809L

#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>

static void report(orvane_found_fn found, void* user, const char* id, const char* name) {
    orvane_controller_desc d;
    memset(&d, 0, sizeof d);
    strncpy(d.id, id, sizeof d.id - 1);
    strncpy(d.display_name, name, sizeof d.display_name - 1);
    d.max_point_rate = 30000;
    d.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &d);
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
#if defined(UNIT_RULES_MAX_ZERO)
    report(found, user, "p13-1", "P13 Laser");
#else
    report(found, user, "dup-1", "dup A");
    report(found, user, "dup-1", "dup B");
#endif
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return calloc(1, sizeof(unsigned long));
}

static void destroy_controller(void* controller) { free(controller); }

#if defined(UNIT_RULES_MAX_ZERO)
static orvane_status get_frame_requirements(void* controller, orvane_frame_requirements* out) {
    (void)controller;
    out->max_points = 0;
    return ORVANE_STATUS_OK;
}

static orvane_status send_frame(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}
#else
static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}
#endif

static const orvane_plugin_api api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
#if defined(UNIT_RULES_MAX_ZERO)
    .plugin_id = "com.example.maxzero",
    .plugin_version = "1.0.0",
    .controller_type = "MaxZeroLaser",
    .display_name = "Max Zero Laser",
    .get_frame_requirements = get_frame_requirements,
    .send_frame = send_frame,
#else
    .plugin_id = "com.example.sameid",
    .plugin_version = "1.0.0",
    .controller_type = "SameIdLaser",
    .display_name = "Same Id Laser",
    .send_points = send_points,
#endif
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &api; }
