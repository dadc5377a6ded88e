/*
 * A point plugin with one controller whose backend starts a thread of its own
 * in create_backend that calls the host until the process ends; the thread is
 * never joined, as a careless plugin would leave it:
 *   LOG_TICKS     a "tick" info line every 10 ms; once a controller was
 *                 connected, also report_latency and report_error with its
 *                 host_controller, even after destroy_controller;
 *   LOG_CHATTY    an info line every millisecond; after its 100th it creates
 *                 the file named by ORVANE_TEST_LOG_MARK;
 *   LOG_ONE_ERROR one error line, once that file exists.
 */
#define _POSIX_C_SOURCE 200809L

#include "orvane_plugin_api.h"

#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#if defined(LOG_TICKS)
#define LOG_ID "com.example.logticks"
#define LOG_TYPE "LogTicks"
#define LOG_NAME "Log Ticks Plugin"
#elif defined(LOG_CHATTY)
#define LOG_ID "com.example.chatty"
#define LOG_TYPE "Chatty"
#define LOG_NAME "Chatty Plugin"
#elif defined(LOG_ONE_ERROR)
#define LOG_ID "com.example.quiet"
#define LOG_TYPE "Quiet"
#define LOG_NAME "Quiet Plugin"
#else
#error "define LOG_TICKS, LOG_CHATTY or LOG_ONE_ERROR"
#endif

static _Atomic(const orvane_host_api*) host_table = NULL;
static atomic_int thread_started = 0;
/* The host_controller of the last connection, kept past its destroy_controller. */
static _Atomic(void*) last_host_controller = NULL;

static void sleep_ms(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&pause, NULL);
}

static void* caller(void* unused) {
    (void)unused;
    const orvane_host_api* host = atomic_load(&host_table);
    char line[96];
    for (unsigned long n = 1;; ++n) {
#if defined(LOG_TICKS)
        snprintf(line, sizeof line, "log thread tick %lu", n);
        host->log(ORVANE_LOG_INFO, line);
        void* controller = atomic_load(&last_host_controller);
        if (controller != NULL) {
            host->report_latency(controller, 1000000);
            if (n % 10 == 0) host->report_error(controller, "logticks.tick", "still here");
        }
        sleep_ms(10);
#elif defined(LOG_CHATTY)
        snprintf(line, sizeof line, "chatty line %lu", n);
        host->log(ORVANE_LOG_INFO, line);
        if (n == 100) {
            const char* mark = getenv("ORVANE_TEST_LOG_MARK");
            FILE* file = mark != NULL ? fopen(mark, "w") : NULL;
            if (file != NULL) fclose(file);
        }
        sleep_ms(1);
#else
        const char* mark = getenv("ORVANE_TEST_LOG_MARK");
        if (mark != NULL && access(mark, F_OK) == 0) {
            host->log(ORVANE_LOG_ERROR, "quiet plugin: the one error line");
            return NULL;
        }
        (void)line;
        (void)n;
        sleep_ms(10);
#endif
    }
    return NULL;
}

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)config;
    atomic_store(&host_table, host);
    int expected = 0;
    if (atomic_compare_exchange_strong(&thread_started, &expected, 1)) {
        pthread_t thread;
        if (pthread_create(&thread, NULL, caller, NULL) != 0) return NULL;
        pthread_detach(thread);
    }
    return calloc(1, 1);
}

static void destroy_backend(void* backend) { free(backend); }

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, LOG_TYPE "-1");
    strcpy(desc.display_name, LOG_NAME " laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    atomic_store(&last_host_controller, host_controller);
    return calloc(1, 1);
}

static void destroy_controller(void* controller) { free(controller); }

static orvane_status send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    (void)count;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api log_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = LOG_ID,
    .plugin_version = "1.0.0",
    .controller_type = LOG_TYPE,
    .display_name = LOG_NAME,
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &log_api; }
