// The export kps_selfUpdateCheck: tells whether an application description announces packages
// newer than those installed, without changing any package database.

#include "api/kps.h"
#include "workflows/UpdateCheck.h"

extern "C" KPS_EXPORT bool kps_selfUpdateCheck(const char* applicationInfoXml,
                                               unsigned char* flags) {
  return kps::selfUpdateCheck(applicationInfoXml, flags);
}
