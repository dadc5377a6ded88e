/* A library the missing-dependency plugin links against and that its package leaves out. */
#include "orvane_plugin_api.h"

ORVANE_PLUGIN_EXPORT int orvane_test_dependency_value(void);
ORVANE_PLUGIN_EXPORT int orvane_test_dependency_value(void) { return 7; }
