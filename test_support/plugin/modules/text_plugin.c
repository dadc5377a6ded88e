/* A point plugin whose texts carry terminal escapes, line ends and bytes
 * that are not UTF-8: in its controller's id and name, in its log lines and
 * in report_error. It also reports a controller with an empty id and one
 * whose id fills its whole array, and on every send logs a line and reports
 * an error. Identity: com.example.text 1.0.0 TextLaser "Text Laser". */
#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>

static const orvane_host_api* host_api;

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)config;
    host_api = host;
    host->log(1, "text plugin: \x1b[2J cleared\nforged line \xff end");
    return calloc(1, 8);
}

static void destroy_backend(void* backend) { free(backend); }

static void found_one(orvane_found_fn found, void* user, const char* id, size_t id_length, const char* name) {
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    memcpy(desc.id, id, id_length);
    strcpy(desc.display_name, name);
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    static const char id[] = "tty\x1b[31m-1\xff";
    found_one(found, user, id, sizeof id - 1, "Red\x1b[31m name\nsecond line\xff");
    found_one(found, user, "", 0, "Nameless");
    char long_id[sizeof(((orvane_controller_desc*)0)->id)];
    memset(long_id, 'x', sizeof long_id);
    found_one(found, user, long_id, sizeof long_id, "Too long");
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    void** controller = calloc(1, sizeof(void*));
    if (controller != NULL) *controller = host_controller;
    return controller;
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    (void)count;
    host_api->log(2, "send \x1b[1A\x1b[K\r\xc3");
    host_api->report_error(*(void**)controller, "text\x1b[2J.code", "message\x1b]0;title\x07 and\nnewline \xff");
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api text_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.text",
    .plugin_version = "1.0.0",
    .controller_type = "TextLaser",
    .display_name = "Text Laser",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &text_api; }
