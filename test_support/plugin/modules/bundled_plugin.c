/* A plugin that ships liborvane_test_bundled_library.so beside itself and
 * lets that library's own thread end the program (bundled_library.c):
 * BUNDLED_AT_LOAD needs the library (loaded with the plugin) and releases
 * the thread in create_backend; BUNDLED_LATER loads it by name with dlopen
 * in connect_controller (found by its RUNPATH $ORIGIN) and releases it there;
 * BUNDLED_UNLOADED loads it by path in connect_controller, starts its reader
 * thread, closes it and then lets the thread run on.
 * One controller, "bundled-1". */
#define _GNU_SOURCE
#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>
#if defined(BUNDLED_LATER) || defined(BUNDLED_UNLOADED)
#include <dlfcn.h>
#endif
#if defined(BUNDLED_UNLOADED)
#include <stdio.h>
#include <unistd.h>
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
#elif defined(BUNDLED_UNLOADED)
#define BUNDLED_ID "com.example.bundledunloaded"
#define BUNDLED_TYPE "BundledUnloaded"
#define BUNDLED_NAME "Bundled Unloaded Plugin"
#else
#error "BUNDLED_AT_LOAD, BUNDLED_LATER or BUNDLED_UNLOADED"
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

#if defined(BUNDLED_UNLOADED)
/* The shipped library's thread, blocked in a read, returns into the library
 * after it is unmapped. */
static int start_reader_then_unload(void) {
    Dl_info self;
    if (dladdr(&backend_token, &self) == 0 || self.dli_fname == NULL) return -1;
    const char* slash = strrchr(self.dli_fname, '/');
    if (slash == NULL) return -1;
    char path[4096];
    const int n = snprintf(path, sizeof path, "%.*s/liborvane_test_bundled_library.so", (int)(slash - self.dli_fname),
                           self.dli_fname);
    if (n < 0 || (size_t)n >= sizeof path) return -1;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return -1;
    void* start = dlsym(library, "orvane_test_bundled_start_reader");
    if (start == NULL) return -1;
    int (*start_fn)(void) = NULL;
    memcpy(&start_fn, &start, sizeof start_fn);
    const int fd = start_fn();
    if (fd < 0 || dlclose(library) != 0) return -1;
    return write(fd, "x", 1) == 1 ? 0 : -1;
}
#endif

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
#elif defined(BUNDLED_UNLOADED)
    if (start_reader_then_unload() != 0) return NULL;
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
