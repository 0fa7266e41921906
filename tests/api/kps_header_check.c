/* Compiles the public header as plain C with every warning an error (built by
 * cmake/extra/examples.cmake), and checks the binding record layouts once more from C. */
#include "api/kps.h"

#include <stddef.h>

_Static_assert(sizeof(KPSProgressInfo) == 80, "KPSProgressInfo is laid out for the client");
_Static_assert(offsetof(KPSProgressInfo, detail) == 72,
               "KPSProgressInfo is laid out for the client");
_Static_assert(sizeof(InstallationInfo) == 40, "InstallationInfo is laid out for the client");

int kps_header_check_anchor(void);
int kps_header_check_anchor(void) { return (int)sizeof(KPSLibraryRef*); }
