// Built only by the link-check test (cmake/tests-extra/layer-checks.cmake): code that declares
// the model alone and calls the library reference above it, which its link check must refuse.

#include "libref/KPSLibraryRef.h"

namespace kpstest {

bool layerProbeCallsUpward() { return kps::isValidLibraryRef(nullptr); }

}  // namespace kpstest
