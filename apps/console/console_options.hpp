#pragma once
// The console program's command line: options into LinkOptions, and the usage text.

#include <cstdint>
#include <ostream>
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
// still enabled after the whole line, once, in the order first named.
int parseCommandLine(int argc, const char* const* argv, LinkOptions& options, std::ostream& out, std::ostream& err,
                     std::vector<std::string>* askedFor = nullptr);

// The exit code of a parse that ends the program: 0 after "--help", 1 after an error.
int exitCodeForParse(int result);

void printUsage(const std::string& programName, std::ostream& out);

}  // namespace orvane_link::console
