/* A good frame plugin for the loader tests: both frame slots, no settings. */
#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    /* The zeroed block is never read; it only gives each connection its own handle, which
       destroy_controller frees. A failed calloc hands back NULL. */
    return calloc(1, 8);
}

static void destroy_controller(void* controller) { free(controller); }

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    /* Fields not set below, such as availability, reach the callback as zero. */
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "frame-1");
    strcpy(desc.display_name, "Frame laser");
    desc.max_point_rate = 20000;
    /* desc lives on this stack frame, so the pointer is good only during the call. */
    found(user, &desc);
}

static orvane_status get_frame_requirements(void* controller, orvane_frame_requirements* out) {
    (void)controller;
    /* Only max_points is written; anything else in out stays as the caller left it. */
    out->max_points = 1000;
    return ORVANE_STATUS_OK;
}

/* Reads no points and does not hold count to the 1000 given by get_frame_requirements. */
static orvane_status send_frame(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

/* Slots not named here, among them create_backend and send_points, are null; discover and
   connect_controller ignore their backend argument, so they need none. */
static const orvane_plugin_api frame_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.frame",
    .plugin_version = "2.1.0",
    .controller_type = "ExampleFrame",
    .display_name = "Example Frame Plugin",
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .get_frame_requirements = get_frame_requirements,
    .send_frame = send_frame,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &frame_api; }
