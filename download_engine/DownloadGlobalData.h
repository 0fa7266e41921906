#pragma once
// DownloadGlobalData: the state every thread of one download shares: the request's
// DownloadFileInfo, the two job queues (it is the download's JobPoolContainer), the output and
// resume files, the segment pool, the retry policy, the intercept table, the errors the jobs
// collect, the per-thread activity and the remembered response headers. It sets a download up
// (size and range probe, file part, resume decision, temporary "<name>.vqldownload" file, resume
// file) and finishes one (rename or gzip inflation into the final name, or clean-up).
//
// Locks: the error lock guards the job-error lists and the retry policy; the intercept lock guards
// the intercept table for a whole delivery; the two are never held together. Set-up, close,
// clean-up and completion run on one thread at a time (the client's thread under the manager's
// lock, or the manager thread). Counters shared with the worker threads are atomic; the activity
// map's entries are made before the threads start, then each thread writes only its own entry.
// Clean-up removes only what this download made: the temporary file, the resume file and a folder
// it created (never other contents of the target folder).

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "download_engine/AdaptiveAlgorithm.h"
#include "download_engine/DleMutex.h"
#include "download_engine/DownloadErrorHandler.h"
#include "download_engine/DownloadFileInfo.h"
#include "download_engine/DownloadTypes.h"
#include "download_engine/FileHandler.h"
#include "download_engine/HttpSession.h"
#include "download_engine/JobPoolContainer.h"
#include "download_engine/SegmentPool.h"
#include "download_engine/VQLDFileManager.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

// Largest size a gzip body may inflate to, as a multiple of its compressed size (plus a floor),
// so a hostile body cannot fill the disk or the memory.
inline constexpr std::uint64_t kMaxInflateRatio = 1024;
inline constexpr std::uint64_t kMinInflateLimitBytes = 64ull << 20;

// Activity of one download thread; each field is written by that thread and read by the manager.
struct ThreadActivityRecord {
  std::atomic<std::uint64_t> jobStart{0};      // seconds of the wall clock
  std::atomic<std::uint64_t> lastActivity{0};  // 0 = none yet in this job
  std::atomic<std::uint64_t> jobEnd{0};
  std::atomic<bool> busy{false};
  std::atomic<std::uint64_t> bytesReceived{0};
};

class DownloadGlobalData : public JobPoolContainer, public AdaptiveSource {
 public:
  DownloadGlobalData();
  ~DownloadGlobalData() override;

  // Starts from a clean state (nothing of an earlier request is kept but the intercepts), then
  // takes the request.
  [[nodiscard]] bool init(const DownloadRequest& request);
  bool close();
  void refreshProxySettings() { session_.refresh(); }
  DownloadFileInfo& getPreferences() { return info_; }
  JobPoolContainer& getJobPoolContainer() { return *this; }
  FileHandler& getFileHandler() { return file_; }
  void setPreferences(const DownloadPreferences& prefs) { info_.setPreferences(prefs); }
  HttpSession& session() { return session_; }

  // Set-up.
  [[nodiscard]] bool initializeFileDownload();
  [[nodiscard]] bool retrieveRemoteFileSize();
  [[nodiscard]] bool validateFilePartPreference();
  bool buildResumeHeaders(std::map<std::string, std::string>& headers);
  [[nodiscard]] bool compareResumeHeaders(const std::map<std::string, std::string>& headers);

  // Events.
  bool addDLEIntercept(std::uint32_t event, IDleIntercept* intercept);
  std::int32_t notifyIntercepts(std::uint32_t event, void* data, std::int32_t size) override;

  // Errors.
  void addJobError(const JobErrorRecord& record);
  ErrorAction evaluateJobErrors(DownloadErrorInfo* out, std::uint32_t* errorType);
  void clearJobErrors(std::uint32_t errorType);
  void setLastError(std::int32_t code, const std::string& message, std::uint64_t extendedCode,
                    bool retryable);
  // Runs a record through the download's retry policy into the handle's error record.
  ErrorAction handleErrorIntoRecord(const JobErrorRecord& record);
  void setErrorRecord(const DownloadErrorInfo& info);
  DownloadErrorInfo errorRecord() const;

  // Activity, called by the download jobs.
  void markJobStart(std::uint32_t thread);
  void markJobEnd(std::uint32_t thread);
  void markThreadActivity(std::uint32_t thread);
  void addReceivedBytes(std::uint32_t thread, std::uint64_t bytes);
  // Counts `bytes` of chunk memory in bytesInFlight once they fit under
  // DleTimings::chunkMemoryLimitBytes (or nothing is held, so one chunk always fits), polling;
  // false, nothing counted, as soon as keepWaiting answers false. A serializer job made with the
  // reservation gives it back.
  [[nodiscard]] bool reserveChunkMemory(std::uint64_t bytes,
                                        const std::function<bool()>& keepWaiting);
  // Adds bytes that just arrived to the total the thread-count controller samples.
  void countReceived(std::uint64_t bytes) { receivedTotal_.fetch_add(bytes); }
  // Makes the activity entries 0..count-1 (before the threads start).
  void resetActivity(std::uint32_t count);
  const std::map<std::uint32_t, ThreadActivityRecord>& activity() const { return activity_; }

  // Completion.
  [[nodiscard]] bool renameTempFile(const std::string& newName);
  [[nodiscard]] bool gunzipTempFile(const std::string& newName);
  void cleanup();
  void resetSingleStreamProgress();

  // AdaptiveSource.
  std::uint64_t receivedBytesTotal() override { return receivedTotal_.load(); }
  std::uint32_t serializerQueueSize() override { return getJobCount(kSerializerQueue); }

  // Paths.
  std::string tempPath() const { return info_.folder + info_.tempFileName; }
  std::string resumePath() const { return tempPath() + kResumeFileSuffix; }
  std::string finalPath() const { return info_.folder + info_.fileName; }

  // Shared figures.
  SegmentPool& segmentPool() { return pool_; }
  VQLDFileManager& resumeFile() { return vqld_; }
  std::uint64_t remoteFileSize() const { return remoteSize_; }
  std::uint64_t startAddress() const { return startAddress_; }
  std::uint64_t byteCount() const { return byteCount_; }
  bool singleStreamByPreference() const { return singleByPreference_; }
  bool isInitialised() const { return initialised_; }
  bool keepsResumeFile() const { return info_.resumeFromDisk && !info_.singleStreamMode; }
  std::string responseHeader(const std::string& name) const;
  void setResponseHeader(const std::string& name, const std::string& value);

  std::atomic<std::uint64_t> segmentsLeft{0};
  // Serializer jobs made and not yet finished or deleted: the download is complete only when
  // none is left, even one given back after a failed write.
  std::atomic<std::uint64_t> chunksInFlight{0};
  // Memory those jobs hold (a partial chunk's copy, a last chunk's whole segment buffer); download
  // jobs wait (reserveChunkMemory) rather than take it above DleTimings::chunkMemoryLimitBytes, so
  // a slow disk cannot make memory grow.
  std::atomic<std::uint64_t> bytesInFlight{0};
  std::atomic<std::uint64_t> bytesDownloaded{0};
  std::atomic<std::uint32_t> publishedState{static_cast<std::uint32_t>(DownloadState::kStopped)};
  DownloadProgress progressSnapshot() const;

 private:
  void forgetDownload();
  bool createTempFile();
  void writeNewResumeFile();
  bool checkResumeCandidate();

  // Set up under the manager's lock before threads run.
  DownloadFileInfo info_;
  HttpSession session_;
  FileHandler file_;
  VQLDFileManager vqld_;
  SegmentPool pool_;
  bool initialised_ = false;
  bool folderCreated_ = false;
  bool fileCreated_ = true;
  bool sizeProbed_ = false;
  bool singleByPreference_ = false;
  std::uint64_t remoteSize_ = 0;
  std::uint64_t startAddress_ = 0;
  std::uint64_t byteCount_ = 0;
  std::map<std::uint32_t, ThreadActivityRecord> activity_;

  mutable DleMutex headerMutex_;
  // The single-stream job stores them at its end.
  std::map<std::string, std::string> responseHeaders_ KPS_GUARDED_BY(headerMutex_);

  DleMutex interceptMutex_;
  std::map<std::uint32_t, std::vector<IDleIntercept*>> intercepts_ KPS_GUARDED_BY(interceptMutex_);

  mutable DleMutex errorMutex_;
  DownloadErrorHandler errorHandler_ KPS_GUARDED_BY(errorMutex_);
  std::map<std::uint32_t, std::list<JobErrorRecord>> jobErrors_ KPS_GUARDED_BY(errorMutex_);
  DownloadErrorInfo errorInfo_ KPS_GUARDED_BY(errorMutex_);

  // Atomic, added to by every download thread.
  std::atomic<std::uint64_t> receivedTotal_{0};
};

}  // namespace hfq
