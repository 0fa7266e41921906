#include "database/DatabaseFileUse.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "framework/util/PathText.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

int flockRetrying(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A private connection on an existing database file, without the schema step; null when the
// file cannot be opened (missing, or not ours to open).
Connection openPrivate(const std::string& databasePath, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(databasePath.c_str(), &raw, flags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return nullptr;
  return db;
}

// SQLite's handle of the main database file of db; null when it has none open.
sqlite3_file* mainFile(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return nullptr;
  }
  return file;
}

}  // namespace

bool DatabaseUseMark::acquire(const std::string& databasePath, int waitMs, int pollMs) {
  release();
  const std::string folder = ruxe::pathtext::dirName(databasePath);
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (flockRetrying(fd_, LOCK_SH | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      release();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}

bool DatabaseUseMark::tryExclusive() {
  if (fd_ < 0) return false;
  return flockRetrying(fd_, LOCK_EX | LOCK_NB) == 0;
}

bool DatabaseUseMark::backToShared() {
  if (fd_ < 0) return false;
  return flockRetrying(fd_, LOCK_SH | LOCK_NB) == 0;
}

void DatabaseUseMark::release() {
  if (fd_ < 0) return;
  ::close(fd_);  // drops the flock with the last descriptor of this open folder
  fd_ = -1;
}

bool databaseHasLiveWriter(const std::string& databasePath) {
  if (!platform::pathExists(databasePath, platform::LinkRule::kFollow)) return false;
  Connection db = openPrivate(databasePath, SQLITE_OPEN_READONLY);
  sqlite3_file* file = db ? mainFile(db.get()) : nullptr;
  if (file == nullptr) return false;
  int reserved = 0;
  if (file->pMethods->xCheckReservedLock(file, &reserved) != SQLITE_OK) return false;
  return reserved != 0;
}

JournalRemoval removeUnusedJournal(const std::string& databasePath,
                                   const std::string& journalPath) {
  const auto unlinkJournal = [&journalPath]() {
    return ::unlink(journalPath.c_str()) == 0 || errno == ENOENT ? JournalRemoval::kRemoved
                                                                 : JournalRemoval::kFailed;
  };
  if (!platform::pathExists(databasePath, platform::LinkRule::kFollow)) return unlinkJournal();
  Connection db = openPrivate(databasePath, SQLITE_OPEN_READWRITE);
  sqlite3_file* file = db ? mainFile(db.get()) : nullptr;
  if (file == nullptr) return JournalRemoval::kFailed;
  // The write lock as SQLite takes it: SHARED, then RESERVED. Busy at either step means a
  // writer holds it (a PENDING or EXCLUSIVE writer refuses even SHARED).
  int rc = file->pMethods->xLock(file, SQLITE_LOCK_SHARED);
  if (rc == SQLITE_OK) {
    rc = file->pMethods->xLock(file, SQLITE_LOCK_RESERVED);
  }
  JournalRemoval result = JournalRemoval::kFailed;
  if (rc == SQLITE_OK) {
    result = unlinkJournal();
  } else if ((rc & 0xff) == SQLITE_BUSY) {
    result = JournalRemoval::kLiveWriter;
  }
  // Back to no lock, so that the connection closes as the pager left it.
  (void)file->pMethods->xUnlock(file, SQLITE_LOCK_NONE);
  return result;
}

}  // namespace kps
