#include "plugin/plugin_api.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

namespace {

// Inside one of the host's callbacks on this thread: the locks the callback
// takes may be held here, so a callback a signal handler makes on it waits
// in the queue. Initial-exec: read from signal handlers.
thread_local __attribute__((tls_model("initial-exec"))) int callbackDepth = 0;

class InsideCallback {
public:
    InsideCallback() noexcept { ++callbackDepth; }
    ~InsideCallback() { --callbackDepth; }
    InsideCallback(const InsideCallback&) = delete;
    InsideCallback& operator=(const InsideCallback&) = delete;
};

// A signal handler may be what runs now: a signal other than the stop
// signals (which every thread of the program keeps blocked) is blocked on
// this thread, as it is while its handler runs. A thread that blocks signals
// of its own accord only has its callbacks run a moment later.
bool maybeInSignalHandler() {
    sigset_t blocked;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return true;
    for (const int stop : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&blocked, stop);
    return sigisemptyset(&blocked) == 0;
}

// Whether a callback may run now, on this thread: not when the thread is
// inside the log or another callback, nor (for `mayBeHandler`) from what
// may be a signal handler.
bool runsNow(bool mayBeHandler) {
    if (callbackDepth > 0 || log::insideLogHere()) return false;
    return !mayBeHandler || !maybeInSignalHandler();
}

// A callback that cannot run now, kept in a fixed ring without lock or
// allocation, for the "plugin-log" thread to run. Slot i takes position p
// (p % kDeferredSlots == i) when its turn is 2 * (p / kDeferredSlots) and
// is filled at that plus 1. Never destroyed, and set up before main (all
// zero): a handler may use it at any time.
enum class DeferredKind : std::uint8_t { Log, Latency, Error };
constexpr std::uint64_t kDeferredSlots = kDeferredCalls;
static_assert(kDeferredTextBytes > kEventCodeMaxBytes);
struct DeferredCall {
    std::atomic<std::uint64_t> turn;
    DeferredKind kind;
    std::int32_t level;
    std::int64_t nanoseconds;
    const void* caller;  // log: where the call came from, to name the plugin
    void* hostController;
    std::uint32_t codeBytes;  // error: the code, then the message, in text
    std::uint32_t textBytes;
    char text[kDeferredTextBytes];
};
struct DeferredRing {
    DeferredCall slots[kDeferredSlots];
    std::atomic<std::uint64_t> nextIn;
    std::uint64_t nextOut;  // the writer thread's alone
    std::atomic<std::uint64_t> leftOut;
    std::atomic<std::uint32_t> bell;  // rung for each call queued and each count that starts to wait
    std::atomic<bool> writerWaits;
    std::atomic<bool> writerStarted;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);
DeferredRing deferred;

void ringTheBell() {
    deferred.bell.fetch_add(1);
    if (deferred.writerWaits.load()) {
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&deferred.bell), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
                  0);
    }
}

std::uint32_t copyText(char* to, std::size_t room, const char* text) {
    std::size_t n = 0;
    if (text != nullptr) {
        while (n < room && text[n] != '\0') ++n;
    }
    std::memcpy(to, text != nullptr ? text : "", n);
    return static_cast<std::uint32_t>(n);
}

// Async-signal-safe. False, counted, when the ring is full.
template <class Fill>
bool queueCall(Fill fill) {
    std::uint64_t at = deferred.nextIn.load();
    for (;;) {
        DeferredCall& slot = deferred.slots[at % kDeferredSlots];
        const std::uint64_t free = 2 * (at / kDeferredSlots);
        const std::uint64_t turn = slot.turn.load();
        if (turn == free) {
            if (deferred.nextIn.compare_exchange_weak(at, at + 1)) {
                fill(slot);
                slot.turn.store(free + 1);
                ringTheBell();
                return true;
            }
        } else if (turn < free) {
            deferred.leftOut.fetch_add(1);  // the call queued a round ago is still there
            return false;
        } else {
            at = deferred.nextIn.load();
        }
    }
}

void queueLog(std::int32_t level, const char* text, const void* caller) {
    (void)queueCall([&](DeferredCall& slot) {
        slot.kind = DeferredKind::Log;
        slot.level = level;
        slot.caller = caller;
        slot.codeBytes = 0;
        slot.textBytes = copyText(slot.text, sizeof slot.text, text);
    });
}

// What the log callback keeps: the budgets of each plugin.
// Never destroyed: plugin threads may log after main returned.
struct HostLogState {
    std::mutex mutex;
    PluginLogBudget budget{1'000'000'000, kHostLogLinesPerSecond, kHostErrorLinesPerSecond, kMaxPluginsLogged};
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

void writeLine(std::int32_t level, const char* text, const std::string& pluginId) {
    const bool error = level == ORVANE_LOG_ERROR;
    std::vector<PluginLogBudget::Count> counts;
    bool pass = false;
    {
        auto& state = hostLogState();
        std::lock_guard lock(state.mutex);
        // A count that starts to wait is never due before those waiting already.
        const bool noCountWaited = !state.budget.nextDueNs();
        pass = state.budget.admit(pluginId, error, state.clock.nowNs(), counts);
        if (!pass && noCountWaited) ringTheBell();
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

void reportLatency(void* hostController, std::int64_t nanoseconds) {
    const HostControllerUse use(hostController);
    if (use.get() != nullptr) use.get()->recordLatencySample(nanoseconds);
}

void reportError(void* hostController, const char* code, const char* message) {
    const HostControllerUse use(hostController);
    if (use.get() == nullptr) return;
    const std::string safeCode = safePluginText(code, kEventCodeMaxBytes);
    const std::string safeMessage = safePluginText(message);
    use.get()->reportError(safeCode.c_str(), safeMessage.c_str());
}

// On the writer thread: the calls queued so far, in order.
void runQueuedCalls() {
    for (;;) {
        DeferredCall& slot = deferred.slots[deferred.nextOut % kDeferredSlots];
        const std::uint64_t filled = 2 * (deferred.nextOut / kDeferredSlots) + 1;
        if (slot.turn.load() != filled) break;
        const DeferredKind kind = slot.kind;
        const std::int32_t level = slot.level;
        const std::int64_t nanoseconds = slot.nanoseconds;
        const void* caller = slot.caller;
        void* hostController = slot.hostController;
        const std::string code(slot.text, std::min<std::size_t>(slot.codeBytes, kDeferredTextBytes));
        const std::string text(slot.text + code.size(),
                               std::min<std::size_t>(slot.textBytes, kDeferredTextBytes - code.size()));
        slot.turn.store(filled + 1);
        ++deferred.nextOut;
        switch (kind) {
            case DeferredKind::Log: writeLine(level, text.c_str(), pluginIdOfCode(caller)); break;
            case DeferredKind::Latency: reportLatency(hostController, nanoseconds); break;
            case DeferredKind::Error: reportError(hostController, code.c_str(), text.c_str()); break;
        }
    }
    if (const std::uint64_t lost = deferred.leftOut.exchange(0); lost > 0) {
        log::logErrorJoined("Plugin: left out", lost,
                            "callbacks made from signal handlers or inside other callbacks: more than", kDeferredSlots,
                            "waited");
    }
}

// Until the counts of the windows that ended: how long the writer may sleep.
std::optional<std::int64_t> writeDueCounts() {
    auto& state = hostLogState();
    std::vector<PluginLogBudget::Count> counts;
    std::optional<std::int64_t> wait;
    {
        std::lock_guard lock(state.mutex);
        const std::int64_t now = state.clock.nowNs();
        state.budget.takeDue(now, counts);
        if (const auto due = state.budget.nextDueNs()) wait = std::max<std::int64_t>(*due - now, 0);
    }
    writeCounts(counts);
    return wait;
}

// Runs the queued calls as they come and writes each count when its window
// ends, so a plugin that went quiet is still told of; sleeps in between.
[[noreturn]] void runTheWriter() {
    // A handler that runs on this thread queues its calls too.
    const InsideCallback inside;
    for (;;) {
        deferred.writerWaits.store(true);
        const std::uint32_t seen = deferred.bell.load();
        runQueuedCalls();
        const auto wait = writeDueCounts();
        const DeferredCall& next = deferred.slots[deferred.nextOut % kDeferredSlots];
        if (next.turn.load() == 2 * (deferred.nextOut / kDeferredSlots) + 1) continue;
        timespec timeout{};
        if (wait) {
            timeout.tv_sec = static_cast<time_t>(*wait / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(*wait % 1'000'000'000);
        }
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&deferred.bell), FUTEX_WAIT_PRIVATE, seen,
                  wait ? &timeout : nullptr, nullptr, 0);
        deferred.writerWaits.store(false);
    }
}

// Started from the host's code, never from a handler: at the host table's
// first use and at a callback's first run.
void startTheWriter() {
    if (deferred.writerStarted.load() || deferred.writerStarted.exchange(true)) return;
    // A child forked from the program has no writer: its host code starts one.
    static const int childStartsItsOwn = ::pthread_atfork(nullptr, nullptr,
                                                          [] { deferred.writerStarted.store(false); });
    (void)childStartsItsOwn;
    try {
        std::thread([] {
            platform::setCurrentThreadName("plugin-log");
            runTheWriter();
        }).detach();
    } catch (const std::system_error&) {
        deferred.writerStarted.store(false);  // tried again at the next callback
    }
}

}  // namespace

extern "C" void collectControllerDesc(void* user, const orvane_controller_desc* descriptor) {
    const HostCodeOnThread hostCode;
    if (user == nullptr || descriptor == nullptr) return;
    // From a signal handler that interrupted this very call, or one inside
    // the log: left out (the next discovery asks again), never waited for.
    if (!runsNow(false)) return;
    const InsideCallback inside;
    static_cast<std::vector<orvane_controller_desc>*>(user)->push_back(copyControllerDesc(*descriptor));
}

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
    if (!runsNow(true)) {
        queueLog(level, text, returnAddress);
        return;
    }
    startTheWriter();
    const InsideCallback inside;
    // Only the ranges taken at each load: no loader call, so a line is never
    // held up by a library that some thread is loading.
    writeLine(level, text, pluginIdOfCode(returnAddress));
}

extern "C" void hostReportLatency(void* hostController, std::int64_t nanoseconds) {
    const HostCodeOnThread hostCode;
    if (hostController == nullptr) return;
    if (!runsNow(true)) {
        (void)queueCall([&](DeferredCall& slot) {
            slot.kind = DeferredKind::Latency;
            slot.hostController = hostController;
            slot.nanoseconds = nanoseconds;
            slot.codeBytes = 0;
            slot.textBytes = 0;
        });
        return;
    }
    startTheWriter();
    const InsideCallback inside;
    reportLatency(hostController, nanoseconds);
}

extern "C" void hostReportError(void* hostController, const char* code, const char* message) {
    const HostCodeOnThread hostCode;
    if (hostController == nullptr) return;
    if (!runsNow(true)) {
        (void)queueCall([&](DeferredCall& slot) {
            slot.kind = DeferredKind::Error;
            slot.hostController = hostController;
            slot.codeBytes = copyText(slot.text, kEventCodeMaxBytes, code);
            slot.textBytes = copyText(slot.text + slot.codeBytes, sizeof slot.text - slot.codeBytes, message);
        });
        return;
    }
    startTheWriter();
    const InsideCallback inside;
    reportError(hostController, code, message);
}

const orvane_host_api* hostApi() {
    startTheWriter();
    static const orvane_host_api table{ORVANE_PLUGIN_ABI_VERSION, sizeof(orvane_host_api), &hostLog, &hostReportLatency,
                                       &hostReportError};
    return &table;
}

}  // namespace orvane::plugin
