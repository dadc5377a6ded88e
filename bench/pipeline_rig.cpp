/*
 * Runs a whole benchmark on one machine: emulated and in-process units, a link runtime that finds
 * and drives them over loopback, and threads that send tagged points to its hosts. Sender and
 * device side of a unit share one probe, which pairs send times with play times. After start()
 * succeeds, measure() opens a time window common to the probes, waits and builds the report. Other
 * threads steer the sessions through atomic flags, and a mutex guards the LaserCubes because a
 * restart replaces them. stop() joins the threads before the link goes down.
 */
#include "bench/pipeline_rig.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "bench/pipeline_cpu.hpp"
#include "bench/pipeline_device.hpp"
#include "bench/pipeline_playout.hpp"
#include "core/registry/controller_type_registry.hpp"
#include "drivers/etherdream/etherdream_manager.hpp"
#include "drivers/lasercubenet/lasercube_net_info.hpp"
#include "drivers/lasercubenet/lasercube_net_manager.hpp"
#include "link/link_runtime.hpp"
#include "platform/clock.hpp"
#include "platform/thread_name.hpp"
#include "test_support/etherdream/etherdream_emulator.hpp"
#include "test_support/idn/idn_stream_encoder.hpp"
#include "test_support/idn/idn_test_client.hpp"
#include "test_support/lasercubenet/lasercube_net_emulator.hpp"
#include "test_support/orvane/orvane_sender.hpp"
#include "test_support/ports.hpp"
#include "virtual_controller/host.hpp"
#include "virtual_controller/idn/idn_virtual_controller_host.hpp"
#include "virtual_controller/orvane/protocol_host.hpp"

namespace orvane::bench {

namespace vc = orvane_link::virtual_controller;
namespace wire = orvane_link::virtual_controller::orvane_protocol;
namespace idnt = orvane::test::idn;

namespace {

constexpr const char* kIdnHostId = "pipeline-idn";

// The IDN host the benchmark links through: the product's IDN host, bound
// to loopback on a port chosen per run.
std::atomic<std::uint16_t> gIdnPort{0};

// The static local makes the registration run once per process, however many rigs are started.
// What changes from run to run, the port, therefore travels through gIdnPort.
void registerHosts() {
    static const bool once = [] {
        // Also keeps the "orvane" host's registration in the program.
        vc::registerOrvaneProtocolHost();
        vc::VirtualControllerHostRegistration r;
        r.id = kIdnHostId;
        r.displayName = "IDN (loopback)";
        r.description = "IDN host on a loopback port.";
        r.isDefault = false;
        r.instancePerTarget = false;
        r.factory = [](const vc::VirtualControllerHostConfig& config) -> std::unique_ptr<vc::VirtualControllerHost> {
            SockIDNServerOptions network;
            // The port is read when a host is made, not when it is registered. A later rig only
            // has to store its own port before its runtime starts.
            network.port = gIdnPort.load();
            network.bindAddress = "127.0.0.1";
            network.hostName = "pipeline-bench";
            return std::make_unique<vc::IdnVirtualControllerHost>(config.sliceUs, network);
        };
        std::string error;
        vc::registerVirtualControllerHost(std::move(r), &error);
        return true;
    }();
    (void)once;
}

// A port nobody holds right now on `address` (the kernel's pick).
std::uint16_t freePort(const char* address, int type) {
    // Binding to port 0 lets the kernel choose, and getsockname then tells which port it was. A
    // failure in any of these steps leaves the result at 0, which start() reports as an error.
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    std::uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// The text becomes the unit's id, which start() looks for among the ids the scan returns, so it
// has to keep the form in which the drivers name their controllers. Six bytes make 12 digits, and
// the array has one more place for the terminator.
std::string hex12(const std::array<std::uint8_t, 6>& bytes) {
    char text[13];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
}

int countEntries(const char* path) {
    DIR* dir = ::opendir(path);
    if (!dir) return -1;
    int n = 0;
    // Skipping names that begin with a dot leaves out the "." and ".." entries, so the count is
    // that of threads or descriptors. A folder that cannot be opened gives -1 instead of 0.
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    return n;
}

// The pattern the points trace (a circle), apart from the tag colours.
void patternXY(std::uint64_t seq, float& x, float& y) {
    // One turn takes 1000 points at half the full scale. Since the position follows from the
    // sequence number alone, the circle runs on without a jump from one chunk to the next.
    const double a = static_cast<double>(seq % 1000) * (2.0 * M_PI / 1000.0);
    x = static_cast<float>(0.5 * std::cos(a));
    y = static_cast<float>(0.5 * std::sin(a));
}

// `count` points of the pattern from sequence `first` on, each tagged with
// its sequence by `colour`.
template <typename Point, typename Colour>
void fillPattern(std::vector<Point>& out, std::uint64_t first, std::uint32_t count, Colour colour) {
    // The vector belongs to the sender and is resized in place, so after the first chunk the same
    // storage serves again. Each element's position and colour are overwritten below.
    out.resize(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        float x, y;
        patternXY(first + k, x, y);
        auto& p = out[k];
        p.x = static_cast<std::int16_t>(x * 32767.0f);
        p.y = static_cast<std::int16_t>(y * 32767.0f);
        // Only the colour fields differ between the two point types, so the caller's function sets
        // those. It receives the two 12-bit halves of the tag: sequence 5000 gives hi 1 and lo
        // 904.
        colour(p, tagColour(first + k));
    }
}

}  // namespace

// Takes a snapshot of what the process holds, for comparing one moment of a run with another. Free
// heap pages are handed back first, so that memory already released by the program weighs less on
// the resident size. The heap figures are filled only where mallinfo2 exists.
ProcessLevels processLevels() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
    ProcessLevels l;
    // The listing itself holds one descriptor while it reads the folder.
    l.threads = countEntries("/proc/self/task");
    l.fds = countEntries("/proc/self/fd") - 1;
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        // The second number in statm is the resident size in pages. If the line cannot be parsed
        // it counts as 0, and the page size below turns it into bytes.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    l.rssMb = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 33)
    const struct mallinfo2 heap = ::mallinfo2();
    // Blocks that malloc maps on their own are not part of the arena, so hblkhd is added to both
    // figures. The first is what is in use, the second what the allocator holds, free blocks
    // included.
    l.heapMb = static_cast<double>(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
    l.heapHeldMb = static_cast<double>(heap.arena + heap.hblkhd) / (1024.0 * 1024.0);
#endif
    return l;
}

// ---------------------------------------------------------------------------

struct Sender {
    int index = 0;
    std::string id;
    bool idn = false;
    std::shared_ptr<StreamProbe> probe;
    std::atomic<std::uint16_t> port{0};
    std::atomic<int> serviceId{0};
    // False while the controller is left out of the link. Such a sender closes its session, opens
    // no new one and does not hold up waitSendersConnected().
    std::atomic<bool> linked{true};
    // A request to close the session and open it again, consumed by the sender thread with an
    // exchange. Several requests made before that thread looks merge into one reconnect.
    std::atomic<bool> reconnect{false};
    std::atomic<bool> live{false};
    // What went wrong last, for the error when senders do not connect.
    std::atomic<const char*> lastFailure{"none"};

    // Owned by the sender thread.
    std::unique_ptr<orvane::test::OrvaneSender> orvane;
    std::unique_ptr<idnt::IdnTestClient> client;
    std::unique_ptr<idnt::StreamWriter> writer;
    // Due time of the next chunk. It is a double so that the fraction of a nanosecond in chunkNs
    // adds up instead of being cut off at each chunk.
    double nextNs = 0;
    std::int64_t retryAtNs = 0;
    int chunksSinceConfig = 0;
    std::vector<wire::ProtocolPoint> points;
    std::vector<idnt::TestSample> samples;
    wire::Bytes buffer;
};

enum class UnitKind { EtherDream, LaserCube, Device };

struct Unit {
    UnitKind kind = UnitKind::Device;
    std::string id;
    std::shared_ptr<StreamProbe> probe;
    int emulator = -1;  // index into its kind's emulators
};

// The order of the members matters on destruction, which runs backwards: the runtime goes before
// the registry it was built on, and the senders go before both.
struct PipelineRig::Impl {
    RigConfig cfg;
    MeasureWindow window;
    std::uint32_t chunk = 1;
    double chunkNs = 0;
    std::uint32_t chunkUs = 0;

    std::vector<Unit> units;
    std::vector<std::unique_ptr<orvane::test::EtherDreamEmulator>> etherDreams;
    std::mutex cubeMutex;  // guards laserCubes (restarts swap them)
    std::vector<std::unique_ptr<orvane::test::LaserCubeNetEmulator>> laserCubes;
    std::vector<orvane::test::LaserCubeNetEmulator::Options> cubeOptions;
    std::vector<std::int64_t> cubeRestartAt;  // 0: running
    std::uint64_t cubeUnderrunsRetired = 0;   // of the units replaced by a restart
    std::atomic<std::uint64_t> deviceOverflow{0};

    std::unique_ptr<core::ControllerTypeRegistry> registry;
    // Set by a callback handed to the in-process family's registration, and null until that has
    // run. dropDevice() therefore tests it before use, and stop() clears it after the runtime is
    // gone.
    std::atomic<PipelineDeviceManager*> devices{nullptr};
    std::unique_ptr<orvane_link::LinkRuntime> runtime;
    orvane_link::LinkOptions options;

    std::vector<std::unique_ptr<Sender>> senders;
    std::vector<std::thread> senderThreads;
    std::thread poller;
    std::atomic<bool> running{false};
    // Raised by stop() to cut short the sleeps of the senders and the poller, which then see that
    // running is false.
    platform::Interrupt stopSignal;

    void pollEmulators();
    void senderLoop(std::vector<Sender*> group);
    bool openSession(Sender& s);
    void closeSession(Sender& s);
    bool sendDue(Sender& s, std::int64_t now);
    bool refreshEndpoints(std::string& error);
    // By controller id: the target's underruns and dropped points.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> targetCounts() const;
    // By unit: times its output ran dry (0 for in-process devices).
    std::vector<std::uint64_t> deviceUnderruns();
};

PipelineRig::PipelineRig(RigConfig config) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    d.cfg = std::move(config);
    d.cfg.controllers = std::max(1, d.cfg.controllers);
    // A negative count means automatic. With 4 controllers at 30000 points/s and both counts
    // negative, the result is 2 Ether Dreams, 1 LaserCube and 1 in-process unit.
    if (d.cfg.etherDreams < 0) d.cfg.etherDreams = std::min(2, d.cfg.controllers);
    // The LaserCube network driver sends one packet of at most 140 points per
    // pass of at least two milliseconds, so it tops out near 60,000 points/s;
    // above a LaserCube's own 40,000 it joins only when asked for.
    if (d.cfg.laserCubes < 0) d.cfg.laserCubes = d.cfg.controllers >= 3 && d.cfg.rate <= 40000 ? 1 : 0;
    d.cfg.laserCubes = std::min(d.cfg.laserCubes, 1);  // one discovery address per family
    // The LaserCube takes its place first, and the Ether Dreams share what is left. One controller
    // with one LaserCube requested thus leaves no Ether Dream, and the emulated units cannot
    // outnumber the controllers.
    d.cfg.etherDreams = std::min(d.cfg.etherDreams, d.cfg.controllers - d.cfg.laserCubes);
    // Chunks of about chunkUs (a whole number of microseconds each), small
    // enough for one IDN datagram.
    const double wanted = static_cast<double>(d.cfg.rate) * std::max<std::uint32_t>(d.cfg.chunkUs, 1) / 1e6;
    // At 44100 points/s and 1000 us the wanted 44.1 points become 44. The chunk then lasts about
    // 997732 ns, which paces the sender, and 998 us, which is the duration given to the IDN
    // writer.
    d.chunk = static_cast<std::uint32_t>(std::clamp(std::lround(wanted), 1L, 4000L));
    d.chunkNs = static_cast<double>(d.chunk) * 1e9 / static_cast<double>(std::max<std::uint32_t>(d.cfg.rate, 1));
    d.chunkUs = static_cast<std::uint32_t>(std::lround(d.chunkNs / 1000.0));
}

PipelineRig::~PipelineRig() { stop(); }

int PipelineRig::controllerCount() const { return static_cast<int>(impl_->units.size()); }

std::string PipelineRig::describe() const {
    const auto& d = *impl_;
    std::ostringstream o;
    o << d.cfg.etherDreams << " Ether Dream + " << d.cfg.laserCubes << " LaserCube emulated, "
      << (d.cfg.controllers - d.cfg.etherDreams - d.cfg.laserCubes) << " in-process";
    return o.str();
}

// Works in a fixed order, because later steps need the ports and ids found by earlier ones: units,
// driver families, link, scan, then senders. A false return leaves what was built in place, and
// stop() or the destructor takes it down.
bool PipelineRig::start(std::string& error) {
    auto& d = *impl_;
    registerHosts();

    // --- units ---
    const std::uint16_t edDevicePort = freePort("127.0.0.10", SOCK_STREAM);
    const std::uint16_t edListenPort = freePort("127.0.0.1", SOCK_DGRAM);
    if (edDevicePort == 0 || edListenPort == 0) {
        error = "no free loopback ports";
        return false;
    }
    for (int k = 0; k < d.cfg.etherDreams; ++k) {
        orvane::test::EtherDreamEmulatorConfig c;
        // The Ether Dreams share one TCP port and differ by loopback address, because the manager
        // is given a single device port. They announce themselves to the listen port that the
        // manager is given as well.
        c.address = "127.0.0." + std::to_string(10 + k);
        c.tcpPort = edDevicePort;
        c.mac = {0x00, 0x11, 0x22, 0x00, static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
        c.maxPointRate = std::max<std::uint32_t>(100000, d.cfg.rate);
        c.broadcastPort = edListenPort;
        c.broadcastAddress = "127.0.0.1";
        c.broadcastIntervalMs = 200;
        d.etherDreams.push_back(std::make_unique<orvane::test::EtherDreamEmulator>(c));
        d.units.push_back({UnitKind::EtherDream, hex12(c.mac), nullptr, k});
    }
    for (int k = 0; k < d.cfg.laserCubes; ++k) {
        orvane::test::LaserCubeNetEmulator::Options o;
        o.address = "127.0.0." + std::to_string(40 + k);
        o.identity.serial = {0x00, 0x1A, 0x2B, 0x00, 0x00, static_cast<std::uint8_t>(k + 1)};
        // Sized for the run: a unit that cannot play the rate would measure
        // itself, not the link. The buffer holds about 33 ms.
        o.identity.maxPointRate = std::max<std::uint32_t>(100000, d.cfg.rate);
        o.identity.bufferCapacity = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(d.cfg.rate / 30, 1000, 60000));
        o.identity.advertisedAddress = {127, 0, 0, static_cast<std::uint8_t>(40 + k)};
        o.kernelArrivalTimes = true;  // the unit's own thread shares the link's cores here
        auto unit = std::make_unique<orvane::test::LaserCubeNetEmulator>(o);
        if (!unit->start(&error)) return false;
        // The ports the unit really got are written back before the options are stored. A restart
        // reuses those options, so the unit returns on the ports that the driver was configured
        // with.
        o.commandPort = unit->commandPort();
        o.dataPort = unit->dataPort();
        d.cubeOptions.push_back(o);
        d.cubeRestartAt.push_back(0);
        d.laserCubes.push_back(std::move(unit));
        d.units.push_back({UnitKind::LaserCube, hex12(o.identity.serial), nullptr, k});
    }
    std::vector<PipelineDeviceManager::Unit> inProcess;
    // In-process units fill the places the emulated ones left. The index runs on from them, so
    // with 3 emulated units the first id is bench-003.
    for (int k = static_cast<int>(d.units.size()); k < d.cfg.controllers; ++k) {
        char id[32];
        std::snprintf(id, sizeof id, "bench-%03d", k);
        d.units.push_back({UnitKind::Device, id, nullptr, -1});
    }
    for (auto& u : d.units) {
        // The probe is shared: the sender stamps it, and the poller or the in-process device
        // reports arrivals to it. The probes refer to the one window in the rig, so opening that
        // starts them together.
        u.probe = std::make_shared<StreamProbe>(d.window, d.chunk, d.cfg.rate);
        if (u.kind == UnitKind::Device) inProcess.push_back({u.id, u.probe});
    }

    // --- families: only the ones this run uses, in a registry of its own ---
    core::ControllerTypeRegistry::Sources sources;
    // Empty plugin and driver lists keep the machine's own setup out of the run, so what is
    // installed or stored there cannot change which driver takes a unit.
    sources.pluginDirectories = [] { return std::vector<std::string>{}; };
    sources.loadPluginsFromDirectory = [](const std::string&) {};
    sources.storedDriverChoices = [] { return core::ControllerDriverChoices{}; };
    d.registry = std::make_unique<core::ControllerTypeRegistry>(sources);
    if (d.cfg.etherDreams > 0) {
        core::ControllerTypeRegistration r;
        r.typeId = "bench.etherdream";
        r.controllerType = "EtherDream";
        r.displayName = "Ether Dream";
        r.isDefault = true;
        r.factory = [edListenPort, edDevicePort] {
            return std::make_unique<etherdream::EtherDreamManager>(edListenPort, edDevicePort);
        };
        d.registry->registerControllerType(std::move(r));
    }
    if (d.cfg.laserCubes > 0) {
        lasercubenet::LaserCubeNetManagerOptions o;
        o.listenPort = 0;
        // The first entry is enough, since the constructor allows at most one LaserCube.
        o.discoveryAddress = d.cubeOptions[0].address;
        o.unitPorts = {d.cubeOptions[0].commandPort, d.cubeOptions[0].dataPort};
        core::ControllerTypeRegistration r;
        r.typeId = "bench.lasercube-net";
        r.controllerType = lasercubenet::kControllerType;
        r.displayName = "LaserCube Net";
        r.isDefault = true;
        r.factory = [o] { return std::make_unique<lasercubenet::LaserCubeNetManager>(o); };
        d.registry->registerControllerType(std::move(r));
    }
    if (!inProcess.empty()) {
        d.registry->registerControllerType(
            pipelineDeviceRegistration(inProcess, static_cast<int>(std::max<std::uint32_t>(100000, d.cfg.rate)),
                                       d.cfg.devicePeriodNs, [&d](PipelineDeviceManager* m) { d.devices.store(m); }));
    }

    // --- link ---
    gIdnPort.store(freePort("127.0.0.1", SOCK_DGRAM));
    // Room above the endpoints for the host's first-free search.
    const std::uint16_t tcpBase = orvane::test::freeTcpPortRange(static_cast<std::size_t>(d.cfg.controllers) + 8);
    if (gIdnPort.load() == 0 || tcpBase == 0) {
        error = "no free loopback ports for the hosts";
        return false;
    }
    d.options.discoveryTimeoutMs = 6000;
    d.options.latencyMs = d.cfg.latencyMs;
    d.options.autoLatency = d.cfg.autoLatency;
    d.options.sliceUs = d.cfg.sliceUs;
    d.options.disabledControllerTypes = {};
    d.options.virtualControllerId = "orvane";
    // The TCP port is only a base, from which the host looks for free ports for its endpoints.
    // Discovery is off because the senders take their ports from the link's snapshot.
    d.options.virtualControllerOptions = {{"listen_address", "127.0.0.1"},
                                          {"advertised_address", "127.0.0.1"},
                                          {"tcp_port", std::to_string(tcpBase)},
                                          {"discovery", "off"}};
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        // In a mixed run the odd indexes go through IDN and the even ones stay on the default
        // host. The sender set-up below repeats this test and must agree with it, or
        // refreshEndpoints() reports an unexpected host.
        const bool idn = d.cfg.hosts == "idn" || (d.cfg.hosts == "mixed" && k % 2 == 1);
        if (idn) d.options.hostBindings.push_back({d.units[k].id, kIdnHostId, "", {}});
    }
    d.runtime = std::make_unique<orvane_link::LinkRuntime>(*d.registry);

    // From here on threads exist, and stop() uses this flag to tell whether there is anything to
    // join. It has to be set before the poller starts, whose loop ends as soon as it reads false.
    d.running.store(true);
    d.stopSignal.clear();
    d.poller = std::thread([&d] {
        platform::setCurrentThreadName("bench-poll");
        d.pollEmulators();
    });

    // Discovery settles once the list holds still; scan until every unit is in.
    std::set<std::string> wanted;
    for (const auto& u : d.units) wanted.insert(u.id);
    bool found = false;
    for (int attempt = 0; attempt < 4 && !found; ++attempt) {
        d.runtime->clearScanResults();
        d.runtime->scan(d.options);
        std::set<std::string> seen;
        for (const auto& c : d.runtime->snapshot().controllers) seen.insert(c.id);
        // std::includes needs sorted ranges, which the two sets provide. Additional controllers in
        // the scan do no harm; a missing one leads to another attempt, up to four in all.
        found = std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end());
    }
    if (!found) {
        error = "scan did not find every unit";
        return false;
    }
    if (!d.runtime->start(d.options, wanted)) {
        error = "link start failed: " + d.runtime->snapshot().lastError;
        return false;
    }

    // --- senders ---
    if (d.cfg.senders) {
        for (std::size_t k = 0; k < d.units.size(); ++k) {
            auto s = std::make_unique<Sender>();
            s->index = static_cast<int>(k);
            s->id = d.units[k].id;
            s->probe = d.units[k].probe;
            s->idn = d.cfg.hosts == "idn" || (d.cfg.hosts == "mixed" && k % 2 == 1);
            d.senders.push_back(std::move(s));
        }
        if (!d.refreshEndpoints(error)) return false;
        // Without a set number, one thread serves about eight controllers, up to four threads: 20
        // controllers give 27 / 8, so 3 threads. The next line keeps a thread from being started
        // with no sender.
        int threads = d.cfg.senderThreads > 0 ? d.cfg.senderThreads : std::clamp((d.cfg.controllers + 7) / 8, 1, 4);
        threads = std::min<int>(threads, static_cast<int>(d.senders.size()));
        for (int t = 0; t < threads; ++t) {
            std::vector<Sender*> group;
            // Stepping by the thread count deals the senders out in turn. With 3 threads the first
            // gets senders 0, 3, 6 and so on, which spreads unit kinds and hosts over the threads.
            for (std::size_t k = static_cast<std::size_t>(t); k < d.senders.size(); k += threads) {
                group.push_back(d.senders[k].get());
            }
            d.senderThreads.emplace_back([&d, group, t] {
                platform::setCurrentThreadName("send-" + std::to_string(t));
                d.senderLoop(group);
            });
        }
        if (!waitSendersConnected(5'000'000'000)) {
            error = "senders did not connect:";
            for (const auto& s : d.senders) {
                if (!s->linked.load() || s->live.load()) continue;
                error += " " + s->id + (s->idn ? " (idn, " : " (orvane, ") + s->lastFailure.load() + ")";
            }
            return false;
        }
    }
    return true;
}

// Copies the link's current ports and service ids to the senders. It runs on the controlling
// thread and touches no session itself; the reconnect flag leaves closing and opening to the
// sender thread that owns it.
bool PipelineRig::Impl::refreshEndpoints(std::string& error) {
    const auto snap = runtime->snapshot();
    for (auto& s : senders) {
        const orvane_link::LinkStatus* link = nullptr;
        for (const auto& l : snap.links) {
            if (l.id == s->id) link = &l;
        }
        if (!link) {
            // A controller missing from the links has been left out of the selection. The
            // reconnect request makes the sender thread close the session, and the cleared linked
            // flag keeps it from opening another.
            s->linked.store(false);
            s->reconnect.store(true);
            continue;
        }
        if ((link->hostId == kIdnHostId) != s->idn) {
            error = "controller linked through an unexpected host: " + s->id;
            return false;
        }
        int service = 0;
        // An IDN session needs the service id besides the port to name its controller. The other
        // protocol needs only the port, so service stays 0 there.
        if (s->idn) {
            const auto it = link->properties.find("service_id");
            if (it == link->properties.end()) {
                error = "IDN link without a service id: " + s->id;
                return false;
            }
            service = std::atoi(it->second.c_str());
        }
        // The comparison must come before the stores below, which overwrite the old values. A
        // sender whose endpoint stayed the same keeps its session, so a link update does not
        // disturb the streams it leaves alone.
        const bool changed = s->port.load() != link->port || s->serviceId.load() != service || !s->linked.load();
        s->port.store(link->port);
        s->serviceId.store(service);
        s->linked.store(true);
        // The request is set last, so the sender thread that sees it reads the new port and
        // service id.
        if (changed) s->reconnect.store(true);
    }
    return true;
}

// Runs on the sender thread. A failed attempt resets what it had made, because senderLoop() takes
// the presence of either client object as a sign that the session is open. The reason is kept for
// the message in start().
bool PipelineRig::Impl::openSession(Sender& s) {
    const std::uint16_t port = s.port.load();
    // The port can still be 0 shortly after the link has started. The sender loop retries later,
    // and waitSendersConnected() fetches the endpoints again in the meantime.
    if (port == 0) {
        s.lastFailure.store("no port yet");
        return false;
    }
    if (s.idn) {
        s.client = std::make_unique<idnt::IdnTestClient>(port, "127.0.0.1");
        if (!s.client->ok()) {
            s.lastFailure.store("IDN client failed to open");
            s.client.reset();
            return false;
        }
        s.writer = std::make_unique<idnt::StreamWriter>(0, idnt::layoutXY16RGB16(),
                                                        static_cast<std::uint8_t>(s.serviceId.load()));
    } else {
        s.orvane = std::make_unique<orvane::test::OrvaneSender>();
        wire::Hello hello;
        hello.name = "pipeline-" + std::to_string(s.index);
        hello.streamMode = wire::kStreamModeRaw;
        hello.userChannels = 0;
        hello.pointRate = cfg.rate;
        if (!s.orvane->connect(port, "127.0.0.1")) {
            s.lastFailure.store("connect failed");
            s.orvane.reset();
            return false;
        }
        if (!s.orvane->handshake(hello)) {
            s.lastFailure.store("handshake failed");
            s.orvane.reset();
            return false;
        }
    }
    s.live.store(true);
    return true;
}

// Can be called with no session open, in which case it only clears live. Both protocols say
// goodbye before the connection object is destroyed, so the close message still has a way out.
void PipelineRig::Impl::closeSession(Sender& s) {
    if (s.orvane) {
        s.orvane->close();
        s.orvane->disconnect();
        s.orvane.reset();
    }
    if (s.client) {
        if (s.writer) s.client->send(s.writer->close());
        s.client.reset();
        s.writer.reset();
    }
    s.live.store(false);
}

// Sends every chunk whose time has come, up to 64 in one call, and returns false when the
// transport refuses. Sequence numbers come from the probe and advance with each stamp, so a
// dropped backlog leaves a gap in time but not in the tags.
bool PipelineRig::Impl::sendDue(Sender& s, std::int64_t now) {
    // A sender that fell far behind (a blocked send, a stall) drops the
    // backlog rather than bursting it.
    if (static_cast<double>(now) - s.nextNs > 200e6) s.nextNs = static_cast<double>(now);
    s.buffer.clear();
    int chunks = 0;
    while (s.nextNs <= static_cast<double>(now) && chunks < 64) {
        const std::uint64_t first = s.probe->nextSequence();
        if (s.idn) {
            // As IDN senders do, repeat the channel configuration now and
            // then so that a restarted server picks the stream up again.
            if (++s.chunksSinceConfig >= 200) {
                s.writer->resendConfig();
                s.chunksSinceConfig = 0;
            }
            fillPattern(s.samples, first, chunk, [](auto& p, const TagColour& tag) {
                p.red = widen12(tag.hi);
                p.green = widen12(tag.lo);
                p.blue = 65535;
            });
            const auto datagram = s.writer->wave(s.samples, chunkUs);
            // The stamp comes before the send. A point that crosses loopback at once would
            // otherwise reach the device side before its chunk is in the ring and count as
            // unmatched.
            s.probe->noteSent(now);
            if (!s.client->send(datagram)) return false;
        } else {
            fillPattern(s.points, first, chunk, [](auto& p, const TagColour& tag) {
                p.r = widen12(tag.hi);
                p.g = widen12(tag.lo);
                p.b = 65535;
                p.i = 65535;
            });
            const auto record = wire::encodeRecord(wire::record_type::PointData, 0, 0,
                                                   orvane::test::encodePointDataPayload(s.points, 0));
            s.buffer.insert(s.buffer.end(), record.begin(), record.end());
            // The record only goes into the buffer here, and the send follows after the loop.
            // Chunks caught up in one call share the same send time.
            s.probe->noteSent(now);
        }
        // The due time advances by the chunk length rather than being set from the clock, so a
        // late wake-up delays one chunk without slowing the average rate.
        s.nextNs += chunkNs;
        ++chunks;
    }
    if (!s.idn && !s.buffer.empty()) return s.orvane->sendBytes(s.buffer, std::chrono::milliseconds(2000));
    return true;
}

void PipelineRig::Impl::senderLoop(std::vector<Sender*> group) {
    auto& clock = platform::steadyClock();
    while (running.load(std::memory_order_acquire)) {
        const std::int64_t now = clock.nowNs();
        // One millisecond is the longest sleep, so reconnect requests and newly linked senders are
        // noticed soon even when no chunk is due.
        std::int64_t wake = now + 1'000'000;
        for (Sender* s : group) {
            if (s->reconnect.exchange(false)) {
                closeSession(*s);
                // Setting the retry time to now lets the session open again in this same pass
                // instead of after a leftover delay.
                s->retryAtNs = now;
            }
            const bool open = s->orvane || s->client;
            if (!open) {
                if (!s->linked.load() || now < s->retryAtNs) continue;
                if (!openSession(*s)) {
                    s->retryAtNs = now + 100'000'000;
                    continue;
                }
                // A new session starts its schedule at the present, so the time spent connecting
                // is not made up with a burst.
                s->nextNs = static_cast<double>(clock.nowNs());
            }
            // The clock is read again for each sender, because an earlier one in the group may
            // have spent up to two seconds in a blocked send.
            if (!sendDue(*s, clock.nowNs())) {
                s->lastFailure.store("send failed");
                closeSession(*s);
                s->retryAtNs = now + 100'000'000;
                continue;
            }
            wake = std::min<std::int64_t>(wake, static_cast<std::int64_t>(s->nextNs));
        }
        clock.sleepUntil(wake, &stopSignal);
    }
    // The sessions are closed on the thread that owns them. stop() joins this thread before it
    // stops the runtime, so the hosts are still there to receive the close.
    for (Sender* s : group) closeSession(*s);
}

// Acts as the device side for the emulated units. It takes their records about once a millisecond,
// works out when the points play and reports them to the probes. In-process devices are given
// their probes directly and do not pass through here.
void PipelineRig::Impl::pollEmulators() {
    auto& clock = platform::steadyClock();
    // Indexed by emulator number, to get from an emulator back to its unit. The pointers stay
    // valid because start() has filled the units vector before this thread begins.
    std::vector<Unit*> eds(etherDreams.size()), cubes(laserCubes.size());
    for (auto& u : units) {
        if (u.kind == UnitKind::EtherDream) eds[static_cast<std::size_t>(u.emulator)] = &u;
        if (u.kind == UnitKind::LaserCube) cubes[static_cast<std::size_t>(u.emulator)] = &u;
    }
    // A point arrives when the unit plays it, not when it is received into
    // the unit's buffer.
    std::vector<EtherDreamPlayout> edPlayout(etherDreams.size());
    std::vector<PlayedPoint> played;
    auto note = [](StreamProbe& probe, const std::vector<PlayedPoint>& points) {
        for (const auto& p : points) {
            if (p.tag >= 0) {
                probe.noteArrival(p.tag, p.playNs);
            } else {
                probe.noteUntagged(p.playNs);
            }
        }
    };
    while (running.load(std::memory_order_acquire)) {
        for (std::size_t k = 0; k < etherDreams.size(); ++k) {
            played.clear();
            edPlayout[k].feed(etherDreams[k]->takeRecords(), played);
            note(*eds[k]->probe, played);
        }
        {
            std::lock_guard lock(cubeMutex);
            for (std::size_t k = 0; k < laserCubes.size(); ++k) {
                if (cubeRestartAt[k] != 0) {
                    // While the unit is down its old object stays in place, so its underrun count
                    // can still be read. The restart time remains set until a new unit has
                    // started.
                    if (clock.nowNs() < cubeRestartAt[k]) continue;
                    auto unit = std::make_unique<orvane::test::LaserCubeNetEmulator>(cubeOptions[k]);
                    std::string error;
                    if (!unit->start(&error)) continue;  // the port may linger; try on the next poll
                    // The old count is kept before the unit is replaced; otherwise the total would
                    // fall back to zero in the middle of a measurement.
                    cubeUnderrunsRetired += laserCubes[k]->underruns();
                    laserCubes[k] = std::move(unit);
                    cubeRestartAt[k] = 0;
                }
                const auto packets = laserCubes[k]->takeDataPackets();
                std::uint64_t overflow = 0;
                for (const auto& packet : packets) {
                    // Overflow counts by the packet's own time, so packets received outside the
                    // window but read in the same poll are left out.
                    if (window.contains(packet.timeNs))
                        overflow += static_cast<std::uint64_t>(std::max(0, packet.overflow));
                }
                deviceOverflow.fetch_add(overflow, std::memory_order_relaxed);
                played.clear();
                laserCubePlayout(packets, played);
                note(*cubes[k]->probe, played);
            }
        }
        // The length of this pause does not blur the latencies, since play times are built from
        // times in the records and not from the moment of polling.
        clock.sleepForMs(1, &stopSignal);
    }
}

std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> PipelineRig::Impl::targetCounts() const {
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& l : runtime->snapshot().links) out[l.id] = {l.stats.underruns, l.stats.pointsDropped};
    return out;
}

std::vector<std::uint64_t> PipelineRig::Impl::deviceUnderruns() {
    std::vector<std::uint64_t> out(units.size(), 0);
    // The lock keeps the poller from replacing a LaserCube between the lookup and the read, and
    // makes the live count and the retired count belong together.
    std::lock_guard lock(cubeMutex);
    for (std::size_t k = 0; k < units.size(); ++k) {
        const auto e = static_cast<std::size_t>(units[k].emulator);
        if (units[k].kind == UnitKind::EtherDream) out[k] = etherDreams[e]->stats().underruns;
        // A restarted unit counts from zero again; the retired count is the
        // single LaserCube's.
        if (units[k].kind == UnitKind::LaserCube) out[k] = laserCubes[e]->underruns() + cubeUnderrunsRetired;
    }
    return out;
}

// Takes counters before and after the window and reports the differences, while the probes collect
// latencies on their own. The calling thread sleeps through the window or samples levels. Counters
// are reset while the window is still closed, so points sent earlier cannot enter the latencies.
RunResult PipelineRig::measure(double seconds) {
    auto& d = *impl_;
    auto& clock = platform::steadyClock();
    RunResult r;
    for (auto& u : d.units) u.probe->resetCounters();
    const auto target0 = d.targetCounts();
    const auto device0 = d.deviceUnderruns();
    d.deviceOverflow.store(0);
    // On Linux the main thread's id equals the process id. It is used below to tell this thread
    // from those of the link.
    const int mainTid = static_cast<int>(::getpid());
    const std::int64_t cpu0 = processCpuNs();
    const auto threads0 = sampleThreads();
    const std::int64_t t0 = clock.nowNs();
    const auto span = static_cast<std::int64_t>(seconds * 1e9);
    d.window.startNs.store(t0);
    d.window.endNs.store(t0 + span);
    // With --levels, what each target holds is sampled through the window:
    // its own queue and what the controller holds (a network unit's buffer
    // included), in ms at the target's rate. A point's latency is about the
    // level ahead of it when it arrived; the rest is the hosts and transport.
    // Reading a target's figures refreshes its view of the controller, so the
    // sampling is kept out of the plain runs.
    struct Levels {
        LatencyHistogram queue, controller, total;
    };
    std::map<std::string, Levels> levelsById;
    if (d.cfg.levels) {
        // Sampling times are counted from t0, so a slow snapshot does not shift the later ones. A
        // window of 10 s gives 500 samples per controller.
        for (std::int64_t at = t0; at < t0 + span; at += 20'000'000) {
            clock.sleepUntil(at);
            for (const auto& l : d.runtime->snapshot().links) {
                // A target without a rate cannot turn points into time, and the division below
                // would have no meaning.
                if (l.stats.pointRate == 0) continue;
                const double nsPerPoint = 1e9 / static_cast<double>(l.stats.pointRate);
                auto& lv = levelsById[l.id];
                // The histogram is used for a level expressed as time: 1200 queued points at 30000
                // points/s are entered as 40 ms.
                lv.queue.add(static_cast<std::int64_t>(static_cast<double>(l.stats.queuedPoints) * nsPerPoint));
                lv.controller.add(
                    static_cast<std::int64_t>(static_cast<double>(l.stats.controllerPoints) * nsPerPoint));
                lv.total.add(static_cast<std::int64_t>(static_cast<double>(l.stats.totalQueuedPoints) * nsPerPoint));
            }
        }
    }
    clock.sleepUntil(t0 + span);
    const std::int64_t cpu1 = processCpuNs();
    const auto threads1 = sampleThreads();
    const std::int64_t t1 = clock.nowNs();
    const auto target1 = d.targetCounts();
    const auto device1 = d.deviceUnderruns();
    // Read before the grace period, so the figures show the process under full load.
    const ProcessLevels levels = processLevels();
    // Points sent late in the window are still on their way.
    const std::int64_t grace = std::min<std::int64_t>(3'000'000'000, 4LL * d.cfg.latencyMs * 1'000'000 + 300'000'000);
    clock.sleepUntil(t1 + grace);
    // The start is moved away first, which shuts the window at once. Moving the end first would
    // for a moment leave it open without a limit.
    d.window.startNs.store(INT64_MAX);
    d.window.endNs.store(INT64_MAX);

    const double wall = static_cast<double>(t1 - t0) / 1e9;
    LatencyHistogram all;
    std::uint64_t sent = 0, delivered = 0;
    for (const auto& u : d.units) {
        all.merge(u.probe->latency());
        sent += u.probe->sentInWindow();
        delivered += u.probe->deliveredInWindow();
        r.blankPoints += u.probe->untaggedInWindow();
        r.unmatched += u.probe->unmatched();
    }
    // Per path (device kind and host), then per controller.
    struct Path {
        LatencyHistogram latency;
        Levels levels;
        int controllers = 0;
        std::uint64_t played = 0, targetUnderruns = 0, deviceUnderruns = 0, dropped = 0;
    };
    // Paths are built in place inside the map, because histograms hold atomics and cannot be
    // copied or moved. The map also puts the report lines in a steady order by name.
    std::map<std::string, Path> paths;
    const auto links = d.runtime->snapshot().links;
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        const auto& u = d.units[k];
        const char* kind = u.kind == UnitKind::EtherDream  ? "etherdream"
                           : u.kind == UnitKind::LaserCube ? "lasercube"
                                                           : "in-process";
        const bool idn = d.options.hostBindings.end() !=
                         std::find_if(d.options.hostBindings.begin(), d.options.hostBindings.end(),
                                      [&u](const auto& b) { return b.controllerId == u.id; });
        orvane_link::RawTargetStats stats;
        for (const auto& l : links) {
            if (l.id == u.id) stats = l.stats;
        }
        // Gives the growth of one counter during the window, with first choosing underruns and
        // otherwise dropped points. A target missing at the end counts as 0. One that went from 50
        // to 8 was made anew and counts as 8.
        auto delta = [](const auto& after, const auto& before, const std::string& id, bool first) -> std::uint64_t {
            const auto a = after.find(id);
            if (a == after.end()) return 0;
            const auto b = before.find(id);
            const std::uint64_t was = b == before.end() ? 0 : (first ? b->second.first : b->second.second);
            const std::uint64_t now = first ? a->second.first : a->second.second;
            return now >= was ? now - was : now;  // a target made anew counts from zero
        };
        const std::uint64_t targetUnder = delta(target1, target0, u.id, true);
        const std::uint64_t dropped = delta(target1, target0, u.id, false);
        // Follows the same rule as delta(): a count lower than before means that the counter began
        // again, so the later value stands alone.
        const std::uint64_t deviceUnder = device1[k] >= device0[k] ? device1[k] - device0[k] : device1[k];
        r.underruns += targetUnder;
        r.emulatorUnderruns += deviceUnder;
        auto& path = paths[std::string(kind) + " via " + (idn ? "idn" : "orvane")];
        path.latency.merge(u.probe->latency());
        if (const auto lv = levelsById.find(u.id); lv != levelsById.end()) {
            path.levels.queue.merge(lv->second.queue);
            path.levels.controller.merge(lv->second.controller);
            path.levels.total.merge(lv->second.total);
        }
        ++path.controllers;
        path.played += u.probe->deliveredInWindow();
        path.targetUnderruns += targetUnder;
        path.deviceUnderruns += deviceUnder;
        path.dropped += dropped;
        char line[360];
        std::snprintf(line, sizeof line,
                      "%s %s via %s: played %.0f/s p50=%.2fms p99=%.2fms max=%.2fms; underruns %llu, device %llu, "
                      "dropped %llu; target rate=%u latency=%ums (%llu points)",
                      u.id.c_str(), kind, idn ? "idn" : "orvane",
                      static_cast<double>(u.probe->deliveredInWindow()) / wall, u.probe->latency().quantileMs(0.5),
                      u.probe->latency().quantileMs(0.99), static_cast<double>(u.probe->latency().maxNs()) / 1e6,
                      static_cast<unsigned long long>(targetUnder), static_cast<unsigned long long>(deviceUnder),
                      static_cast<unsigned long long>(dropped), stats.pointRate, stats.latencyMs,
                      static_cast<unsigned long long>(stats.targetLatencyPoints));
        r.perController.push_back(line);
    }
    for (const auto& [name, p] : paths) {
        char line[320];
        // The rate is divided by the number of controllers on the path, so paths of different size
        // can be compared. The quantiles come from the merged histogram and are not averages of
        // the controllers' quantiles.
        std::snprintf(line, sizeof line,
                      "%s (%d): played %.0f/s p50=%.2fms p99=%.2fms max=%.2fms; underruns %llu, device %llu, "
                      "dropped %llu",
                      name.c_str(), p.controllers, static_cast<double>(p.played) / wall / p.controllers,
                      p.latency.quantileMs(0.5), p.latency.quantileMs(0.99),
                      static_cast<double>(p.latency.maxNs()) / 1e6, static_cast<unsigned long long>(p.targetUnderruns),
                      static_cast<unsigned long long>(p.deviceUnderruns), static_cast<unsigned long long>(p.dropped));
        r.perPath.push_back(line);
        // Without level sampling the histograms are empty and the line is left out. Its last
        // figure is the difference of two medians, an estimate of the time spent outside the
        // queues rather than a measured latency.
        if (p.levels.total.count() > 0) {
            std::snprintf(line, sizeof line,
                          "  level p50/p99 ms: queue %.1f/%.1f, controller %.1f/%.1f, total %.1f/%.1f; latency less "
                          "level at p50 %.1f ms",
                          p.levels.queue.quantileMs(0.5), p.levels.queue.quantileMs(0.99),
                          p.levels.controller.quantileMs(0.5), p.levels.controller.quantileMs(0.99),
                          p.levels.total.quantileMs(0.5), p.levels.total.quantileMs(0.99),
                          p.latency.quantileMs(0.5) - p.levels.total.quantileMs(0.5));
            r.perPath.push_back(line);
        }
    }
    const double n = static_cast<double>(d.units.size());
    r.seconds = wall;
    // The counters admit only times inside the window, so the division uses its exact length and
    // not the slightly longer wall time. The result is the average per controller.
    r.sentPps = static_cast<double>(sent) / span * 1e9 / n;
    r.deliveredPps = static_cast<double>(delivered) / span * 1e9 / n;
    r.latencySamples = all.count();
    r.p50Ms = all.quantileMs(0.50);
    r.p99Ms = all.quantileMs(0.99);
    r.maxMs = static_cast<double>(all.maxNs()) / 1e6;
    const CpuSplit cpu = splitCpu(cpu0, threads0, cpu1, threads1, mainTid);
    // The percentage is of one core, so a process busy on two cores shows 200.
    r.cpuPercent = cpu.processS / wall * 100.0;
    r.linkCpuPercent = cpu.linkS / wall * 100.0;
    r.emulatorCpuPercent = cpu.emulatorS / wall * 100.0;
    r.senderCpuPercent = cpu.senderS / wall * 100.0;
    r.benchCpuPercent = cpu.benchS / wall * 100.0;
    r.outsideThreadsEnded = cpu.outsideEnded;
    std::vector<std::pair<double, std::string>> groups;
    for (const auto& [name, groupSeconds] : cpu.linkByGroup) groups.emplace_back(groupSeconds, name);
    // Seconds come first in the pair and the range runs backwards, which puts the busiest group at
    // the front.
    std::sort(groups.rbegin(), groups.rend());
    for (const auto& [groupSeconds, name] : groups) {
        char item[64];
        std::snprintf(item, sizeof item, "%s %.1f%%", name.c_str(), groupSeconds / wall * 100.0);
        r.linkCpuByThread.push_back(item);
    }
    r.deviceOverflow = d.deviceOverflow.load();
    for (const auto& t : threads1) r.linkThreads += (t.tid != mainTid && !outsideLink(t.name)) ? 1 : 0;
    r.rssMb = levels.rssMb;
    r.threads = levels.threads;
    r.fds = levels.fds;
    return r;
}

// Only sets the flag; the sender thread does the work on its next pass. An index out of range, or
// a run without senders, is ignored.
void PipelineRig::reconnectSender(int k) {
    auto& d = *impl_;
    if (k >= 0 && static_cast<std::size_t>(k) < d.senders.size())
        d.senders[static_cast<std::size_t>(k)]->reconnect.store(true);
}

// Simulates a failing unit in the way its kind allows. An Ether Dream only loses its connection,
// so forNs has no effect on it, while the other kinds stay away for that long.
void PipelineRig::dropDevice(int k, std::int64_t forNs) {
    auto& d = *impl_;
    if (k < 0 || static_cast<std::size_t>(k) >= d.units.size()) return;
    const Unit& u = d.units[static_cast<std::size_t>(k)];
    switch (u.kind) {
        case UnitKind::EtherDream: d.etherDreams[static_cast<std::size_t>(u.emulator)]->dropConnection(); break;
        case UnitKind::LaserCube: {
            std::lock_guard lock(d.cubeMutex);
            const auto e = static_cast<std::size_t>(u.emulator);
            // A unit that is already down keeps its first restart time. The poller starts it
            // again, so this call returns without waiting.
            if (d.cubeRestartAt[e] == 0) {
                d.laserCubes[e]->stop();
                d.cubeRestartAt[e] = platform::steadyClock().nowNs() + forNs;
            }
            break;
        }
        case UnitKind::Device:
            if (auto* m = d.devices.load()) {
                if (auto device = m->live(u.id)) device->dropUntil(platform::steadyClock().nowNs() + forNs);
            }
            break;
    }
}

// Starts the link again with one controller left out, or with the full set when leaveOut is -1 or
// otherwise matches no index. The endpoints are read again afterwards, since the change may have
// moved ports or service ids.
bool PipelineRig::updateLink(int leaveOut, std::string& error) {
    auto& d = *impl_;
    std::set<std::string> selection;
    for (std::size_t k = 0; k < d.units.size(); ++k) {
        if (static_cast<int>(k) != leaveOut) selection.insert(d.units[k].id);
    }
    if (!d.runtime->start(d.options, selection)) {
        error = "link update failed: " + d.runtime->snapshot().lastError;
        return false;
    }
    return d.refreshEndpoints(error);
}

bool PipelineRig::waitSendersConnected(std::int64_t timeoutNs) {
    auto& d = *impl_;
    auto& clock = platform::steadyClock();
    const std::int64_t deadline = clock.nowNs() + timeoutNs;
    for (;;) {
        bool all = true;
        bool portMissing = false;
        for (const auto& s : d.senders) {
            // Senders whose controller is not linked count as done, and with no senders at all the
            // first pass returns true.
            all = all && (!s->linked.load() || s->live.load());
            portMissing = portMissing || (s->linked.load() && s->port.load() == 0);
        }
        if (all) return true;
        if (clock.nowNs() >= deadline) return false;
        // A host publishes an endpoint's port once it is bound, which a loaded
        // machine may do after the link has started.
        std::string ignored;
        if (portMissing) d.refreshEndpoints(ignored);
        clock.sleepForMs(5);
    }
}

void PipelineRig::stop() {
    auto& d = *impl_;
    // The exchange lets only the first call do the full shutdown, so the destructor can follow an
    // explicit stop(). It also covers a start() that failed before its threads were running.
    if (!d.running.exchange(false)) {
        d.runtime.reset();
        return;
    }
    d.stopSignal.raise();
    // The senders go first, while the link still accepts their close messages. Once they and the
    // poller are joined, nothing else uses the sender objects or the emulators, so both can be
    // destroyed below.
    for (auto& t : d.senderThreads) t.join();
    d.senderThreads.clear();
    if (d.poller.joinable()) d.poller.join();
    if (d.runtime) d.runtime->stop();
    d.runtime.reset();
    d.devices.store(nullptr);
    d.senders.clear();
    {
        std::lock_guard lock(d.cubeMutex);
        d.laserCubes.clear();
    }
    d.etherDreams.clear();
    // The registry goes last because the runtime was built on a reference to it.
    d.registry.reset();
}

}  // namespace orvane::bench
