/* A plugin that reports more controllers than the host keeps: discover names
 * MANY_CONTROLLERS (default 10000) controllers "many-<n>"; each connects and
 * accepts every point. Identity: com.example.many 1.0.0 ManyLaser "Many Laser".
 * With MANY_STUCK_SEND each controller's send_points accepts 20 batches, then
 * never returns; once every controller is stuck the file named by
 * ORVANE_TEST_STUCK_MARK is created, so a test knows when to stop the program.
 * With MANY_NUMBERED it takes its identity from the package folder it is
 * installed in (".../packages/<id>/<revision>/<library>"), so that copies of
 * one library are as many plugins: id, type and name <id>; the one whose id
 * is named by ORVANE_TEST_CRASHING_PLUGIN_ID starts a thread of its own in
 * create_backend that writes through a null pointer 300 ms later. */
#if defined(MANY_NUMBERED)
#define _GNU_SOURCE
#else
#define _POSIX_C_SOURCE 200809L
#endif

#include "orvane_plugin_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef MANY_CONTROLLERS
#define MANY_CONTROLLERS 10000
#endif

#if defined(MANY_STUCK_SEND)
static int stuck_controllers;

static void never_return(void) {
    if (__atomic_add_fetch(&stuck_controllers, 1, __ATOMIC_SEQ_CST) == MANY_CONTROLLERS) {
        const char* mark = getenv("ORVANE_TEST_STUCK_MARK");
        FILE* file = mark != NULL ? fopen(mark, "w") : NULL;
        if (file != NULL) fclose(file);
    }
    for (;;) pause();
}
#endif

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    for (int n = 0; n < MANY_CONTROLLERS; ++n) {
        orvane_controller_desc d;
        memset(&d, 0, sizeof d);
        snprintf(d.id, sizeof d.id, "many-%d", n);
        snprintf(d.display_name, sizeof d.display_name, "Many Laser %d", n);
        d.max_point_rate = 30000;
        d.availability = ORVANE_AVAILABILITY_IDLE;
        found(user, &d);
    }
}
static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return calloc(1, sizeof(unsigned long));
}
static void destroy_controller(void* controller) { free(controller); }
static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)points;
    (void)count;
#if defined(MANY_STUCK_SEND)
    unsigned long* sends = controller;
    if (++*sends > 20) never_return();
#else
    (void)controller;
#endif
    return ORVANE_STATUS_OK;
}

#if defined(MANY_NUMBERED)
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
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
#endif

static const orvane_plugin_api many_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
#if defined(MANY_NUMBERED)
    .struct_size = sizeof(orvane_plugin_api),
    .plugin_id = plugin_id,
    .plugin_version = "1.0.0",
    .controller_type = plugin_id,
    .display_name = plugin_id,
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
#else
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.many",
    .plugin_version = "1.0.0",
    .controller_type = "ManyLaser",
    .display_name = "Many Laser",
#endif
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) {
#if defined(MANY_NUMBERED)
    Dl_info info;
    const char* packages = dladdr(&many_api, &info) != 0 && info.dli_fname != NULL
                               ? strstr(info.dli_fname, "/packages/")
                               : NULL;
    if (packages != NULL) {
        const char* id = packages + strlen("/packages/");
        const char* end = strchr(id, '/');
        const size_t length = end != NULL ? (size_t)(end - id) : strlen(id);
        if (length > 0 && length < sizeof plugin_id) {
            memcpy(plugin_id, id, length);
            plugin_id[length] = '\0';
        }
    }
#endif
    return &many_api;
}
