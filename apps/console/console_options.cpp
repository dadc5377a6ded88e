/*
 * Turns the console program's arguments into LinkOptions and writes the usage text and the
 * complaints about bad input. parseCommandLine walks the arguments once: the name tables decide
 * whether an option is known and whether it takes a value, numbers pass through parseUnsigned and
 * a range check before store writes them, and text options are handled by their own branches.
 * Checks that need the whole line, such as the latency limits and the host with its options, run
 * after the loop, so the order of options on the line does not matter to them.
 * unknownControllerTypeLines works on the lists of type ids the parse hands back, once the
 * controller families are known.
 */
#include "apps/console/console_options.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/registry/controller_type_registry.hpp"
#include "virtual_controller/host.hpp"

namespace orvane_link::console {

namespace vc = orvane_link::virtual_controller;

// Whether the number suits an option is left to the caller, which compares it with the option's
// own range.
bool parseUnsigned(const std::string& text, std::uint64_t& result) {
    // stoull would take a sign and wrap "-1" round to the largest number;
    // leading blanks are the only extra it may see.
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    // Empty or all-blank text gives npos, which has to be ruled out before text[first] is read.
    if (first == std::string::npos || text[first] < '0' || text[first] > '9') return false;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 10);
        // `used` counts leading blanks too, so " 42" uses 3 of 3 characters and passes, while
        // "42ms" uses 2 of 4 and "42 " 2 of 3, and both are refused.
        if (used != text.size()) return false;
        result = value;
        return true;
    } catch (const std::exception&) {
        // Reached when the number does not fit: 18446744073709551616 is one more than 64 bits
        // hold, and stoull throws out_of_range.
        return false;
    }
}

namespace {
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Ties a row of kNumericOptions to the member store writes; a new numeric option needs a value
// here, a row there and a case in store.
enum class Field { DiscoveryTimeout, MaxDacs, Slice, MaxQueue, Latency, MaxLatency };

// The numeric options and the values each takes; anything outside is refused
// rather than clamped, so what runs is what was typed.
struct NumericOption {
    const char* name;
    Field field;
    // Both bounds are inclusive.
    std::uint64_t low;
    std::uint64_t high;
};
// The high bound also protects the casts in store: an option kept in 32 bits must not allow more
// than kU32Max, or 4294967296 would be stored as 0.
constexpr NumericOption kNumericOptions[] = {
    {"--discovery-timeout-ms", Field::DiscoveryTimeout, 0, kU32Max},
    {"--max-dacs", Field::MaxDacs, 0, kU64Max},
    {"--slice-us", Field::Slice, 1000, kU32Max},
    {"--max-queue-points", Field::MaxQueue, 1000, kU64Max},
    {"--latency-ms", Field::Latency, 0, 10000},
    {"--max-latency-ms", Field::MaxLatency, 0, 30000},
};

// Each name here needs a branch of its own in parseCommandLine that continues or returns, because
// the code after those branches uses the numeric row, which is null for these names.
constexpr const char* kTextOptions[] = {"--virtual-controller", "--disable-controller-type", "--enable-controller-type",
                                        "--virtual-controller-opt"};
// These take no value and are handled before a value is fetched; otherwise they would swallow the
// next argument.
constexpr const char* kFlagOptions[] = {"--help", "--no-auto-latency"};

// Gives a pointer into the constant table, so it stays valid; null means the name is not a numeric
// option, though it may still be a text option or a flag.
const NumericOption* numericOption(const std::string& name) {
    for (const auto& o : kNumericOptions)
        if (name == o.name) return &o;
    return nullptr;
}

template <std::size_t N>
bool listed(const char* const (&names)[N], const std::string& name) {
    // The comparison is between a C string and a std::string, so it goes by content and not by
    // pointer.
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Expects a value already checked against the row of the same field; it does no range check
// itself.
void store(LinkOptions& options, Field field, std::uint64_t v) {
    switch (field) {
        case Field::DiscoveryTimeout: options.discoveryTimeoutMs = static_cast<std::uint32_t>(v); break;
        case Field::MaxDacs: options.maxDacs = v; break;
        case Field::Slice: options.sliceUs = static_cast<std::uint32_t>(v); break;
        case Field::MaxQueue: options.maxQueuePoints = v; break;
        case Field::Latency: options.latencyMs = static_cast<std::uint32_t>(v); break;
        case Field::MaxLatency: options.maxLatencyMs = static_cast<std::uint32_t>(v); break;
    }
}

std::string joined(const std::vector<std::string>& keys) {
    std::string out;
    for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
    return out.empty() ? "none" : out;
}

// The host options against the keys and values of the host they go to.
int checkHostOptions(const LinkOptions& options, const std::string& program, std::ostream& out, std::ostream& err) {
    // Without host options there is nothing to compare, so no host is looked up.
    if (options.virtualControllerOptions.empty()) return ParseRun;
    // With no host id on the line the options are meant for the default host, and are checked
    // against that one.
    const auto host = options.virtualControllerId.empty() ? vc::defaultVirtualControllerHost()
                                                          : vc::findVirtualControllerHost(options.virtualControllerId);
    if (!host) return ParseRun;  // the start reports the missing host
    // Sorted so the first complaint does not depend on hash order.
    std::map<std::string, std::string> sorted(options.virtualControllerOptions.begin(),
                                              options.virtualControllerOptions.end());
    for (const auto& [key, value] : sorted) {
        // The key is checked before its value, so checkOption is asked only about keys the host
        // lists.
        if (std::find(host->optionKeys.begin(), host->optionKeys.end(), key) == host->optionKeys.end()) {
            err << "Unknown option key for virtual controller host " << host->id << ": " << key
                << " (it takes: " << joined(host->optionKeys) << ")\n";
            printUsage(program, out);
            return ParseError;
        }
        // A host without a check of its own takes any value for a key it lists.
        if (!host->checkOption) continue;
        // An empty answer means the value is accepted; any other text is the reason shown to the
        // user.
        if (const auto why = host->checkOption(key, value); !why.empty()) {
            err << "Invalid virtual controller host option for --virtual-controller-opt: " << key << "=" << value
                << " (" << why << ")\n";
            return ParseError;
        }
    }
    return ParseRun;
}
}  // namespace

// Options are written as they are read, on top of what the caller passed in, so after ParseError
// those before the faulty one are already set. The two lists are filled only on ParseRun. "--help"
// ends the parse at once: a mistake before it is still reported, one after it is not seen.
int parseCommandLine(int argc, const char* const* argv, LinkOptions& options, std::ostream& out, std::ostream& err,
                     std::vector<std::string>* askedFor, std::vector<std::string>* disabledByHand) {
    const std::string program = argc > 0 && argv[0] ? argv[0] : "orvane-link-cli";
    std::vector<std::string> enabled;
    std::vector<std::string> disabled;
    for (int index = 1; index < argc; ++index) {
        std::string arg = argv[index] ? argv[index] : "";
        // "--name=value" is the same as "--name value".
        std::optional<std::string> inlineValue;
        // Only the first "=" splits, so "--virtual-controller-opt=a=b" leaves "a=b" as the value.
        // Text without leading dashes, such as "latency-ms=5", stays whole and is reported as
        // unknown.
        if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            // Copied out before the name is cut short. "--name=" gives an empty value, which still
            // counts as given.
            inlineValue = arg.substr(eq + 1);
            arg.resize(eq);
        }
        const NumericOption* numeric = numericOption(arg);
        // The name is judged before the value is looked for, so a mistyped last option is called
        // unknown rather than missing a value.
        if (!numeric && !listed(kTextOptions, arg) && !listed(kFlagOptions, arg)) {
            err << "Unknown option: " << arg << "\n";
            printUsage(program, out);
            return ParseError;
        }
        if (listed(kFlagOptions, arg) && inlineValue) {
            err << "Option " << arg << " takes no value: " << argv[index] << "\n";
            printUsage(program, out);
            return ParseError;
        }
        if (arg == "--help") {
            printUsage(program, out);
            return ParseHelp;
        }
        if (arg == "--no-auto-latency") {
            options.autoLatency = false;
            continue;
        }
        if (!inlineValue && index + 1 >= argc) {
            err << "Missing value for " << arg << "\n";
            printUsage(program, out);
            return ParseError;
        }
        // The next argument is taken whatever it looks like: in "--latency-ms --help" the text
        // "--help" becomes the value and fails as a number.
        const std::string value = inlineValue ? *inlineValue : (argv[++index] ? argv[index] : "");
        if (arg == "--virtual-controller") {
            if (value.empty()) {
                err << "Invalid value for --virtual-controller: the host id is empty\n";
                printUsage(program, out);
                return ParseError;
            }
            options.virtualControllerId = value;
            continue;
        }
        if (arg == "--disable-controller-type") {
            options.disabledControllerTypes.insert(value);
            // The search drops repeats while the vector keeps the order in which the ids were
            // first named.
            if (std::find(disabled.begin(), disabled.end(), value) == disabled.end()) disabled.push_back(value);
            continue;
        }
        if (arg == "--enable-controller-type") {
            // Also switches on a type that LinkOptions disables by default. For the same id, the
            // later of the enable and disable options decides.
            options.disabledControllerTypes.erase(value);
            if (std::find(enabled.begin(), enabled.end(), value) == enabled.end()) enabled.push_back(value);
            continue;
        }
        if (arg == "--virtual-controller-opt") {
            const auto eq = value.find('=');
            // Neither side may be empty; a further "=" belongs to the value, so "a=b=c" gives key
            // "a" and value "b=c".
            if (value.empty() || eq == std::string::npos || eq == 0 || eq + 1 >= value.size()) {
                err << "Invalid virtual controller host option for " << arg << ": expected key=value, got " << value
                    << "\n";
                return ParseError;
            }
            // A key given twice keeps its last value.
            options.virtualControllerOptions[value.substr(0, eq)] = value.substr(eq + 1);
            continue;
        }
        std::uint64_t v = 0;
        // `numeric` is set here, since text options and flags have all left the loop body above.
        if (!parseUnsigned(value, v) || v < numeric->low || v > numeric->high) {
            err << "Invalid numeric value for " << arg << ": " << value << " (expected a whole number from "
                << numeric->low << " to " << numeric->high << ")\n";
            return ParseError;
        }
        store(options, numeric->field, v);
    }
    // The ceiling follows the target up: with the default maximum of 1500, "--latency-ms 2000"
    // makes both 2000. Done after the loop because either option may come first.
    if (options.maxLatencyMs < options.latencyMs) options.maxLatencyMs = options.latencyMs;
    if (!options.virtualControllerId.empty() && !vc::findVirtualControllerHost(options.virtualControllerId)) {
        err << "Unknown virtual controller host: " << options.virtualControllerId << "\n";
        printUsage(program, out);
        return ParseError;
    }
    const int checked = checkHostOptions(options, program, out, err);
    if (askedFor != nullptr && checked == ParseRun) {
        // An id enabled and then disabled again ends up in the disabled set, so it was not asked
        // for in the end.
        std::erase_if(enabled, [&](const std::string& id) { return options.disabledControllerTypes.count(id) != 0; });
        *askedFor = std::move(enabled);
    }
    if (disabledByHand != nullptr && checked == ParseRun) *disabledByHand = std::move(disabled);
    return checked;
}

// Lines about disabled keys come first, then those about enabled ones, each group in the order of
// its list.
std::vector<std::string> unknownControllerTypeLines(const std::vector<std::string>& disabledByHand,
                                                    const std::vector<std::string>& askedFor,
                                                    const std::set<std::string>& holdsEnded,
                                                    const ControllerFamilies& families) {
    const std::string keys = joined(std::vector<std::string>(families.keys.begin(), families.keys.end()));
    std::vector<std::string> lines;
    const auto check = [&](const std::string& flag, const std::string& key, const char* unknown) {
        if (families.keys.count(key) != 0) return;
        std::string line = flag + " " + key + ": " + unknown;
        if (const auto plugin = families.keyOfPlugin.find(key); plugin != families.keyOfPlugin.end())
            line += "; " + key + " is a plugin id, its family key is " + plugin->second;
        lines.push_back(line + ". Family keys: " + keys + ".");
    };
    for (const auto& key : disabledByHand) check("--disable-controller-type", key, "no controller family has this key");
    for (const auto& key : askedFor) {
        // An id that ended a hold had its effect, so it gets no line even though it is no family
        // key.
        if (holdsEnded.count(key) == 0)
            check("--enable-controller-type", key, "no controller family has this key and no held plugin this id");
    }
    return lines;
}

// Meant for ParseHelp and ParseError only; ParseRun would give 1 as well.
int exitCodeForParse(int result) { return result == ParseHelp ? 0 : 1; }

void printUsage(const std::string& programName, std::ostream& out) {
    // There may be no default host; the text then shows "none".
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
            out << "\n    options: " << joined(host.optionKeys) << "\n";
        }
    }

    const auto types = orvane::core::listControllerTypes();
    if (!types.empty()) {
        // A fresh LinkOptions, so "[default off]" shows the built-in defaults and not what the
        // current command line changed.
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
