/*
 * Keeps the list of plugins that are not to be started on their own, and words the messages that
 * say why and how to end that. The list lives twice: in a small text file per store, which carries
 * a hold to later starts, and in a map of what this start was handed. A new hold goes to the file
 * only, by reading it whole, changing the list and writing it back; ending a hold changes both.
 * Questions asked during the run, such as whether to link units, are answered from the map alone.
 * One mutex covers both, so each read, change and write of the file is one step within the
 * process.
 */
#include "plugin/containment/plugin_hold.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "core/log.hpp"
#include "platform/file_replace.hpp"

namespace orvane::plugin {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHeldFileBytes = 64 * 1024;

struct HoldState {
    std::mutex mutex;
    bool listed = false;
    // store -> held at this start
    std::map<std::string, std::vector<HeldPlugin>> byStore;
};

HoldState& holdState() {
    static auto* state = new HoldState;  // read by the GUI's tasks until the process ends
    return *state;
}

fs::path heldFilePath(const std::string& storeDirectory) {
    // The bytes are taken as UTF-8 through u8string, so a non-ASCII folder name does not depend on
    // the platform's narrow encoding.
    return fs::path(std::u8string(storeDirectory.begin(), storeDirectory.end())) / ".plugin-held";
}

// Lines that do not parse are skipped one by one, so a damaged line costs only its own entry.
// Order is kept: the front is the oldest hold, which the functions that add holds rely on when the
// list is full.
std::vector<HeldPlugin> parseHeld(const std::string& text) {
    std::vector<HeldPlugin> held;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && held.size() < kMaxHeldPlugins) {
        if (line.rfind("held ", 0) != 0) continue;
        std::vector<std::string> fields;
        // Fields start at 5, just past "held ". For "held a", tab, "x.so", tab, "load", the first
        // tab is at 6, giving "a"; the next field starts at 7, and the last runs to the line's
        // end. Two tabs in a row give an empty field, so the count still tells the form of the
        // line.
        for (std::size_t at = 5;;) {
            const auto tab = line.find('\t', at);
            fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // Three fields from older programs, four with a reason.
        if ((fields.size() != 3 && fields.size() != 4) || fields[0].empty()) continue;
        // The file's fourth field is the reason, but the struct's fourth member is the note, hence
        // the empty braces. The note is not stored: it is built again at each read, so its wording
        // is that of the running program.
        HeldPlugin entry{fields[0], fields[1], fields[2], {}, fields.size() == 4 ? fields[3] : std::string()};
        entry.note = heldPluginNote(entry.pluginId, entry.call, entry.reason);
        held.push_back(std::move(entry));
    }
    return held;
}

// Tabs and line ends would split a line of the file.
std::string oneField(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

// Called with the state's mutex held.
platform::FileReplaceResult writeHeld(const std::string& storeDirectory, const std::vector<HeldPlugin>& held) {
    const fs::path path = heldFilePath(storeDirectory);
    // An empty list is kept as no file at all, which reads back as no holds.
    if (held.empty()) {
        std::error_code ec;
        fs::remove(path, ec);
        return {true, {}, 0};
    }
    std::string text;
    for (const auto& h : held) {
        text += "held " + oneField(h.pluginId) + "\t" + oneField(h.libraryPath) + "\t" + oneField(h.call);
        // Left out when empty, so such a line has three fields and reads back with an empty
        // reason.
        if (!h.reason.empty()) text += "\t" + oneField(h.reason);
        text += "\n";
    }
    platform::FileReplaceResult written = platform::replaceFileContents(path, text);
    if (!written.ok) written.error = "the list of held plugins could not be written: " + written.error;
    return written;
}

// For the callers that return nothing: the log is the only place their failed write shows.
void sayUnwritten(const platform::FileReplaceResult& written) {
    if (!written.ok) log::logError("Plugin: " + written.error);
}

// Reads the file without locking, for callers that hold the mutex already; std::mutex is not
// recursive, so they cannot go through readHeldPlugins.
std::vector<HeldPlugin> readHeldLocked(const std::string& storeDirectory) {
    if (storeDirectory.empty()) return {};
    const platform::FileReadResult read = platform::readWholeFile(heldFilePath(storeDirectory), kMaxHeldFileBytes);
    if (read.status != platform::FileReadStatus::Ok) return {};
    return parseHeld(read.contents);
}

}  // namespace

bool controllerCall(const std::string& call) {
    static const char* const calls[] = {
        "connect_controller", "set_point_rate",    "set_output_enabled",     "set_controller_setting", "send_points",
        "send_frame",         "get_buffer_status", "get_frame_requirements", "destroy_controller"};
    // "send_points (it called exit)": the slot is the first word.
    const std::string slot = call.substr(0, call.find(' '));
    return std::any_of(std::begin(calls), std::end(calls), [&](const char* c) { return slot == c; });
}

namespace {

// The rest of an end on a thread the plugin started itself (" (it called
// exit)"; empty for a crash), read from records of this build and of earlier
// ones ("its own thread"); none for an end inside a call.
std::optional<std::string> ownThreadEnd(const std::string& call) {
    for (const std::string own : {kOwnThreadCall, kOwnThreadCallBefore}) {
        if (call.rfind(own, 0) == 0) return call.substr(own.size());
    }
    return std::nullopt;
}

// Where the plugin was: "on a thread it started", else "inside" its call;
// `its` gives the call as the plugin's ("inside its connect_controller").
std::string whereItWas(const std::string& call, bool its) {
    if (const auto how = ownThreadEnd(call)) return "on a thread it started" + *how;
    return (its ? "inside its " : "inside ") + call;
}

// The slot of a call that kept faulting ("send_points (it kept faulting)"); none for any other end.
std::optional<std::string> keptFaultingIn(const std::string& call) {
    const std::string kept = kKeptFaulting;
    // The size is tested first: it keeps the subtraction after it from wrapping, and a call that
    // is nothing but the suffix does not yield an empty slot.
    if (call.size() <= kept.size() || call.compare(call.size() - kept.size(), kept.size(), kept) != 0) return {};
    return call.substr(0, call.size() - kept.size());
}

std::string howToEndTheHold(const std::string& pluginId, const std::string& call) {
    return "It is not started on its own. To end the hold: install it again, or Remove it in the Plugins window, or "
           "start the console with --enable-controller-type " +
           pluginId + (controllerCall(call) ? " (in the GUI, linking one of its units by hand also ends it)" : "") +
           ".";
}

}  // namespace

// A given reason wins, then a call that kept faulting, then where the program ended. With no
// reason, call "send_points" gives "Held: the program ended inside its send_points." followed by
// how to end the hold.
std::string heldPluginNote(const std::string& pluginId, const std::string& call, const std::string& reason) {
    std::string why = reason;
    if (const auto slot = keptFaultingIn(call); why.empty() && slot) {
        why = pluginId + " kept faulting inside its " + *slot + " (its own fault handler did not mend the fault)";
    } else if (why.empty()) {
        // On a thread of its own the plugin is the one that ended the program: named first.
        const auto how = ownThreadEnd(call);
        why = how ? pluginId + " ended the program " + whereItWas(call, true) + (how->empty() ? " (it crashed)" : "")
                  : "the program ended " + whereItWas(call, true);
    }
    return "Held: " + why + ". " + howToEndTheHold(pluginId, call);
}

// Both forms of the middle part begin with a space, since they follow the closing bracket of the
// library path directly.
std::string crashedPluginLine(const MarkedPluginCall& call, const std::string& holdError) {
    const auto slot = keptFaultingIn(call.call);
    const std::string what =
        slot ? " kept faulting inside " + *slot +
                   ": its own fault handler returned without mending the fault, again and again, and the call never "
                   "returned"
             : " was " + whereItWas(call.call, false) + " when the program last ended unexpectedly";
    // Nothing was saved here, so the line gives no way to end a hold.
    if (!holdError.empty()) {
        return "Plugin: " + call.pluginId + " (" + call.libraryPath + ")" + what +
               "; it is left out of this start, but it could not be held for the next: " + holdError;
    }
    return "Plugin: " + call.pluginId + " (" + call.libraryPath + ")" + what +
           "; it is held: no start calls it on its own until it is installed again" +
           (controllerCall(call.call) ? " (in the GUI, until one of its units is linked by hand)" : "") +
           ". Remove it in the Plugins window, or start the console with --enable-controller-type " + call.pluginId +
           " to end the hold.";
}

// The reason continues the sentence after the library path, so it must read as a predicate. The
// advice is built for the load call, which is no controller call, so linking a unit by hand is not
// offered.
std::string trialHeldLine(const std::string& pluginId, const std::string& libraryPath, const std::string& reason,
                          const std::string& holdError) {
    if (!holdError.empty()) {
        return "Plugin: " + pluginId + " (" + libraryPath + ") " + reason +
               "; it is not loaded, but it could not be held for the next start: " + holdError;
    }
    return "Plugin: " + pluginId + " (" + libraryPath + ") " + reason + "; it is held and not loaded. " +
           howToEndTheHold(pluginId, kTrialLoadCall);
}

std::vector<HeldPlugin> readHeldPlugins(const std::string& storeDirectory) {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    return readHeldLocked(storeDirectory);
}

platform::FileReplaceResult holdPlugins(const std::string& storeDirectory,
                                        const std::vector<MarkedPluginCall>& crashed) {
    if (storeDirectory.empty() || crashed.empty()) return {true, {}, 0};
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    std::vector<HeldPlugin> held = readHeldLocked(storeDirectory);
    for (const auto& c : crashed) {
        if (c.pluginId.empty()) continue;
        // The old entry goes before the size is checked: with 64 held, a plugin already among them
        // leaves 63 and pushes nobody out, while a new id drops the oldest at the front. Pushing
        // at the back makes the latest hold the newest.
        std::erase_if(held, [&](const HeldPlugin& h) { return h.pluginId == c.pluginId; });
        if (held.size() >= kMaxHeldPlugins) held.erase(held.begin());
        held.push_back({c.pluginId, c.libraryPath, c.call, heldPluginNote(c.pluginId, c.call), {}});
    }
    return writeHeld(storeDirectory, held);
}

// The map is changed even when the file has no such entry, and the file is written only when an
// entry left it.
void releaseHeldPlugin(const std::string& storeDirectory, const std::string& pluginId) {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    if (auto it = state.byStore.find(storeDirectory); it != state.byStore.end()) {
        std::erase_if(it->second, [&](const HeldPlugin& h) { return h.pluginId == pluginId; });
    }
    std::vector<HeldPlugin> held = readHeldLocked(storeDirectory);
    const auto before = held.size();
    std::erase_if(held, [&](const HeldPlugin& h) { return h.pluginId == pluginId; });
    if (held.size() != before) sayUnwritten(writeHeld(storeDirectory, held));
}

platform::FileReplaceResult holdPlugin(const std::string& storeDirectory, const HeldPlugin& entry) {
    // Unlike holdPlugins, a missing store is a failure here, because the caller asked for one
    // particular hold and must learn that it was not kept.
    if (storeDirectory.empty()) return {false, "there is no plugin store to keep the hold in", 0};
    if (entry.pluginId.empty()) return {false, "the plugin has no id", 0};
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    std::vector<HeldPlugin> held = readHeldLocked(storeDirectory);
    std::erase_if(held, [&](const HeldPlugin& h) { return h.pluginId == entry.pluginId; });
    if (held.size() >= kMaxHeldPlugins) held.erase(held.begin());
    held.push_back(entry);
    // Whatever note the caller passed is replaced, so it matches what a later read of the file
    // would build.
    held.back().note = heldPluginNote(entry.pluginId, entry.call, entry.reason);
    return writeHeld(storeDirectory, held);
}

void dropHoldsOfRemovedPlugins(const std::string& storeDirectory, const std::vector<std::string>& installedIds) {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    // One test serves the map and the file, so both lose the same ids. An empty list of installed
    // ids drops every hold of the store.
    const auto gone = [&](const HeldPlugin& h) {
        return std::find(installedIds.begin(), installedIds.end(), h.pluginId) == installedIds.end();
    };
    if (auto it = state.byStore.find(storeDirectory); it != state.byStore.end()) std::erase_if(it->second, gone);
    std::vector<HeldPlugin> held = readHeldLocked(storeDirectory);
    if (std::erase_if(held, gone) != 0) sayUnwritten(writeHeld(storeDirectory, held));
}

void rememberHeldPlugins(const std::string& storeDirectory, std::vector<HeldPlugin> held) {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    // Replaces the store's earlier list as a whole and does not touch the file.
    state.byStore[storeDirectory] = std::move(held);
}

// Returns copies, so the caller can use them without the mutex. An id held in two stores appears
// twice.
std::vector<HeldPlugin> heldPlugins() {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    std::vector<HeldPlugin> all;
    for (const auto& [store, held] : state.byStore) all.insert(all.end(), held.begin(), held.end());
    return all;
}

// Looks at every store's list in the map; a hold saved during this run does not count until it is
// handed to rememberHeldPlugins.
bool pluginHeldFromAutoLink(const std::string& typeId) {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    for (const auto& [store, held] : state.byStore) {
        for (const auto& h : held)
            if (h.pluginId == typeId) return true;
    }
    return false;
}

void releasePluginHold(const std::string& typeId) {
    std::vector<std::string> stores;
    {
        // The stores are collected in a scope of their own, because releaseHeldPlugin takes the
        // same mutex and would deadlock if it were still held. It also changes the lists this loop
        // walks.
        auto& state = holdState();
        std::lock_guard lock(state.mutex);
        for (const auto& [store, held] : state.byStore) {
            if (std::any_of(held.begin(), held.end(), [&](const HeldPlugin& h) { return h.pluginId == typeId; }))
                stores.push_back(store);
        }
    }
    for (const auto& store : stores) releaseHeldPlugin(store, typeId);
    // Logged only when the map had the hold, so linking further units of the same plugin says
    // nothing more.
    if (!stores.empty()) log::logInfo("Plugin: " + typeId + " is no longer held: one of its units was linked by hand");
}

void setHeldPluginsListed(bool listed) {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    state.listed = listed;
}

bool heldPluginsListed() {
    auto& state = holdState();
    std::lock_guard lock(state.mutex);
    return state.listed;
}

}  // namespace orvane::plugin
