#pragma once
// The AVB Setup window: which audio interfaces serve as laser outputs, at
// which point rate, and which of their banks output Half X/Y. Every change
// goes through the AVB runtime's functions and is saved to the AVB settings
// file at once.
//
// Threads: main thread only. The AVB functions take the AVB runtime's own
// locks; the caller keeps changes away from link tasks by passing `busy`.

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/avb/avb_runtime.hpp"

namespace orvane::gui {

struct AvbSetupState {
    bool loaded = false;           // lists read since the window was last opened
    std::int64_t lastRefresh = 0;  // steady ns; 0 forces a reading
    std::vector<orvane::avb::AvbInterface> interfaces;
    std::vector<orvane::avb::AvbControllerInfo> banks;
    std::string errorText;
    // Whether the build has an audio back end that can find interfaces at all.
    bool audioBackEnd = true;
    // The settings file exists but did not load: it is the user's to mend, so
    // nothing is saved over it and the setup cannot change until it reloads.
    bool loadFailed = false;
};

// Draws nothing while `open` is false. `busy` disables every control that
// changes the setup. True in a frame in which an interface was selected or
// forgotten or a point rate changed (discovery must be applied again).
bool showAvbSetupWindow(bool& open, AvbSetupState& state, bool busy, bool avbEnabled);

// Start-up: reads the AVB settings file; a failure leaves its text in `state`
// and holds the file (`loadFailed`) until a reload succeeds.
void loadAvbSetup(AvbSetupState& state);

}  // namespace orvane::gui
