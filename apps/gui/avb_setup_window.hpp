#pragma once
// The AVB Setup window: audio interfaces, point rates and Half X/Y banks.
// Main thread only.

#include <string>

namespace orvane::gui {

struct AvbSetupState {
    std::string errorText;
};

// Draws nothing while `open` is false. True when the AVB selection changed.
bool showAvbSetupWindow(bool& open, AvbSetupState& state, bool busy, bool avbEnabled);

// Start-up: reads the AVB settings file; a failure leaves its text in `state`.
void loadAvbSetup(AvbSetupState& state);

}  // namespace orvane::gui
