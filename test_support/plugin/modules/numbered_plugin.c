/* A point plugin that takes its identity from the package folder it is
 * installed in (".../packages/<id>/<revision>/<library>"), so that copies of
 * one library are as many plugins: id <id>, version 1.0.0, type and name
 * <id>. It reports no controller. The one whose id is named by
 * ORVANE_TEST_CRASHING_PLUGIN_ID starts a thread of its own in
 * create_backend that writes through a null pointer 300 ms later. */
#define _GNU_SOURCE

#include "orvane_plugin_api.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char plugin_id[128] = "com.example.numbered";

static void* crash_later(void* unused) {
    (void)unused;
    struct timespec left = {0, 300 * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    volatile int* volatile target = NULL;
    *target = 1;
    return NULL;
}

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)host;
    (void)config;
    const char* crashing = getenv("ORVANE_TEST_CRASHING_PLUGIN_ID");
    if (crashing != NULL && strcmp(crashing, plugin_id) == 0) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, crash_later, NULL) == 0) pthread_detach(thread);
    }
    return calloc(1, 1);
}
static void destroy_backend(void* backend) { free(backend); }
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

static orvane_plugin_api numbered_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = sizeof(orvane_plugin_api),
    .plugin_id = plugin_id,
    .plugin_version = "1.0.0",
    .controller_type = plugin_id,
    .display_name = plugin_id,
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) {
    Dl_info info;
    if (dladdr(&numbered_api, &info) != 0 && info.dli_fname != NULL) {
        const char* packages = strstr(info.dli_fname, "/packages/");
        if (packages != NULL) {
            const char* id = packages + strlen("/packages/");
            const char* end = strchr(id, '/');
            const size_t length = end != NULL ? (size_t)(end - id) : strlen(id);
            if (length > 0 && length < sizeof plugin_id) {
                memcpy(plugin_id, id, length);
                plugin_id[length] = '\0';
            }
        }
    }
    return &numbered_api;
}
