// The library-reference exports: creation on a folder, freeing (under two names) and the
// release of a text handed to the client.

#include <cstdlib>

#include "api/kps.h"
#include "core/KpsLog.h"
#include "libref/KPSLibraryRef.h"

extern "C" {

KPS_EXPORT int kps_createLibraryRef(KPSLibraryRef** outRef, const char* folder) {
  kps::log::setExportVerbosity();
  if (outRef == nullptr || folder == nullptr) {
    return kps::KPS_STATUS_INVALID_ARGUMENTS;
  }
  return kps::createKPSInstance(outRef, folder, false, "");
}

KPS_EXPORT int kps_freeLibraryRef(KPSLibraryRef** ref) { return kps::freeLibraryRef(ref); }

// The same function under the second exported name.
KPS_EXPORT int kps_freeLiraryRef(KPSLibraryRef** ref) __attribute__((alias("kps_freeLibraryRef")));

KPS_EXPORT void kps_freeString(char** text) {
  if (text == nullptr || *text == nullptr) {
    return;
  }
  std::free(*text);
  *text = nullptr;
}

}  // extern "C"
