#include "apps/console/console_options.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/registry/controller_type_registry.hpp"
#include "virtual_controller/host.hpp"

namespace orvane_link::console {

namespace vc = orvane_link::virtual_controller;

bool parseUnsigned(const std::string& text, std::uint64_t& result) {
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 10);
        if (used != text.size()) return false;
        result = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t clampU32(std::uint64_t v, std::uint64_t low, std::uint64_t high) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, low, high));
}
}  // namespace

int parseCommandLine(int argc, const char* const* argv, LinkOptions& options, std::ostream& out, std::ostream& err) {
    const std::string program = argc > 0 && argv[0] ? argv[0] : "orvane-link-cli";
    for (int index = 1; index < argc; ++index) {
        const std::string arg = argv[index] ? argv[index] : "";
        if (arg == "--help") {
            printUsage(program, out);
            return ParseHelp;
        }
        if (arg == "--no-auto-latency") {
            options.autoLatency = false;
            continue;
        }
        if (index + 1 >= argc) {
            err << "Missing value for " << arg << "\n";
            printUsage(program, out);
            return ParseError;
        }
        const std::string value = argv[++index] ? argv[index] : "";
        if (arg == "--virtual-controller") {
            options.virtualControllerId = value;
            continue;
        }
        if (arg == "--disable-controller-type") {
            options.disabledControllerTypes.insert(value);
            continue;
        }
        if (arg == "--enable-controller-type") {
            options.disabledControllerTypes.erase(value);
            continue;
        }
        if (arg == "--virtual-controller-opt") {
            const auto eq = value.find('=');
            if (value.empty() || eq == std::string::npos || eq == 0 || eq + 1 >= value.size()) {
                err << "Invalid virtual controller host option for " << arg << ": expected key=value, got " << value
                    << "\n";
                return ParseError;
            }
            options.virtualControllerOptions[value.substr(0, eq)] = value.substr(eq + 1);
            continue;
        }
        std::uint64_t v = 0;
        if (!parseUnsigned(value, v)) {
            err << "Invalid numeric value for " << arg << ": " << value << "\n";
            return ParseError;
        }
        if (arg == "--discovery-timeout-ms") {
            options.discoveryTimeoutMs = clampU32(v, 0, kU32Max);
        } else if (arg == "--max-dacs") {
            options.maxDacs = v;
        } else if (arg == "--slice-us") {
            options.sliceUs = clampU32(v, 1000, kU32Max);
        } else if (arg == "--max-queue-points") {
            options.maxQueuePoints = std::max<std::uint64_t>(v, 1000);
        } else if (arg == "--latency-ms") {
            options.latencyMs = clampU32(v, 0, 10000);
        } else if (arg == "--max-latency-ms") {
            options.maxLatencyMs = clampU32(v, 0, 30000);
        } else {
            err << "Unknown option: " << arg << "\n";
            printUsage(program, out);
            return ParseError;
        }
    }
    if (options.maxLatencyMs < options.latencyMs) options.maxLatencyMs = options.latencyMs;
    if (!options.virtualControllerId.empty() && !vc::findVirtualControllerHost(options.virtualControllerId)) {
        err << "Unknown virtual controller host: " << options.virtualControllerId << "\n";
        printUsage(program, out);
        return ParseError;
    }
    return ParseRun;
}

void printUsage(const std::string& programName, std::ostream& out) {
    const auto defaultHost = vc::defaultVirtualControllerHost();
    out << "Usage: " << programName << " [options]\n"
        << "  --discovery-timeout-ms <ms>    Orvane discovery wait time (default 5000)\n"
        << "  --max-dacs <count>             Limit number of linked controllers (default all)\n"
        << "  --virtual-controller <id>      Virtual controller to expose (default "
        << (defaultHost ? defaultHost->id : std::string("none")) << ")\n"
        << "  --virtual-controller-opt <key=value>\n"
        << "                                  Pass a custom option to the selected virtual controller\n"
        << "  --slice-us <us>                Driver slice duration in microseconds (default 15000)\n"
        << "  --max-queue-points <count>     Max queued translated points per controller (default 300000)\n"
        << "  --latency-ms <ms>              Target buffered latency in milliseconds (default 50)\n"
        << "  --max-latency-ms <ms>          Max auto latency in milliseconds (default 1500)\n"
        << "  --no-auto-latency              Disable automatic latency increase on underrun\n"
        << "  --disable-controller-type <id> Disable a Orvane controller manager type\n"
        << "  --enable-controller-type <id>  Enable a default-disabled controller manager type\n"
        << "  --help                         Show this message\n";

    const auto hosts = vc::listVirtualControllerHosts();
    if (!hosts.empty()) {
        out << "\nAvailable virtual controllers:\n";
        for (const auto& host : hosts) {
            out << "  " << host.id << "  " << host.displayName;
            if (host.isDefault) out << " [default]";
            if (!host.description.empty()) out << " - " << host.description;
            out << "\n";
        }
    }

    const auto types = orvane::core::listControllerTypes();
    if (!types.empty()) {
        const LinkOptions defaults;
        out << "\nAvailable controller types:\n";
        for (const auto& type : types) {
            out << "  " << type.controllerType << "  " << type.displayName;
            if (defaults.disabledControllerTypes.count(type.controllerType) != 0) out << " [default off]";
            if (!type.description.empty()) out << " - " << type.description;
            out << "\n";
        }
    }
}

}  // namespace orvane_link::console
