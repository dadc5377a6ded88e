// Linked whole into both programs: the plugin loader fills the controller
// registry's plugin seam before main, so the first listing of the controller
// types loads the store's plugins.
#include "plugin/plugin_loader.hpp"

namespace {
const bool installed = [] {
    orvane::plugin::installPluginRuntime();
    return true;
}();
}  // namespace
