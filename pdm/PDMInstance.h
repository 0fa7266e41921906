#pragma once
// PDMInstance: the client's handle on one package download operation (normally one package):
// init with a PDMInitData, start, then poll getStatus and getLastError, and pause, resume or
// cancel as the client's user wishes. Every operation forwards to the implementation.
//
// Threads: one client thread calls the operations; they never run at the same time as a step.

#include <cstdint>
#include <memory>

#include "pdm/PDMTypes.h"

namespace velmo::PackageDownloadManager {

class PDMInstanceImpl;

class PDMInstance {
 public:
  PDMInstance();
  // Cancels, joins the manager thread, destroys everything (a type-0 instance's temporary
  // folder included).
  ~PDMInstance();
  PDMInstance(const PDMInstance&) = delete;
  PDMInstance& operator=(const PDMInstance&) = delete;

  std::int32_t init(const PDMInitData& data);
  std::int32_t start();
  std::int32_t pause();
  std::int32_t resume();
  std::int32_t cancel();
  // Keeps the current preferences (client key, thread count, single-stream choice) and merges
  // the credentials of prefs that are not empty.
  std::int32_t setPreferences(const hfq::DownloadPreferences& prefs);
  std::int32_t getStatus(PDMStatus& out);
  std::int32_t getLastError(PDMErrorInfo& out);

  // Internal: the implementation, for the subsystem's tests.
  PDMInstanceImpl* implForTesting() { return impl_.get(); }

 private:
  std::unique_ptr<PDMInstanceImpl> impl_;
};

}  // namespace velmo::PackageDownloadManager
