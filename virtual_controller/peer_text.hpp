#pragma once
// Text a peer sent (a sender's name, a field) made safe for the console and
// the log: control characters, C1 controls, broken UTF-8 and backslashes are
// written as \xHH (\\ for a backslash), so a peer can neither forge a line
// nor send terminal escapes; long texts are cut. Pure; any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane_link::virtual_controller {

inline constexpr std::size_t kPeerTextMaxBytes = 64;

// At most `maxBytes` bytes of `text` are shown; a cut text ends in "...".
std::string escapePeerText(std::string_view text, std::size_t maxBytes = kPeerTextMaxBytes);

}  // namespace orvane_link::virtual_controller
