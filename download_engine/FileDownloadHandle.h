#pragma once
// The download engine's library interface: the library token, the download handles and their
// operations. A process initialises the engine once (initHFQLibrary), makes one FileDownloadHandle
// per file, gives it a DownloadRequest, may probe the size, starts, pauses, resumes and stops it,
// and learns of progress, segment checks, completion and errors through its IDleIntercepts.
//
// A handle owns one FileDownloadManager, which does the work; every operation forwards to it and
// answers its result (codes in DownloadTypes.h). Thread rule: the manager's operations take its
// lock; the handle adds none. An intercept must not call back into the handle.

#include <cstdint>
#include <memory>

#include "download_engine/DownloadTypes.h"

namespace hfq {

class FileDownloadManager;

// Opaque library token; carries no data.
struct HFQLibraryRef {
  int unused = 0;
};

class FileDownloadHandle {
 public:
  FileDownloadHandle();
  ~FileDownloadHandle();
  FileDownloadHandle(const FileDownloadHandle&) = delete;
  FileDownloadHandle& operator=(const FileDownloadHandle&) = delete;

  [[nodiscard]] std::int32_t init(const DownloadRequest& request);
  [[nodiscard]] std::int32_t getFileSize(std::uint64_t* size, std::uint8_t* rangedDownload);
  [[nodiscard]] std::int32_t start();
  [[nodiscard]] std::int32_t pause();
  [[nodiscard]] std::int32_t resume();
  [[nodiscard]] std::int32_t setPreference(const DownloadPreferences& prefs);
  std::int32_t stop();
  std::int32_t addIntercept(std::uint32_t event, IDleIntercept* intercept);
  // 0 when a registration was taken away, -1 when there was none (rule: removeDLEIntercept).
  std::int32_t removeIntercept(std::uint32_t event, IDleIntercept* intercept);
  std::int32_t getError(DownloadErrorInfo* out);

  FileDownloadManager& manager() { return *manager_; }

 private:
  std::unique_ptr<FileDownloadManager> manager_;  // made with the handle
};

// Opens the engine log and stores a new token in *ref (0); 30 when *ref is already set (kept);
// -3 for a null ref.
[[nodiscard]] std::int32_t initHFQLibrary(HFQLibraryRef** ref);
// Frees the token and clears *ref (0), -3 when none; closes the engine log.
std::int32_t closeHFQLibrary(HFQLibraryRef** ref);
// Makes a handle in *out (0); -3 when *ref is not set; 30 when *out is already set; -1 when it
// cannot be made.
[[nodiscard]] std::int32_t createFileDownloader(HFQLibraryRef** ref, FileDownloadHandle** out);
// Stops and destroys the handle and clears *handle (stop's result); -3 when none.
std::int32_t closeFileDownloader(FileDownloadHandle** handle);

}  // namespace hfq
