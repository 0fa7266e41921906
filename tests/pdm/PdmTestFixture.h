#pragma once
// Shared helpers of the package download manager's tests: a fresh root with a loopback content
// server, shortened manager and engine timings, a logger installed in the subsystem's slot that
// records lines from any thread, and helpers to drive an instance to an end state.

#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "pdm/PDMInstance.h"
#include "pdm/PDMLog.h"
#include "pdm/PdmTiming.h"
#include "platform/HttpStream.h"
#include "tests/download_engine/DownloadFixture.h"
#include "tests/support/CdnPackage.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace pdmtest {

namespace pdm = velmo::PackageDownloadManager;

// RecordingLogger behind a mutex: the subsystem logs from the engine's threads too.
class LockedLogger : public kpstest::RecordingLogger {
 public:
  void vlog(int level, const char* context, const char* detail, const char* format,
            va_list args) override {
    std::lock_guard<std::mutex> lock(mutex_);
    kpstest::RecordingLogger::vlog(level, context, detail, format, args);
  }
  bool hasLine(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    return has(level, text);
  }
  // The context of the first line at level holding text ("" when none).
  std::string contextOf(int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& record : records) {
      if (record.level == level && record.text.find(text) != std::string::npos) {
        return record.context;
      }
    }
    return std::string();
  }
  std::vector<std::string> allTexts() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& record : records) texts.push_back(record.text);
    return texts;
  }

 private:
  std::mutex mutex_;
};

// Gives the owner write permission on everything below path again. The disk-image stand-in
// attaches images as read-only copies, and what is copied from them keeps those modes: without
// this an ordinary user could not remove the test's root afterwards.
inline void makeTreeWritable(const std::string& path) {
  (void)::nftw(
      path.c_str(),
      [](const char* entry, const struct stat* info, int type, FTW*) {
        if (type == FTW_D || type == FTW_F) (void)::chmod(entry, (info->st_mode & 07777) | S_IWUSR);
        return 0;
      },
      16, FTW_PHYS);
}

inline pdm::PdmTimings fastPdmTimings() {
  pdm::PdmTimings timings;
  timings.managerTickMs = 2;
  timings.managerFirstWaitMs = 2;
  return timings;
}

class PdmTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    hfq::setDleTimingsForTesting(hfqtest::fastTimings());
    pdm::setPdmTimingsForTesting(fastPdmTimings());
    kps::platform::HttpStream::setCaFileForTesting("");
    kps::platform::HttpStream::clearCookiesForTesting();
    pdm::PDMLoggerHolder::instance().setLogger(&logger_, "KPS");
  }
  void TearDown() override {
    pdm::PDMLoggerHolder::instance().setLogger(nullptr, "");
    pdm::setUuidSourceForTesting(nullptr);
    pdm::resetPdmTimingsForTesting();
    hfq::closeEngineLogger();
    hfq::resetDleTimingsForTesting();
  }

  // A started content server whose files live in the root.
  bool startCdn(kpstest::CdnServer& cdn) { return cdn.start(); }

  // A type-0 record as the application downloader makes it.
  pdm::PDMInitData packageRecord(const kpstest::CdnServer& cdn, const kpstest::CdnPackage& package,
                                 const std::string& destination) {
    pdm::PDMInitData data;
    data.operationType = pdm::kPDMOperationPackage;
    data.assetBaseUrl = cdn.url("");
    data.initiatorUrl = cdn.url(package.manifestPath);
    data.operationUrl = destination;
    data.verifyAssetSignature = 0;
    data.preferences.threadCount = 2;
    data.preferences.customHeaders["x-api-key"] = kClientKey;
    return data;
  }

  static pdm::PDMStatus status(pdm::PDMInstance& instance) {
    pdm::PDMStatus out;
    (void)instance.getStatus(out);
    return out;
  }
  static pdm::PDMErrorInfo lastError(pdm::PDMInstance& instance) {
    pdm::PDMErrorInfo out;
    (void)instance.getLastError(out);
    return out;
  }
  // Waits until the state has one of the bits of mask; answers the state.
  static std::uint32_t waitForState(pdm::PDMInstance& instance, std::uint32_t mask) {
    std::uint32_t state = 0;
    (void)kpstest::waitFor([&] {
      state = status(instance).state;
      return (state & mask) != 0;
    });
    return state;
  }

  static constexpr const char* kClientKey = "K3y-0f-Cl1";
  LockedLogger logger_;
};

}  // namespace pdmtest
