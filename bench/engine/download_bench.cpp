// Downloads one URL with the download engine and prints one line:
//   "<seconds> <bytes> <peak resident KiB>"
// Usage: kps_download_bench <url> <target folder> <threads> <segment bytes> [validate 0|1]
// The client registers as the package download manager's file downloader does: for progress (8),
// segment validation (2) and errors (7). With validation on, every segment is hashed (MD5) once,
// at event 2, where that client checks it. Used by scripts/bench.sh; not part of the test suite.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "download_engine/FileDownloadManager.h"
#include "platform/HttpStream.h"

namespace {

constexpr int kArgsWithoutValidation = 5;

class Client : public hfq::IDleIntercept {
 public:
  explicit Client(bool validate) : validate_(validate) {}

  std::int32_t onEvent(std::uint32_t event, void* data, std::int32_t size) override {
    if (data == nullptr || size == 0) return -7;
    switch (static_cast<hfq::DleEvent>(event)) {
      case hfq::DleEvent::kValidateSegment: {
        if (!validate_) return hfq::kInterceptAccepted;
        const auto* segment = static_cast<hfq::SegmentData*>(data);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(segment->buffer, segment->segmentSize, digest, &length, EVP_md5(), nullptr);
        return hfq::kInterceptAccepted;
      }
      case hfq::DleEvent::kProgress: {
        const auto* progress = static_cast<hfq::DownloadProgress*>(data);
        if (progress->state == static_cast<std::uint32_t>(hfq::DownloadState::kComplete)) {
          finish(true);
        }
        return hfq::kInterceptAccepted;
      }
      case hfq::DleEvent::kError:
        // A benchmark run has no one to retry it: any error ends it.
        finish(false);
        return hfq::kInterceptAccepted;
      default: return hfq::kInterceptAccepted;
    }
  }

  // Waits for the end: true when the download completed.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this] { return done_; });
    return ok_;
  }

 private:
  void finish(bool ok) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (done_) return;
      done_ = true;
      ok_ = ok;
    }
    ended_.notify_all();
  }

  bool validate_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  bool ok_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < kArgsWithoutValidation) {
    std::fprintf(stderr, "usage: %s url folder threads segmentBytes [validate]\n", argv[0]);
    return 2;
  }
  // The benchmark's HTTPS server is signed by a certificate authority of its own.
  if (const char* ca = std::getenv("KPS_BENCH_CA_FILE")) {
    kps::platform::HttpStream::setCaFileForTesting(ca);
  }
  hfq::DownloadRequest request;
  hfq::initDownloadPreferences(&request.preferences);
  request.serverfullpath = argv[1];
  request.targetFolder = argv[2];
  request.preferences.threadCount = std::strtoull(argv[3], nullptr, 10);
  request.preferences.segmentSize = std::strtoull(argv[4], nullptr, 10);
  request.allowThreadCountChange = 0;
  request.resumeFromDisk = 1;
  const bool validate = argc <= kArgsWithoutValidation || std::string(argv[5]) != "0";

  Client client(validate);
  hfq::FileDownloadManager manager;
  for (hfq::DleEvent event :
       {hfq::DleEvent::kProgress, hfq::DleEvent::kValidateSegment, hfq::DleEvent::kError}) {
    manager.addIntercept(static_cast<std::uint32_t>(event), &client);
  }
  const auto started = std::chrono::steady_clock::now();
  const std::int32_t initResult = manager.init(request);
  const std::int32_t startResult = initResult == hfq::kDleSuccess ? manager.runThisThread() : 0;
  if (initResult != hfq::kDleSuccess || startResult != hfq::kDleSuccess) {
    hfq::DownloadErrorInfo error;
    manager.getError(&error);
    std::fprintf(stderr, "download could not start (%d, %d): %d %s\n", initResult, startResult,
                 error.code, error.message.c_str());
    return 1;
  }
  if (!client.wait()) {
    hfq::DownloadErrorInfo error;
    manager.getError(&error);
    std::fprintf(stderr, "download failed: %d %s\n", error.code, error.message.c_str());
    return 1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  hfq::DownloadProgress progress = manager.globalData().progressSnapshot();
  manager.close();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %llu %ld\n", seconds, static_cast<unsigned long long>(progress.bytesDownloaded),
              usage.ru_maxrss);
  return 0;
}
