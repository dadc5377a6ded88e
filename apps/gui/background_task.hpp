#pragma once
// The GUI's tasks are the link library's background tasks.

#include "link/background_task.hpp"

namespace orvane::gui {

using orvane_link::BackgroundTask;

}  // namespace orvane::gui
