// The console program's command line from arbitrary bytes: the arguments are
// the input's NUL-separated texts. Beyond not crashing or throwing: every
// parse ends in run, help or error; an error says why; a run holds only
// values inside the ranges the options take, and names a host that exists.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "apps/console/console_options.hpp"
#include "virtual_controller/host.hpp"

using namespace orvane_link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args{"orvane-link-cli"};
    std::size_t start = 0;
    for (std::size_t k = 0; k <= size && args.size() < 64; ++k) {
        if (k == size || data[k] == 0) {
            args.emplace_back(reinterpret_cast<const char*>(data) + start, k - start);
            start = k + 1;
        }
    }
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    LinkOptions options;
    std::ostringstream out;
    std::ostringstream err;
    const int result = console::parseCommandLine(static_cast<int>(args.size()), argv.data(), options, out, err);
    switch (result) {
        case console::ParseRun:
            if (!err.str().empty()) std::abort();
            if (options.maxLatencyMs < options.latencyMs || options.latencyMs > 10000 || options.maxLatencyMs > 30000 ||
                options.sliceUs < 1000 || options.maxQueuePoints < 1000)
                std::abort();
            if (!options.virtualControllerId.empty() &&
                !virtual_controller::findVirtualControllerHost(options.virtualControllerId))
                std::abort();
            break;
        case console::ParseHelp:
            if (out.str().empty()) std::abort();
            break;
        case console::ParseError:
            if (err.str().empty()) std::abort();
            break;
        default: std::abort();
    }
    if (console::exitCodeForParse(result) != (result == console::ParseHelp ? 0 : 1)) std::abort();

    // The number reader alone: a whole base-10 number after leading blanks.
    for (std::size_t k = 1; k < args.size(); ++k) {
        std::uint64_t value = 0;
        if (!console::parseUnsigned(args[k], value)) continue;
        const auto first = args[k].find_first_not_of(" \t\n\v\f\r");
        if (first == std::string::npos) std::abort();
        for (std::size_t j = first; j < args[k].size(); ++j)
            if (args[k][j] < '0' || args[k][j] > '9') std::abort();
    }
    return 0;
}
