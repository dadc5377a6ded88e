/*
 * A point plugin that needs a vendor SDK shipped beside it
 * (stand_in_sdk.c) and starts it in create_backend. One controller,
 * "sdk-1", which the SDK connects, and stops the SDK in destroy_backend. Its library says version 1.0.0; a package
 * whose manifest says another version is refused after the library (and the SDK) loaded.
 * Each connect opens the SDK's device and destroy_controller closes it
 * (stand_in_sdk_device.cpp); with ORVANE_TEST_SDK_DEVICE set, send_points
 * says the controller was lost at every third call until it was connected
 * eleven times, so the program reconnects it ten times.
 */
#include "orvane_plugin_api.h"

#include <stdlib.h>
#include <string.h>

void orvane_test_sdk_start(void);
void orvane_test_sdk_stop(void);
void orvane_test_sdk_connect(void);
void* orvane_test_sdk_open_device(void);
void orvane_test_sdk_close_device(void* device);
void orvane_test_sdk_close_log(void);

struct controller {
    void* device;
    unsigned sends;
};

static const unsigned kConnects = 11;
static unsigned connects;

static int backend_token;

static void* create_backend(const orvane_host_api* host, const orvane_backend_config* config) {
    (void)host;
    (void)config;
    orvane_test_sdk_start();
    return &backend_token;
}

static void destroy_backend(void* backend) {
    (void)backend;
    orvane_test_sdk_close_log();
    orvane_test_sdk_stop();
}

static void discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    orvane_controller_desc desc;
    memset(&desc, 0, sizeof desc);
    strcpy(desc.id, "sdk-1");
    strcpy(desc.display_name, "Sdk laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

static void* connect_controller(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    orvane_test_sdk_connect();
    struct controller* controller = calloc(1, sizeof *controller);
    if (controller == NULL) return NULL;
    controller->device = orvane_test_sdk_open_device();
    ++connects;
    return controller;
}

static void destroy_controller(void* given) {
    struct controller* controller = given;
    orvane_test_sdk_close_device(controller->device);
    free(controller);
}

static orvane_status send_points(void* given, const orvane_plugin_point* points, uint64_t count) {
    struct controller* controller = given;
    (void)points;
    (void)count;
    if (controller->device != NULL && connects < kConnects && ++controller->sends % 3 == 0)
        return ORVANE_STATUS_DISCONNECTED;
    return ORVANE_STATUS_OK;
}

static const orvane_plugin_api sdk_api = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = ORVANE_PLUGIN_API_MIN_SIZE,
    .plugin_id = "com.example.sdk",
    .plugin_version = "1.0.0",
    .controller_type = "SdkLaser",
    .display_name = "Sdk Plugin",
    .create_backend = create_backend,
    .destroy_backend = destroy_backend,
    .discover = discover,
    .connect_controller = connect_controller,
    .destroy_controller = destroy_controller,
    .send_points = send_points,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &sdk_api; }
