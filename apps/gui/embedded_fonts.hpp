#pragma once
// Fonts built into the program (generated at build time by tools/font_embed
// from Debian's font packages), in ImGui's compressed TTF form, so the program
// reads no font file at run time.

#include <cstddef>

namespace orvane::gui::fonts {

extern const unsigned char robotoMedium[];
extern const std::size_t robotoMediumSize;
extern const unsigned char robotoBold[];
extern const std::size_t robotoBoldSize;
extern const unsigned char forkAwesome[];
extern const std::size_t forkAwesomeSize;

}  // namespace orvane::gui::fonts
