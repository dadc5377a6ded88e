#pragma once
// The console program's command line: options into LinkOptions, and the usage text.

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "link/link_options.hpp"

namespace orvane_link::console {

enum ParseResult : int { ParseRun = 0, ParseHelp = 1, ParseError = 2 };

// True when the whole text is one base-10 number (as stoull reads it); the
// result is written only then.
bool parseUnsigned(const std::string& text, std::uint64_t& result);

// Messages go to `err`, the usage text to `out`. `askedFor`, when given,
// receives each type id that --enable-controller-type named and that is
// still enabled after the whole line, once, in the order first named;
// `disabledByHand` each key --disable-controller-type named, the same way.
int parseCommandLine(int argc, const char* const* argv, LinkOptions& options, std::ostream& out, std::ostream& err,
                     std::vector<std::string>* askedFor = nullptr, std::vector<std::string>* disabledByHand = nullptr);

// The controller families of a start once its plugins were read: every
// family's key, and the family key of each plugin id (held or failed ones too).
struct ControllerFamilies {
    std::set<std::string> keys;
    std::map<std::string, std::string> keyOfPlugin;
};

// One line for each key given by hand that no family has: to
// --disable-controller-type, and to --enable-controller-type unless it ended
// a hold (`holdsEnded`). A plugin's id is answered with its family key; each
// line lists the keys. Nothing is applied in a key's place.
std::vector<std::string> unknownControllerTypeLines(const std::vector<std::string>& disabledByHand,
                                                    const std::vector<std::string>& askedFor,
                                                    const std::set<std::string>& holdsEnded,
                                                    const ControllerFamilies& families);

// The exit code of a parse that ends the program: 0 after "--help", 1 after an error.
int exitCodeForParse(int result);

void printUsage(const std::string& programName, std::ostream& out);

}  // namespace orvane_link::console
