/*
 * The example point plugin: the smallest useful Orvane Link plugin, and the
 * place to start writing one. It reports one controller, accepts every point
 * sent to it and counts them, and the lit ones among them. With its
 * "count_file" setting it writes both counts ("<points> <lit>") to that file,
 * so a test (or you) can watch it work.
 *
 * Everything crosses the interface in orvane_plugin_api.h: the library
 * exports orvane_plugin_get_api and nothing else; the table and its texts
 * are static, so they live as long as the library.
 */
#include "orvane_plugin_api.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/*
 * Threads: set_plugin_setting comes from the host's settings thread while
 * send_points runs on the controller's streaming thread, so the setting is
 * kept under a lock and send_points works on a copy of it.
 */
typedef struct example_backend {
    const orvane_host_api* host;
    pthread_mutex_t lock;  /* guards count_file */
    char count_file[1024]; /* empty: do not write the count */
} example_backend;

typedef struct example_controller {
    example_backend* backend;
    unsigned long long points;
    unsigned long long lit;
    long long written_at_ms; /* when the counts were last written */
} example_controller;

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)config;
    example_backend* backend = calloc(1, sizeof *backend);
    if (backend == NULL) return NULL;
    if (pthread_mutex_init(&backend->lock, NULL) != 0) {
        free(backend);
        return NULL;
    }
    backend->host = host;
    return backend;
}

static void destroy_backend(void* handle) {
    example_backend* backend = handle;
    if (backend == NULL) return;
    pthread_mutex_destroy(&backend->lock);
    free(backend);
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "example-1");
    strcpy(desc.display_name, "Example laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)descriptor;
    (void)host_controller;
    example_controller* controller = calloc(1, sizeof *controller);
    if (controller != NULL) controller->backend = backend;
    return controller;
}

static void destroy_controller(void* controller) { free(controller); }

/* Written to a temporary file first and renamed, so a reader never sees half a number. */
static void write_counts(const char* path, unsigned long long points, unsigned long long lit) {
    char temporary[1100];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE* file = fopen(temporary, "w");
    if (file == NULL) return;
    fprintf(file, "%llu %llu\n", points, lit);
    fclose(file);
    rename(temporary, path);
}

static orvane_status send_points(void* handle, const orvane_plugin_point* points, uint64_t count) {
    example_controller* controller = handle;
    controller->points += count;
    for (uint64_t n = 0; n < count; ++n) {
        if (points[n].r != 0 || points[n].g != 0 || points[n].b != 0) ++controller->lit;
    }
    /* A file write on every call would hold the streaming thread on the
       disk: the counts are written at most every 20 ms. */
    const long long now = now_ms();
    if (controller->backend != NULL && now - controller->written_at_ms >= 20) {
        char path[sizeof controller->backend->count_file];
        pthread_mutex_lock(&controller->backend->lock);
        memcpy(path, controller->backend->count_file, sizeof path);
        pthread_mutex_unlock(&controller->backend->lock);
        if (path[0] != '\0') write_counts(path, controller->points, controller->lit);
        controller->written_at_ms = now;
    }
    return ORVANE_STATUS_OK;
}

static void set_point_rate(void* controller, uint32_t points_per_second) {
    (void)controller;
    (void)points_per_second;
}

static void set_output_enabled(void* controller, uint8_t enabled) {
    (void)controller;
    (void)enabled;
}

static const orvane_setting_def count_file_setting = {
    ORVANE_SETTING_DEF_MIN_SIZE,
    "count_file",
    "Count file",
    "Where the number of received points is written; empty writes nothing.",
    ORVANE_SETTING_STRING,
    "",
    NULL,
    NULL,
    NULL,
    NULL,
    0,
};

static uint32_t get_setting_count(uint32_t scope) { return scope == ORVANE_SETTING_SCOPE_PLUGIN ? 1u : 0u; }

static const orvane_setting_def* get_setting_definition(uint32_t scope, uint32_t index) {
    return scope == ORVANE_SETTING_SCOPE_PLUGIN && index == 0 ? &count_file_setting : NULL;
}

static orvane_status set_plugin_setting(void* handle, const char* key, const char* value) {
    example_backend* backend = handle;
    if (backend == NULL || strcmp(key, "count_file") != 0) return ORVANE_STATUS_INVALID_ARGUMENT;
    if (strlen(value) >= sizeof backend->count_file) return ORVANE_STATUS_INVALID_ARGUMENT;
    pthread_mutex_lock(&backend->lock);
    strcpy(backend->count_file, value);
    pthread_mutex_unlock(&backend->lock);
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api example_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = sizeof(orvane_plugin_api),
    .plugin_id = "com.example.point",
    .plugin_version = "1.0.0",
    .controller_type = "ExamplePoint",
    .display_name = "Example Point Plugin",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
    .set_point_rate = set_point_rate,
    .set_output_enabled = set_output_enabled,
    .get_setting_count = get_setting_count,
    .get_setting_definition = get_setting_definition,
    .set_plugin_setting = set_plugin_setting,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &example_api; }
