/* A library the missing-dependency plugin links against and that its package leaves out. */
#include "orvane_plugin_api.h"

ORVANE_PLUGIN_EXPORT int orvane_test_dependency_value(void);
#ifndef DEPENDENCY_VALUE
#define DEPENDENCY_VALUE 7
#endif
ORVANE_PLUGIN_EXPORT int orvane_test_dependency_value(void) { return DEPENDENCY_VALUE; }
