/* A plugin whose entry opens liborvane_test_dependency.so by name, as a
 * plugin opens a library it ships (found by its RUNPATH, $ORIGIN/lib32 then
 * $ORIGIN), and gives
 * its table only when the library it got is the shipped build (value 7, not
 * the decoy's 99). orvane_test_opened_value says what it got: the value, or
 * -1 when the open failed. Identity: com.example.opener 1.0.0 OpenerLaser. */
#define _POSIX_C_SOURCE 200809L
#include "orvane_plugin_api.h"

#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

static int opened_value = -1;

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    (void)found;
    (void)user;
}
static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return NULL;
}
static void destroy_controller(void* controller) { (void)controller; }
static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api opener_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.opener",
    .plugin_version = "1.0.0",
    .controller_type = "OpenerLaser",
    .display_name = "Opener Laser",
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT int orvane_test_opened_value(void);
ORVANE_PLUGIN_EXPORT int orvane_test_opened_value(void) { return opened_value; }

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) {
    void* library = dlopen("liborvane_test_dependency.so", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return NULL;
    void* found = dlsym(library, "orvane_test_dependency_value");
    int (*value)(void) = NULL;
    if (found != NULL) memcpy(&value, &found, sizeof value);
    opened_value = value != NULL ? value() : -1;
    return opened_value == 7 ? &opener_api : NULL;
}
