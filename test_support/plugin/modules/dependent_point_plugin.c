/* Beside the example point plugin's own code (built into the same module):
 * a call into a library the package ships next to the plugin's, as
 * plugin/README.md tells authors to (RUNPATH $ORIGIN, the library with a
 * SONAME). Without that library whole, the plugin does not load. */
#include "orvane_plugin_api.h"

int orvane_test_dependency_value(void);

__attribute__((constructor)) static void needs_its_library(void) { (void)orvane_test_dependency_value(); }
