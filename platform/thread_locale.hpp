#pragma once
// Numbers the program shows, reads and writes use "." whatever locale a
// plugin makes global (setlocale, std::locale::global): code the program
// cannot change (Dear ImGui's printf and scanf) runs on a thread that has
// the classic locale of its own.
// Threads: affects the calling thread only.

namespace orvane::platform {

// Gives the calling thread the classic ("C") locale for the C library's
// formatting and parsing, over any global locale.
void useClassicLocale();

}  // namespace orvane::platform
