// The workflow export: one call runs the update, the staged update, the local install or the
// repair on the caller's thread.

#include "api/KpsExport.h"
#include "api/kps.h"
#include "libref/KPSLibraryRef.h"
#include "workflows/Workflows.h"

extern "C" KPS_EXPORT int kps_startWorkflow(InstallationInfo* info, uint64_t* requiredBytes) {
  return kps::returnKPSStatus(kps::startWorkflow(info, requiredBytes));
}
