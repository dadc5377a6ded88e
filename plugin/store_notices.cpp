#include "plugin/store_notices.hpp"

#include "core/registry/plugin_directories.hpp"
#include "core/registry/store_state.hpp"

namespace orvane::plugin {

std::string withReinstallWayOut(const std::string& reason) {
    if (reason.empty()) return kReinstallWayOut;
    const char last = reason.back();
    return reason + (last == '.' || last == '!' || last == '?' ? " " : ". ") + kReinstallWayOut;
}

std::string unusableStoreStateText(const std::string& storeDirectory) {
    const std::string store = core::normalizePath(storeDirectory);
    return "the plugin store's state file " + core::stateFilePath(store) +
           " is invalid or unreadable; no plugin is loaded from " + store +
           " (the file is left as it is). Repair it or move it aside, then restart.";
}

std::optional<std::string> unusableStoreStateNotice(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return std::nullopt;
    bool valid = false;
    (void)core::readStoreState(core::normalizePath(storeDirectory), &valid);
    if (valid) return std::nullopt;
    return unusableStoreStateText(storeDirectory);
}

}  // namespace orvane::plugin
