#pragma once
// Shared helpers of the download engine's transfer tests: a fresh root with a loopback content
// server serving seeded random files, shortened engine timings, a recording intercept with a
// scripted refusal table, and waits on conditions with a deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "download_engine/DownloadTypes.h"
#include "download_engine/FileDownloadManager.h"
#include "platform/HttpStream.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace hfqtest {

using kpstest::waitFor;

// Compares downloaded bytes without printing them: a failure names the sizes and the first
// differing offset.
inline ::testing::AssertionResult sameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

// True once the download has reached one of its final states.
inline bool ended(hfq::FileDownloadManager& manager) {
  const hfq::DownloadState state = manager.state();
  return state == hfq::DownloadState::kComplete || state == hfq::DownloadState::kFailedAtEnd ||
         state == hfq::DownloadState::kFatalError;
}

// Runs an initialised download to its end and checks that it completed with `want` in `file`
// (call through ASSERT_NO_FATAL_FAILURE).
inline void expectDownloads(hfq::FileDownloadManager& manager, const std::string& file,
                            const std::string& want) {
  ASSERT_EQ(manager.runThisThread(), hfq::kDleSuccess);
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  EXPECT_EQ(manager.state(), hfq::DownloadState::kComplete);
  EXPECT_TRUE(sameBytes(kpstest::readFile(file), want));
}

// Records every event; answers validation events from a refusal table (segment id -> refusals
// left) per event code.
class RecordingIntercept : public hfq::IDleIntercept {
 public:
  std::int32_t onEvent(std::uint32_t event, void* data, std::int32_t size) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[event];
    if (event == static_cast<std::uint32_t>(hfq::DleEvent::kProgress) && data) {
      lastProgress_ = *static_cast<hfq::DownloadProgress*>(data);
    }
    if (event == static_cast<std::uint32_t>(hfq::DleEvent::kError) && data) {
      lastError_ = *static_cast<hfq::DownloadErrorInfo*>(data);
    }
    if ((event == static_cast<std::uint32_t>(hfq::DleEvent::kComplete) ||
         event == static_cast<std::uint32_t>(hfq::DleEvent::kRemoteSize)) &&
        data) {
      texts_[event] = std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (event == static_cast<std::uint32_t>(hfq::DleEvent::kValidateSegment) ||
        event == static_cast<std::uint32_t>(hfq::DleEvent::kRevalidateSegment)) {
      const auto* segment = static_cast<hfq::SegmentData*>(data);
      auto& table = refusals_[event];
      auto found = table.find(segment->segmentId);
      if (found != table.end() && found->second > 0) {
        --found->second;
        return -1;
      }
    }
    return hfq::kInterceptAccepted;
  }
  void refuse(hfq::DleEvent event, std::uint64_t segmentId, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    refusals_[static_cast<std::uint32_t>(event)][segmentId] = times;
  }
  int count(hfq::DleEvent event) {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_[static_cast<std::uint32_t>(event)];
  }
  hfq::DownloadProgress lastProgress() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastProgress_;
  }
  hfq::DownloadErrorInfo lastError() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastError_;
  }
  std::string text(hfq::DleEvent event) {
    std::lock_guard<std::mutex> guard(mutex_);
    return texts_[static_cast<std::uint32_t>(event)];
  }

 private:
  std::mutex mutex_;
  std::map<std::uint32_t, int> counts_;
  std::map<std::uint32_t, std::map<std::uint64_t, int>> refusals_;
  std::map<std::uint32_t, std::string> texts_;
  hfq::DownloadProgress lastProgress_;
  hfq::DownloadErrorInfo lastError_;
};

inline hfq::DleTimings fastTimings() {
  hfq::DleTimings timings;
  timings.managerTickMs = 2;
  timings.pausedExtraSleepMs = 5;
  timings.workerIdleSleepMs = 2;
  timings.readPassSleepMs = 0;
  timings.readSliceMs = 100;
  timings.readSlicesPerPass = 2;
  timings.rangeProbeWaitMs = 3000;
  timings.singleRequestRetryDelayMs = 1;
  timings.singleStreamNoDataMs = 3000;
  timings.createRetryDelaysMs[0] = timings.createRetryDelaysMs[1] = 1;
  for (auto& delay : timings.extendRetryDelaysMs) delay = 1;
  timings.fileOpenRetryMs = 1;
  timings.droppedConnectionWaitMs = 1;
  timings.closeStreamsSliceMs = 2;
  timings.terminatePollMs = 2;
  timings.transportTimeoutMs = 10000;
  timings.secondMs = 1;
  timings.progressFlushBytes = 0;  // every finished segment's progress is flushed at once
  return timings;
}

class DownloadTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    hfq::setDleTimingsForTesting(fastTimings());
    kps::platform::HttpStream::setCaFileForTesting("");
    kps::platform::HttpStream::clearCookiesForTesting();
  }
  void TearDown() override {
    hfq::closeEngineLogger();  // detaches and removes the engine log's semaphore set
    hfq::resetDleTimingsForTesting();
  }

  // Serves `size` seeded bytes at `path` and answers the bytes.
  std::string serve(kpstest::CdnServer& cdn, const std::string& path, std::size_t size,
                    const std::string& etag = "\"v1\"") {
    const std::string source = root_.path() + "/served" + path;
    const std::string data = kpstest::writeRandomFile(source, size, seed_++);
    cdn.addFile(path, kpstest::CdnFile{source, etag, {}});
    return data;
  }

  hfq::DownloadRequest request(const std::string& url, std::uint64_t segmentSize = 0x10000,
                               std::uint64_t threads = 4) {
    hfq::DownloadRequest request;
    hfq::initDownloadPreferences(&request.preferences);
    request.serverfullpath = url;
    request.targetFolder = root_.path() + "/out";
    request.preferences.segmentSize = segmentSize;
    request.preferences.threadCount = threads;
    return request;
  }

  unsigned seed_ = 1;
};

}  // namespace hfqtest
