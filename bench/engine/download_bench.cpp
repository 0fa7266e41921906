// Downloads one URL with the download engine and prints one line:
//   "<seconds> <bytes> <peak resident KiB>"
// Usage: kps_download_bench <url> <target folder> <threads> <segment bytes> [validate 0|1]
// With validation on, every segment is hashed (MD5) at both validation events, as a client that
// checks its segments does. Used by scripts/bench.sh; not part of the test suite.
#include <openssl/evp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "download_engine/FileDownloadManager.h"

namespace {

constexpr int kPollMs = 20;
constexpr int kArgsWithoutValidation = 5;

class Validator : public hfq::IDleIntercept {
 public:
  std::int32_t onEvent(std::uint32_t event, void* data, std::int32_t size) override {
    (void)size;
    const auto* segment = static_cast<hfq::SegmentData*>(data);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(segment->buffer, segment->segmentSize, digest, &length, EVP_md5(), nullptr);
    (void)event;
    (void)digest;
    checked_.fetch_add(1);
    return hfq::kInterceptAccepted;
  }

 private:
  std::atomic<std::uint64_t> checked_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < kArgsWithoutValidation) {
    std::fprintf(stderr, "usage: %s url folder threads segmentBytes [validate]\n", argv[0]);
    return 2;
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

  Validator validator;
  hfq::FileDownloadManager manager;
  if (validate) {
    manager.addIntercept(static_cast<std::uint32_t>(hfq::DleEvent::kValidateSegment), &validator);
    manager.addIntercept(static_cast<std::uint32_t>(hfq::DleEvent::kRevalidateSegment), &validator);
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
  while (true) {
    const hfq::DownloadState state = manager.state();
    if (state == hfq::DownloadState::kComplete) break;
    if (state == hfq::DownloadState::kFailedAtEnd || state == hfq::DownloadState::kFatalError) {
      hfq::DownloadErrorInfo error;
      manager.getError(&error);
      std::fprintf(stderr, "download failed: %d %s\n", error.code, error.message.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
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
