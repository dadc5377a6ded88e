/* Broken plugins for the loader's failure paths, one per BROKEN_* definition:
 * BROKEN_NO_ENTRY exports no entry symbol, BROKEN_NULL_TABLE returns null,
 * BROKEN_WRONG_ABI returns a table of another interface version whose texts
 * live in this library, BROKEN_MISSING_DEPENDENCY needs a library that is not
 * shipped with it, BROKEN_CRASH_IN_DISCOVER aborts the process in discover, BROKEN_HANG_IN_DISCOVER logs
 * "hang plugin: inside discover" and never returns from discover. Identity: com.example.broken 1.0.0
 * BrokenLaser "Broken Laser". */
#include "orvane_plugin_api.h"

#include <stddef.h>
#include <stdlib.h>
#ifdef BROKEN_HANG_IN_DISCOVER
#include <unistd.h>
#endif

#ifdef BROKEN_MISSING_DEPENDENCY
int orvane_test_dependency_value(void);
#endif

#ifdef BROKEN_HANG_IN_DISCOVER
static const orvane_host_api* host;
static int backend_token;
static void* create_backend(const orvane_host_api* host_api, const orvane_backend_config* config) {
    (void)config;
    host = host_api;
    return &backend_token;
}
#endif

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    (void)found;
    (void)user;
#ifdef BROKEN_MISSING_DEPENDENCY
    (void)orvane_test_dependency_value();
#endif
#ifdef BROKEN_CRASH_IN_DISCOVER
    abort();
#endif
#ifdef BROKEN_HANG_IN_DISCOVER
    host->log(ORVANE_LOG_INFO, "hang plugin: inside discover");
    for (;;) pause();
#endif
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

static const orvane_plugin_api broken_api = {
#ifdef BROKEN_WRONG_ABI
    .abi_version = ORVANE_PLUGIN_ABI_VERSION + 1,
#else
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
#endif
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.broken",
    .plugin_version = "1.0.0",
    .controller_type = "BrokenLaserFromLibrary",
    .display_name = "Broken Laser From Library",
#ifdef BROKEN_HANG_IN_DISCOVER
    .create_backend = create_backend,
#endif
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

#if defined(BROKEN_NO_ENTRY)
ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api_v2(void);
ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api_v2(void) { return &broken_api; }
#elif defined(BROKEN_NULL_TABLE)
ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return (void)broken_api, NULL; }
#else
ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &broken_api; }
#endif
