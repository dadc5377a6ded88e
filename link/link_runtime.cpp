#include "link/link_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/laser_controller.hpp"
#include "core/log.hpp"
#include "core/registry/controller_manager_set.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "drivers/etherdream/etherdream_controller_info.hpp"
#include "drivers/helios_common/helios_points.hpp"
#include "link/data_folder_claim.hpp"
#include "link/host_group_plan.hpp"
#include "link/io_trace.hpp"
#include "link/state_file_saves.hpp"
#include "platform/forked_child.hpp"
#include "platform/thread_name.hpp"
#include "virtual_controller/host.hpp"

namespace orvane_link {

namespace core = orvane::core;
namespace vc = orvane_link::virtual_controller;
using orvane::platform::steadyClock;

namespace {

constexpr std::int64_t kPollNs = 200'000'000;
constexpr std::int64_t kStableNs = 1'500'000'000;
// A controller start's bound when the discovery has none.
constexpr std::int64_t kDefaultStartBoundMs = 5000;
// A unit that has had nothing to play for this long is not receiving.
constexpr std::int64_t kUnitReceivingNs = 1'000'000'000;

std::int64_t saturatingAdd(std::int64_t now, std::int64_t delta) {
    if (now > std::numeric_limits<std::int64_t>::max() - delta) return std::numeric_limits<std::int64_t>::max();
    return now + delta;
}

// A running host instance and the targets it serves.
struct LinkGroup {
    std::string hostId;
    std::string displayName;
    std::string instanceKey;
    vc::VirtualControllerHostInfo hostInfo;
    std::unordered_map<std::string, std::string> options;
    std::unique_ptr<vc::VirtualControllerHost> host;
    std::vector<std::shared_ptr<vc::TargetSink>> sinks;
    std::vector<vc::VirtualControllerEndpoint> endpoints;
};

std::optional<LinkGroup> startHostGroup(const LinkGroupPlan& plan, std::uint32_t sliceUs, std::string& error) {
    vc::VirtualControllerHostConfig config;
    config.sliceUs = static_cast<std::int32_t>(
        std::min<std::uint32_t>(sliceUs, std::numeric_limits<std::int32_t>::max()));
    config.options = plan.options;
    // Written by the rule of every file the program keeps there, and tried
    // again as they are.
    config.stateFolder = dataDirectory();
    config.mayWriteStateFolder = mayWriteDataFolder;
    config.saveStateFile = [](const std::string& path, const std::string& text) {
        static const StateFileWords words{
            "[IDN]", "the lasers' service ids hold", "the lasers keep their service ids",
            "the service ids given in this run are lost; a laser may be given another id at the next start."};
        return saveStateFile(path, text, words);
    };
    auto host = vc::createVirtualControllerHost(plan.hostInfo.id, config, error);
    if (!host) return std::nullopt;
    std::vector<std::shared_ptr<vc::TargetSink>> sinks(plan.targets.begin(), plan.targets.end());
    if (!host->start(sinks, error)) {
        if (error.empty()) error = plan.hostInfo.displayName + " virtual controller host failed to start.";
        return std::nullopt;
    }
    LinkGroup group;
    group.hostId = plan.hostInfo.id;
    group.displayName = std::string(host->displayName());
    group.instanceKey = plan.instanceKey;
    group.hostInfo = plan.hostInfo;
    group.options = plan.options;
    group.sinks = std::move(sinks);
    group.endpoints = host->endpoints();
    group.host = std::move(host);
    return group;
}

std::pair<std::string, std::string> summarizeHosts(const std::vector<LinkGroup>& groups) {
    if (groups.empty()) return {};
    if (groups.size() == 1) return {groups.front().hostId, groups.front().displayName};
    const bool same = std::all_of(groups.begin(), groups.end(),
                                  [&](const LinkGroup& g) { return g.hostId == groups.front().hostId; });
    if (same) {
        return {groups.front().hostId,
                groups.front().displayName + " (" + std::to_string(groups.size()) + " instances)"};
    }
    return {"mixed", "Multiple virtual controllers"};
}

std::set<std::string> sinkIds(const std::vector<std::shared_ptr<vc::TargetSink>>& sinks) {
    std::set<std::string> ids;
    for (const auto& s : sinks) ids.insert(s->info().id);
    return ids;
}

std::set<std::string> targetIds(const std::vector<std::shared_ptr<OrvaneTarget>>& targets) {
    std::set<std::string> ids;
    for (const auto& t : targets) ids.insert(t->info().id);
    return ids;
}

// Options the targets or the manager set were made with: a change restarts the link.
bool restartNeeded(const LinkOptions& options, const LinkOptions& current) {
    return options.disabledControllerTypes != current.disabledControllerTypes ||
           options.controllerDrivers != current.controllerDrivers || options.maxQueuePoints != current.maxQueuePoints ||
           options.latencyMs != current.latencyMs || options.maxLatencyMs != current.maxLatencyMs ||
           options.autoLatency != current.autoLatency || options.maxDacs != current.maxDacs || options.maxDacs != 0;
}

// Removes and adds targets on a running host that allows it; false when it
// does not, or when a change fails (the host is then stopped by the caller).
bool changeTargetsLive(LinkGroup& g, const LinkGroupPlan& plan, const std::set<std::string>& have,
                       const std::set<std::string>& want) {
    if (!g.host || !g.host->supportsLiveTargetChanges()) return false;
    std::string ignored;
    for (const auto& sink : g.sinks) {
        if (want.count(sink->info().id) == 0 && !g.host->removeTarget(sink->info().id, ignored)) return false;
    }
    for (const auto& t : plan.targets) {
        if (have.count(t->info().id) == 0 && !g.host->addTarget(t, ignored)) return false;
    }
    g.sinks.assign(plan.targets.begin(), plan.targets.end());
    g.endpoints = g.host->endpoints();
    return true;
}

// Carries one running host instance into the new plans: kept as it is,
// changed in place, restarted, or dropped (stopped) when no plan wants it.
// False when a restart fails; `error` says why.
bool carryGroup(LinkGroup& g, std::vector<LinkGroupPlan>& plans, std::uint32_t sliceUs, std::vector<LinkGroup>& kept,
                std::vector<LinkGroup>& dropped, std::string& error) {
    LinkGroupPlan* plan = findUnusedPlan(plans, g.hostId, g.instanceKey, g.options);
    if (!plan) {
        if (g.host) g.host->stop();
        dropped.push_back(std::move(g));
        return true;
    }
    plan->used = true;
    const auto have = sinkIds(g.sinks);
    const auto want = targetIds(plan->targets);
    if (have == want) {
        if (g.host) g.endpoints = g.host->endpoints();
        kept.push_back(std::move(g));
        return true;
    }
    if (changeTargetsLive(g, *plan, have, want)) {
        kept.push_back(std::move(g));
        return true;
    }
    if (g.host) g.host->stop();
    dropped.push_back(std::move(g));
    error.clear();
    auto restarted = startHostGroup(*plan, sliceUs, error);
    if (!restarted) return false;
    kept.push_back(std::move(*restarted));
    return true;
}

// "Linked <name> [<type>:<id>] via <host> -> <endpoint>", one line a target.
std::vector<std::string> linkedLines(const std::vector<LinkGroup>& groups) {
    std::vector<std::string> lines;
    for (const auto& g : groups) {
        for (const auto& sink : g.sinks) {
            const auto& ti = sink->info();
            std::string line = "Linked " + ti.name + " [" + ti.controllerType + ":" + ti.id + "] via " + g.displayName;
            for (const auto& ep : g.endpoints) {
                if (ep.id == ti.id && !ep.name.empty()) {
                    line += " -> " + ep.name;
                    break;
                }
            }
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

enum class HostsStart { Started, Failed, Cancelled };

// Threads that let go of targets together (a stop of many units).
constexpr std::size_t kReleaseThreads = 8;

// Lets go of the targets. Every controller that goes with its target is
// asked to stop first; then the last references go on up to
// kReleaseThreads threads at once, so the waits for workers and teardown
// calls overlap instead of adding up. One held elsewhere as well keeps
// streaming until its last owner lets go, as it would have.
void releaseTargets(std::vector<std::shared_ptr<OrvaneTarget>>& targets) {
    for (const auto& t : targets) {
        if (t->controller().use_count() == 1) t->controller()->requestStop();
    }
    std::atomic<std::size_t> next{0};
    // Each slot is reset by the one thread that took its index.
    const auto work = [&targets, &next] {
        for (std::size_t k = next.fetch_add(1); k < targets.size(); k = next.fetch_add(1)) targets[k].reset();
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(kReleaseThreads, targets.size());
    for (std::size_t n = 1; n < wanted; ++n) {
        try {
            helpers.emplace_back([&work] {
                orvane::platform::setCurrentThreadName("link-release");
                work();
            });
        } catch (const std::system_error&) {
            break;  // fewer helpers; this thread does the rest
        }
    }
    work();
    for (auto& h : helpers) h.join();
    targets.clear();
}

}  // namespace

struct LinkRuntime::State {
    explicit State(core::ControllerTypeRegistry* reg) : registry(reg), logger(std::make_shared<RuntimeLogger>()) {}

    core::ControllerTypeRegistry* registry;  // null = the process registry

    mutable std::mutex mutex;
    LinkState state = LinkState::Stopped;
    std::string status = "Stopped";
    bool hasScanResults = false;
    std::uint64_t discoveredCount = 0;
    std::vector<DiscoveredController> rows;
    std::vector<std::unique_ptr<core::ControllerInfo>> keptInfos;
    std::unique_ptr<core::ControllerManagerSet> managers;
    std::vector<LinkGroup> groups;
    std::thread monitor;
    std::vector<std::shared_ptr<OrvaneTarget>> targets;
    std::string hostId;
    std::string hostName;
    std::set<std::string> managerDisabled;
    std::unordered_map<std::string, std::string> managerDrivers;
    LinkOptions runningOptions;
    // The lines that last named the units the hosts leave out.
    std::vector<std::string> leftOutLines;
    orvane::platform::Interrupt cancel;
    // Ends the monitor. Apart from `cancel`, so ending an old monitor never
    // clears a stop request; requestStop raises both.
    orvane::platform::Interrupt monitorStop;
    std::shared_ptr<RuntimeLogger> logger;

    void info(const std::string& line) const { logger->log(false, line); }
    void error(const std::string& line) const { logger->log(true, line); }

    void setState(LinkState s, std::string text) {
        std::lock_guard lock(mutex);
        state = s;
        status = std::move(text);
    }
    void setStatus(std::string text) {
        std::lock_guard lock(mutex);
        status = std::move(text);
    }
    bool fail(const std::string& message) {
        setState(LinkState::Failed, message);
        error(message);
        return false;
    }
    bool cancelled() {
        setState(LinkState::Stopped, "Stopped");
        info("Link start cancelled.");
        return false;
    }

    void ensureManagerSet(const LinkOptions& options) {
        if (managers && options.disabledControllerTypes == managerDisabled &&
            options.controllerDrivers == managerDrivers) {
            return;
        }
        keptInfos.clear();
        if (managers) managers->shutdown();
        core::ControllerManagerSetConfig config;
        config.disabledTypes = options.disabledControllerTypes;
        config.driverOverrides = options.controllerDrivers;
        auto fresh = registry ? std::make_unique<core::ControllerManagerSet>(config, *registry)
                              : std::make_unique<core::ControllerManagerSet>(config);
        std::swap(managers, fresh);
        fresh.reset();
        managerDisabled = options.disabledControllerTypes;
        managerDrivers = options.controllerDrivers;
    }

    struct Discovery {
        std::vector<std::unique_ptr<core::ControllerInfo>> found;
        std::vector<DiscoveredController> rows;
        bool failed = false;  // nothing found, and the discovery itself logged an error
    };
    // Only an error of the discovery itself makes an empty result a failure,
    // not one logged earlier (a plugin store that could not be read, say).
    Discovery discover(const LinkOptions& options) {
        const auto errorsBefore = logger->errorCount();
        Discovery d;
        d.found = discoverControllers(*managers, options.discoveryTimeoutMs, cancel);
        d.rows = buildDiscoveredControllers(d.found);
        d.failed = d.found.empty() && logger->errorCount() != errorsBefore;
        return d;
    }

    std::shared_ptr<OrvaneTarget> connect(const core::ControllerInfo& info, const LinkOptions& options) {
        // A controller's start that waits for code of its own (a plugin's
        // connect) waits at most the discovery time, and not past a stop.
        core::DiscoveryBound bound;
        const std::int64_t startMs = options.discoveryTimeoutMs != 0 ? options.discoveryTimeoutMs
                                                                     : kDefaultStartBoundMs;
        bound.deadlineNs = saturatingAdd(steadyClock().nowNs(), startMs * 1'000'000);
        bound.cancel = &cancel;
        std::shared_ptr<core::LaserController> controller;
        {
            const core::ScopedStartBound scoped(bound);
            controller = managers->getController(info);
        }
        if (!controller) {
            error("Skipping " + info.displayName + " (connect failed)");
            return nullptr;
        }
        return makeOrvaneTarget(std::move(controller), info, options, logger);
    }

    // Joins the monitor thread; whoever calls it has raised monitorStop.
    void joinMonitor() {
        std::thread old;
        {
            std::lock_guard lock(mutex);
            // Checked before the handle moves: a joinable local would end the
            // process when the exception leaves this scope.
            if (monitor.joinable() && monitor.get_id() == std::this_thread::get_id()) {
                throw std::logic_error("LinkRuntime::stop called on the link monitor thread");
            }
            old = std::move(monitor);
        }
        if (old.joinable()) old.join();
    }

    void monitorLoop() {
        auto& clock = steadyClock();
        while (!cancel.raised() && !monitorStop.raised()) {
            {
                std::lock_guard lock(mutex);
                for (auto& g : groups) {
                    if (g.host) g.endpoints = g.host->endpoints();
                }
                for (auto& t : targets) {
                    t->reportStats();
                    // A driver call that does not return is named here: its worker cannot say so.
                    (void)t->controller()->workerStalled();
                }
            }
            // Wakes at once when a stop is requested.
            clock.sleepUntil(saturatingAdd(clock.nowNs(), kPollNs), &monitorStop);
        }
    }

    // What a failed update left running (its hosts, targets and monitor) goes
    // before a fresh start obtains any controller: the old hosts would keep
    // their ports and the old targets the controllers' callbacks.
    void takeDownLeftovers() {
        std::vector<LinkGroup> taken;
        std::vector<std::shared_ptr<OrvaneTarget>> takenTargets;
        {
            std::lock_guard lock(mutex);
            taken = std::move(groups);
            groups.clear();
            takenTargets = std::move(targets);
            targets.clear();
        }
        monitorStop.raise();
        joinMonitor();
        monitorStop.clear();
        if (taken.empty() && takenTargets.empty()) return;
        info("Stopping what the failed update left running.");
        stopGroups(taken);
        taken.clear();
        takenTargets.clear();
    }

    // Names what the hosts leave out, once for as long as it stays the same.
    void noteLeftOut(std::vector<std::string> lines) {
        if (lines == leftOutLines) return;
        for (const auto& line : lines) error(line);
        leftOutLines = std::move(lines);
    }

    // A start from Stopped or Failed, in these steps.
    bool freshStart(const LinkOptions& options, const std::set<std::string>& selected);
    void beginFreshStart();
    bool obtainControllers(const LinkOptions& options);
    std::optional<std::set<std::string>> fitSelection(
        const LinkOptions& options, const std::optional<virtual_controller::VirtualControllerHostInfo>& defaultHost,
        const std::set<std::string>& selected, std::string& error);
    std::vector<std::shared_ptr<OrvaneTarget>> connectSelected(const LinkOptions& options,
                                                               const std::set<std::string>& selected,
                                                               const std::set<std::string>& served);
    HostsStart startHosts(const std::vector<LinkGroupPlan>& plans, std::uint32_t sliceUs,
                          std::vector<LinkGroup>& started, std::string& error);
    void commitStart(const LinkOptions& options, std::vector<LinkGroup> started,
                     std::vector<std::shared_ptr<OrvaneTarget>> made);
    bool startMonitor();

    // A start while Running: the link is changed in place, in these steps.
    bool update(LinkRuntime& self, const LinkOptions& options, const std::set<std::string>& selected);
    struct SelectedUnit {
        PlannedUnit unit;
        const core::ControllerInfo* info = nullptr;  // null: the link serves it already
    };
    std::vector<SelectedUnit> selectedInOrder(const LinkOptions& options, const std::set<std::string>& selected,
                                              const std::vector<std::shared_ptr<OrvaneTarget>>& running);
    std::vector<std::shared_ptr<OrvaneTarget>> connectServed(
        const LinkOptions& options, const std::vector<SelectedUnit>& units, const std::vector<bool>& served,
        std::unordered_map<std::string, std::shared_ptr<OrvaneTarget>>& byId);
    bool applyPlans(const LinkOptions& options, std::vector<LinkGroupPlan>& plans,
                    std::vector<std::shared_ptr<OrvaneTarget>> wanted);
    bool regroupLocked(std::vector<LinkGroupPlan>& plans, std::uint32_t sliceUs, std::vector<LinkGroup>& kept,
                       std::vector<LinkGroup>& dropped, std::string& error);
    void failUpdateLocked(std::vector<LinkGroup>& kept);
    void commitUpdateLocked(const LinkOptions& options, std::vector<LinkGroup> kept,
                            std::vector<std::shared_ptr<OrvaneTarget>> wanted);

    void stopGroups(std::vector<LinkGroup>& groupsToStop) {
        for (auto& g : groupsToStop) {
            if (g.host) g.host->stop();
        }
    }
};

LinkRuntime::LinkRuntime() : state_(std::make_unique<State>(nullptr)) {
    installCoreSinks(state_->logger);
    state_->info("Persistent log: " + state_->logger->persistentLogPath());
}

LinkRuntime::LinkRuntime(core::ControllerTypeRegistry& registry) : state_(std::make_unique<State>(&registry)) {
    installCoreSinks(state_->logger);
    state_->info("Persistent log: " + state_->logger->persistentLogPath());
}

LinkRuntime::~LinkRuntime() {
    stop();
    // The managers end while the log still reaches the file: a plugin's
    // backend that does not end in its time is named there.
    if (state_->managers) state_->managers->shutdown();
    orvane::log::resetSinks();
}

void LinkRuntime::setConsoleEcho(bool on) { state_->logger->setConsoleEcho(on); }

const std::shared_ptr<RuntimeLogger>& LinkRuntime::logger() const { return state_->logger; }

void LinkRuntime::clearScanResults() { state_->keptInfos.clear(); }

bool LinkRuntime::scan(const LinkOptions& options) {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mutex);
        if (s.state == LinkState::Scanning || s.state == LinkState::Starting || s.state == LinkState::Running ||
            s.state == LinkState::Stopping) {
            return false;
        }
        s.state = LinkState::Scanning;
        s.status = "Scanning for controllers...";
        s.hasScanResults = false;
        s.discoveredCount = 0;
        s.rows.clear();
    }
    s.logger->clearRecent();
    s.info("Persistent log: " + s.logger->persistentLogPath());
    s.cancel.clear();
    s.info("Scanning for controllers via Orvane");
    s.ensureManagerSet(options);
    s.keptInfos.clear();
    auto [found, rows, discoveryFailed] = s.discover(options);
    if (s.cancel.raised()) {
        s.setState(LinkState::Stopped, "Stopped");
        s.info("Controller scan cancelled.");
        return false;
    }
    const std::size_t count = rows.size();
    {
        std::lock_guard lock(s.mutex);
        s.hasScanResults = true;
        s.discoveredCount = count;
        s.rows = std::move(rows);
        s.keptInfos = std::move(found);
        s.state = (count == 0 && discoveryFailed) ? LinkState::Failed : LinkState::Stopped;
        s.status = count > 0         ? "Scan complete"
                   : discoveryFailed ? "Controller discovery failed"
                                     : "No controllers found";
    }
    if (count > 0) {
        s.info("Discovered " + std::to_string(count) + " controller(s) via Orvane.");
        return true;
    }
    if (!discoveryFailed) s.info("No controllers discovered via Orvane.");
    return false;
}

bool LinkRuntime::startAll(const LinkOptions& options) {
    static const std::set<std::string> everything;
    return start(options, everything);
}

bool LinkRuntime::start(const LinkOptions& options, const std::set<std::string>& selectedIds) {
    auto& s = *state_;
    bool running = false;
    {
        std::lock_guard lock(s.mutex);
        switch (s.state) {
            case LinkState::Running:
                s.status = "Updating link...";
                running = true;
                break;
            case LinkState::Scanning:
            case LinkState::Starting:
            case LinkState::Stopping: return false;
            default:
                s.state = LinkState::Starting;
                s.status = "Starting controllers...";
                s.hostId.clear();
                s.hostName.clear();
                break;
        }
    }
    if (running) return s.update(*this, options, selectedIds);
    return s.freshStart(options, selectedIds);
}

bool LinkRuntime::State::freshStart(const LinkOptions& options, const std::set<std::string>& selected) {
    beginFreshStart();
    const auto defaultHost = resolveDefaultHost(options);
    if (!options.virtualControllerId.empty() && !defaultHost) return fail(unknownHostText(options.virtualControllerId));
    core::setOutputLatencyMs(0);
    core::setFrameHoldTimeoutMs(2000);
    if (selected.empty()) {
        info("Starting Orvane Link");
    } else {
        info("Starting Orvane Link for " + std::to_string(selected.size()) + " selected controller(s)");
    }
    ensureManagerSet(options);
    if (!obtainControllers(options)) return false;

    std::string error;
    const auto served = fitSelection(options, defaultHost, selected, error);
    if (!served) return fail(error);
    auto made = connectSelected(options, selected, *served);
    if (cancel.raised()) {
        made.clear();
        return cancelled();
    }
    // A plugin's setup took descriptors of the program's (its sockets, its lock): no success over it.
    if (const std::string lost = orvane::platform::programDescriptorsLostLine(); !lost.empty()) {
        made.clear();
        return fail(lost);
    }
    if (made.empty()) {
        return fail(selected.empty() ? "No link endpoints started." : "No selected controllers were started.");
    }
    auto plans = groupTargets(made, defaultHost, options, error);
    if (!plans) {
        made.clear();
        return fail(error);
    }
    std::vector<LinkGroup> started;
    const HostsStart hosts = startHosts(*plans, options.sliceUs, started, error);
    if (hosts != HostsStart::Started) {
        made.clear();
        return hosts == HostsStart::Cancelled ? cancelled() : fail(error);
    }
    for (const auto& line : linkedLines(started)) info(line);
    commitStart(options, std::move(started), std::move(made));
    if (!startMonitor()) return false;
    info("Link running.");
    return true;
}

// A fresh log view and trace, and nothing left of an earlier link.
void LinkRuntime::State::beginFreshStart() {
    logger->clearRecent();
    info("Persistent log: " + logger->persistentLogPath());
    if (ioTraceEnabled()) {
        // A trace that cannot be written says so itself, once.
        if (restartIoTrace()) info("Link IO trace enabled at " + ioTracePath());
    }
    cancel.clear();
    takeDownLeftovers();
}

// The latest scan's controllers, else a discovery now. False (state set) when
// discovery is cancelled, fails or finds nothing.
bool LinkRuntime::State::obtainControllers(const LinkOptions& options) {
    if (!keptInfos.empty()) {
        setState(LinkState::Starting, "Connecting controllers...");
        info("Using " + std::to_string(keptInfos.size()) + " controller(s) from the latest scan.");
        return true;
    }
    setState(LinkState::Starting, "Discovering controllers...");
    // Discovery may take seconds: say so, or the console shows nothing.
    info("Discovering controllers...");
    auto [found, foundRows, discoveryFailed] = discover(options);
    if (cancel.raised()) return cancelled();
    if (found.empty()) {
        {
            std::lock_guard lock(mutex);
            hasScanResults = true;
            discoveredCount = 0;
            rows.clear();
        }
        if (discoveryFailed) {
            setState(LinkState::Failed, "Controller discovery failed.");
            return false;
        }
        return fail("No controllers discovered via Orvane.");
    }
    const std::size_t count = found.size();
    {
        std::lock_guard lock(mutex);
        hasScanResults = true;
        discoveredCount = foundRows.size();
        rows = std::move(foundRows);
        keptInfos = std::move(found);
        status = "Connecting controllers...";
    }
    info("Discovered " + std::to_string(count) + " controller(s) via Orvane.");
    return true;
}

// Which of the linkable, selected controllers the hosts will serve, decided
// before any of them is connected; the rest are named.
std::optional<std::set<std::string>> LinkRuntime::State::fitSelection(
    const LinkOptions& options, const std::optional<vc::VirtualControllerHostInfo>& defaultHost,
    const std::set<std::string>& selected, std::string& error) {
    std::vector<PlannedUnit> units;
    for (const auto& infoPtr : keptInfos) {
        std::string reason;
        if (!infoPtr || !isLinkableController(*infoPtr, reason)) continue;
        if (!selected.empty() && selected.count(infoPtr->id) == 0) continue;
        units.push_back(PlannedUnit{infoPtr->id, infoPtr->controllerType});
    }
    auto fit = fitUnitsToHosts(units, defaultHost, options, error);
    if (!fit) return std::nullopt;
    leftOutLines.clear();
    noteLeftOut(std::move(fit->lines));
    std::set<std::string> served;
    for (std::size_t k = 0; k < units.size(); ++k) {
        if (fit->served[k]) served.insert(units[k].id);
    }
    return served;
}

// A target for each linkable, selected controller the hosts serve, up to
// maxDacs; stops early on cancel.
std::vector<std::shared_ptr<OrvaneTarget>> LinkRuntime::State::connectSelected(const LinkOptions& options,
                                                                               const std::set<std::string>& selected,
                                                                               const std::set<std::string>& served) {
    std::vector<std::shared_ptr<OrvaneTarget>> made;
    std::uint64_t linked = 0;
    for (const auto& infoPtr : keptInfos) {
        if (!infoPtr) continue;
        const auto& ci = *infoPtr;
        if (cancel.raised()) break;
        setStatus("Connecting " + ci.displayName + "...");
        std::string reason;
        if (!isLinkableController(ci, reason)) {
            info("Skipping " + controllerLabel(ci) + " (" + reason + ")");
            continue;
        }
        if (!selected.empty() && selected.count(ci.id) == 0) continue;
        if (served.count(ci.id) == 0) continue;
        if (options.maxDacs != 0 && linked >= options.maxDacs) break;
        auto target = connect(ci, options);
        if (!target) continue;
        made.push_back(std::move(target));
        ++linked;
    }
    return made;
}

// Starts a host instance per plan; on failure or cancel every host started here is stopped again.
HostsStart LinkRuntime::State::startHosts(const std::vector<LinkGroupPlan>& plans, std::uint32_t sliceUs,
                                          std::vector<LinkGroup>& started, std::string& error) {
    for (const auto& plan : plans) {
        setStatus("Starting " + plan.hostInfo.displayName + "...");
        error.clear();
        auto group = startHostGroup(plan, sliceUs, error);
        if (!group) {
            stopGroups(started);
            started.clear();
            return HostsStart::Failed;
        }
        if (cancel.raised()) {
            group->host->stop();
            stopGroups(started);
            started.clear();
            group.reset();
            return HostsStart::Cancelled;
        }
        started.push_back(std::move(*group));
    }
    return HostsStart::Started;
}

// Publishes the started link as Running.
void LinkRuntime::State::commitStart(const LinkOptions& options, std::vector<LinkGroup> started,
                                     std::vector<std::shared_ptr<OrvaneTarget>> made) {
    auto summary = summarizeHosts(started);
    std::vector<LinkGroup> previous;
    {
        std::lock_guard lock(mutex);
        previous = std::move(groups);
        groups = std::move(started);
        targets = std::move(made);
        hostId = summary.first;
        hostName = summary.second;
        runningOptions = options;
        state = LinkState::Running;
        status = "Running";
    }
    // Groups a failed update left behind are replaced here.
    stopGroups(previous);
    previous.clear();
}

bool LinkRuntime::State::startMonitor() {
    // Never run two monitors. The cancel flag is left alone, so a stop
    // requested during this start still ends the new monitor.
    monitorStop.raise();
    joinMonitor();
    monitorStop.clear();
    try {
        std::thread t([this] {
            orvane::platform::setCurrentThreadName("link-monitor");
            monitorLoop();
        });
        std::lock_guard lock(mutex);
        monitor = std::move(t);
        return true;
    } catch (const std::system_error& e) {
        error(std::string("Link monitor thread could not be started: ") + e.what());
    }
    // Without a monitor the link is not running: take it down again.
    std::vector<LinkGroup> taken;
    std::vector<std::shared_ptr<OrvaneTarget>> takenTargets;
    {
        std::lock_guard lock(mutex);
        taken = std::move(groups);
        takenTargets = std::move(targets);
        hostId.clear();
        hostName.clear();
        state = LinkState::Failed;
        status = "Link monitor thread could not be started.";
    }
    stopGroups(taken);
    taken.clear();
    takenTargets.clear();
    return false;
}

void LinkRuntime::State::failUpdateLocked(std::vector<LinkGroup>& kept) {
    stopGroups(kept);
    stopGroups(groups);
    groups.clear();
    targets.clear();
    hostId.clear();
    hostName.clear();
    state = LinkState::Failed;
}

bool LinkRuntime::State::update(LinkRuntime& self, const LinkOptions& options, const std::set<std::string>& selected) {
    if (selected.empty()) {
        self.stop();
        return true;
    }
    LinkOptions current;
    std::vector<std::shared_ptr<OrvaneTarget>> running;
    {
        std::lock_guard lock(mutex);
        current = runningOptions;
        running = targets;
    }
    if (restartNeeded(options, current)) {
        info("Restarting link because controller runtime options changed.");
        running.clear();
        self.stop();
        return self.start(options, selected);
    }
    const auto defaultHost = resolveDefaultHost(options);
    if (!options.virtualControllerId.empty() && !defaultHost) return fail(unknownHostText(options.virtualControllerId));
    const auto units = selectedInOrder(options, selected, running);
    std::vector<PlannedUnit> planned;
    planned.reserve(units.size());
    for (const auto& u : units) planned.push_back(u.unit);
    std::string error;
    auto fit = fitUnitsToHosts(planned, defaultHost, options, error);
    if (!fit) return fail(error);
    noteLeftOut(std::move(fit->lines));
    // Holds every target, old and new, until the update is over: the last
    // reference to one that goes is dropped here, without the runtime mutex.
    std::unordered_map<std::string, std::shared_ptr<OrvaneTarget>> byId;
    for (const auto& t : running) byId[t->info().id] = t;
    running.clear();
    auto wanted = connectServed(options, units, fit->served, byId);
    // A plugin's setup took descriptors of the program's (its sockets, its lock): the link does not go on over it.
    if (const std::string lost = orvane::platform::programDescriptorsLostLine(); !lost.empty()) {
        wanted.clear();
        byId.clear();
        self.stop();
        return fail(lost);
    }
    auto plans = groupTargets(wanted, defaultHost, options, error);
    if (!plans) return fail(error);
    if (wanted.empty()) {
        self.stop();
        return true;
    }
    return applyPlans(options, *plans, std::move(wanted));
}

// The selected controllers in the order the operator sees them (the scan's
// rows; a running one the rows lack after them, in link order). Names those
// that cannot be linked or are no longer discoverable.
std::vector<LinkRuntime::State::SelectedUnit> LinkRuntime::State::selectedInOrder(
    const LinkOptions& options, const std::set<std::string>& selected,
    const std::vector<std::shared_ptr<OrvaneTarget>>& running) {
    std::unordered_map<std::string, const OrvaneTarget*> runningById;
    for (const auto& t : running) runningById.emplace(t->info().id, t.get());
    std::vector<std::string> order;
    {
        std::lock_guard lock(mutex);
        order.reserve(rows.size() + running.size());
        for (const auto& row : rows) order.push_back(row.id);
    }
    for (const auto& t : running) order.push_back(t->info().id);
    const bool anyNew = std::any_of(selected.begin(), selected.end(),
                                    [&](const std::string& id) { return runningById.count(id) == 0; });
    if (anyNew) ensureManagerSet(options);
    std::unordered_map<std::string, const core::ControllerInfo*> kept;
    for (const auto& infoPtr : keptInfos) {
        if (infoPtr) kept.emplace(infoPtr->id, infoPtr.get());
    }
    std::vector<SelectedUnit> units;
    std::set<std::string> placed;
    for (const auto& id : order) {
        if (selected.count(id) == 0 || !placed.insert(id).second) continue;
        if (const auto it = runningById.find(id); it != runningById.end()) {
            units.push_back(SelectedUnit{PlannedUnit{id, it->second->info().controllerType}, nullptr});
            continue;
        }
        const auto it = kept.find(id);
        if (it == kept.end()) continue;
        std::string reason;
        if (!isLinkableController(*it->second, reason)) {
            info("Skipping " + controllerLabel(*it->second) + " (" + reason + ")");
            continue;
        }
        units.push_back(SelectedUnit{PlannedUnit{id, it->second->controllerType}, it->second});
    }
    for (const auto& id : selected) {
        if (runningById.count(id) == 0 && kept.count(id) == 0) {
            error("Selected controller is no longer discoverable: " + id);
        }
    }
    return units;
}

// The targets of the units the hosts serve, in order: a running one as it is,
// a new one connected now (and held in `byId`). A unit left out is never connected.
std::vector<std::shared_ptr<OrvaneTarget>> LinkRuntime::State::connectServed(
    const LinkOptions& options, const std::vector<SelectedUnit>& units, const std::vector<bool>& served,
    std::unordered_map<std::string, std::shared_ptr<OrvaneTarget>>& byId) {
    std::vector<std::shared_ptr<OrvaneTarget>> wanted;
    for (std::size_t k = 0; k < units.size(); ++k) {
        if (!served[k]) continue;
        const auto& u = units[k];
        if (!u.info) {
            wanted.push_back(byId.at(u.unit.id));
            continue;
        }
        setStatus("Connecting " + u.info->displayName + "...");
        auto target = connect(*u.info, options);
        if (!target) continue;
        byId[u.unit.id] = target;
        wanted.push_back(std::move(target));
    }
    return wanted;
}

// Changes the running hosts to the plans under the runtime mutex, then commits
// or fails the link. Hosts left over are destroyed after the mutex is released.
bool LinkRuntime::State::applyPlans(const LinkOptions& options, std::vector<LinkGroupPlan>& plans,
                                    std::vector<std::shared_ptr<OrvaneTarget>> wanted) {
    std::vector<LinkGroup> kept;
    std::vector<LinkGroup> dropped;
    std::string error;
    std::unique_lock lock(mutex);
    if (!regroupLocked(plans, options.sliceUs, kept, dropped, error)) {
        // Groups not yet visited are still in `groups` (moved-from ones have no host).
        failUpdateLocked(kept);
        status = error;
        this->error(error);
        lock.unlock();
        kept.clear();
        dropped.clear();
        return false;
    }
    commitUpdateLocked(options, std::move(kept), std::move(wanted));
    lock.unlock();
    dropped.clear();
    info("Link selection updated.");
    return true;
}

// Carries each running group into the plans, then starts a host for each plan
// no running group took. False at the first host that fails to start.
bool LinkRuntime::State::regroupLocked(std::vector<LinkGroupPlan>& plans, std::uint32_t sliceUs,
                                       std::vector<LinkGroup>& kept, std::vector<LinkGroup>& dropped,
                                       std::string& error) {
    for (auto& g : groups) {
        if (!carryGroup(g, plans, sliceUs, kept, dropped, error)) return false;
    }
    for (const auto& plan : plans) {
        if (plan.used) continue;
        error.clear();
        auto group = startHostGroup(plan, sliceUs, error);
        if (!group) return false;
        kept.push_back(std::move(*group));
    }
    return true;
}

void LinkRuntime::State::commitUpdateLocked(const LinkOptions& options, std::vector<LinkGroup> kept,
                                            std::vector<std::shared_ptr<OrvaneTarget>> wanted) {
    groups = std::move(kept);
    targets = std::move(wanted);
    auto summary = summarizeHosts(groups);
    hostId = summary.first;
    hostName = summary.second;
    runningOptions = options;
    state = LinkState::Running;
    status = "Running";
}

void LinkRuntime::requestStop() {
    auto& s = *state_;
    s.cancel.raise();
    s.monitorStop.raise();
    std::lock_guard lock(s.mutex);
    if (s.state == LinkState::Starting || s.state == LinkState::Running) {
        s.state = LinkState::Stopping;
        s.status = "Stopping...";
    }
}

void LinkRuntime::stop() {
    auto& s = *state_;
    requestStop();
    s.joinMonitor();
    std::vector<LinkGroup> taken;
    std::vector<std::shared_ptr<OrvaneTarget>> takenTargets;
    bool anything = false;
    {
        std::lock_guard lock(s.mutex);
        anything = !s.groups.empty() || !s.targets.empty() || s.state != LinkState::Stopped;
        taken = std::move(s.groups);
        s.groups.clear();
        takenTargets = std::move(s.targets);
        s.targets.clear();
        s.hostId.clear();
        s.hostName.clear();
        s.state = LinkState::Stopped;
        s.status = "Stopped";
    }
    // Every controller that goes is asked to stop before the first host
    // stops, so their workers end while the hosts do.
    for (const auto& t : takenTargets) {
        if (t->controller().use_count() == 1) t->controller()->requestStop();
    }
    s.stopGroups(taken);
    taken.clear();
    releaseTargets(takenTargets);
    s.cancel.clear();
    s.monitorStop.clear();
    if (anything) s.info("Link stopped.");
}

LinkSnapshot LinkRuntime::snapshot() const {
    const auto& s = *state_;
    LinkSnapshot snap;
    {
        std::lock_guard lock(s.mutex);
        snap.state = s.state;
        snap.statusText = s.status;
        snap.cancelRequested = s.cancel.raised();
        snap.hostId = s.hostId;
        snap.hostName = s.hostName;
        snap.hasScanResults = s.hasScanResults;
        snap.discoveredCount = s.discoveredCount;
        snap.controllers = s.rows;
        snap.activeLinkCount = s.targets.size();
        for (const auto& t : s.targets) {
            LinkStatus row;
            const auto& ti = t->info();
            row.name = ti.name;
            row.id = ti.id;
            row.controllerType = ti.controllerType;
            for (const auto& g : s.groups) {
                const bool holds = std::any_of(g.sinks.begin(), g.sinks.end(),
                                               [&](const auto& sink) { return sink->info().id == ti.id; });
                if (!holds) continue;
                row.hostId = g.hostId;
                row.hostName = g.displayName;
                for (const auto& ep : g.endpoints) {
                    if (ep.id != ti.id) continue;
                    row.endpointName = ep.name;
                    row.address = ep.address;
                    row.kind = ep.kind;
                    row.protocol = ep.protocol;
                    row.transport = ep.transport;
                    row.hostAddress = ep.hostAddress;
                    row.port = ep.port;
                    row.channels = ep.channels;
                    row.properties = ep.properties;
                    break;
                }
                break;
            }
            row.stats = t->rawStats();
            const auto& controller = *t->controller();
            row.unitConnected = controller.connectedFlag();
            row.unitStalled = controller.workerStalled();
            const std::int64_t lastOutput = controller.lastOutputTimeNs();
            // Judged from the end of what it was given: a long frame is play.
            row.unitReceiving = lastOutput != 0 && controller.outputGapNs() <= kUnitReceivingNs;
            snap.links.push_back(std::move(row));
        }
    }
    snap.lastError = s.logger->lastError();
    snap.logLines = s.logger->recentLines();
    return snap;
}

std::vector<std::unique_ptr<core::ControllerInfo>> discoverControllers(core::ControllerManagerSet& managers,
                                                                       std::uint32_t timeoutMs,
                                                                       const orvane::platform::Interrupt& cancel) {
    auto& clock = steadyClock();
    const std::int64_t start = clock.nowNs();
    std::vector<std::unique_ptr<core::ControllerInfo>> result;
    if (cancel.raised()) return result;
    std::vector<std::string> keys;
    std::int64_t changedAt = start;
    bool seen = false;
    // A manager still asking (a plugin whose discover hangs) is left behind
    // at the end of the discovery time or when the scan is cancelled.
    core::DiscoveryBound bound;
    bound.deadlineNs = timeoutMs == 0 ? 0 : saturatingAdd(start, static_cast<std::int64_t>(timeoutMs) * 1'000'000);
    bound.cancel = &cancel;
    for (;;) {
        auto polled = managers.discoverAll(bound);
        if (!polled.empty()) {
            std::vector<std::string> now;
            now.reserve(polled.size());
            for (const auto& info : polled) {
                if (info) now.push_back(info->controllerType + "\n" + info->id);
            }
            std::sort(now.begin(), now.end());
            if (now != keys) {
                keys = std::move(now);
                changedAt = clock.nowNs();
                seen = true;
            }
            result = std::move(polled);
        }
        const std::int64_t t = clock.nowNs();
        if (!result.empty() && seen && t - changedAt >= kStableNs) return result;
        if (timeoutMs != 0 && (t - start) / 1'000'000 >= static_cast<std::int64_t>(timeoutMs)) return result;
        clock.sleepUntil(saturatingAdd(clock.nowNs(), kPollNs), &cancel);
        if (cancel.raised()) return result;
    }
}

std::vector<DiscoveredController> buildDiscoveredControllers(
    const std::vector<std::unique_ptr<core::ControllerInfo>>& infos) {
    std::vector<DiscoveredController> rows;
    for (const auto& info : infos) {
        if (!info) continue;
        auto row = makeDiscoveredController(*info);
        row.linkable = isLinkableController(*info, row.reason);
        rows.push_back(std::move(row));
    }
    return rows;
}

bool isLinkableController(const core::ControllerInfo& info, std::string& reason) {
    if (info.controllerType == "Helios") {
        if (const auto* helios = dynamic_cast<const orvane::helios::HeliosControllerInfo*>(&info);
            helios && !helios->isUsb) {
            reason = "already an IDN network Helios controller";
            return false;
        }
    }
    if (info.controllerType == "EtherDream") {
        if (const auto* ed = dynamic_cast<const orvane::etherdream::EtherDreamControllerInfo*>(&info);
            ed && ed->version.size() >= 4 && ed->version.rfind("hw0-", 0) == 0) {
            reason = "virtual Ether Dream endpoint";
            return false;
        }
    }
    reason.clear();
    return true;
}

std::string controllerLabel(const core::ControllerInfo& info) {
    return info.displayName + " [" + info.controllerType + ":" + info.id + "]";
}

}  // namespace orvane_link
