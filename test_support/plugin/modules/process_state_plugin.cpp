// A plugin that changes what the whole process shares, as vendor SDKs do when
// their backend starts: the locale (PROCESS_STATE_LOCALE_ALL: setlocale(LC_ALL,
// ""); PROCESS_STATE_LOCALE_NUMERIC: setlocale(LC_NUMERIC, "");
// PROCESS_STATE_LOCALE_GLOBAL: std::locale::global(std::locale(""))) or the
// file-creation mask (PROCESS_STATE_UMASK: umask(0)), or lowers the soft
// limits of the stack to 64 KB and of descriptors to 256
// (PROCESS_STATE_LIMITS; once: not when the mark file says it did); or that runs the
// program its package ships beside its library, "vendor-tool", with popen
// (PROCESS_STATE_HELPER). It has one float setting, "scale", and reports no
// controller. Its id is "com.example." and the name of what it does
// ("localeall", ..., "vendorhelper"). What it did and every value it was given are appended to the
// file named by ORVANE_TEST_PROCESS_STATE_MARK, a line each.

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>

#include <new>
#include <stdexcept>
#include <string>
#include "../../locale_path_unreported.hpp"

#include "orvane_plugin_api.h"

#if defined(PROCESS_STATE_LOCALE_ALL)
#define PROCESS_STATE_NAME "localeall"
#elif defined(PROCESS_STATE_LOCALE_NUMERIC)
#define PROCESS_STATE_NAME "localenumeric"
#elif defined(PROCESS_STATE_LOCALE_GLOBAL)
#define PROCESS_STATE_NAME "localeglobal"
#elif defined(PROCESS_STATE_UMASK)
#define PROCESS_STATE_NAME "umaskzero"
#elif defined(PROCESS_STATE_LIMITS)
#define PROCESS_STATE_NAME "limits"
#else
#define PROCESS_STATE_NAME "vendorhelper"
#endif

namespace {

void mark(const std::string& line) {
    const char* path = std::getenv("ORVANE_TEST_PROCESS_STATE_MARK");
    if (path == nullptr) return;
    if (std::FILE* file = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), file);
        std::fclose(file);
    }
}

// The folder this library was loaded from.
std::string ownFolder() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&mark), &info) == 0 || info.dli_fname == nullptr) return ".";
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

[[maybe_unused]] void runHelper() {
    const std::string command = "'" + ownFolder() + "/vendor-tool' 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        mark("helper could not start");
        return;
    }
    std::string out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    mark("helper exit " + std::to_string(code) + ": " + out);
}

[[maybe_unused]] void lowerLimitsOnce() {
    const char* path = std::getenv("ORVANE_TEST_PROCESS_STATE_MARK");
    if (path != nullptr) {
        if (std::FILE* file = std::fopen(path, "r")) {
            char line[128];
            bool lowered = false;
            while (std::fgets(line, sizeof line, file) != nullptr)
                lowered = lowered || std::strcmp(line, "limits lowered\n") == 0;
            std::fclose(file);
            if (lowered) return;
        }
    }
    rlimit stack{};
    rlimit files{};
    if (::getrlimit(RLIMIT_STACK, &stack) != 0 || ::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
    stack.rlim_cur = 64 * 1024;
    files.rlim_cur = 256;
    if (::setrlimit(RLIMIT_STACK, &stack) == 0 && ::setrlimit(RLIMIT_NOFILE, &files) == 0) mark("limits lowered");
}

void* createBackend(const orvane_host_api*, const orvane_backend_config*) {
    const orvane::test::LocalePathUnreported lookup;
#if defined(PROCESS_STATE_LOCALE_ALL)
    const char* name = std::setlocale(LC_ALL, "");
    mark(std::string("locale ") + (name != nullptr ? name : "(refused)"));
#elif defined(PROCESS_STATE_LOCALE_NUMERIC)
    const char* name = std::setlocale(LC_NUMERIC, "");
    mark(std::string("locale ") + (name != nullptr ? name : "(refused)"));
#elif defined(PROCESS_STATE_LOCALE_GLOBAL)
    try {
        const std::locale user("");
        std::locale::global(user);
        mark("locale " + user.name());
    } catch (const std::runtime_error&) {
        mark("locale (refused)");
    }
#elif defined(PROCESS_STATE_UMASK)
    ::umask(0);
    mark("umask 0");
#elif defined(PROCESS_STATE_LIMITS)
    lowerLimitsOnce();
#elif defined(PROCESS_STATE_HELPER)
    runHelper();
#endif
    return new (std::nothrow) int(0);
}

void destroyBackend(void* backend) { delete static_cast<int*>(backend); }

void discover(void*, orvane_found_fn, void*) {}

void* connectController(void*, const orvane_controller_desc*, void*) { return nullptr; }

void destroyController(void*) {}

orvane_status sendPoints(void*, const orvane_plugin_point*, uint64_t) { return ORVANE_STATUS_OK; }

void setPointRate(void*, uint32_t) {}

void setOutputEnabled(void*, uint8_t) {}

const orvane_setting_def kScale = {
    ORVANE_SETTING_DEF_MIN_SIZE,
    "scale",
    "Scale",
    "How large the output is drawn.",
    ORVANE_SETTING_FLOAT,
    "0.5",
    "0",
    "1",
    "0.05",
    nullptr,
    0,
};

uint32_t settingCount(uint32_t scope) { return scope == ORVANE_SETTING_SCOPE_PLUGIN ? 1u : 0u; }

const orvane_setting_def* settingDefinition(uint32_t scope, uint32_t index) {
    return scope == ORVANE_SETTING_SCOPE_PLUGIN && index == 0 ? &kScale : nullptr;
}

orvane_status setPluginSetting(void*, const char* key, const char* value) {
    mark(std::string("set ") + key + "=" + value);
    return ORVANE_STATUS_OK;
}

orvane_plugin_api makeApi() {
    orvane_plugin_api api{};
    api.abi_version = ORVANE_PLUGIN_ABI_VERSION;
    api.struct_size = sizeof(orvane_plugin_api);
    api.plugin_id = "com.example." PROCESS_STATE_NAME;
    api.plugin_version = "1.0.0";
    api.controller_type = "ProcessState_" PROCESS_STATE_NAME;
    api.display_name = "Process State Plugin " PROCESS_STATE_NAME;
    api.create_backend = createBackend;
    api.destroy_backend = destroyBackend;
    api.discover = discover;
    api.connect_controller = connectController;
    api.destroy_controller = destroyController;
    api.send_points = sendPoints;
    api.set_point_rate = setPointRate;
    api.set_output_enabled = setOutputEnabled;
    api.get_setting_count = settingCount;
    api.get_setting_definition = settingDefinition;
    api.set_plugin_setting = setPluginSetting;
    return api;
}

const orvane_plugin_api kApi = makeApi();

}  // namespace

extern "C" ORVANE_PLUGIN_EXPORT const orvane_plugin_api* orvane_plugin_get_api(void) { return &kApi; }
