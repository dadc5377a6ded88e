// Linked whole into both programs: the plugin loader fills the controller
// registry's plugin seam before main, so the first listing of the controller
// types loads the store's plugins.

#include "core/registry/static_registration.hpp"
#include "plugin/plugin_loader.hpp"

ORVANE_REGISTER_BEFORE_MAIN(orvane::plugin::installPluginRuntime());
