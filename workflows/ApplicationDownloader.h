#pragma once
// ApplicationDownloader: downloads every package the update check marked, one package download
// instance per package, at most kMaxActiveDownloads alive at once, polled on the caller's thread.
// It maps the instances' errors to status codes, retries a package once in single-stream mode,
// reports progress to the client's callback (through KPSInstallResult) and obeys its answers:
// pause, resume, cancel, proxy credentials. A completed package's installation file is recorded
// in its kpsxPath.
//
// Folders: a private temporary folder (mkdtemp, mode 0700) below the temporary folder; in it one
// folder per set and in that one per package, both named after the description's names, which
// must be plain path components without a leading "."; every recursive delete checks that its
// target lies strictly inside the private folder. The destructor deletes the private folder.
//
// Thread rule: one thread (the workflow's) uses a downloader; the instances run threads of their
// own and are read only through their status and last-error copies.

#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "core/KPSStatus.h"
#include "framework/util/TempFolderOwner.h"
#include "model/ApplicationDownloadInfo.h"
#include "pdm/PDMInstance.h"

namespace kps {

inline constexpr std::size_t kMaxActiveDownloads = 10;
// The key sent in the "x-api-key" header when the machine names none (platform/Settings.h).
inline constexpr const char* kDefaultClientKey = "kpsclient0";
// Detail codes of a failed start.
inline constexpr std::uint32_t kDetailInstanceNotInitialised = 302;
inline constexpr std::uint32_t kDetailInstanceNotStarted = 303;

// The status of a package download manager error code (201 for an unknown one, logged).
KPSStatus mapPdmError(std::int32_t code);

// Called with a package's download folder each time it has been emptied for a new download
// instance, before that instance starts (nullptr: nothing). Tests only.
void setDownloadFolderEmptiedHookForTesting(void (*hook)(const std::string& folder));

class ApplicationDownloader : public velmo::PackageDownloadManager::IPdmIntercept {
 public:
  ApplicationDownloader();
  ~ApplicationDownloader();
  ApplicationDownloader(const ApplicationDownloader&) = delete;
  ApplicationDownloader& operator=(const ApplicationDownloader&) = delete;

  // 0 when every marked package is downloaded and has its installation file; otherwise the first
  // failure (201-215, 3 for a name that would leave the temporary folder, 4 for a package
  // without exactly one installation file, 214 for one whose installation file names another
  // package or version than the description). detail receives 302, 303 or a cancelled status.
  [[nodiscard]] KPSStatus download(ApplicationDownloadInfo* application, std::uint32_t* detail);
  // Calls the client's callback with a download report; its answer (0 without a callback).
  int reportProgress(std::uint32_t status, bool flag, std::uint32_t phase, std::uint32_t detail);

  std::int32_t notify(std::uint32_t* event, void* record, std::int32_t size) override;

  std::string proxyUser;
  std::string proxyPassword;
  // The private folder once download made it; empty before.
  const std::string& temporaryFolder() const { return temporaryFolder_; }

 private:
  using Active = std::pair<velmo::PackageDownloadManager::PDMInstance*, PackageDownloadInfo*>;
  KPSStatus downloadPackageSet(std::uint32_t* detail, PackageSetDownloadInfo* set);
  KPSStatus startPackageDownload(PackageDownloadInfo* package, std::uint32_t* detail);
  KPSStatus monitorDownloads(std::uint32_t* detail, bool waitForAll);
  void resumeAll();
  KPSStatus findKpsxFile(PackageDownloadInfo* package);
  std::string packageUrl(const PackageDownloadInfo* package) const;
  // Deletes path with its content when it lies strictly inside the private folder and is a
  // folder that is not a link; true when nothing is left there.
  bool deleteInside(const std::string& path) const;
  void cancelAll();
  void destroyAll();

  std::string failedUrl_;
  std::vector<Active> active_;
  ApplicationDownloadInfo* application_ = nullptr;
  std::string temporaryFolder_;
  // Marks temporaryFolder_ as a live run's until the folder is deleted (declared after it, so
  // released after the destructor deleted the folder).
  ruxe::TempFolderOwner owner_;
  std::time_t startTime_ = 0;
  std::string clientKey_;
};

}  // namespace kps
