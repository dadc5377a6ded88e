/* A plugin that needs the library shipped beside it (shared_name_library.c),
 * whose name the program has loaded already: the system loader binds it to
 * the program's copy, which lacks orvane_test_shipped_only. Identity:
 * com.example.sharedname 1.0.0 SharedNameLaser "Shared Name Laser". */
#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>

int orvane_test_shipped_only(void);

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc d;
    memset(&d, 0, sizeof d);
    d.max_point_rate = orvane_test_shipped_only();
    strcpy(d.id, "shared-1");
    strcpy(d.display_name, "Shared Name Laser 1");
    found(user, &d);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return calloc(1, 8);
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.sharedname",
    .plugin_version = "1.0.0",
    .controller_type = "SharedNameLaser",
    .display_name = "Shared Name Laser",
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &api; }
