#pragma once
// Who else uses a kps.db file: the cross-process mark that every KPSSqlite connection holds while
// it is open, and the questions about SQLite's own locks that tell a rollback journal of a live
// writer from a leftover one.
//
// SQLite holds no lock while a connection is idle, so its locks cannot tell whether another
// connection still has the file open; the mark can. The mark is a flock on the database's
// folder, never on the database file: closing any descriptor of the database file would drop the
// POSIX locks that SQLite holds on it in this process. A folder holds one kps.db, so marking the
// folder marks the file.
//
// Any thread may use these; one DatabaseUseMark belongs to one connection. Nothing here reads or
// writes the database's pages.

#include <string>

namespace kps {

class DatabaseUseMark {
 public:
  DatabaseUseMark() = default;
  ~DatabaseUseMark() { release(); }
  DatabaseUseMark(const DatabaseUseMark&) = delete;
  DatabaseUseMark& operator=(const DatabaseUseMark&) = delete;

  // Takes the shared mark on the folder of databasePath (released first when one is held),
  // waiting at most waitMs, in steps of pollMs, while a closing connection holds it exclusively.
  // False when it could not be had; the connection then works unmarked.
  bool acquire(const std::string& databasePath, int waitMs, int pollMs);
  // Turns the mark exclusive without waiting: true when no other connection, in this process or
  // another, holds a mark on the folder. False (and no mark held any more) otherwise or when
  // there is no mark.
  bool tryExclusive();
  // Back to a shared mark after tryExclusive, without waiting; false when it could not be had.
  bool backToShared();
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the folder, open while marked
};

// True when some connection, in any process (this one included), holds SQLite's write lock
// (RESERVED or above) on the database file: its rollback journal belongs to a live transaction.
// False when the file does not exist or nobody writes. Asks SQLite's own file handle; reads and
// locks nothing.
bool databaseHasLiveWriter(const std::string& databasePath);

enum class JournalRemoval {
  kRemoved,     // the journal is gone (or was already)
  kLiveWriter,  // a connection holds the write lock: the journal is its own and stays
  kFailed,      // the journal could not be deleted, or the lock could not be asked for
};

// Deletes journalPath, the rollback journal of databasePath, while holding the database's write
// lock, so that no writer can start and create a journal of its own in between. Takes the lock
// without waiting; a held lock means the journal is in use. A missing database file backs no
// transaction: the journal is deleted without a lock.
JournalRemoval removeUnusedJournal(const std::string& databasePath, const std::string& journalPath);

}  // namespace kps
