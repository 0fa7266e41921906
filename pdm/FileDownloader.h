#pragma once
// FileDownloader: drives one download of the download engine for a package download instance:
// opens an engine handle for one URL, target folder and file name, sets it up, starts, pauses,
// resumes and closes it, receives the engine's events and checks every downloaded segment with
// the instance's validator. Each instance owns one and uses it for its download steps in turn.
//
// Where the request may carry the client key and the server credentials: only to the origin
// (scheme, host, port) the instance trusts (setTrustedOrigin). For any other origin the
// "x-api-key" header and the server credentials are left out of what the engine gets. The proxy
// credentials go with every request through the proxy, whatever the origin.
//
// Lost events: the engine publishes its final state only after it sent the final event, so the
// state this object reports also looks at the engine handle's own state while it believes the
// download runs; a completion or error whose event was missed (or overwritten by a racing state
// change) is still seen.
//
// Threads: the owning instance's manager thread calls every operation except onEvent, under the
// instance lock. The engine calls onEvent from its threads, several at a time, without any lock of
// this subsystem; what onEvent writes is atomic (error fields stored before the state). All
// FileDownloaders of the process share one engine library reference, guarded by the recursive
// lock "PDMWorkflowManager::FileDownloader::hfqLibRef".

#include <atomic>
#include <cstdint>
#include <string>

#include "download_engine/DownloadTypes.h"
#include "download_engine/FileDownloadHandle.h"

namespace velmo::PackageDownloadManager {

class ValidatorBase;

enum FileDownloaderState : std::uint32_t {
  kFDIdle = 0,
  kFDCreated = 1,
  kFDInitialised = 2,
  kFDReady = 3,
  kFDDownloading = 4,
  kFDPaused = 5,
  kFDRetryableError = 7,
  kFDFatalError = 8,
  kFDComplete = 9,
};

// onEvent answers.
inline constexpr std::int32_t kFDEventAccepted = 0;
inline constexpr std::int32_t kFDSegmentRefused = -5;
inline constexpr std::int32_t kFDNoRecord = -7;

// The header that carries the client key.
inline constexpr const char* kClientKeyHeader = "x-api-key";

class FileDownloader : public hfq::IDleIntercept {
 public:
  FileDownloader();
  virtual ~FileDownloader();
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  [[nodiscard]] bool init(const std::string& url, const std::string& folder,
                          const std::string& fileName);
  void setPreferences(const hfq::DownloadPreferences& prefs);
  void setValidator(ValidatorBase* validator);
  // The origin ("scheme://host:port", urlOrigin) that may receive the client key and server
  // credentials; empty = none.
  void setTrustedOrigin(const std::string& origin) { trustedOrigin_ = origin; }
  [[nodiscard]] bool prepare();
  [[nodiscard]] bool start();
  [[nodiscard]] bool pause();
  [[nodiscard]] bool resume();
  bool close();
  // Takes new proxy credentials into the preference copy; true when the engine download that
  // exists was set up with other ones. The engine's preferences are not rewritten in place (its
  // threads read them while a download is paused): such a download is set up afresh instead.
  bool refreshCredentials(const std::string& proxyUser, const std::string& proxyPassword);

  std::uint32_t getState();
  // How long the engine download has run since the last start or resume (0 when it does not run).
  std::uint64_t runningMs() const;
  // The file's size as the server gave it (0 while unknown, and for a single stream).
  std::uint64_t getTotalSize() const { return totalSize_; }
  // True when the engine's download has ended for good (fatally, or failing at its end): it
  // cannot be resumed, whatever retryable flag its error carried.
  bool engineDownloadEnded() const;
  bool isInitialized() const { return ready_; }
  float getProgressPercent() const;
  std::int32_t getErrorCode() const { return errorCode_.load(); }
  std::uint64_t getExtendedErrorCode() const { return extendedCode_.load(); }
  bool isRetryableError() const { return retryable_.load(); }
  const std::string& getUrl() const { return request_.serverfullpath; }
  const hfq::DownloadPreferences& preferences() const { return preferences_; }
  // What the engine gets for this download: the preferences less what the URL's origin may not
  // receive.
  hfq::DownloadPreferences effectivePreferences() const;

  std::int32_t onEvent(std::uint32_t event, void* data, std::int32_t size) override;

  // Internal: the process-wide count of FileDownloaders holding the engine library reference.
  static std::uint32_t libraryHoldersForTesting();

 private:
  void recordEngineError();
  void recordError(std::int32_t code, std::uint64_t extended, bool retryable);
  void releaseHandle();

  // Owned by the manager thread.
  hfq::FileDownloadHandle* handle_ = nullptr;
  hfq::DownloadRequest request_;
  std::uint64_t totalSize_ = 0;
  bool ready_ = false;
  std::uint8_t ranged_ = 0;
  bool interceptsRegistered_ = false;  // for the current handle
  hfq::DownloadPreferences preferences_;
  std::string trustedOrigin_;
  bool holdsLibraryReference_ = false;
  std::uint64_t runningSinceMs_ = 0;  // steady clock; 0 = not running

  // Written by the engine's threads (onEvent) and read by the manager thread.
  std::atomic<std::uint32_t> state_{kFDIdle};
  std::atomic<std::uint64_t> downloadedBytes_{0};
  std::atomic<ValidatorBase*> validator_{nullptr};
  std::atomic<std::int32_t> errorCode_{0};
  std::atomic<std::uint64_t> extendedCode_{0};
  std::atomic<bool> retryable_{true};
};

}  // namespace velmo::PackageDownloadManager
