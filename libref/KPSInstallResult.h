#pragma once
// KPSInstallResult: the process-wide outcome of the workflows. It holds the client's progress
// callback, the share of overall progress that the downloads take, the references whose
// packages are being installed and the named result parameters, which stay for the life of the
// process (the latest value of each name wins) and which kps_getInstallStatus returns as XML.
// onInstallProgress is the progress function the installation engine gives every package set.
//
// Thread rule: one workflow runs at a time, on its caller's thread; the callback and the share
// are used only there. The parameters and the two lists of references are guarded by mutexes of
// their own, so the install status may be read, and the lists looked at, from any thread; the
// installation engine empties the lists when it returns, so no reference the drivers free later
// stays in them. The instance is created on first use (thread-safe) and
// destroyed at process exit.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/kps.h"

namespace kps {

class PackageSetInstallationInfo;

// Names of the result parameters the workflows set.
inline constexpr const char* kParamLockedFilesWithProcesses = "LockedFilesWithProcesses";
inline constexpr const char* kParamLockedFilesEmptyList = "LockedFilesWithProcesses_EMPTY_LIST";
inline constexpr const char* kParamLockedFolder = "LockedFolder";
inline constexpr const char* kParamLockedProcesses = "LockedProcesses";
inline constexpr const char* kParamTidewellHookReturnCode = "Tidewell_CustomHook_Return_Code";
inline constexpr const char* kParamModifierWorkflow = "Modifier_Workflow";
inline constexpr const char* kParamFailedCustomHookPath = "FailedCustomHookPath";
inline constexpr const char* kParamFailedCustomHookRetCode = "FailedCustomHookRetCode";
inline constexpr const char* kParamSubErrorComponent = "SUB_ERROR_COMPONENT";
inline constexpr const char* kParamSubErrorCode = "SUB_ERROR_CODE";

// Progress phases of KPSProgressInfo.
enum class ProgressPhase : std::uint32_t {
  Download = 0,
  BeforeDownload = 1,
  DownloadFinished = 2,
  DownloadFailed = 3,
  Extraction = 4,
  InstallationStarts = 5,
  WaitingForApplication = 6,
  BeforeIpcPackage = 7,
};

class KPSInstallResult {
 public:
  static KPSInstallResult& getInstance();

  KPSInstallResult(const KPSInstallResult&) = delete;
  KPSInstallResult& operator=(const KPSInstallResult&) = delete;

  // Stores value under name, replacing an older value; nothing happens when either is null.
  void setParam(const char* name, const char* value);
  // Stores the value as decimal text; nothing happens when the name is null.
  void setParamInt(const char* name, int value);
  // The parameters in ascending byte order of their names.
  std::map<std::string, std::string> params() const;

  // The install_result document; true when it was built.
  [[nodiscard]] bool toXML(std::string& out) const;

  float getDownloadShare() const { return downloadShare_; }
  bool setDownloadShare(float share) {
    downloadShare_ = share;
    return true;
  }

  // The references being installed (averaged over by onInstallProgress) and those whose sets
  // were installed to the end; copies, taken under the lists' mutex.
  std::vector<KPSLibraryRef*> installingRefs() const;
  std::vector<KPSLibraryRef*> installedRefs() const;
  void setInstallingRefs(const std::vector<KPSLibraryRef*>& refs);
  void addInstalledRef(KPSLibraryRef* ref);
  // Empties both lists.
  void clearRefs();

  // Written by the workflows and the installation engine on the workflow's thread.
  KPSProgressCallback clientCallback = nullptr;

 private:
  KPSInstallResult() = default;
  ~KPSInstallResult() = default;

  float downloadShare_ = 0.0f;
  mutable std::mutex paramsMutex_;
  std::map<std::string, std::string> params_;  // guarded by paramsMutex_
  mutable std::mutex refsMutex_;
  std::vector<KPSLibraryRef*> installingRefs_;  // guarded by refsMutex_
  std::vector<KPSLibraryRef*> installedRefs_;   // guarded by refsMutex_
};

// Reports the installation's progress for one set: sums totalBytes and doneBytes over the sets
// of the installing references, blends the installation percent with the download share into
// the overall percent and calls the client's callback, whose answer it returns (0 without a
// callback). A total of 0 bytes reports 0 percent.
int onInstallProgress(PackageSetInstallationInfo* set, std::uint32_t phase);

}  // namespace kps
