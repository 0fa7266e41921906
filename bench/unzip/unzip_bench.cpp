// Extracts one zip archive with UnzipHandler (default callback, the entries' own modes, no
// flattening) and prints one line: "<seconds> <entries' bytes> <peak resident KiB>".
// Usage: kps_unzip_bench <archive> <destination folder>
// Used by scripts/bench.sh beside bsdtar and unzip; not part of the test suite.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "framework/unzip/UnzipHandler.h"

namespace {

std::uint64_t g_bytes = 0;

int countBytes(ruxe::UnzipProgress* progress) {
  if (progress->state == ruxe::kUnzipStateChunk) g_bytes += progress->bytes;
  return ruxe::kUnzipAnswerContinue;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <archive> <destination folder>\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  ruxe::UnzipHandler handler;
  handler.setProgressCallback(&countBytes, nullptr);
  const bool ok = handler.extract(argv[1], argv[2], false, -1);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  std::printf("%.3f %llu %ld\n", took.count(), static_cast<unsigned long long>(g_bytes),
              usage.ru_maxrss);
  if (!ok) std::fprintf(stderr, "extraction of %s failed\n", argv[1]);
  return ok ? 0 : 1;
}
