// kps_getInstallStatus: the install result of this process as XML, handed to the client.

#include <string>

#include "api/kps.h"
#include "core/KpsLog.h"
#include "libref/KPSLibraryRef.h"
#include "libref/KPSInstallResult.h"

// Text and pointer stay separate until the end: *out is assigned only after toXML and
// copyForClient have both succeeded, so an early return leaves the caller's pointer as it was.
extern "C" KPS_EXPORT int kps_getInstallStatus(char** out) {
  kps::log::setExportVerbosity();
  if (out == nullptr) {
    return kps::returnKPSStatus(kps::KPS_STATUS_INVALID_ARGUMENTS);
  }
  std::string document;
  if (!kps::KPSInstallResult::getInstance().toXML(document)) {
    return kps::returnKPSStatus(kps::KPS_STATUS_ERROR);
  }
  // The client needs its own copy because document is destroyed on return.
  char* copy = kps::copyForClient(document);
  if (copy == nullptr) {
    return kps::returnKPSStatus(kps::KPS_STATUS_ERROR);
  }
  *out = copy;
  return kps::returnKPSStatus(kps::KPS_STATUS_SUCCESS);
}
