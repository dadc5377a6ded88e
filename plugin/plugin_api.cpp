#include "plugin/plugin_api.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "platform/clock.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/thread_name.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/program_descriptors.hpp"
#include "plugin/host_controllers.hpp"
#include "plugin/plugin_controller.hpp"
#include "plugin/plugin_text.hpp"
#include "plugin/setting_definitions.hpp"

namespace orvane::plugin {

namespace {

// A tail slot exists when struct_size covers all 8 of its bytes.
bool slotExists(const orvane_plugin_api* api, std::size_t offset) {
    return api != nullptr && offset + 8 <= api->struct_size;
}

bool missingText(const char* text) { return text == nullptr || text[0] == '\0'; }

std::int16_t toCoordinate(float v) {
    if (!std::isfinite(v)) return 0;
    const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(scaled);  // truncation toward zero
}

std::uint16_t toChannel(float v) {
    if (!std::isfinite(v)) return 0;
    const float scaled = std::clamp(v, 0.0f, 1.0f) * 65535.0f;
    return static_cast<std::uint16_t>(scaled);
}

}  // namespace

decltype(orvane_plugin_api::get_setting_count) settingCountSlot(const orvane_plugin_api* api) {
    return slotExists(api, offsetof(orvane_plugin_api, get_setting_count)) ? api->get_setting_count : nullptr;
}

decltype(orvane_plugin_api::get_setting_definition) settingDefinitionSlot(const orvane_plugin_api* api) {
    return slotExists(api, offsetof(orvane_plugin_api, get_setting_definition)) ? api->get_setting_definition : nullptr;
}

decltype(orvane_plugin_api::set_plugin_setting) pluginSettingSlot(const orvane_plugin_api* api) {
    return slotExists(api, offsetof(orvane_plugin_api, set_plugin_setting)) ? api->set_plugin_setting : nullptr;
}

decltype(orvane_plugin_api::set_controller_setting) controllerSettingSlot(const orvane_plugin_api* api) {
    return slotExists(api, offsetof(orvane_plugin_api, set_controller_setting)) ? api->set_controller_setting : nullptr;
}

bool usesFrameTransport(const orvane_plugin_api* api) {
    return api != nullptr && api->get_frame_requirements != nullptr && api->send_frame != nullptr;
}

namespace {

std::string checkPluginApi(const orvane_plugin_api* api) {
    if (api == nullptr) return "returned a null API table";
    if (api->abi_version != ORVANE_PLUGIN_ABI_VERSION) {
        return "ABI version mismatch (plugin=" + std::to_string(api->abi_version) +
               ", host=" + std::to_string(ORVANE_PLUGIN_ABI_VERSION) + ")";
    }
    if (api->struct_size < ORVANE_PLUGIN_API_MIN_SIZE) {
        return "API table is smaller than the required transport interface";
    }
    if (missingText(api->plugin_id)) return "missing plugin_id";
    if (missingText(api->plugin_version)) return "missing plugin_version";
    if (missingText(api->controller_type)) return "missing controller_type";
    if (missingText(api->display_name)) return "missing display_name";
    if (api->discover == nullptr) return "missing discover()";
    if (api->connect_controller == nullptr) return "missing connect_controller()";
    if (api->destroy_controller == nullptr) return "missing destroy_controller()";
    const bool hasRequirements = api->get_frame_requirements != nullptr;
    const bool hasSendFrame = api->send_frame != nullptr;
    if (hasRequirements != hasSendFrame) return "must provide both get_frame_requirements() and send_frame()";
    if (api->send_points == nullptr && !hasRequirements) {
        return "missing send_points() or get_frame_requirements()+send_frame()";
    }
    if (api->property_count != 0 && api->property_table == nullptr) {
        return "declared properties without a property table";
    }
    if (api->property_count != 0 && api->read_property == nullptr) return "declared properties without read_property()";

    const bool hasCount = settingCountSlot(api) != nullptr;
    const bool hasDefinition = settingDefinitionSlot(api) != nullptr;
    if (hasCount != hasDefinition) return "settings must provide both definition callbacks";
    if (!hasCount) return {};
    std::string error;
    const auto pluginScope = readSettingDefinitions(api, SettingScope::Plugin, &error);
    if (!error.empty()) return "invalid plugin settings: " + error;
    const auto controllerScope = readSettingDefinitions(api, SettingScope::Controller, &error);
    if (!error.empty()) return "invalid controller settings: " + error;
    if (!pluginScope.empty() && pluginSettingSlot(api) == nullptr) {
        return "declared plugin settings without set_plugin_setting()";
    }
    if (!controllerScope.empty() && controllerSettingSlot(api) == nullptr) {
        return "declared controller settings without set_controller_setting()";
    }
    return {};
}

}  // namespace

std::string validatePluginApi(const orvane_plugin_api* api) {
    std::string error = checkPluginApi(api);
    if (error.empty()) rememberPluginLibrary(api);
    return error;
}

orvane_plugin_point toPluginPoint(const core::LaserPoint& p) {
    return {toCoordinate(p.x), toCoordinate(p.y), toChannel(p.r),  toChannel(p.g),
            toChannel(p.b),    toChannel(p.i),    toChannel(p.u1), toChannel(p.u2)};
}

void toPluginPoints(const std::vector<core::LaserPoint>& in, std::vector<orvane_plugin_point>& out) {
    out.resize(in.size());
    for (std::size_t k = 0; k < in.size(); ++k) out[k] = toPluginPoint(in[k]);
}

std::string_view pluginStatusCode(std::int32_t status) {
    switch (status) {
        case ORVANE_STATUS_OK: return "ok";
        case ORVANE_STATUS_DISCONNECTED: return "disconnected";
        case ORVANE_STATUS_TIMEOUT: return "timeout";
        case ORVANE_STATUS_BUSY: return "busy";
        case ORVANE_STATUS_PROTOCOL: return "protocol";
        case ORVANE_STATUS_INVALID_ARGUMENT: return "invalid_argument";
        case ORVANE_STATUS_INTERNAL: return "internal";
        default: return "unknown";
    }
}

std::string_view pluginStatusText(std::int32_t status) {
    switch (status) {
        case ORVANE_STATUS_OK: return "ok";
        case ORVANE_STATUS_DISCONNECTED: return "disconnected";
        case ORVANE_STATUS_TIMEOUT: return "timeout";
        case ORVANE_STATUS_BUSY: return "busy";
        case ORVANE_STATUS_PROTOCOL: return "protocol";
        case ORVANE_STATUS_INVALID_ARGUMENT: return "invalid argument";
        case ORVANE_STATUS_INTERNAL: return "internal error";
        default: return "unknown error";
    }
}

orvane_controller_desc copyControllerDesc(const orvane_controller_desc& reported) {
    orvane_controller_desc copy;
    std::memcpy(&copy, &reported, sizeof(copy));
    // An id that fills its array reads as its first 127 bytes, as the
    // interface promises; two that share them are one id to the discovery.
    copy.id[sizeof(copy.id) - 1] = '\0';
    copy.display_name[sizeof(copy.display_name) - 1] = '\0';
    copy.host[sizeof(copy.host) - 1] = '\0';
    copy.plugin_data_size = std::min<std::uint32_t>(copy.plugin_data_size, sizeof(copy.plugin_data));
    return copy;
}

int descriptorAvailability(const orvane_controller_desc& descriptor) {
    const std::int32_t a = descriptor.availability;
    return (a >= ORVANE_AVAILABILITY_IDLE && a <= ORVANE_AVAILABILITY_BUSY) ? a : ORVANE_AVAILABILITY_UNKNOWN;
}

std::string descriptorText(const char* text, std::size_t capacity) {
    const void* end = std::memchr(text, '\0', capacity);
    return safePluginText(std::string_view(
        text, end != nullptr ? static_cast<std::size_t>(static_cast<const char*>(end) - text) : capacity));
}

std::string pluginText(const char* text) { return safePluginText(text); }

bool usableControllerId(const std::string& pluginId, const orvane_controller_desc& descriptor) {
    if (descriptor.id[0] != '\0') return true;
    // Discovery asks every 200 ms: each controller is named once per process.
    static std::mutex mutex;
    static std::set<std::string> named;
    const std::string name = descriptorText(descriptor.display_name, sizeof(descriptor.display_name));
    {
        std::lock_guard lock(mutex);
        if (named.size() >= kMaxRefusedIdsNamed || !named.insert(pluginId + '\n' + name).second) return false;
    }
    log::logErrorJoined("Plugin:", pluginId, "reported a controller with an empty id; left out:", "\"" + name + "\"");
    return false;
}

extern "C" void collectControllerDesc(void* user, const orvane_controller_desc* descriptor) {
    const HostCodeOnThread hostCode;
    if (user == nullptr || descriptor == nullptr) return;
    static_cast<std::vector<orvane_controller_desc>*>(user)->push_back(copyControllerDesc(*descriptor));
}

namespace {

// What the log callback keeps: the budgets and the thread that writes the
// counts of windows that ended in silence.
// Never destroyed: plugin threads may log after main returned.
struct HostLogState {
    std::mutex mutex;
    std::condition_variable countWaits;
    PluginLogBudget budget{1'000'000'000, kHostLogLinesPerSecond, kHostErrorLinesPerSecond, kMaxPluginsLogged};
    bool writerStarted = false;
    // Real time, not the clock seam: the writer thread outlives any test's
    // clock, and the budgets hold for the whole process.
    platform::SteadyClock clock;
};

HostLogState& hostLogState() {
    static auto* state = new HostLogState;
    return *state;
}

void writeCounts(const std::vector<PluginLogBudget::Count>& counts) {
    for (const auto& c : counts) {
        const std::string line = "Plugin " + (c.pluginId.empty() ? std::string("(unknown)") : c.pluginId) + ": " +
                                 std::to_string(c.leftOut) + (c.error ? " error lines" : " log lines") +
                                 " left out (more than " +
                                 std::to_string(c.error ? kHostErrorLinesPerSecond : kHostLogLinesPerSecond) +
                                 " a second)";
        if (c.error) {
            log::logError(line);
        } else {
            log::logInfo(line);
        }
    }
}

// Writes each count when its window ends, so a plugin that went quiet is
// still told of; sleeps while no count waits.
void writeCountsWhenDue(HostLogState& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
        const auto due = state.budget.nextDueNs();
        if (!due) {
            state.countWaits.wait(lock);
            continue;
        }
        const std::int64_t now = state.clock.nowNs();
        if (now < *due) {
            state.countWaits.wait_for(lock, std::chrono::nanoseconds(*due - now));
            continue;
        }
        std::vector<PluginLogBudget::Count> counts;
        state.budget.takeDue(now, counts);
        lock.unlock();
        writeCounts(counts);
        lock.lock();
    }
}

// Under the state's mutex, when a line was left out.
void startCountWriterLocked(HostLogState& state) {
    if (state.writerStarted) return;
    state.writerStarted = true;
    try {
        std::thread([&state] {
            platform::setCurrentThreadName("plugin-log");
            writeCountsWhenDue(state);
        }).detach();
        // No thread: the next line of any plugin still writes the counts.
        // NOLINTNEXTLINE(bugprone-empty-catch)
    } catch (const std::system_error&) {
    }
}

}  // namespace

void rememberPluginLibrary(const orvane_plugin_api* api) {
    if (api == nullptr || api->plugin_id == nullptr) return;
    const auto library = platform::loadedImageHolding(api);
    // A table in the host's own image (a test's) names no library.
    if (!library || library->holds(reinterpret_cast<std::uintptr_t>(&hostLog))) return;
    rememberPluginCode({}, pluginText(api->plugin_id), library->path, library->base, library->codeSegments);
}

extern "C" __attribute__((noinline)) void hostLog(std::int32_t level, const char* text) {
    const HostCodeOnThread hostCode;
    if (text == nullptr) return;
    const void* returnAddress = __builtin_return_address(0);
    const bool error = level == ORVANE_LOG_ERROR;
    // Only the ranges taken at each load: no loader call, so a line is never
    // held up by a library that some thread is loading.
    const std::string pluginId = pluginIdOfCode(returnAddress);
    std::vector<PluginLogBudget::Count> counts;
    bool pass = false;
    {
        auto& state = hostLogState();
        std::lock_guard lock(state.mutex);
        // A count that starts to wait is never due before those waiting already.
        const bool noCountWaited = !state.budget.nextDueNs();
        pass = state.budget.admit(pluginId, error, state.clock.nowNs(), counts);
        if (!pass && noCountWaited) {
            startCountWriterLocked(state);
            state.countWaits.notify_one();
        }
    }
    writeCounts(counts);
    if (!pass) return;
    const std::string line = safePluginText(text);
    if (error) {
        log::logError(line);
    } else {
        log::logInfo(line);
    }
}

extern "C" void hostReportLatency(void* hostController, std::int64_t nanoseconds) {
    const HostCodeOnThread hostCode;
    const HostControllerUse use(hostController);
    if (use.get() != nullptr) use.get()->recordLatencySample(nanoseconds);
}

extern "C" void hostReportError(void* hostController, const char* code, const char* message) {
    const HostCodeOnThread hostCode;
    const HostControllerUse use(hostController);
    if (use.get() == nullptr) return;
    const std::string safeCode = safePluginText(code, kEventCodeMaxBytes);
    const std::string safeMessage = safePluginText(message);
    use.get()->reportError(safeCode.c_str(), safeMessage.c_str());
}

const orvane_host_api* hostApi() {
    static const orvane_host_api table{ORVANE_PLUGIN_ABI_VERSION, sizeof(orvane_host_api), &hostLog, &hostReportLatency,
                                       &hostReportError};
    return &table;
}

}  // namespace orvane::plugin
