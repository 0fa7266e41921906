#pragma once
// PDMInstanceImpl: one package download operation run from start to end on a manager thread of
// its own. The client's operations (init, start, pause, resume, cancel, preferences, the two
// getters) and each cycle of the manager thread are serialised by the instance lock; the getters
// take only the short record lock (AssetDownloadManager.h).
//
// A cancel or destroy right after start is never lost: start sets the state to running before
// the manager thread exists, and the thread never sets it to running itself, so a cancel made
// before the thread's first cycle ends it without running a step. Destroying an instance cancels
// and joins its thread. A type-0 operation's temporary folder is made once, exclusively, with mode
// 0700; a restart continues in it.
//
// Lock order: the instance lock, then the record lock. The manager thread is joined only without
// the instance lock held.

#include <cstdint>

#include "download_engine/DownloadTypes.h"
#include "framework/util/NamedLock.h"
#include "framework/util/ThreadHandle.h"
#include "pdm/AssetDownloadManager.h"
#include "pdm/FileDownloader.h"
#include "pdm/Workflow.h"

namespace velmo::PackageDownloadManager {

class PDMInstanceImpl : public AssetDownloadManager {
 public:
  PDMInstanceImpl();
  ~PDMInstanceImpl() override;

  std::int32_t init(const PDMInitData& data);
  std::int32_t start();
  std::int32_t pause();
  std::int32_t resume();
  std::int32_t cancel();
  std::int32_t setPreferences(const hfq::DownloadPreferences& prefs);
  std::int32_t getStatus(PDMStatus& out) const;
  std::int32_t getLastError(PDMErrorInfo& out) const;

  // Called by the steps (manager thread, instance lock held).
  void setError(const PDMErrorInfo& error, bool withExtendedCode);
  void handleDownloadFailure();
  void handleClientAction(std::uint32_t action);
  void onWorkflowEnd() {}
  std::uint32_t state() const { return state_; }
  void setState(std::uint32_t state);

  PDMWorkflowGenerator generator;
  WorkflowCursor cursor;
  FileDownloader fileDownloader;
  ruxe::NamedLock instanceLock;  // unnamed: plain, non-recursive

 private:
  static void managerThreadEntry(void* self);
  void runManagerThread();
  [[nodiscard]] bool prepareOperationLocation();
  [[nodiscard]] bool makeTemporaryFolder(std::string& out);

  ruxe::ThreadHandle thread_;               // started and joined by the client's thread
  std::uint32_t state_ = kPDMStateStopped;  // guarded by instanceLock
};

}  // namespace velmo::PackageDownloadManager
