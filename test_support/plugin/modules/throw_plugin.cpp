// A point plugin written in C++ with one controller ("bad-1", "Bad laser")
// whose send_points lets an exception out at its 21st call: the mistake the
// plugin guide warns of.

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "orvane_plugin_api.h"

namespace {

struct Controller {
    // Raised once per sendPoints call and never reset, so each connected controller has its own
    // count, starting at zero.
    unsigned long sends = 0;
};

// The int only gives the host a non-null handle; no function here reads it. With std::nothrow a
// failed allocation returns null instead of letting an exception out.
void* createBackend(const orvane_host_api*, const orvane_backend_config*) { return new (std::nothrow) int(0); }

void destroyBackend(void* backend) { delete static_cast<int*>(backend); }

void discover(void*, orvane_found_fn found, void* user) {
    orvane_controller_desc desc;
    // Zeroing first leaves every field not set below at zero. The descriptor is a local, so the
    // pointer given to found is valid only until discover returns.
    std::memset(&desc, 0, sizeof desc);
    std::strcpy(desc.id, "bad-1");
    std::strcpy(desc.display_name, "Bad laser");
    desc.max_point_rate = 30000;
    desc.availability = ORVANE_AVAILABILITY_IDLE;
    found(user, &desc);
}

void* connectController(void*, const orvane_controller_desc*, void*) { return new (std::nothrow) Controller; }

void destroyController(void* controller) { delete static_cast<Controller*>(controller); }

orvane_status sendPoints(void* controller, const orvane_plugin_point*, std::uint64_t) {
    // The count rises before the test: call 20 compares 20 > 20 and returns OK, call 21 compares
    // 21 > 20 and throws, as does each later call.
    if (++static_cast<Controller*>(controller)->sends > 20) throw std::runtime_error("throw plugin: send failed");
    return ORVANE_STATUS_OK;
}

void setPointRate(void*, std::uint32_t) {}

void setOutputEnabled(void*, std::uint8_t) {}

orvane_plugin_api makeApi() {
    orvane_plugin_api api;
    // Leaves the slots not assigned below null, which matters because struct_size declares the
    // full table.
    std::memset(&api, 0, sizeof api);
    api.abi_version = ORVANE_PLUGIN_ABI_VERSION;
    api.struct_size = ORVANE_PLUGIN_API_FULL_SIZE;
    api.plugin_id = "com.example.throwsend";
    api.plugin_version = "1.0.0";
    api.controller_type = "ThrowSend";
    api.display_name = "Throw Send Plugin";
    api.create_backend = createBackend;
    api.destroy_backend = destroyBackend;
    api.discover = discover;
    api.connect_controller = connectController;
    api.destroy_controller = destroyController;
    api.send_points = sendPoints;
    api.set_point_rate = setPointRate;
    api.set_output_enabled = setOutputEnabled;
    return api;
}

const orvane_plugin_api throwApi = makeApi();

}  // namespace

extern "C" ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &throwApi; }
