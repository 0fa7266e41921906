#pragma once
// FileDownloadManager: runs one file download for one FileDownloadHandle. It owns the download's
// shared data, the pool of download threads, the serializer thread and a manager thread that
// wakes every tick (10 ms) to publish progress and statistics, to turn the errors the jobs
// collected into actions, to cancel hung jobs, to adapt the number of active threads, and to
// finish the file once every segment is in.
//
// Locks: every client operation except addIntercept, removeIntercept and getError holds the
// manager's lock for its whole run. The manager thread takes it only for an error action's pause or
// cancel, and skips both once a stop is under way; stop releases the lock while it joins the
// manager thread, so the two never wait on each other. The state word, published state, finished
// flag and counters are atomic. Events are sent without the manager's lock from the manager thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "download_engine/AdaptiveAlgorithm.h"
#include "download_engine/DleMutex.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/DownloadTypes.h"
#include "download_engine/ThreadPool.h"
#include "download_engine/WorkerThread.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

class FileDownloadManager {
 public:
  FileDownloadManager();
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  [[nodiscard]] std::int32_t init(const DownloadRequest& request);
  [[nodiscard]] std::int32_t getFileSize(std::uint64_t* size, std::uint8_t* rangedDownload);
  [[nodiscard]] std::int32_t runThisThread();
  [[nodiscard]] std::int32_t pause();
  [[nodiscard]] std::int32_t resume();
  [[nodiscard]] std::int32_t setPreference(const DownloadPreferences& prefs);
  std::int32_t close();
  std::int32_t addIntercept(std::uint32_t event, IDleIntercept* intercept);
  // 0 when a registration was taken away, -1 when there was none; takes no lock of the manager.
  std::int32_t removeIntercept(std::uint32_t event, IDleIntercept* intercept);
  std::int32_t getError(DownloadErrorInfo* out);

  DownloadState state() const { return state_.load(); }
  DownloadGlobalData& globalData() { return global_; }
  ThreadPool& threadPool() { return pool_; }

 private:
  std::int32_t pauseLocked() KPS_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::int32_t terminate();
  std::int32_t cancel();
  void stopDownload();
  void joinManagerThread();
  std::int32_t createSegments();
  std::int32_t createSingleSegment();
  std::int32_t createJobsFromResume();
  // A segment the resume file calls finished: true when its bytes read back from the output file
  // pass the client's segment validation (event 2); the buffer stays with the segment.
  bool finishedSegmentHolds(Segment* segment, std::uint64_t fileOffset);
  bool fetchETAGValueFromServer(std::string* etag);
  bool hasETagChanged();
  bool startManagerThread();
  void managerThreadProc();
  void collectThreadActivity();
  void detectHungThreads();
  void dispatchErrors(bool* finished);
  void adaptThreadCount(AdaptiveAlgorithm& controller);
  void finishDownload();
  void sendProgress();
  void sleepWithStop(std::uint64_t milliseconds);

  DleMutex mutex_;  // the manager's lock
  DownloadGlobalData global_;
  ThreadPool pool_;
  std::unique_ptr<WorkerThread> serializer_;
  std::thread managerThread_;
  std::uint64_t startTimeUs_ = 0;
  std::uint32_t deadConnections_ = 0;  // manager thread
  std::uint64_t controllerCalls_ = 0;  // manager thread
  std::uint32_t runThreads_ = 0;       // download threads of this run; set before they start

  std::atomic<bool> initialised_{false};
  std::atomic<DownloadState> state_{DownloadState::kStopped};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopRequested_{false};
  // The controller choice the manager thread reads every tick; setPreference (allowed while
  // paused, when the manager thread still ticks) changes the preferences themselves only under
  // the lock, and this copy.
  std::atomic<bool> newController_{false};
};

}  // namespace hfq
