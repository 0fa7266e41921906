// The sync exports: between two package-database folders, and into the common-files folder.

#include "api/kps.h"
#include "libref/KPSLibraryRef.h"
#include "install/CommonFilesSync.h"
#include "install/FolderSync.h"

// Null paths are passed on as they are; checking them is left to kps::syncFromPathToPath.
extern "C" KPS_EXPORT int kps_syncFromPathToPath(const char* sourcePath,
                                                 const char* destinationPath) {
  return kps::returnKPSStatus(kps::syncFromPathToPath(sourcePath, destinationPath));
}

// A null path is forwarded too, since it asks for the default folder.
extern "C" KPS_EXPORT int kps_syncFromPathToSFZ(const char* fromPath) {
  return kps::returnKPSStatus(kps::syncFromPathToSFZ(fromPath));
}

// Takes no path, so the source is chosen inside kps::syncMRBToSFZ.
extern "C" KPS_EXPORT int kps_syncMRBToSFZ(void) {
  return kps::returnKPSStatus(kps::syncMRBToSFZ());
}
