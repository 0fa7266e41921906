/*
 * Moves bytes between memory and one file at explicit offsets for several threads, and turns every
 * failed operation into false. Writes and syncs borrow the descriptor through takeFd and giveFd
 * and run outside the mutex, so they can overlap; reads, truncation and size queries hold the
 * mutex for their whole call. Closing waits until the borrowers are done. File operations collect
 * their result as one integer, which checkOutcome turns into a log line or a stored error record
 * after the mutex has been released.
 */
#include "download_engine/FileHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"

namespace hfq {
namespace {

constexpr int kOpenTries = 2;
constexpr const char* kWriteFailedMessage =
    "Failed to write the segment in the file which is to be downloaded";

// There is no O_CREAT, so a missing file is a failure. Only an interrupted call is repeated; errno
// is left as it was for open to read.
int openReadWrite(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads `length` bytes at `position`, fewer only at the end of the file; *total receives the
// count. 0, or the errno of the failed read.
int preadAll(int fd, std::uint8_t* buffer, std::uint64_t length, off_t position,
             std::uint64_t* total) {
  *total = 0;
  // pread may deliver less than asked. For 10 bytes at position 0, a first call giving 6 leads to
  // a second one for 4 bytes at position 6.
  while (*total < length) {
    const ssize_t read = ::pread(fd, buffer + *total, length - *total, position);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return errno;
    if (read == 0) break;  // end of the file: a short read is still a success
    *total += static_cast<std::uint64_t>(read);
    position += read;
  }
  return 0;
}

}  // namespace

FileHandler::~FileHandler() { (void)close(); }

// The tries and the pause between them run without the mutex, so other callers are not held up.
// The lock is taken only to publish the outcome.
bool FileHandler::open(const std::string& path) {
  (void)close();  // reopening replaces the old descriptor
  int fd = -1;
  int lastErrno = 0;
  for (int attempt = 1; attempt <= kOpenTries; ++attempt) {
    fd = openReadWrite(path);
    if (fd >= 0) break;
    // Saved at once, because the logging and the sleep below may overwrite errno.
    lastErrno = errno;
    if (attempt < kOpenTries) {
      dleError("File handle for %s couldn't be initialised. Retrying now.", path.c_str());
      dleSleepMs(dleTimings().fileOpenRetryMs);
    }
  }
  if (fd < 0) {
    dleError("Retry count: %d reached, but File handle for %s couldn't be initialised.", kOpenTries,
             path.c_str());
    // Recorded here and not through recordFailure, which would use path_, still the previous
    // file's path at this point.
    const std::int64_t code = DownloadErrorHandler::exceptionToError(path, lastErrno, 0);
    DleLock lock(mutex_);
    error_.type = DleErrorType::kFileSystem;
    error_.code = code;
    error_.message = std::strerror(lastErrno);
    path_ = path;
    return false;
  }
  DleLock lock(mutex_);
  fd_ = fd;
  path_ = path;
  return true;
}

// Each descriptor handed out must be matched by one giveFd, or close waits forever. Refusing while
// closing_ is set keeps a stream of new writers from holding up a waiting close.
int FileHandler::takeFd() {
  DleLock lock(mutex_);
  if (fd_ < 0 || closing_) return -1;
  ++fdUsers_;
  return fd_;
}

void FileHandler::giveFd() {
  {
    // The inner scope ends before the notification, so a woken close can take the mutex straight
    // away.
    DleLock lock(mutex_);
    --fdUsers_;
  }
  fdReleased_.notify_all();
}

bool FileHandler::close() {
  DleLock lock(mutex_);
  // Set before the wait, which releases the mutex: writers in progress can return the descriptor,
  // but takeFd lends it to nobody new.
  closing_ = true;
  while (fdUsers_ > 0) fdReleased_.wait(mutex_);
  closing_ = false;
  if (fd_ >= 0) {
    // A failing close of a descriptor opened for updating loses nothing we could still save.
    (void)::close(fd_);
    // Marks the handler as not open; a descriptor number kept after closing could soon belong to
    // another file.
    fd_ = -1;
  }
  return true;
}

bool FileHandler::isOpen() const {
  DleLock lock(mutex_);
  return fd_ >= 0;
}

std::string FileHandler::path() const {
  DleLock lock(mutex_);
  return path_;
}

void FileHandler::recordFailure(int errorNumber, const char* operationText) {
  std::string path;
  {
    DleLock lock(mutex_);
    path = path_;
  }
  // Computed without the lock: the disk check may log.
  const std::int64_t code = DownloadErrorHandler::exceptionToError(path, errorNumber, 0);
  dleError("%s %s: %s", operationText, path.c_str(), std::strerror(errorNumber));
  DleLock lock(mutex_);
  error_.type = DleErrorType::kFileSystem;
  error_.code = code;
  error_.message = kWriteFailedMessage;
}

// Must be called without the mutex, since recordFailure takes it. A handler that is not open
// leaves error_ unchanged, which is why FileSerializerJob fills in a record of its own when it
// finds none.
bool FileHandler::checkOutcome(int failure, const char* operationText) {
  if (failure < 0) {
    dleWarn("file handler not initialized");
    return false;
  }
  if (failure > 0) {
    recordFailure(failure, operationText);
    return false;
  }
  return true;
}

// pwrite leaves the shared file position alone, so writers to different ranges do not disturb each
// other. If 60 of 100 bytes go out, cursor and position advance by 60 and the loop continues with
// the remaining 40.
bool FileHandler::writeAt(std::uint64_t offset, const void* bytes, std::uint32_t length) {
  int failure = 0;
  {
    const int fd = takeFd();
    if (fd < 0) {
      failure = -1;
    } else {
      const auto* cursor = static_cast<const std::uint8_t*>(bytes);
      std::uint32_t left = length;
      auto position = static_cast<off_t>(offset);
      while (left > 0) {
        const ssize_t wrote = ::pwrite(fd, cursor, left, position);
        if (wrote < 0 && errno == EINTR) continue;
        // A result of zero sets no errno and makes no progress; it becomes EIO, as repeating it
        // could loop without end.
        if (wrote <= 0) {
          failure = wrote < 0 ? errno : EIO;
          break;
        }
        cursor += wrote;
        left -= static_cast<std::uint32_t>(wrote);
        position += wrote;
      }
      giveFd();
    }
  }
  return checkOutcome(failure, "write failed on");
}

bool FileHandler::truncate(std::uint64_t length) {
  int failure = 0;
  {
    DleLock lock(mutex_);
    if (fd_ < 0) {
      failure = -1;
    } else if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      failure = errno;
    }
  }
  return checkOutcome(failure, "truncate failed on");
}

bool FileHandler::sync() {
  int failure = 0;
  // Borrowed, not locked: a flush can be slow, and holding the mutex would stop every writer at
  // takeFd.
  const int fd = takeFd();
  if (fd < 0) {
    failure = -1;
  } else {
    // Writers go on meanwhile: what they write after the call began need not be covered.
    if (::fdatasync(fd) != 0) failure = errno;
    giveFd();
  }
  return checkOutcome(failure, "sync failed on");
}

bool FileHandler::size(std::uint64_t* length) {
  int failure = 0;
  {
    DleLock lock(mutex_);
    struct stat info {};
    if (fd_ < 0) {
      failure = -1;
    } else if (::fstat(fd_, &info) != 0) {
      failure = errno;
    } else if (length != nullptr) {
      *length = static_cast<std::uint64_t>(info.st_size);
    }
  }
  return checkOutcome(failure, "stat failed on");
}

bool FileHandler::readAt(std::uint64_t offset, void* buffer, std::uint32_t length,
                         std::uint32_t* got) {
  int failure = 0;
  std::uint64_t total = 0;
  {
    DleLock lock(mutex_);
    if (fd_ < 0) {
      failure = -1;
    } else {
      failure = preadAll(fd_, static_cast<std::uint8_t*>(buffer), length,
                         static_cast<off_t>(offset), &total);
    }
  }
  if (!checkOutcome(failure, "read failed on")) return false;
  // Written only on success; after a failure the caller's count is unchanged.
  if (got != nullptr) *got = static_cast<std::uint32_t>(total);  // at most length
  return true;
}

bool FileHandler::readToEnd(std::unique_ptr<std::uint8_t[]>* out, std::uint64_t* length,
                            std::uint64_t offset) {
  if (out == nullptr || length == nullptr) return false;
  int failure = 0;
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t total = 0;
  {
    DleLock lock(mutex_);
    struct stat info {};
    if (fd_ < 0) {
      failure = -1;
    } else if (::fstat(fd_, &info) != 0) {
      failure = errno;
    } else {
      const auto size = static_cast<std::uint64_t>(info.st_size);
      // Guards the unsigned subtraction. With a size of 100, offset 40 wants 60 bytes, while
      // offset 150 wants 0 and gives an empty, successful result.
      const std::uint64_t wanted = size > offset ? size - offset : 0;
      data.reset(new (std::nothrow) std::uint8_t[wanted + 1]);
      if (!data) {
        failure = ENOMEM;
      } else {
        failure = preadAll(fd_, data.get(), wanted, static_cast<off_t>(offset), &total);
        // total is at most wanted, so the closing zero fits in the extra byte even when the read
        // ends early.
        data[total] = 0;
      }
    }
  }
  if (!checkOutcome(failure, "read failed on")) return false;
  *out = std::move(data);
  *length = total;
  return true;
}

void FileHandler::getError(JobErrorRecord* out) const {
  if (out == nullptr) return;
  DleLock lock(mutex_);
  *out = error_;
}

}  // namespace hfq
