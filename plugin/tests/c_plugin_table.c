/* A plugin as a C author writes it: this file is compiled as C and sees only
 * the public interface header. */
#include "orvane_plugin_api.h"

#include <string.h>

#ifdef __cplusplus
#error "this translation unit must be compiled as C"
#endif

/* Static, so the record outlives c_discover; each discovery refills this same record. */
static orvane_controller_desc c_device;

static void c_discover(void* backend, orvane_found_fn found, void* user) {
    (void)backend;
    /* Clears what an earlier discovery left, so the fields not set below read as zero. */
    memset(&c_device, 0, sizeof c_device);
    strcpy(c_device.id, "c-device-1");
    strcpy(c_device.display_name, "C device");
    c_device.max_point_rate = 30000;
    c_device.availability = ORVANE_AVAILABILITY_IDLE;
    /* user goes back to the callback untouched; it belongs to the caller. */
    found(user, &c_device);
}

/* Only its address matters: it gives each connection the same non-null handle, and since nothing
   is allocated c_destroy has nothing to free. */
static int c_handle;
/* Sums the counts of all sends and is never reset, so two sends of 100 and 50 points leave 150. */
static uint64_t c_points_received;

static void* c_connect(void* backend, const orvane_controller_desc* descriptor, void* host_controller) {
    (void)backend;
    (void)descriptor;
    (void)host_controller;
    return &c_handle;
}

static void c_destroy(void* controller) { (void)controller; }

static orvane_status c_send_points(void* controller, const orvane_plugin_point* points, uint64_t count) {
    (void)controller;
    (void)points;
    c_points_received += count;
    return ORVANE_STATUS_OK;
}

static const orvane_setting_choice c_modes[] = {{"fast", "Fast"}, {"safe", "Safe"}};
/* choice_count must match the length of c_modes, and the default must be one of its values. */
static const orvane_setting_def c_mode_setting = {
    .struct_size = sizeof(orvane_setting_def),
    .key = "mode",
    .label = "Mode",
    .description = NULL,
    .type = ORVANE_SETTING_ENUM,
    .default_value = "safe",
    .choices = c_modes,
    .choice_count = 2,
};

/* Must agree with c_setting_definition: a count of 1 for the controller scope means index 0 has a
   definition there, and any other scope has none. */
static uint32_t c_setting_count(uint32_t scope) { return scope == ORVANE_SETTING_SCOPE_CONTROLLER ? 1u : 0u; }

static const orvane_setting_def* c_setting_definition(uint32_t scope, uint32_t index) {
    return (scope == ORVANE_SETTING_SCOPE_CONTROLLER && index == 0) ? &c_mode_setting : NULL;
}

static orvane_status c_set_controller_setting(void* controller, const char* key, const char* value) {
    (void)controller;
    /* Judges the key and the presence of a value only: "mode" with "fast" gives OK, another key or
       a NULL value gives INVALID_ARGUMENT. Nothing is stored. */
    return (strcmp(key, "mode") == 0 && value != NULL) ? ORVANE_STATUS_OK : ORVANE_STATUS_INVALID_ARGUMENT;
}

/* Callbacks not named here are null by C's initializer rules. */
static const orvane_plugin_api c_table = {
    .abi_version = ORVANE_PLUGIN_ABI_VERSION,
    .struct_size = sizeof(orvane_plugin_api),
    .plugin_id = "org.example.c",
    .plugin_version = "0.1",
    .controller_type = "CDevice",
    .display_name = "C Device",
    .discover = c_discover,
    .connect_controller = c_connect,
    .destroy_controller = c_destroy,
    .send_points = c_send_points,
    .get_setting_count = c_setting_count,
    .get_setting_definition = c_setting_definition,
    .set_controller_setting = c_set_controller_setting,
};

ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &c_table; }

/* Not static, unlike the callbacks, so that code outside this file can read the tally. */
uint64_t c_plugin_points_received(void) { return c_points_received; }
