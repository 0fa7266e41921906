/*
 * Runs the model's update check on a description text and hands its three answers to the caller as
 * bytes, flushing the log before each return.
 */
#include "workflows/UpdateCheck.h"

#include "core/KPSStatus.h"
#include "core/KpsLog.h"
#include "model/ApplicationDownloadInfo.h"

namespace kps {

bool selfUpdateCheck(const char* applicationInfoXml, unsigned char* flags) noexcept {
  log::setExportVerbosity();
  if (flags == nullptr) {
    log::error("kps_selfUpdateCheck: flags is NULL");
    log::flush();
    return false;
  }
  ApplicationDownloadInfo application;
  const KPSStatus status = application.checkForUpdates(applicationInfoXml, true);
  // Indexes 0 to 2 are written, so the caller's array must hold at least three bytes.
  flags[kSelfUpdateFlagAvailable] = application.updateAvailable ? 1 : 0;
  flags[kSelfUpdateFlagMandatory] = application.mandatoryUpdate ? 1 : 0;
  flags[kSelfUpdateFlagRestart] = application.restartRequired ? 1 : 0;
  log::flush();
  return status == KPS_STATUS_SUCCESS;
}

}  // namespace kps
