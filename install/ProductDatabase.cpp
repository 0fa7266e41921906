/*
 * Keeps the payload database, an SQLite file below the local Application Support folder: opens it,
 * brings its tables up to the wanted schema version, and runs reads and writes on it. A session
 * owns a PdbDatabase whose constructor opens the file at once, so pdbOpenSession learns the
 * outcome from state(). Texts and lists that reads return are copies owned by the database object
 * and end with it. The first write begins a transaction that later writes join, and
 * pdbCloseSession commits it before closing. SQLite's codes are mapped to kPdb codes on the way
 * out.
 */
#include "install/ProductDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "install/InstallTimings.h"
#include "platform/Root.h"

namespace kps {
namespace {

// The local Application Support folder as the system names it (mapped under the root).
constexpr const char* kLocalAppSupportMacPath = "/Library/Application Support";

// Asked before zcm_meta is read, because a query on a missing table is an error in SQLite and not
// an empty answer.
constexpr const char* kSchemaMetaTableQuery =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'zcm_meta'";
constexpr const char* kSchemaVersionQuery =
    "SELECT value FROM zcm_meta WHERE key = 'schema_version'";
constexpr const char* kCompatibilityVersionQuery =
    "SELECT value FROM zcm_meta WHERE key = 'schema_compatibility_version'";
constexpr const char* kSelectPrefix = "SELECT";
// Writes that begin the session's transaction.
constexpr const char* kWritePrefixes[] = {"INSERT ", "UPDATE ", "DELETE "};

// Exact in case and position: "insert ..." or a leading space is not recognised. Writes must
// therefore begin with the upper-case word for executeV to open a transaction for them.
bool startsWith(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Accepts read only, read-write, and read-write with create. Create together with read only is
// refused, and so is any further flag. The value is passed on to sqlite3_open_v2, so these
// constants must carry SQLite's own flag values.
bool validMode(int mode) {
  return mode == kPdbOpenReadOnly || mode == kPdbOpenReadWrite ||
         mode == (kPdbOpenReadWrite | kPdbOpenCreate);
}

// True when prefix is path itself or one of its ancestors.
bool isAncestorOrSelf(const std::string& prefix, const std::string& path) {
  // "/Library" is an ancestor of "/Library/Application Support", while "/Lib" is not, because the
  // next character is "r" and not "/". A prefix longer than the path already fails the comparison,
  // which keeps the index in range.
  return path.compare(0, prefix.size(), prefix) == 0 &&
         (path.size() == prefix.size() || path[prefix.size()] == '/');
}

// Serves the folders on the way as well as the database file's own stat in open. The callers deal
// with statPath's ENOENT before they come here.
int codeOfFolderError(int error) {
  if (error == EACCES || error == EPERM) return kPdbAccessDenied;
  if (error == ENAMETOOLONG) return kPdbInvalidArgument;
  return kPdbIoError;
}

// defaultVersion is what a file without version rows is taken to have, targetVersion what it is to
// be brought up to.
struct SchemaVersions {
  int defaultVersion;
  int targetVersion;
};

// With index 1 a new file counts as version 0 and needs one step, to 1. An index other than 1 and
// 2 gets the default pair.
SchemaVersions versionsOf(std::uint32_t index) {
  switch (index) {
    case 1: return {0, 1};
    case 2: return {1, 3};
    default: return {0, 2};
  }
}

// Folder and name joined with exactly one "/" (the name's leading "/" dropped); false when the
// two together are too long.
bool joinPath(const std::string& folder, const std::string& name, std::string& out) {
  if (folder.size() + name.size() > kPdbPathLimit) return false;
  // "/a/" and "//b" give "/a/b"; a name made of slashes alone gives just the folder with its
  // slash.
  const std::size_t start = name.find_first_not_of('/');
  std::string joined = folder;
  if (joined.empty() || joined.back() != '/') joined += '/';
  if (start != std::string::npos) joined += name.substr(start);
  // Assigned last, so a failure leaves out untouched and out may be the same string as folder.
  out = joined;
  return true;
}

// Covers the early returns. Where the finalisation's own code counts, finalize() takes the pointer
// out first, and the deleter then has nothing left to do.
struct StatementCloser {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementCloser>;

// A finalisation's own failure replaces the result.
int finalize(Statement& statement, int result) {
  // release() gives up ownership, so that the deleter does not finalise the same statement a
  // second time.
  const int finalized = sqlite3_finalize(statement.release());
  if (finalized != SQLITE_OK && finalized != SQLITE_DONE && finalized != SQLITE_ROW) {
    return pdbMapSqliteCode(finalized);
  }
  return result;
}

}  // namespace

// Run in this order by upgradeToVersion, inside one transaction: tables come before the triggers
// and rows that refer to them. Each entry must hold a single statement, since sqlite3_prepare_v2
// compiles only the first one in a text; the semicolons inside a trigger's body belong to that
// trigger. The list is built once and the reference stays valid.
const std::vector<std::string>& pdbSchemaVersion1Statements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE zcm_meta (key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (key))",
      "CREATE TABLE payloads (PayloadID TEXT NOT NULL, productFamily TEXT, productName TEXT, "
      "version TEXT, signature TEXT, installState INT NOT NULL DEFAULT 0, installTime INT, "
      "PRIMARY KEY (PayloadID))",
      // The reference names dependency_types although the table is dependency_type; foreign keys
      // are never enforced on this file, and the text stays as the older installer wrote it.
      "CREATE TABLE dependencies (PayloadID TEXT NOT NULL REFERENCES payloads(PayloadID) ON "
      "DELETE CASCADE, PayloadIDb TEXT NOT NULL, type INTEGER NOT NULL REFERENCES "
      "dependency_types(type), PRIMARY KEY (PayloadID, PayloadIDb))",
      "CREATE TABLE dependency_type (type INTEGER NOT NULL, description TEXT NOT NULL, PRIMARY "
      "KEY (type))",
      "CREATE TABLE payload_data (PayloadID TEXT NOT NULL REFERENCES payloads (PayloadID), "
      "domain TEXT NOT NULL, key TEXT NOT NULL, value TEXT, PRIMARY KEY (PayloadID, domain, "
      "key))",
      "CREATE TABLE upgraded_payloads (payloadIDOriginal TEXT NOT NULL, payloadIDUpgraded TEXT "
      "NOT NULL REFERENCES payloads (PayloadID), PRIMARY KEY (payloadIDOriginal, "
      "payloadIDUpgraded))",
      "CREATE TABLE user_actions (product_id TEXT NOT NULL, actor TEXT, time_action TEXT NOT "
      "NULL)",
      "CREATE TRIGGER ctd_payloads BEFORE DELETE ON payloads FOR EACH ROW BEGIN DELETE FROM "
      "dependencies WHERE PayloadID = OLD.PayloadID; DELETE FROM payload_data WHERE PayloadID = "
      "OLD.PayloadID; END",
      "CREATE TRIGGER cti_dependencies BEFORE INSERT ON dependencies FOR EACH ROW WHEN (SELECT "
      "PayloadID FROM payloads WHERE PayloadID = NEW.PayloadID) IS NULL BEGIN SELECT "
      "RAISE(ABORT, 'cti_dependencies: PayloadID is invalid.'); END",
      "CREATE TRIGGER ctu_dependencies BEFORE UPDATE ON dependencies FOR EACH ROW WHEN (SELECT "
      "PayloadID FROM payloads WHERE PayloadID = NEW.PayloadID) IS NULL BEGIN SELECT "
      "RAISE(ABORT, 'ctu_dependencies: PayloadID is invalid.'); END",
      "CREATE TRIGGER cti_payload_data BEFORE INSERT ON payload_data FOR EACH ROW WHEN (SELECT "
      "PayloadID FROM payloads WHERE PayloadID = NEW.PayloadID) IS NULL BEGIN SELECT "
      "RAISE(ABORT, 'cti_payload_data: PayloadID is invalid.'); END",
      "CREATE TRIGGER ctu_payload_data BEFORE UPDATE ON payload_data FOR EACH ROW WHEN (SELECT "
      "PayloadID FROM payloads WHERE PayloadID = NEW.PayloadID) IS NULL BEGIN SELECT "
      "RAISE(ABORT, 'ctu_payload_data: PayloadID is invalid.'); END",
      "INSERT INTO zcm_meta (key, value) VALUES ('schema_version', 1)",
      "INSERT INTO zcm_meta (key, value) VALUES ('schema_compatibility_version', 1)",
      "INSERT INTO dependency_type (type, description) VALUES (0, 'Conflicts'), (1, 'Upgrades'), "
      "(2, 'Requires'), (3, 'Required'), (4, 'Critical'), (5, 'Recommended'), (6, 'loadPatch'), "
      "(7, 'loadLangPack')",
  };
  return statements;
}

namespace {

// Index v - 1: the statements that make schema version v.
const std::vector<const std::vector<std::string>*>& schemaLists() {
  // A further version is added as the next entry; upgradeToVersion takes the size of this list as
  // the highest version it can make.
  static const std::vector<const std::vector<std::string>*> lists = {
      &pdbSchemaVersion1Statements()};
  return lists;
}

}  // namespace

// Only the low byte is looked at, because extended codes keep their primary code there:
// SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, SQLITE_IOERR. ROW and DONE are normal answers of
// a step and count as success.
int pdbMapSqliteCode(int sqliteCode) {
  switch (sqliteCode & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE: return kPdbSuccess;
    // SQLite also answers CANTOPEN for a missing file; open() returns the same kPdbAccessDenied
    // for that case without asking the engine.
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH: return kPdbAccessDenied;
    case SQLITE_BUSY: return kPdbBusy;
    case SQLITE_NOMEM: return kPdbOutOfMemory;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_NOTADB: return kPdbIoError;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY: return kPdbNotFound;
    case SQLITE_CONSTRAINT: return kPdbConstraint;
    default: return kPdbDatabaseError;
  }
}

// False when the mapped folder is empty or the joined path is too long; out is written only on
// success.
bool pdbFolderPath(std::string& out) {
  // The lookup must not create anything, so the folder is formed, not looked up.
  std::string folder = platform::hostPath(kLocalAppSupportMacPath);
  if (folder.empty()) return false;
  folder += kPdbVelmoSuffix;
  std::string joined;
  if (!joinPath(folder, kPdbFolderName, joined)) return false;
  out = joined;
  return true;
}

// Walks down from the top, one component more each time: "/a/b" is checked as "/a", then as
// "/a/b". What exists must be a folder, and what is missing is made. Links are accepted only at or
// above trusted; below it a link ends the walk with kPdbIoError. Folders made before a later
// failure stay.
int pdbCreateFolderChain(const std::string& path, const std::string& trusted, platform::Env& env) {
  if (path.empty() || path[0] != '/') return kPdbFailure;
  if (path.size() > kPdbPathLimit) return kPdbInvalidArgument;
  std::size_t end = 0;
  while (end < path.size()) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    const std::string prefix = path.substr(0, end);
    // Doubled or trailing slashes give a prefix that was already checked without the slash:
    // "/a//b" yields "/a", then "/a/", skipped here, then "/a//b".
    if (prefix.empty() || prefix.back() == '/') continue;
    // At most two rounds. The second one comes only after makeFolder answered EEXIST.
    for (int attempt = 0;; ++attempt) {
      struct stat info {};
      const int error = env.statPath(prefix, info);
      if (error == 0 && S_ISDIR(info.st_mode)) break;
      // Relies on statPath describing the link itself; the plain stat below follows it to see
      // whether it leads to a folder.
      if (error == 0 && S_ISLNK(info.st_mode) && isAncestorOrSelf(prefix, trusted)) {
        // The system's own places may be links; inside the product's folders none is followed.
        struct stat target {};
        if (::stat(prefix.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) break;
        return kPdbIoError;
      }
      if (error == 0) return kPdbIoError;  // a file, a link or anything else on the way
      if (error != ENOENT) return codeOfFolderError(error);
      // Folders are made only as root; any other user gets the refusal without an attempt.
      if (env.effectiveUserId() != 0) return kPdbAccessDenied;
      const int made = env.makeFolder(prefix, kPdbNewFolderMode);
      if (made == 0) break;
      // Made meanwhile by someone else: look at what it is.
      if (made != EEXIST || attempt > 0) return codeOfFolderError(made);
    }
  }
  return kPdbSuccess;
}

// ---- PdbDatabase ----

PdbDatabase::PdbDatabase(const std::string& folder, const std::string& fileName,
                         std::uint32_t versionIndex, bool checkSchema, int mode, platform::Env& env)
    : env_(env),
      folder_(folder),
      fileName_(fileName),
      versionIndex_(versionIndex),
      checkSchema_(checkSchema) {
  // A constructor cannot return a code, so the outcome is kept here. The assignment also replaces
  // the kPdbFailure that close() leaves behind when the schema check fails inside open.
  state_ = open(mode);
}

// Does not commit: SQLite rolls back a transaction still open at the close, so writes to be kept
// need commit() first.
PdbDatabase::~PdbDatabase() {
  // Nothing to tell the owner any more; a failed close still releases the handle.
  if (handle_ != nullptr) (void)close();
}

// Runs from the cheap checks to the lasting effects: mode and path, the file's kind, the folders,
// the engine's open, the schema, and the permissions last. handle_ is set only after the engine's
// open worked, so earlier failures leave nothing to close.
int PdbDatabase::open(int mode) {
  if (!validMode(mode)) return kPdbInvalidArgument;
  std::string path;
  if (!joinPath(folder_, fileName_, path)) return kPdbInvalidArgument;
  struct stat info {};
  const int statError = env_.statPath(path, info);
  // A folder, a link or a device in the file's place is refused before the engine sees it.
  if (statError == 0 && !S_ISREG(info.st_mode)) return kPdbFailure;
  if (statError != 0 && statError != ENOENT) return codeOfFolderError(statError);
  const bool writable = (mode & kPdbOpenReadOnly) == 0;
  // Without create the engine's open reports a missing file; nothing is made for it.
  if (statError == ENOENT && (mode & kPdbOpenCreate) == 0) return kPdbAccessDenied;
  // Below the support folder no link is passed, also when everything exists already.
  const int chain =
      pdbCreateFolderChain(folder_, platform::hostPath(kLocalAppSupportMacPath), env_);
  if (chain != kPdbSuccess) return chain;
  // NOFOLLOW: a link swapped in after the check above is refused by the open itself.
  sqlite3* handle = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &handle, mode | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (opened != SQLITE_OK) {
    // SQLite usually hands out a handle even when the open failed, and it has to be released; a
    // null one is accepted.
    sqlite3_close_v2(handle);
    return pdbMapSqliteCode(opened);
  }
  handle_ = handle;
  // Set before the schema check, whose queries may already meet a lock held by another process.
  sqlite3_busy_timeout(handle_, installTimings().pdbBusyTimeoutMs);
  state_ = kPdbSuccess;
  if (checkSchema_) {
    const int checked = checkSchemaVersion(writable);
    if (checked != kPdbSuccess) {
      (void)close();  // the check's code is the one to report
      return checked;
    }
  }
  // A read-only open leaves modes and owners as they are.
  if (writable) setPermissions();
  return kPdbSuccess;
}

void PdbDatabase::setPermissions() {
  // Only the folder itself and the file itself, each reached without following a link; a file
  // with other names (hard links) is another file's too and is left alone. Failures are ignored.
  int folderFd = -1;
  // The file is opened relative to this descriptor below, so both changes concern the same folder
  // even if the path is renamed meanwhile.
  if (env_.openNoFollow(AT_FDCWD, folder_, true, folderFd) != 0) return;
  const bool root = env_.effectiveUserId() == 0;
  struct stat info {};
  if (::fstat(folderFd, &info) == 0 && S_ISDIR(info.st_mode)) {
    (void)env_.changeModeAt(folderFd, "", kPdbFolderMode);
    // Giving a folder away needs root, and one with the right owner and group already is not
    // touched.
    if (root && (info.st_uid != kPdbOwner || info.st_gid != kPdbGroup)) {
      (void)env_.changeOwnerAt(folderFd, "", kPdbOwner, kPdbGroup);
    }
  }
  int fileFd = -1;
  if (env_.openNoFollow(folderFd, fileName_, false, fileFd) == 0) {
    if (::fstat(fileFd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1) {
      (void)env_.changeModeAt(fileFd, "", kPdbFileMode);
      if (root && (info.st_uid != kPdbOwner || info.st_gid != kPdbGroup)) {
        (void)env_.changeOwnerAt(fileFd, "", kPdbOwner, kPdbGroup);
      }
    }
    ::close(fileFd);
  }
  ::close(folderFd);
}

// Reads the version values, refuses a file too new for this layer, and otherwise runs the missing
// upgrade steps. A new file under index 1 has both values at 0 and the target at 1, so one step
// runs. Success with schemaMissing_ set means that the file is open but its tables could not be
// brought up; readers must ask schemaMissing() first.
int PdbDatabase::checkSchemaVersion(bool writable) {
  const SchemaVersions versions = versionsOf(versionIndex_);
  // Points into the storage of keep(), so it is not freed here and may be reused for each query.
  char* text = nullptr;
  // Whether the file can be read at all (busy, not a database) is told first.
  int result = queryColumn(&text, "%s", kSchemaMetaTableQuery);
  if (result != kPdbSuccess) return result;
  const bool metaTable = std::atoi(text) != 0;
  int schemaVersion = versions.defaultVersion;
  int compatibilityVersion = versions.defaultVersion;
  // Stays kPdbNotFound when there is no meta table, which the test before the loop accepts as a
  // reason to upgrade.
  int schemaRead = kPdbNotFound;
  int compatibilityRead = kPdbSuccess;
  if (metaTable) {
    schemaRead = queryColumn(&text, "%s", kSchemaVersionQuery);
    if (schemaRead == kPdbSuccess) {
      schemaVersion = std::atoi(text);
      compatibilityRead = queryColumn(&text, "%s", kCompatibilityVersionQuery);
      if (compatibilityRead == kPdbSuccess) compatibilityVersion = std::atoi(text);
    }
  }
  // Judged by the compatibility version, not by the schema version: with target 1, a file of
  // schema version 5 and compatibility version 1 stays usable, while compatibility version 2 is
  // refused.
  if (versions.targetVersion < compatibilityVersion) return kPdbNewerSchema;
  if (schemaVersion >= versions.targetVersion) {
    if (schemaRead != kPdbSuccess) return schemaRead;
    // Nothing to upgrade. A file with a version row but no compatibility row gets kPdbNotFound
    // from the second read.
    return compatibilityRead;
  }
  // A missing version counts as defaultVersion, but after a real read error the version is unknown
  // and no step may be run on a guess.
  if (schemaRead != kPdbSuccess && schemaRead != kPdbNotFound) return schemaRead;
  // Below the version this layer knows: brought up, one version after the other. A first step
  // that fails (a read-only open, say) leaves the file as it was, holding nothing for us.
  for (int version = schemaVersion + 1; version <= versions.targetVersion; ++version) {
    const int upgraded = writable ? upgradeToVersion(version) : kPdbAccessDenied;
    if (upgraded == kPdbSuccess) continue;
    // With default 0 and target 2, a failure at step 1 sets schemaMissing_ and still reports
    // success. A failure at step 2 is returned as it is, with step 1 already committed.
    if (version == schemaVersion + 1) {
      schemaMissing_ = true;
      return kPdbSuccess;
    }
    return upgraded;
  }
  return kPdbSuccess;
}

// Makes one version in one transaction, so a failing statement leaves none of that version's
// tables behind. Version 0 has no statements and commits an empty transaction.
int PdbDatabase::upgradeToVersion(int version) {
  if (handle_ == nullptr) return kPdbFailure;
  if (version < 0) return kPdbInvalidArgument;
  const auto& lists = schemaLists();
  if (static_cast<std::size_t>(version) > lists.size()) return kPdbNoSchemaSteps;
  // "BEGIN" is not among kWritePrefixes, so executeV adds no transaction of its own. The INSERT
  // statements of the list then find autocommit off and do not begin a second one. With a
  // transaction already open SQLite refuses this, and the step fails.
  if (exec("BEGIN") != kPdbSuccess) return kPdbFailure;
  if (version > 0) {
    for (const std::string& statement : *lists[static_cast<std::size_t>(version) - 1]) {
      // Passed as an argument, so a percent sign in a statement is not read as a format.
      if (exec("%s", statement.c_str()) != kPdbSuccess) {
        (void)exec("ROLLBACK");  // the failure is the answer
        return kPdbFailure;
      }
    }
  }
  return exec("COMMIT");
}

int PdbDatabase::execute(sqlite3_stmt** statement, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = executeV(statement, format, args);
  va_end(args);
  return result;
}

// Formats and prepares but does not step: the statement is the caller's to step and finalise. The
// format is SQLite's own, where %q and %Q double the quotes in text values.
int PdbDatabase::executeV(sqlite3_stmt** statement, const char* format, va_list args) {
  if (statement == nullptr) return kPdbInvalidArgument;
  *statement = nullptr;
  char* sql = sqlite3_vmprintf(format, args);
  if (sql == nullptr) return kPdbOutOfMemory;
  int result = kPdbSuccess;
  if (handle_ == nullptr) {
    // Without an open database a SELECT finds nothing, and other statements get the code of the
    // failed open. Success is turned into a failure, since no statement was made.
    result = startsWith(sql, kSelectPrefix) ? kPdbNotFound : state_;
    if (result == kPdbSuccess) result = kPdbFailure;
  } else {
    int begun = kPdbSuccess;
    // Nonzero means that no transaction is open. So the first write begins one and later writes
    // join it until commit().
    if (sqlite3_get_autocommit(handle_) != 0) {
      for (const char* prefix : kWritePrefixes) {
        if (startsWith(sql, prefix)) {
          begun = pdbMapSqliteCode(sqlite3_exec(handle_, "BEGIN", nullptr, nullptr, nullptr));
          break;
        }
      }
    }
    // Prepared even when the BEGIN failed. The result is then that failure while the statement may
    // be set, so it needs finalising in that case as well.
    const int prepared = sqlite3_prepare_v2(handle_, sql, -1, statement, nullptr);
    result = prepared != SQLITE_OK ? pdbMapSqliteCode(prepared) : begun;
  }
  sqlite3_free(sql);
  return result;
}

int PdbDatabase::exec(const char* format, ...) {
  va_list args;
  va_start(args, format);
  sqlite3_stmt* raw = nullptr;
  int result = executeV(&raw, format, args);
  va_end(args);
  Statement statement(raw);
  // SQLite gives no statement and no error for a text without one, such as an empty text or a mere
  // comment; that counts as a failure.
  if (raw == nullptr) return result == kPdbSuccess ? kPdbFailure : result;
  // Rows are stepped over and dropped; only how the statement ends matters.
  int stepped = SQLITE_ROW;
  while (stepped == SQLITE_ROW) stepped = sqlite3_step(statement.get());
  result = stepped == SQLITE_DONE ? kPdbSuccess : pdbMapSqliteCode(stepped);
  if (result != kPdbSuccess) {
    (void)sqlite3_finalize(statement.release());  // reports the step's error again
    return result;
  }
  return finalize(statement, result);
}

// The reading counterpart of executeV: the same answers without a database, but it begins no
// transaction. The statement is left untouched when the engine is not reached, so callers start it
// at null.
int PdbDatabase::prepare(sqlite3_stmt*& statement, const char* format, va_list args) {
  char* sql = sqlite3_vmprintf(format, args);
  if (sql == nullptr) return kPdbOutOfMemory;
  int result = kPdbSuccess;
  if (handle_ == nullptr) {
    result =
        std::strncmp(sql, kSelectPrefix, std::strlen(kSelectPrefix)) == 0 ? kPdbNotFound : state_;
    if (result == kPdbSuccess) result = kPdbFailure;
  } else {
    const int prepared = sqlite3_prepare_v2(handle_, sql, -1, &statement, nullptr);
    if (prepared != SQLITE_OK) result = pdbMapSqliteCode(prepared);
  }
  sqlite3_free(sql);
  return result;
}

int PdbDatabase::queryRows(char*** rows, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = queryRowsV(rows, format, args);
  va_end(args);
  return result;
}

// The values of all rows follow one another in a single null-terminated list: two rows of two
// columns give a, b, c, d, null. A NULL value is a null entry too, so a list that is read up to
// its null needs NOT NULL columns, as PayloadID is. On failure the list is empty but can still be
// walked.
int PdbDatabase::queryRowsV(char*** rows, const char* format, va_list args) {
  if (rows == nullptr) return kPdbInvalidArgument;
  *rows = keepList({});
  sqlite3_stmt* raw = nullptr;
  int result = prepare(raw, format, args);
  Statement statement(raw);
  if (result != kPdbSuccess) return result;
  std::vector<char*> entries;
  int genericErrors = 0;
  for (;;) {
    const int stepped = sqlite3_step(statement.get());
    if (stepped == SQLITE_ROW) {
      const int columns = sqlite3_column_count(statement.get());
      for (int c = 0; c < columns; ++c) {
        const unsigned char* value = sqlite3_column_text(statement.get(), c);
        // Copied at once, because the engine's text is valid only until the next step.
        entries.push_back(value == nullptr ? nullptr : keep(value));
      }
      continue;
    }
    if (stepped == SQLITE_ERROR && genericErrors < kPdbGenericErrorRetries) {
      // The statement starts over on the next step, so the rows read so far go.
      ++genericErrors;
      // Drops the pointers alone; the copies stay in texts_. Without this a retry would list the
      // first rows twice.
      entries.clear();
      sqlite3_reset(statement.get());
      continue;
    }
    if (stepped == SQLITE_DONE) {
      // A query without rows is kPdbNotFound, and the caller keeps the empty list set at the
      // start.
      result = entries.empty() ? kPdbNotFound : kPdbSuccess;
      if (result == kPdbSuccess) *rows = keepList(entries);
    } else {
      result = pdbMapSqliteCode(stepped);
    }
    break;
  }
  // The error of a failed step is reported by its finalisation too; keep the step's code.
  if (result != kPdbSuccess && result != kPdbNotFound) {
    (void)sqlite3_finalize(statement.release());
    return result;
  }
  return finalize(statement, result);
}

int PdbDatabase::queryColumn(char** column, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = queryColumnV(column, format, args);
  va_end(args);
  return result;
}

// Gives the first column of the first row; further rows are not fetched. The column is an empty
// text when the query could not be prepared, null when there was no row or the step failed, and a
// copy on success, with SQL NULL as an empty text. Check the code before reading it.
int PdbDatabase::queryColumnV(char** column, const char* format, va_list args) {
  if (column == nullptr) return kPdbInvalidArgument;
  *column = keep(reinterpret_cast<const unsigned char*>(""));
  sqlite3_stmt* raw = nullptr;
  int result = prepare(raw, format, args);
  Statement statement(raw);
  if (result != kPdbSuccess) return result;
  *column = nullptr;
  const int stepped = sqlite3_step(statement.get());
  if (stepped == SQLITE_ROW) {
    // The engine's text ends with the statement, so it is copied before the finalisation.
    const unsigned char* value = sqlite3_column_text(statement.get(), 0);
    *column = keep(value == nullptr ? reinterpret_cast<const unsigned char*>("") : value);
    result = kPdbSuccess;
  } else if (stepped == SQLITE_DONE) {
    result = kPdbNotFound;
  } else {
    (void)sqlite3_finalize(statement.release());
    return pdbMapSqliteCode(stepped);
  }
  return finalize(statement, result);
}

// Autocommit on means that no write began a transaction, which is a success. The next write after
// a commit begins a new one.
int PdbDatabase::commit() {
  if (handle_ == nullptr || sqlite3_get_autocommit(handle_) != 0) return kPdbSuccess;
  return pdbMapSqliteCode(sqlite3_exec(handle_, "COMMIT", nullptr, nullptr, nullptr));
}

// The handle is given up whatever the engine answers, and a second call finds none and succeeds.
// Later reads answer kPdbNotFound and writes kPdbFailure. An open transaction is not committed
// here.
int PdbDatabase::close() {
  if (handle_ == nullptr) return kPdbSuccess;
  const int closed = sqlite3_close_v2(handle_);
  handle_ = nullptr;
  state_ = kPdbFailure;
  return pdbMapSqliteCode(closed);
}

// The text must not be null. The pointer stays valid while texts_ grows, since growth moves the
// owning pointers and not the characters. The copies add up over the life of the object.
char* PdbDatabase::keep(const unsigned char* text) {
  const std::size_t size = std::strlen(reinterpret_cast<const char*>(text)) + 1;
  std::unique_ptr<char[]> copy(new char[size]);
  std::memcpy(copy.get(), text, size);
  texts_.push_back(std::move(copy));
  return texts_.back().get();
}

// One slot more than the entries, for the closing null; no entries give a list that holds just
// that null. The texts themselves belong to texts_.
char** PdbDatabase::keepList(const std::vector<char*>& entries) {
  std::unique_ptr<char*[]> list(new char*[entries.size() + 1]);
  for (std::size_t i = 0; i < entries.size(); ++i) list[i] = entries[i];
  list[entries.size()] = nullptr;
  lists_.push_back(std::move(list));
  return lists_.back().get();
}

// ---- Sessions ----

int pdbOpenExistingSession(PdbSession** out, int mode, platform::Env& env) {
  if (out == nullptr) return kPdbInvalidArgument;
  *out = nullptr;
  std::string folder;
  std::string path;
  // Looked at first so that a mode with create cannot make a new database here.
  if (!pdbFolderPath(folder) || !joinPath(folder, kPdbFileName, path)) return kPdbNotFound;
  struct stat info {};
  // A link, a folder or a failed stat counts as no database too.
  if (env.statPath(path, info) != 0 || !S_ISREG(info.st_mode)) return kPdbNotFound;
  return pdbOpenSession(out, mode, env);
}

// out is cleared before the other checks, so after a failure the caller holds null and has nothing
// to close. On success the caller owns the session and ends it with pdbCloseSession.
int pdbOpenSession(PdbSession** out, int mode, platform::Env& env) {
  if (out == nullptr) return kPdbInvalidArgument;
  *out = nullptr;
  if (!validMode(mode)) return kPdbInvalidArgument;
  std::string folder;
  if (!pdbFolderPath(folder)) return kPdbFailure;
  auto session = std::make_unique<PdbSession>();
  session->database =
      std::make_unique<PdbDatabase>(folder, kPdbFileName, kPdbSessionVersionIndex, true, mode, env);
  const int state = session->database->state();
  // The unfinished session and its database are freed by this return.
  if (state != kPdbSuccess) return state;
  *out = session.release();
  return kPdbSuccess;
}

// States below kPdbAllInstallStates select the payloads in that state, and kPdbAllInstallStates
// itself lists them all, both ordered by installation time. The list belongs to the session's
// database and ends with pdbCloseSession. On kPdbInvalidArgument out is not written.
int pdbGetPayloadIDs(PdbSession* session, int state, char*** out) {
  if (session == nullptr || session->database == nullptr || out == nullptr || state < 0 ||
      state > kPdbAllInstallStates) {
    return kPdbInvalidArgument;
  }
  PdbDatabase& database = *session->database;
  // The tables cannot be counted on here, so no query is run, and the answer is the same as for a
  // table without rows.
  if (database.schemaMissing()) {
    *out = database.emptyList();
    return kPdbNotFound;
  }
  if (state == kPdbAllInstallStates) {
    return database.queryRows(out, "SELECT DISTINCT PayloadID FROM payloads ORDER BY installTime");
  }
  return database.queryRows(
      out, "SELECT DISTINCT PayloadID FROM payloads WHERE installState = %d ORDER BY installTime",
      state);
}

// Takes the session over: the session, and the lists and texts obtained through it, are gone after
// the call, whatever code it returns.
int pdbCloseSession(PdbSession* session) {
  if (session == nullptr) return kPdbInvalidArgument;
  std::unique_ptr<PdbSession> owned(session);
  if (owned->database == nullptr) return kPdbSuccess;
  (void)owned->database->commit();  // the close's code is the session's answer
  return owned->database->close();
}

}  // namespace kps
