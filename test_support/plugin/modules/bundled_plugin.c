/* A plugin that ships liborvane_test_bundled_library.so beside itself and
 * lets that library's own thread end the program (bundled_library.c):
 * BUNDLED_AT_LOAD needs the library (loaded with the plugin) and releases
 * the thread in create_backend; BUNDLED_LATER loads it by name with dlopen
 * in connect_controller (found by its RUNPATH $ORIGIN) and releases it there.
 * One controller, "bundled-1". */
#define _POSIX_C_SOURCE 200809L
#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>
#if defined(BUNDLED_LATER)
#include <dlfcn.h>
#endif

#if defined(BUNDLED_AT_LOAD)
#define BUNDLED_ID "com.example.bundledatload"
#define BUNDLED_TYPE "BundledAtLoad"
#define BUNDLED_NAME "Bundled At Load Plugin"
void orvane_test_bundled_release(void);
#elif defined(BUNDLED_LATER)
#define BUNDLED_ID "com.example.bundledlater"
#define BUNDLED_TYPE "BundledLater"
#define BUNDLED_NAME "Bundled Later Plugin"
#else
#error "BUNDLED_AT_LOAD or BUNDLED_LATER"
#endif

static int backend_token;

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)host;
    (void)config;
#if defined(BUNDLED_AT_LOAD)
    orvane_test_bundled_release();
#endif
    return &backend_token;
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "bundled-1");
    strcpy(desc.display_name, "Bundled laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
#if defined(BUNDLED_LATER)
    void* library = dlopen("liborvane_test_bundled_library.so", RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return NULL;
    void* release = dlsym(library, "orvane_test_bundled_release");
    if (release == NULL) return NULL;
    void (*release_fn)(void) = NULL;
    memcpy(&release_fn, &release, sizeof release_fn);
    release_fn();
#endif
    return calloc(1, sizeof(unsigned long));
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api bundled_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = BUNDLED_ID,
    .plugin_version = "1.0.0",
    .controller_type = BUNDLED_TYPE,
    .display_name = BUNDLED_NAME,
    .create_backend = create_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &bundled_api; }
