/* A library a package ships beside its plugin under the name (SONAME) of a
 * library the program has loaded already (libm.so.6), as a vendor might ship
 * its own build of a common library. Only this copy has the function below. */
#include "orvane_plugin_api.h"

ORVANE_PLUGIN_EXPORT int orvane_test_shipped_only(void) { return 7; }
