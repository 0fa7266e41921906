#pragma once
// The older installer's product database "pdb.db" (folder "tallo" of the local Application
// Support folder + "/Velmo"), read for one question: which payloads that installer has installed.
// A small SQLite layer of its own, apart from kps.db's: a session owns one connection, queries
// hand out texts that live in the connection's arena until the session is closed, and every
// result is one of the codes below.
//
// The file belongs to another product and lies in a folder others may reach, so every step takes
// the safe form: the file is opened only as a regular file and never through a symbolic link,
// the missing folders of its chain are made one by one (by root only) without following a link,
// and the permission fix changes only the folder and the file themselves, through descriptors
// opened without following links. Opened writable, a file without a schema version gets the
// version-1 schema (an empty file, say); opened read-only, nothing at all is changed and such a
// file holds no payloads. A file whose compatibility version is newer than the version this
// layer knows is refused (13). The only values formatted into statements are integers checked
// beforehand.
//
// Thread rule: one caller opens, queries and closes a session in one go, on its own thread. The
// busy timeout (InstallTimings::pdbBusyTimeoutMs) lets a query wait for another process that
// writes the file.

#include <sqlite3.h>

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/logging/AbstractLogger.h"
#include "platform/Env.h"

namespace kps {

// Result codes of the product database.
inline constexpr int kPdbSuccess = 0;
inline constexpr int kPdbFailure = 1;  // not a regular file, no folder, no connection
inline constexpr int kPdbOutOfMemory = 3;
inline constexpr int kPdbIoError = 4;  // I/O error, corrupt, full, not a database
inline constexpr int kPdbNoSchemaSteps = 5;
inline constexpr int kPdbConstraint = 6;
inline constexpr int kPdbNotFound = 8;  // no row, no file, or no open connection
inline constexpr int kPdbInvalidArgument = 10;
inline constexpr int kPdbAccessDenied = 11;  // access denied, read-only, cannot open
inline constexpr int kPdbDatabaseError = 12;
inline constexpr int kPdbNewerSchema = 13;
inline constexpr int kPdbBusy = 14;

// Open modes, passed to the engine as its flags: read-only, or read-write with or without create.
inline constexpr int kPdbOpenReadOnly = 1;
inline constexpr int kPdbOpenReadWrite = 2;
inline constexpr int kPdbOpenCreate = 4;

// Install states of pdbGetPayloadIDs: 0 to 3 select one state (their meaning belongs to the older
// installer), 4 every payload.
inline constexpr int kPdbLastInstallState = 3;
inline constexpr int kPdbAllInstallStates = 4;

inline constexpr const char* kPdbFolderName = "tallo";
inline constexpr const char* kPdbFileName = "pdb.db";
inline constexpr const char* kPdbVelmoSuffix = "/Velmo";
// A joined path longer than this is refused.
inline constexpr std::size_t kPdbPathLimit = 1024;
// Version index of a session: default schema version 0, target version 1.
inline constexpr std::uint32_t kPdbSessionVersionIndex = 1;
// A row query steps again after the engine's generic error at most this often (the error may
// come from the file's contents, which would repeat it for ever); then it answers 12.
inline constexpr int kPdbGenericErrorRetries = 4;

// Mode and owner the permission fix gives the folder and the file (owner only when root).
inline constexpr mode_t kPdbFolderMode = 0755;
inline constexpr mode_t kPdbFileMode = 0644;
inline constexpr uid_t kPdbOwner = 0;
inline constexpr gid_t kPdbGroup = 80;
// Folders of the chain are made with this mode under the file-creation mask 0002.
inline constexpr mode_t kPdbNewFolderMode = 0775;

// The schema version 1 statements in their order (zcm_meta, payloads, dependencies,
// dependency_type, payload_data, upgraded_payloads, user_actions, the triggers, the seed rows).
const std::vector<std::string>& pdbSchemaVersion1Statements();

// The code of an SQLite result code.
int pdbMapSqliteCode(int sqliteCode);

// One connection to the product database.
class PdbDatabase {
 public:
  // Opens folder + "/" + fileName with mode (see open).
  PdbDatabase(const std::string& folder, const std::string& fileName, std::uint32_t versionIndex,
              bool checkSchema, int mode, platform::Env& env = platform::defaultEnv());
  // Closes the connection when open and releases the text arena.
  ~PdbDatabase();
  PdbDatabase(const PdbDatabase&) = delete;
  PdbDatabase& operator=(const PdbDatabase&) = delete;

  // 0 while open; 1 before opening and after closing; else the failed open's code.
  int state() const { return state_; }
  // True when the open found no readable schema: the file then holds no payloads.
  bool schemaMissing() const { return schemaMissing_; }

  // rows := every column of every row, row after row, as one NULL-terminated list (a NULL value
  // adds a NULL entry), owned by the arena. 8 without a row (rows: an empty list).
  [[nodiscard]] int queryRows(char*** rows, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
  // column := the first column of the first row, owned by the arena; 8 without a row.
  [[nodiscard]] int queryColumn(char** column, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
  // An empty NULL-terminated list owned by the arena.
  char** emptyList() { return keepList({}); }
  // Formats and prepares one statement into statement (finalised by the caller). Without an open
  // connection: 8 for a SELECT, else the state. A write ("INSERT ", "UPDATE ", "DELETE ") in
  // autocommit mode first begins a transaction, which the session's close commits.
  [[nodiscard]] int execute(sqlite3_stmt** statement, const char* format, ...)
      KPS_PRINTF_FORMAT(3, 4);
  // Runs one statement to its end; 0, or the engine's code mapped.
  [[nodiscard]] int exec(const char* format, ...) KPS_PRINTF_FORMAT(2, 3);
  // Runs the statements of schema version version in one transaction (rolled back on a
  // failure: 1). 1 without a connection, 10 for a negative version, 5 when a version from 1 up
  // to it has no statements.
  [[nodiscard]] int upgradeToVersion(int version);
  // Commits an open transaction.
  [[nodiscard]] int commit();
  // Closes the connection; the state becomes 1.
  [[nodiscard]] int close();

 private:
  int open(int mode);
  int checkSchemaVersion(bool writable);
  // Folder 0755, file 0644, and owner 0:80 when root; failures are ignored.
  void setPermissions();
  // Formats and prepares one statement; 8 for a SELECT without an open connection.
  int prepare(sqlite3_stmt*& statement, const char* format, va_list args);
  int executeV(sqlite3_stmt** statement, const char* format, va_list args);
  int queryRowsV(char*** rows, const char* format, va_list args);
  int queryColumnV(char** column, const char* format, va_list args);
  char* keep(const unsigned char* text);
  char** keepList(const std::vector<char*>& entries);

  platform::Env& env_;
  const std::string folder_;
  const std::string fileName_;
  const std::uint32_t versionIndex_;
  const bool checkSchema_;
  int state_ = kPdbFailure;
  bool schemaMissing_ = false;
  sqlite3* handle_ = nullptr;
  // Every text and list handed out; freed with the connection object.
  std::vector<std::unique_ptr<char[]>> texts_;
  std::vector<std::unique_ptr<char*[]>> lists_;
};

// Owns one connection.
struct PdbSession {
  std::unique_ptr<PdbDatabase> database;
};

// *out := NULL, then a session on the existing file. 10 for a NULL out; 8 when the support folder
// cannot be found or "pdb.db" in its folder "tallo" is not an existing regular file (a symbolic
// link does not count); else pdbOpenSession's code.
[[nodiscard]] int pdbOpenExistingSession(PdbSession** out, int mode,
                                         platform::Env& env = platform::defaultEnv());
// *out := a session on the database (created when the mode allows), or NULL. 10 for a NULL out or
// a mode that is not one of the three; 1 when the folder cannot be formed; else the open's code.
[[nodiscard]] int pdbOpenSession(PdbSession** out, int mode,
                                 platform::Env& env = platform::defaultEnv());
// *out := the distinct payload ids ordered by installTime: of one install state (0 to 3) or of
// all (4), as a NULL-terminated list owned by the session. 10 for a NULL session or out or
// another state (no query runs); 8 without a payload (*out an empty list).
[[nodiscard]] int pdbGetPayloadIDs(PdbSession* session, int state, char*** out);
// Commits, closes and destroys the session; the close's code. 10 for NULL.
int pdbCloseSession(PdbSession* session);

// The folder "tallo" of the product database, without creating anything. False when the support
// folder cannot be formed.
[[nodiscard]] bool pdbFolderPath(std::string& out);

// Makes every missing folder of path from the top down, refusing to pass a symbolic link below
// trusted (the support folder, whose own place is the system's). 0; 11 when a folder is missing
// and the process is not root, or access is denied; 10 for a name too long; 4 for a non-folder
// (a link included) on the way, or another failure.
[[nodiscard]] int pdbCreateFolderChain(const std::string& path, const std::string& trusted,
                                       platform::Env& env = platform::defaultEnv());

}  // namespace kps
