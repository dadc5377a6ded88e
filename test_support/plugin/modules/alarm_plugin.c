/*
 * A plugin that starts its vendor SDK (alarm_sdk.c, shipped beside it) in
 * create_backend, handing it the host's callbacks. It reports no
 * controller: the program streams to its other units while the SDK's
 * timers fire.
 */
#include "orvane_plugin_api.h"

void orvane_test_alarm_sdk_start(const orvane_host_api* host);

static int backend_token;

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)config;
    orvane_test_alarm_sdk_start(host);
    return &backend_token;
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    (void)found;
    (void)user;
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return 0;
}

static void destroy_controller(void* controller) { (void)controller; }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api alarm_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.alarm",
    .plugin_version = "1.0.0",
    .controller_type = "AlarmLaser",
    .display_name = "Alarm Plugin",
    .create_backend = create_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &alarm_api; }
