/*
 * Puts a caller's record back to its declared defaults by assigning a fresh value; null is
 * ignored.
 */
#include "download_engine/DownloadTypes.h"

namespace hfq {

void initDownloadPreferences(DownloadPreferences* prefs) {
  if (prefs == nullptr) return;
  *prefs = DownloadPreferences{};
}

void initDownloadErrorInfo(DownloadErrorInfo* info) {
  if (info == nullptr) return;
  *info = DownloadErrorInfo{};
}

}  // namespace hfq
