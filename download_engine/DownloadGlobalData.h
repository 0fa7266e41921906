#pragma once
// DownloadGlobalData: the state every thread of one download shares: the request's
// DownloadFileInfo, the two job queues (it is the download's JobPoolContainer), the output and
// resume files, the segment pool, the retry policy, the intercept table, the errors the jobs
// collect, the per-thread activity and the remembered response headers. It sets a download up
// (size and range probe, file part, resume decision, temporary "<name>.vqldownload" file, resume
// file) and finishes one (rename or gzip inflation into the final name, or clean-up).
//
// Locks: the error lock guards the job-error lists and the retry policy; the intercept lock guards
// only the intercept table and the list of deliveries in progress, never a handler's call: a
// delivery calls a snapshot of its event's list outside the lock, so handlers run on several
// threads at once; the two locks are never held together. Set-up, close,
// clean-up and completion run on one thread at a time (the client's thread under the manager's
// lock, or the manager thread). Counters shared with the worker threads are atomic; the activity
// map's entries are made before the threads start, then each thread writes only its own entry.
// Clean-up removes only what this download made: the temporary file, the resume file and a folder
// it created (never other contents of the target folder).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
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

  // Events. Registration may come from any thread, also from inside a handler's call (the new
  // handler takes part in deliveries that start afterwards).
  bool addDLEIntercept(std::uint32_t event, IDleIntercept* intercept);
  // Takes one registration of `intercept` for `event` away; false when there is none. Once it
  // returns, no call of that handler for that event begins. Called outside any handler, it also
  // waits until every call that began before it has returned, so the handler may be destroyed
  // then. Called from inside a handler (any event), it does not wait (a wait there could deadlock
  // with another thread doing the same): a call another thread has already begun may still run.
  bool removeDLEIntercept(std::uint32_t event, IDleIntercept* intercept);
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
  // Gives back chunk memory counted by a reservation or a serializer job, and wakes the jobs
  // waiting for it.
  void releaseChunkMemory(std::uint64_t bytes);
  // A serializer job ended (chunksInFlight already lowered): wakes those waiting for the queue
  // to drain.
  void chunkJobEnded();
  // Waits until no serializer job is left, at most `limitMs`, while keepWaiting answers true;
  // true when none is left.
  bool waitForChunksDrained(std::uint64_t limitMs, const std::function<bool()>& keepWaiting);
  // Segment buffers: a buffer of at least `bytes` kept from an earlier segment of this download
  // (null when none fits; the caller allocates), and the return of one for the next segment. At
  // most one buffer per download thread is kept.
  std::unique_ptr<std::uint8_t[]> takeSpareBuffer(std::uint64_t bytes, std::uint64_t* size);
  void keepSpareBuffer(std::unique_ptr<std::uint8_t[]> buffer, std::uint64_t size);
  // Resume progress. A download thread claims bytes of a segment only after they were written to
  // the output file; flushProgress makes those writes durable (one sync for every claim made
  // since the last flush) and only then writes the claims into the resume file, so the resume
  // file never claims bytes the output file may not hold. The latest claim of a segment wins.
  void claimProgress(std::uint64_t segmentId, std::uint64_t bytes);
  void flushProgress();
  // Asks for a flush on the download's flusher thread (started on the first request), so the
  // serializer never waits for the device; stopFlusher ends that thread (after its flush in
  // progress) and is called by close.
  void requestFlush();
  // A finishing job counts its segment: once DleTimings::progressFlushBytes of finished segments
  // wait unflushed, a flush is requested (pause and stop flush whatever waits).
  void segmentFinishedUnflushed(std::uint64_t bytes);
  void stopFlusher();
  // Forgets the claims not yet flushed (the download is complete: its resume file goes).
  void discardProgress();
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

  using InterceptList = std::vector<IDleIntercept*>;
  // Whether `intercept` is still registered for `event` in the table as it is now.
  bool stillRegistered(std::uint32_t event, IDleIntercept* intercept)
      KPS_LOCKS_EXCLUDED(interceptMutex_);

  DleMutex interceptMutex_;
  // Each list is replaced, never changed in place, so a delivery keeps the snapshot it took.
  std::map<std::uint32_t, std::shared_ptr<const InterceptList>> intercepts_
      KPS_GUARDED_BY(interceptMutex_);
  // Tickets of the deliveries in progress, in the order they began.
  std::set<std::uint64_t> deliveries_ KPS_GUARDED_BY(interceptMutex_);
  std::uint64_t nextDelivery_ KPS_GUARDED_BY(interceptMutex_) = 0;
  std::condition_variable_any deliveryEnded_;
  // Changes with every removal, so a delivery looks the table up again only after one.
  std::atomic<std::uint64_t> interceptRemovals_{0};

  mutable DleMutex errorMutex_;
  DownloadErrorHandler errorHandler_ KPS_GUARDED_BY(errorMutex_);
  std::map<std::uint32_t, std::list<JobErrorRecord>> jobErrors_ KPS_GUARDED_BY(errorMutex_);
  DownloadErrorInfo errorInfo_ KPS_GUARDED_BY(errorMutex_);

  // Atomic, added to by every download thread.
  std::atomic<std::uint64_t> receivedTotal_{0};

  // Wakes jobs waiting for chunk memory or for the serializer queue to drain.
  DleMutex chunkMutex_;
  std::condition_variable_any chunkChanged_;

  DleMutex spareMutex_;
  std::vector<std::pair<std::unique_ptr<std::uint8_t[]>, std::uint64_t>> spares_
      KPS_GUARDED_BY(spareMutex_);
  std::atomic<std::size_t> spareLimit_{1};  // the download threads of this run

  DleMutex claimMutex_;
  std::map<std::uint64_t, std::uint64_t> claims_ KPS_GUARDED_BY(claimMutex_);
  // One flush at a time, so an older batch never lands after a newer one.
  DleMutex flushMutex_;

  void flusherProc();
  DleMutex flusherMutex_;
  std::condition_variable_any flusherWake_;
  std::thread flusher_ KPS_GUARDED_BY(flusherMutex_);
  bool flushWanted_ KPS_GUARDED_BY(flusherMutex_) = false;
  bool flusherStop_ KPS_GUARDED_BY(flusherMutex_) = false;
  std::atomic<std::uint64_t> unflushedBytes_{0};
};

}  // namespace hfq
