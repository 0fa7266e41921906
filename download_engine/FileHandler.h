#pragma once
// FileHandler: a file opened for reading and writing at arbitrary offsets from several threads
// (the output file and the resume file of a download).
//
// Every read and write is one positioned call under the handler's DleMutex, so chunks written by
// download and serializer threads through one handler never interleave. Failures never throw:
// they are kept in the handler's JobErrorRecord (type 1, code kDiskFullCode or kDiskOtherCode,
// the system's text) and answered with false. The descriptor is close-on-exec.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string>

#include "download_engine/DleMutex.h"
#include "download_engine/DownloadErrorHandler.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

class FileHandler {
 public:
  FileHandler() = default;
  ~FileHandler();
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  // Opens an existing file for reading and writing; two tries, DleTimings::fileOpenRetryMs apart.
  // A handler already open is closed first. False, logged and recorded, when both fail.
  [[nodiscard]] bool open(const std::string& path);
  // Closes the file; true.
  bool close();
  bool isOpen() const;

  // Writes all `length` bytes at `offset`. False when not open or on a write failure (recorded;
  // a full device or quota gives kDiskFullCode).
  [[nodiscard]] bool writeAt(std::uint64_t offset, const void* bytes, std::uint32_t length);
  // Reads up to `length` bytes at `offset` into `buffer`; *got (optional) receives the count,
  // fewer at the end of the file (still true).
  [[nodiscard]] bool readAt(std::uint64_t offset, void* buffer, std::uint32_t length,
                            std::uint32_t* got = nullptr);
  // Reads from `offset` to the end into *out (a new buffer of *length + 1 bytes ending in 0,
  // owned by the caller through the unique_ptr).
  [[nodiscard]] bool readToEnd(std::unique_ptr<std::uint8_t[]>* out, std::uint64_t* length,
                               std::uint64_t offset);

  // Sets the file's length (cuts or extends with zero bytes). False when not open or on failure
  // (recorded).
  [[nodiscard]] bool truncate(std::uint64_t length);
  // Flushes the written bytes to the device (fdatasync). False when not open or on failure
  // (recorded).
  [[nodiscard]] bool sync();
  // The file's length; false when not open or on failure (recorded).
  [[nodiscard]] bool size(std::uint64_t* length);

  // Copies the last failure.
  void getError(JobErrorRecord* out) const;
  std::string path() const KPS_LOCKS_EXCLUDED(mutex_);

 private:
  void recordFailure(int errorNumber, const char* operationText);
  // `failure` of one file operation: 0 done, -1 not open (logged), else its errno (recorded).
  // True only for 0.
  [[nodiscard]] bool checkOutcome(int failure, const char* operationText);

  // Positioned writes and syncs run outside the lock, side by side (the descriptor is counted in
  // use meanwhile); close waits until no such call uses it.
  int takeFd() KPS_LOCKS_EXCLUDED(mutex_);
  void giveFd() KPS_LOCKS_EXCLUDED(mutex_);

  mutable DleMutex mutex_;
  std::condition_variable_any fdReleased_;
  int fdUsers_ KPS_GUARDED_BY(mutex_) = 0;
  bool closing_ KPS_GUARDED_BY(mutex_) = false;  // no new use while a close waits
  int fd_ KPS_GUARDED_BY(mutex_) = -1;           // -1 while not open
  std::string path_ KPS_GUARDED_BY(mutex_);
  JobErrorRecord error_ KPS_GUARDED_BY(mutex_);
};

}  // namespace hfq
