/*
 * The binary interface between Orvane Link and a native plugin library.
 *
 * A plugin exports one function, orvane_plugin_get_api, that returns a static
 * orvane_plugin_api table; the host hands the plugin an orvane_host_api table
 * when it creates the plugin's backend. Every record is a plain C layout for
 * 64-bit targets (little-endian, natural alignment, 8-byte pointers); the
 * offsets are part of the interface and are checked below at compile time.
 *
 * Threads: calls on one backend never overlap, calls on one controller never
 * overlap, but calls on different controllers, backend calls and the two
 * setting definition calls may run at the same time on different threads.
 * The host callbacks may be called from any thread at any time.
 *
 * This header needs nothing but the C standard library; it compiles as C11
 * or later and as C++.
 */
#ifndef ORVANE_PLUGIN_API_H
#define ORVANE_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ORVANE_PLUGIN_ABI_VERSION 1u
#define ORVANE_PLUGIN_ENTRY_SYMBOL "orvane_plugin_get_api"

/* Sizes of the function table: the part every table has, and the full table. */
#define ORVANE_PLUGIN_API_MIN_SIZE 160u
#define ORVANE_PLUGIN_API_FULL_SIZE 192u
#define ORVANE_SETTING_DEF_MIN_SIZE 84u

/* Results of the status-returning slots. */
typedef int32_t orvane_status;
#define ORVANE_STATUS_OK 0
#define ORVANE_STATUS_DISCONNECTED 1
#define ORVANE_STATUS_TIMEOUT 2
#define ORVANE_STATUS_BUSY 3
#define ORVANE_STATUS_PROTOCOL 4
#define ORVANE_STATUS_INVALID_ARGUMENT 5
#define ORVANE_STATUS_INTERNAL 6

/* Setting scopes and types. */
#define ORVANE_SETTING_SCOPE_PLUGIN 0u
#define ORVANE_SETTING_SCOPE_CONTROLLER 1u
#define ORVANE_SETTING_BOOL 0
#define ORVANE_SETTING_INTEGER 1
#define ORVANE_SETTING_FLOAT 2
#define ORVANE_SETTING_STRING 3
#define ORVANE_SETTING_ENUM 4

/* Log levels of orvane_host_api.log: 2 goes to the error log, others to the info log. */
#define ORVANE_LOG_DEBUG 0
#define ORVANE_LOG_INFO 1
#define ORVANE_LOG_ERROR 2

/* Controller availability in orvane_controller_desc; other values read as unknown. */
#define ORVANE_AVAILABILITY_UNKNOWN 0
#define ORVANE_AVAILABILITY_IDLE 1
#define ORVANE_AVAILABILITY_ACTIVE 2
#define ORVANE_AVAILABILITY_BUSY 3

/* One point of both transports. */
typedef struct orvane_plugin_point {
    int16_t x;  /* -32767 .. 32767 */
    int16_t y;  /* -32767 .. 32767 */
    uint16_t r; /* 0 .. 65535 */
    uint16_t g;
    uint16_t b;
    uint16_t i;
    uint16_t u1;
    uint16_t u2;
} orvane_plugin_point;

/* Filled by get_buffer_status; the host sets both to -1 before the call. */
typedef struct orvane_buffer_status {
    int32_t fill;     /* points queued in the device */
    int32_t capacity; /* device buffer size in points */
} orvane_buffer_status;

/* Filled by get_frame_requirements; the host zeroes it before the call. */
typedef struct orvane_frame_requirements {
    uint32_t max_points;       /* most points of one send_frame; 0 is invalid */
    uint32_t preferred_points; /* 0: max_points */
    uint32_t min_points;       /* 0: the preferred length */
    int64_t latency_ns;        /* added to the frame's computed start time */
} orvane_frame_requirements;

/* One discovered controller. The host copies it and forces NULs into the last
 * byte of id, display_name and host (an id of 128 bytes reads as its first
 * 127). A controller whose id is empty, or one already reported in the same
 * discover, is left out. */
typedef struct orvane_controller_desc {
    char id[128];
    char display_name[256];
    int32_t max_point_rate;
    int32_t availability;
    uint8_t has_endpoint;
    char host[64];
    uint16_t port;
    uint8_t plugin_data[64];   /* the plugin's own bytes, never interpreted by the host */
    uint32_t plugin_data_size; /* at most 64 */
} orvane_controller_desc;

/* Passed to create_backend; valid only during the call. */
typedef struct orvane_backend_config {
    uint32_t struct_size; /* 24 */
    const char* package_dir;
    const char* library_path;
} orvane_backend_config;

/* The host's callbacks; one static table that lives for the whole process. */
typedef struct orvane_host_api {
    uint32_t abi_version; /* 1 */
    uint32_t struct_size; /* 32 */
    void (*log)(int32_t level, const char* text);
    void (*report_latency)(void* host_controller, int64_t nanoseconds);
    void (*report_error)(void* host_controller, const char* code, const char* message);
} orvane_host_api;

/* One choice of an enum setting. */
typedef struct orvane_setting_choice {
    const char* value;
    const char* label;
} orvane_setting_choice;

/* One setting definition. The host reads only its first 84 bytes. */
typedef struct orvane_setting_def {
    uint32_t struct_size; /* at least 84 */
    const char* key;
    const char* label;
    const char* description;
    int32_t type; /* ORVANE_SETTING_* */
    const char* default_value;
    const char* minimum; /* null: none */
    const char* maximum;
    const char* step;
    const orvane_setting_choice* choices;
    uint32_t choice_count;
} orvane_setting_def;

typedef void (*orvane_found_fn)(void* user, const orvane_controller_desc* descriptor);

/* The plugin's function table. Slots at offset 160 and beyond exist only when
 * struct_size covers all their 8 bytes; the host never reads a slot that does
 * not exist. The table and everything it points to must stay valid while the
 * library is loaded. */
typedef struct orvane_plugin_api {
    uint32_t abi_version; /* ORVANE_PLUGIN_ABI_VERSION */
    uint32_t struct_size; /* sizeof as the plugin built it; at least 160 */
    const char* plugin_id;
    const char* plugin_version;
    const char* controller_type;
    const char* display_name;

    void* (*create_backend)(const orvane_host_api* host, const orvane_backend_config* config);
    void (*destroy_backend)(void* backend);
    void (*refresh_backend)(void* backend);
    void (*discover)(void* backend, orvane_found_fn found, void* user);
    void* (*connect_controller)(void* backend, const orvane_controller_desc* descriptor, void* host_controller);
    void (*destroy_controller)(void* controller);
    orvane_status (*send_points)(void* controller, const orvane_plugin_point* points, uint64_t count);
    void (*set_point_rate)(void* controller, uint32_t points_per_second);
    void (*set_output_enabled)(void* controller, uint8_t enabled);
    orvane_status (*get_buffer_status)(void* controller, orvane_buffer_status* out);

    const void* property_table; /* layout left to the plugin; the host checks presence only */
    uint32_t property_count;
    void (*read_property)(void); /* never called by the host */

    orvane_status (*get_frame_requirements)(void* controller, orvane_frame_requirements* out);
    orvane_status (*send_frame)(void* controller, const orvane_plugin_point* points, uint64_t count);

    /* Tail slots. */
    uint32_t (*get_setting_count)(uint32_t scope);
    const orvane_setting_def* (*get_setting_definition)(uint32_t scope, uint32_t index);
    orvane_status (*set_plugin_setting)(void* backend, const char* key, const char* value);
    orvane_status (*set_controller_setting)(void* controller, const char* key, const char* value);
} orvane_plugin_api;

typedef const orvane_plugin_api* (*orvane_plugin_get_api_fn)(void);

#if defined(_WIN32)
#define ORVANE_PLUGIN_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define ORVANE_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define ORVANE_PLUGIN_EXPORT
#endif

/* The one symbol a plugin library exports. */
ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void);

/* The layout is the interface: a compiler that lays a record out otherwise
 * must fail here rather than talk past the host. */
#ifdef __cplusplus
#define ORVANE_PLUGIN_LAYOUT(cond, what) static_assert(cond, what)
#else
#define ORVANE_PLUGIN_LAYOUT(cond, what) _Static_assert(cond, what)
#endif

ORVANE_PLUGIN_LAYOUT(sizeof(void*) == 8, "the plugin interface is 64-bit only");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_plugin_point) == 16, "orvane_plugin_point size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, x) == 0, "orvane_plugin_point.x");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, y) == 2, "orvane_plugin_point.y");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, r) == 4, "orvane_plugin_point.r");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, g) == 6, "orvane_plugin_point.g");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, b) == 8, "orvane_plugin_point.b");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, i) == 10, "orvane_plugin_point.i");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, u1) == 12, "orvane_plugin_point.u1");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_point, u2) == 14, "orvane_plugin_point.u2");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_buffer_status) == 8, "orvane_buffer_status size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_buffer_status, fill) == 0, "orvane_buffer_status.fill");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_buffer_status, capacity) == 4, "orvane_buffer_status.capacity");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_frame_requirements) == 24, "orvane_frame_requirements size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_frame_requirements, max_points) == 0, "frame_requirements.max_points");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_frame_requirements, preferred_points) == 4, "frame_requirements.preferred");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_frame_requirements, min_points) == 8, "frame_requirements.min_points");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_frame_requirements, latency_ns) == 16, "frame_requirements.latency_ns");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_controller_desc) == 528, "orvane_controller_desc size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, id) == 0, "controller_desc.id");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, display_name) == 128, "controller_desc.display_name");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, max_point_rate) == 384, "controller_desc.max_point_rate");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, availability) == 388, "controller_desc.availability");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, has_endpoint) == 392, "controller_desc.has_endpoint");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, host) == 393, "controller_desc.host");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, port) == 458, "controller_desc.port");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, plugin_data) == 460, "controller_desc.plugin_data");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_controller_desc, plugin_data_size) == 524, "controller_desc.plugin_data_size");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_backend_config) == 24, "orvane_backend_config size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_backend_config, struct_size) == 0, "backend_config.struct_size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_backend_config, package_dir) == 8, "backend_config.package_dir");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_backend_config, library_path) == 16, "backend_config.library_path");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_host_api) == 32, "orvane_host_api size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_host_api, abi_version) == 0, "host_api.abi_version");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_host_api, struct_size) == 4, "host_api.struct_size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_host_api, log) == 8, "host_api.log");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_host_api, report_latency) == 16, "host_api.report_latency");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_host_api, report_error) == 24, "host_api.report_error");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_setting_choice) == 16, "orvane_setting_choice size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_choice, value) == 0, "setting_choice.value");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_choice, label) == 8, "setting_choice.label");

/* 88 with the record's trailing padding; the host reads 84. */
ORVANE_PLUGIN_LAYOUT(sizeof(orvane_setting_def) == 88, "orvane_setting_def size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, struct_size) == 0, "setting_def.struct_size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, key) == 8, "setting_def.key");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, label) == 16, "setting_def.label");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, description) == 24, "setting_def.description");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, type) == 32, "setting_def.type");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, default_value) == 40, "setting_def.default_value");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, minimum) == 48, "setting_def.minimum");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, maximum) == 56, "setting_def.maximum");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, step) == 64, "setting_def.step");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, choices) == 72, "setting_def.choices");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_setting_def, choice_count) == 80, "setting_def.choice_count");

ORVANE_PLUGIN_LAYOUT(sizeof(orvane_plugin_api) == 192, "orvane_plugin_api size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, abi_version) == 0, "api.abi_version");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, struct_size) == 4, "api.struct_size");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, plugin_id) == 8, "api.plugin_id");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, plugin_version) == 16, "api.plugin_version");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, controller_type) == 24, "api.controller_type");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, display_name) == 32, "api.display_name");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, create_backend) == 40, "api.create_backend");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, destroy_backend) == 48, "api.destroy_backend");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, refresh_backend) == 56, "api.refresh_backend");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, discover) == 64, "api.discover");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, connect_controller) == 72, "api.connect_controller");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, destroy_controller) == 80, "api.destroy_controller");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, send_points) == 88, "api.send_points");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, set_point_rate) == 96, "api.set_point_rate");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, set_output_enabled) == 104, "api.set_output_enabled");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, get_buffer_status) == 112, "api.get_buffer_status");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, property_table) == 120, "api.property_table");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, property_count) == 128, "api.property_count");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, read_property) == 136, "api.read_property");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, get_frame_requirements) == 144, "api.get_frame_requirements");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, send_frame) == 152, "api.send_frame");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, get_setting_count) == 160, "api.get_setting_count");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, get_setting_definition) == 168, "api.get_setting_definition");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, set_plugin_setting) == 176, "api.set_plugin_setting");
ORVANE_PLUGIN_LAYOUT(offsetof(orvane_plugin_api, set_controller_setting) == 184, "api.set_controller_setting");

#undef ORVANE_PLUGIN_LAYOUT

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_PLUGIN_API_H */
