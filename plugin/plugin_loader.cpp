#include "plugin/plugin_loader.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/log.hpp"
#include "core/registry/plugin_directories.hpp"
#include "core/registry/store_state.hpp"
#include "platform/dynamic_library.hpp"
#include "platform/live_wait.hpp"
#include "plugin/containment/plugin_call.hpp"
#include "plugin/containment/plugin_call_marker.hpp"
#include "plugin/containment/plugin_code_ranges.hpp"
#include "plugin/containment/plugin_hold.hpp"
#include "plugin/containment/port_holder_names.hpp"
#include "plugin/containment/trial_load.hpp"
#include "plugin/live_settings.hpp"
#include "plugin/plugin_api.hpp"
#include "plugin/plugin_delegate_manager.hpp"
#include "plugin/plugin_status.hpp"
#include "plugin/store_notices.hpp"

namespace orvane::plugin {

namespace {

// The package's identity with the state it ends in, in one step: a plugin
// that is held or fails is never shown as loaded on its way there.
PluginIdentity manifestIdentity(const InstalledPackage& package) {
    const PluginManifest& m = package.manifest;
    return {m.id,
            m.version,
            m.controllerType,
            m.name,
            m.vendor,
            m.description,
            package.revisionDir,
            package.sha256,
            resolveDocumentPath(package, m.readme),
            resolveDocumentPath(package, m.license)};
}

void recordManifest(const std::string& library, const InstalledPackage& package, PluginState state,
                    const std::string& message) {
    setPluginRecord(library, manifestIdentity(package), state, message);
}

// Every plugin that does not load is named once in the log, with its path.
void logLoadFailure(const std::string& library, const std::string& reason) {
    log::logError("Plugin: failed to load " + library + ": " + reason);
}

std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string normalizePluginPath(const std::string& path) { return core::normalizePath(path); }

std::optional<std::string> resolveDocumentPath(const InstalledPackage& package,
                                               const std::optional<std::string>& relativePath) {
    if (!relativePath) return std::nullopt;
    return normalizePluginPath(joinPath(package.revisionDir, {*relativePath}));
}

namespace {

// What the load's plugin code gave, written on the thread that ran it.
struct LoadOutcome {
    std::shared_ptr<LoadedPlugin> plugin;
    std::string error;
    PluginState state = PluginState::FailedToLoad;
    std::string tableType;
    std::string tableName;
    bool tableRejected = false;                          // validatePluginApi refused the table
    std::optional<std::uint32_t> otherInterfaceVersion;  // the table's, when it is not ours
    std::optional<platform::DynamicLibrary::SearchPathOnly>
        searchPathOnly;  // a needed library only LD_LIBRARY_PATH has
    // A library the package ships under a name the program had loaded already.
    std::optional<platform::DynamicLibrary::SharedName> sharedName;
};

// The library's load, its entry function and the table's checks (which read
// the setting definitions): all the plugin code a load runs.
void loadLibraryCalls(const InstalledPackage& package, const std::string& library, LoadOutcome& out) {
    const PluginManifest& manifest = package.manifest;
    platform::DynamicLibrary dynamicLibrary;
    // Kept or refused: a library loaded here (or one it needs, loaded before
    // it) may stay in the process after its close, and its destructors and
    // exit handlers would then run in the program's exit. The program ends as
    // it does with a plugin loaded.
    notePluginLibraryLoaded();
    // From here its code may hold a port the program needs.
    notePluginForPortHolders(manifest.id);
    bool opened = false;
    {
        // Its constructors (and those of the libraries its package ships) are
        // its code: what they open and the threads they start are its own.
        const PluginCodeOnThread pluginCode;
        opened = dynamicLibrary.openFromOwnFolder(library);
    }
    if (!opened) {
        out.error = dynamicLibrary.error();
        out.searchPathOnly = dynamicLibrary.searchPathOnly();
        out.sharedName = dynamicLibrary.sharedName();
        return;
    }
    auto entry = reinterpret_cast<orvane_plugin_get_api_fn>(dynamicLibrary.symbol(ORVANE_PLUGIN_ENTRY_SYMBOL));
    if (entry == nullptr) {
        dynamicLibrary.close();
        out.state = PluginState::NotAPlugin;
        out.error = "Missing orvane_plugin_get_api symbol";
        return;
    }
    // From here its code is known: what its own threads do is named after it,
    // and its log lines are counted against it.
    bool rememberedHere = false;
    if (const auto image = platform::loadedImageHolding(reinterpret_cast<const void*>(entry))) {
        rememberedHere = !pluginCodeRemembered(image->base);
        rememberPluginCode(storeOfRevision(package.revisionDir), manifest.id, library, image->base,
                           image->codeSegments);
    }
    // So are the libraries its package holds, loaded with it or later.
    rememberPackageFolder(storeOfRevision(package.revisionDir), manifest.id, library, package.revisionDir);
    // Every way out that closes the library forgets its code first: a library
    // loaded there later would be named after this one.
    struct ForgetUnlessKept {
        platform::DynamicLibrary& dynamicLibrary;
        const std::string& path;
        bool forget;
        ~ForgetUnlessKept() {
            if (!dynamicLibrary.isOpen()) return;
            if (forget) forgetPluginCode(path);
            dynamicLibrary.close();
        }
    } forgetUnlessKept{dynamicLibrary, library, rememberedHere};
    const orvane_plugin_api* table = nullptr;
    {
        PluginSlotHere slot("orvane_plugin_get_api");
        table = callPluginSlot("orvane_plugin_get_api", entry);
    }
    const std::string error = validatePluginApi(table);
    if (!error.empty()) {
        // The table's texts live in the library: copy them before it goes.
        out.tableType = table != nullptr ? pluginText(table->controller_type) : std::string();
        out.tableName = table != nullptr ? pluginText(table->display_name) : std::string();
        out.state = PluginState::ValidationFailed;
        out.tableRejected = true;
        if (table != nullptr && table->abi_version != ORVANE_PLUGIN_ABI_VERSION)
            out.otherInterfaceVersion = table->abi_version;
        out.error = error;
        return;
    }
    if (manifest.id != table->plugin_id || manifest.version != table->plugin_version ||
        manifest.controllerType != table->controller_type || manifest.name != table->display_name) {
        out.state = PluginState::ValidationFailed;
        out.error = "Native identity does not match manifest.json";
        return;
    }

    auto plugin = std::make_shared<LoadedPlugin>();
    plugin->handle = dynamicLibrary.release();
    plugin->api = table;
    plugin->pluginId = table->plugin_id;
    plugin->pluginVersion = table->plugin_version;
    plugin->controllerType = table->controller_type;
    plugin->displayName = table->display_name;
    plugin->vendor = manifest.vendor;
    plugin->description = manifest.description;
    plugin->packageDir = package.revisionDir;
    plugin->libraryPath = library;
    plugin->sha256 = package.sha256;
    plugin->readmePath = resolveDocumentPath(package, manifest.readme);
    plugin->licensePath = resolveDocumentPath(package, manifest.license);
    // The live plugin keeps its setting definitions for the lists: plugin code too.
    registerLivePlugin(plugin);
    out.plugin = std::move(plugin);
}

constexpr const char* kNotLoadedStopping = "Not loaded: the program is stopping";

// A library that did not pass its trial load is held and never loaded here.
void holdAfterTrial(const InstalledPackage& package, const std::string& library, const TrialOutcome& trial) {
    const PluginManifest& manifest = package.manifest;
    const std::string reason = trialHoldReason(trial);
    const std::string store = storeOfRevision(package.revisionDir);
    const auto saved = holdPlugin(store, {manifest.id, library, kTrialLoadCall, {}, reason});
    log::logError(trialHeldLine(manifest.id, library, reason, saved.ok ? std::string() : saved.error));
    recordManifest(library, package, PluginState::Held, heldPluginNote(manifest.id, kTrialLoadCall, reason));
}

// No verdict on the library: left out of this start, tried again at the next.
void leaveOutUnchecked(const InstalledPackage& package, const std::string& library, const TrialOutcome& trial) {
    log::logError(trialNotCheckedLine(package.manifest.id, library, trial.detail));
    recordManifest(library, package, PluginState::FailedToLoad, "Not loaded: could not be checked: " + trial.detail);
}

// A load in this process that did not return: the library's constructor may
// keep the system loader's lock for good, so every later load would wait on
// it. Set once; read by the loader and by the programs' exits.
struct LoadLeftBehind {
    std::atomic<bool> set{false};
    std::mutex mutex;
    std::string pluginId;
};

LoadLeftBehind& loadLeftBehind() {
    static auto* state = new LoadLeftBehind;  // never destroyed: read at the exit
    return *state;
}

std::optional<std::string> loadLeftBehindBy() {
    auto& state = loadLeftBehind();
    if (!state.set.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(state.mutex);
    return state.pluginId;
}

void noteLoadLeftBehind(const std::string& pluginId) {
    auto& state = loadLeftBehind();
    std::lock_guard lock(state.mutex);
    if (state.set.load(std::memory_order_relaxed)) return;
    state.pluginId = pluginId;
    state.set.store(true, std::memory_order_release);
}

std::string stillLoadingReason(const std::string& pluginId) { return pluginId + "'s library is still loading"; }

// The load was judged hung in this program after it passed its trial: its
// own constructor hung here. Held, so the next start does not load it.
void holdHungLoad(const InstalledPackage& package, const std::string& library, platform::HangVerdict hang) {
    const PluginManifest& manifest = package.manifest;
    const std::string reason = "its load did not return in the program: " +
                               hangText(hang, std::chrono::milliseconds(kPluginLoadCallMs));
    const auto saved = holdPlugin(storeOfRevision(package.revisionDir),
                                  {manifest.id, library, kTrialLoadCall, {}, reason});
    log::logError(trialHeldLine(manifest.id, library, reason, saved.ok ? std::string() : saved.error));
    recordManifest(library, package, PluginState::Held, heldPluginNote(manifest.id, kTrialLoadCall, reason));
}

// Loads a library whose trial load passed.
std::shared_ptr<LoadedPlugin> loadTriedPlugin(const InstalledPackage& package) {
    const PluginManifest& manifest = package.manifest;
    const std::string library = normalizePluginPath(package.entrypointPath);

    // A library whose load or entry never returns holds neither the program
    // nor the registry's scan: it is left behind and named. Judged by what
    // the loading thread does, so a working load on a busy machine is not.
    auto outcome = std::make_shared<LoadOutcome>();
    const platform::HangRule rule = platform::HangRule::within(std::chrono::milliseconds(kPluginLoadCallMs));
    platform::HangVerdict verdict = platform::HangVerdict::Working;
    PluginWait wait;
    wait.hangRule = &rule;
    wait.verdict = &verdict;
    const PluginCallOutcome call = callPluginWithin({manifest.id, library, storeOfRevision(package.revisionDir)},
                                                    "load", {}, wait, [package, library, outcome] {
                                                        loadLibraryCalls(package, library, *outcome);
                                                    });
    if (call == PluginCallOutcome::LeftBehind) {
        noteLoadLeftBehind(manifest.id);
        // Cut short by the stop, it is no evidence against the plugin.
        if (verdict != platform::HangVerdict::Working) {
            holdHungLoad(package, library, verdict);
        } else {
            recordManifest(library, package, PluginState::FailedToLoad, kNotLoadedStopping);
        }
        return nullptr;
    }
    if (call != PluginCallOutcome::Returned) {
        recordManifest(library, package, PluginState::FailedToLoad, kNotLoadedStopping);
        return nullptr;
    }
    if (!outcome->plugin) {
        // The cause with the way out that works: installing again only where
        // the installed copy may be damaged.
        const bool damaged =
            !installedRevisionDamage(storeOfRevision(package.revisionDir), manifest.id, package.revision, true).empty();
        const std::string reason = loadFailureText({library, normalizePluginPath(package.revisionDir), outcome->error,
                                                    outcome->state != PluginState::FailedToLoad,
                                                    outcome->otherInterfaceVersion, damaged, outcome->searchPathOnly,
                                                    outcome->sharedName});
        if (outcome->tableRejected) {
            log::logError("Plugin: " + library + " " + reason);
            // The table's own texts, where it has them, over the manifest's.
            PluginIdentity identity = manifestIdentity(package);
            if (!outcome->tableType.empty()) identity.controllerType = outcome->tableType;
            if (!outcome->tableName.empty()) identity.name = outcome->tableName;
            setPluginRecord(library, identity, PluginState::ValidationFailed, reason);
            return nullptr;
        }
        logLoadFailure(library, reason);
        recordManifest(library, package, outcome->state, reason);
        return nullptr;
    }
    std::shared_ptr<LoadedPlugin> plugin = outcome->plugin;
    log::logInfo("Plugin: loaded \"" + plugin->displayName + "\" (type=" + plugin->controllerType +
                 ", api=" + std::to_string(plugin->api->abi_version) + ", transport=" +
                 (usesFrameTransport(plugin->api) ? "frame" : "point") + ") from " + fileNameOf(library));
    publishLoadedPlugin(plugin);
    return plugin;
}

// Not loaded in this start, because an earlier load was left behind.
void leaveOutBehindHungLoad(const InstalledPackage& package, const std::string& library, const std::string& hungId) {
    recordManifest(library, package, PluginState::FailedToLoad, "Not loaded this start: " + stillLoadingReason(hungId));
}

// Names the plugins left out behind a load that was left behind, once.
void nameLeftOut(const std::vector<std::string>& ids, const std::string& hungId) {
    if (ids.empty()) return;
    std::string names;
    for (const auto& id : ids) names += (names.empty() ? "" : ", ") + id;
    log::logError("Plugin: " + names + " not loaded this start: " + stillLoadingReason(hungId));
}

}  // namespace

std::shared_ptr<LoadedPlugin> loadNativePlugin(const InstalledPackage& package) {
    const std::string library = normalizePluginPath(package.entrypointPath);
    const TrialOutcome trial =
        trialLoadLibraries({library}, kTrialLoadBound, &pluginStopInterrupt(), {package.revisionDir}).front();
    if (trial.result == TrialResult::Cancelled) {
        recordManifest(library, package, PluginState::FailedToLoad, kNotLoadedStopping);
        return nullptr;
    }
    if (trial.result == TrialResult::NotChecked) {
        leaveOutUnchecked(package, library, trial);
        return nullptr;
    }
    if (trial.result != TrialResult::Passed) {
        holdAfterTrial(package, library, trial);
        return nullptr;
    }
    if (const auto hungId = loadLeftBehindBy()) {
        leaveOutBehindHungLoad(package, library, *hungId);
        nameLeftOut({package.manifest.id}, *hungId);
        return nullptr;
    }
    return loadTriedPlugin(package);
}

PluginLoader::PluginLoader(Registrar registrar) : registrar_(std::move(registrar)) {}

void PluginLoader::loadPluginsFromDirectory(const std::string& directory) {
    if (directory.empty()) return;
    const std::string store = normalizePluginPath(directory);
    bool valid = false;
    (void)core::readStoreState(store, &valid);
    if (!valid) log::logError("Plugin: " + unusableStoreStateText(store));
    const std::vector<MarkedPluginCall> crashed = takeCrashedPluginCalls(store);
    // The hold outlives this start: no later start calls the plugin on its own. Said once saved.
    const auto saved = holdPlugins(store, crashed);
    for (const auto& c : crashed) log::logError(crashedPluginLine(c, saved.ok ? std::string() : saved.error));
    const std::vector<InstalledPackage> packages = loadActivePackages(directory);
    // A state that cannot be read says nothing of what is installed: every hold stays.
    if (valid) {
        std::vector<std::string> installed;
        installed.reserve(packages.size());
        for (const auto& package : packages) installed.push_back(package.manifest.id);
        dropHoldsOfRemovedPlugins(store, installed);
    }
    std::vector<HeldPlugin> held = readHeldPlugins(store);
    // A hold that could not be saved still keeps the plugin out of this start.
    for (const auto& c : crashed) {
        if (saved.ok || c.pluginId.empty() ||
            std::any_of(held.begin(), held.end(), [&](const HeldPlugin& h) { return h.pluginId == c.pluginId; }))
            continue;
        held.push_back({c.pluginId, c.libraryPath, c.call, heldPluginNote(c.pluginId, c.call), {}});
    }
    const auto heldEntry = [&](const std::string& id) -> const HeldPlugin* {
        for (const auto& h : held)
            if (h.pluginId == id) return &h;
        return nullptr;
    };
    const bool listHeld = heldPluginsListed();
    for (const auto& h : held) {
        const bool named = std::any_of(crashed.begin(), crashed.end(),
                                       [&](const MarkedPluginCall& c) { return c.pluginId == h.pluginId; });
        if (!named) log::logError("Plugin: " + h.pluginId + " is held. " + h.note);
    }
    rememberHeldPlugins(store, held);

    // Which libraries this start loads, in the store's order.
    std::vector<const InstalledPackage*> toLoad;
    std::vector<std::string> libraries;
    std::vector<std::string> packageFolders;  // each library's
    for (const InstalledPackage& package : packages) {
        const std::string library = normalizePluginPath(package.entrypointPath);
        if (loadedLibraryPaths_.count(library) != 0) continue;
        if (const HeldPlugin* h = heldEntry(package.manifest.id);
            h != nullptr && !(listHeld && controllerCall(h->call))) {
            recordManifest(library, package, PluginState::Held, h->note);
            continue;
        }
        const auto [claim, isNew] = pluginIdClaims_.try_emplace(package.manifest.id, library);
        if (isNew) {
            toLoad.push_back(&package);
            libraries.push_back(library);
            packageFolders.push_back(package.revisionDir);
            continue;
        }
        if (claim->second == library) continue;  // an earlier attempt failed; its record says why
        logLoadFailure(library, "Plugin ID is already claimed by " + claim->second);
        recordManifest(library, package, PluginState::ValidationFailed,
                       "Plugin ID is already claimed by " + claim->second);
    }

    // Every library is tried in a process of its own first, all at once.
    const std::vector<TrialOutcome> trials = trialLoadLibraries(libraries, kTrialLoadBound, &pluginStopInterrupt(),
                                                                packageFolders);
    bool heldNow = false;
    std::vector<std::string> leftOut;  // behind a load left behind
    for (std::size_t k = 0; k < toLoad.size(); ++k) {
        const InstalledPackage& package = *toLoad[k];
        const TrialOutcome& trial = trials[k];
        if (trial.result == TrialResult::Cancelled) {
            recordManifest(libraries[k], package, PluginState::FailedToLoad, kNotLoadedStopping);
            continue;
        }
        if (trial.result == TrialResult::NotChecked) {
            leaveOutUnchecked(package, libraries[k], trial);
            continue;
        }
        if (trial.result != TrialResult::Passed) {
            holdAfterTrial(package, libraries[k], trial);
            heldNow = true;
            continue;
        }
        // The system loader's lock may still be taken by a load left behind: a load now would wait on it.
        if (const auto hungId = loadLeftBehindBy()) {
            leaveOutBehindHungLoad(package, libraries[k], *hungId);
            leftOut.push_back(package.manifest.id);
            continue;
        }
        if (auto plugin = loadTriedPlugin(package)) {
            loadedLibraryPaths_.insert(libraries[k]);
            registerFamily(plugin);
        } else if (loadLeftBehindBy() == package.manifest.id) {
            heldNow = true;
        }
    }
    if (const auto hungId = loadLeftBehindBy()) nameLeftOut(leftOut, *hungId);
    if (heldNow) rememberHeldPlugins(store, readHeldPlugins(store));
}

void PluginLoader::registerFamily(const std::shared_ptr<LoadedPlugin>& plugin) {
    core::ControllerTypeRegistration registration;
    registration.typeId = plugin->pluginId;
    registration.controllerType = plugin->controllerType;
    registration.displayName = plugin->displayName;
    registration.description = plugin->description.empty() ? "Unsigned native plugin from " + plugin->vendor
                                                           : plugin->description;
    registration.isDefault = false;
    registration.factory = [plugin]() -> std::unique_ptr<core::AbstractControllerManager> {
        return std::make_unique<PluginDelegateManager>(plugin);
    };
    if (registrar_) registrar_(std::move(registration));
}

PluginLoader& processPluginLoader() {
    static PluginLoader loader(
        [](core::ControllerTypeRegistration registration) { core::registerControllerType(std::move(registration)); });
    return loader;
}

void loadPluginsFromDirectory(const std::string& directory) {
    processPluginLoader().loadPluginsFromDirectory(directory);
}

bool pluginLoadLeftBehind() { return loadLeftBehindBy().has_value(); }

void installPluginRuntime() {
    core::setPluginDirectoryLoader([](const std::string& directory) { loadPluginsFromDirectory(directory); });
    setPluginControllerHooks(PluginControllerHooks{
        [](const std::string& path, const std::string& code, const std::string& message) {
            recordPluginEvent(path, code, message);
        },
        [](PluginController& controller, std::string& error) { return applyControllerSettings(controller, error); },
    });
}

}  // namespace orvane::plugin
