/*
 * Wraps one SQLite connection to a database file: opening it with a schema step, table operations,
 * transactions, and a close that may delete the file again. Table operations check the names,
 * build each statement twice, with literals for the log and with placeholders to run, and hand
 * both to runBound; free SQL and transaction verbs go through executeGeneralSQLQuery. Both paths
 * record lastErrorCode_ for the lastErrorMeans questions. A held handle must be closed before the
 * next open. What the open found and whether anything was committed since decide at close if the
 * file goes.
 */
#include "database/KPSSqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>

#include "core/KpsLog.h"
#include "database/KPSSqliteTiming.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

// Finalizes on every way out of a scope; a statement left unfinalized would make sqlite3_close
// answer SQLITE_BUSY.
struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// The message of sqlite3_exec is allocated by SQLite and has to go back through sqlite3_free, not
// delete or free.
struct ErrorTextDeleter {
  void operator()(char* text) const { sqlite3_free(text); }
};
using ErrorText = std::unique_ptr<char, ErrorTextDeleter>;

// Extended result codes keep their primary code in the low byte: SQLITE_BUSY_SNAPSHOT, 517 or
// 0x205, masks to 5, SQLITE_BUSY.
constexpr int kPrimaryCodeMask = 0xff;
constexpr const char* kPlaceholder = "?";

// Argument failures of the table operations; every operation logs these same texts.
constexpr const char* kMsgInvalidParams =
    "ERROR insertRecordWithMapIntoTable invalid params: map or table name is null.";
constexpr const char* kMsgEmptyMap =
    "ERROR insertRecordWithMapIntoTable invalid params: map size is less than zero.";

// Shared by all connections of the process, hence atomic; null means that opens call nothing.
std::atomic<KPSSqliteOpenHook> gOpenHook{nullptr};

// Identifies a connection in log lines only. Where pointers have 64 bits the upper half is cut
// off, so the number is neither unique nor usable as a pointer; a null handle gives 0.
unsigned handleValue(const sqlite3* db) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(db));
}

// An SQL string literal: the value between single quotes, every quote inside doubled.
std::string literal(const std::string& value) {
  // Goes into logged texts only; the statement that runs carries placeholders instead. The value
  // it's becomes 'it''s'.
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  out += "'";
  return out;
}

// Names placed verbatim into statements must be plain identifiers of the program.
bool isIdentifier(const std::string& name) {
  if (name.empty()) {
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    // A placeholder can stand for a value but not for a table or column name, so this check is
    // what keeps other SQL out of the names: pkg_1 passes, while 1pkg, "a b" and the empty name do
    // not.
    if (!letter && !(digit && i > 0)) {
      return false;
    }
  }
  return true;
}

// True for an empty map too; the insert and delete operations test for emptiness separately.
bool allIdentifiers(const ColumnMap& map) {
  for (const auto& entry : map) {
    if (!isIdentifier(entry.first)) {
      return false;
    }
  }
  return true;
}

// Operators and joiners are also placed verbatim into statements, so only the known ones pass.
// Compares the characters, not the pointers; null is refused.
bool isKnownOperator(const char* text) {
  return text != nullptr && std::string(text) == kOperatorEquals;
}

bool isKnownJoiner(const char* text) {
  return text != nullptr && (std::string(text) == kJoinerAnd || std::string(text) == kJoinerOr);
}

// "( keys ) VALUES ( values )" in both forms, and the values in key order.
void buildInsertClause(const ColumnMap& record, std::string& logged, std::string& bound,
                       std::vector<std::string>& values) {
  // Names, placeholders and values grow in the same pass, so the n-th placeholder belongs to the
  // n-th value. The record {a: 1, b: x} is logged as ( a, b ) VALUES ( '1', 'x' ) and run as ( a,
  // b ) VALUES ( ?, ? ).
  std::string keys;
  std::string literals;
  std::string marks;
  bool first = true;
  for (const auto& entry : record) {
    if (!first) {
      keys += ", ";
      literals += ", ";
      marks += ", ";
    }
    first = false;
    keys += entry.first;
    literals += literal(entry.second);
    marks += kPlaceholder;
    values.push_back(entry.second);
  }
  logged += "( " + keys + " ) VALUES ( " + literals + " )";
  bound += "( " + keys + " ) VALUES ( " + marks + " )";
}

// " WHERE k<op>v<joiner>..." in both forms; nothing for an empty condition.
void buildWhereClauseFromPredicate(const ColumnMap& condition, const std::string& op,
                                   const std::string& joiner, std::string& logged,
                                   std::string& bound, std::vector<std::string>& values) {
  // Without a WHERE clause the statement covers the whole table, which suits counting and
  // selecting; deleteRecordWithMapFromTable turns an empty map away before it gets here.
  if (condition.empty()) {
    return;
  }
  logged += " WHERE ";
  bound += " WHERE ";
  bool first = true;
  for (const auto& entry : condition) {
    if (!first) {
      logged += joiner;
      bound += joiner;
    }
    first = false;
    logged += entry.first + op + literal(entry.second);
    bound += entry.first + op + kPlaceholder;
    values.push_back(entry.second);
  }
}

// " a, b " or " * " when there are no names.
std::string buildColumnList(const std::vector<std::string>& names) {
  if (names.empty()) {
    return " * ";
  }
  std::string out = " ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += names[i];
  }
  return out + " ";
}

}  // namespace

KPSSqlite::~KPSSqlite() {
  log::trace("Destructor  ~KPSSqlite() %u ", handleValue(db_));
  // A failed close has been logged; nothing more can be done while destroying.
  (void)closeDB();
}

// Like lastErrorMeansBusy, reads the last recorded result. A later successful statement sets it
// back to 0, so ask before running another one.
bool KPSSqlite::lastErrorMeansCorrupt() const {
  return lastErrorCode_ == SQLITE_NOTADB || lastErrorCode_ == SQLITE_CORRUPT;
}

// SQLITE_BUSY stands for a lock held by another connection, SQLITE_LOCKED for a conflict within
// this connection or a shared cache.
bool KPSSqlite::lastErrorMeansBusy() const {
  return lastErrorCode_ == SQLITE_BUSY || lastErrorCode_ == SQLITE_LOCKED;
}

// The order of steps matters: use mark, look for the file, open, protective settings, data
// version, size check, schema. After a false from sqlite3_open_v2 or a later step, db_ can still
// hold a handle, since SQLite usually hands one out even for a failed open; closeDB must then run
// before the next attempt.
bool KPSSqlite::initWithDBPath(const char* path, bool readOnly,
                               const std::string& applicationVersion) {
  if (path == nullptr) {
    log::warn("KPSSqlite::initWithDBPath NULL parameter");
    return false;
  }
  if (db_ != nullptr) {
    // Opening over a held handle would lose it with its file and locks; callers close first.
    log::warn("KPSSqlite is already initialized, Could not reInitialize.");
    return false;
  }
  path_ = path;
  // Marked before the file is looked at: a closer that removes the file it made does so while
  // holding the mark exclusively, so this open sees the file either whole or gone.
  const KPSSqliteTiming timing = kpsSqliteTiming();
  // Going on without the mark has one lasting effect: tryExclusive fails at close, so an unmarked
  // connection never deletes the file.
  if (!useMark_.acquire(path_, timing.busyTimeoutMs, timing.useMarkPollMs)) {
    log::debug("KPSSqlite: no use mark on the folder of %s; working unmarked", path_.c_str());
  }
  // Has to be asked before sqlite3_open_v2, which may itself create the file.
  createdByThisOpen_ = !platform::pathExists(path_, platform::LinkRule::kNoFollow);
  // Runs between the look for the file and the open, so a test can let another connection create
  // the file in exactly that gap.
  if (const KPSSqliteOpenHook hook = gOpenHook.load(std::memory_order_acquire)) hook(path_);
  lastErrorCode_ = 0;
  // Negative means not known; anotherConnectionWrote then answers true and the file is kept.
  dataVersionAtOpen_ = -1;
  const int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    lastErrorCode_ = rc & kPrimaryCodeMask;
    log::trace("Error unable to open Sqlite Data base from the path: %s.", path_.c_str());
    return false;
  }
  log::trace("Success sqlite3_open from the path: %s", path_.c_str());
  // Set before the first statements, so that the version query and the schema step also wait for a
  // lock instead of failing at once.
  sqlite3_busy_timeout(db_, timing.busyTimeoutMs);
  // Defensive mode refuses SQL that could deliberately damage the file, and an untrusted schema
  // may not call functions that are not marked harmless. Both must be in place before any
  // statement runs on the file, so a refused setting fails the open.
  if (untrusted_ &&
      (sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) != SQLITE_OK ||
       sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) != SQLITE_OK)) {
    log::error("Could not open %s in defensive mode.", path_.c_str());
    return false;
  }
  long long version = -1;
  if (readDataVersion(version)) {
    dataVersionAtOpen_ = version;
  }
  // Another connection may have made the file between the look above and this open, and even
  // committed into it: later commits change the data version just taken, earlier ones left
  // pages in the file. Only a file still empty now is this open's own.
  if (createdByThisOpen_ && openedFileSize() != 0) {
    log::debug("KPSSqlite: %s was made by another connection meanwhile", path_.c_str());
    createdByThisOpen_ = false;
  }
  // Comes after the size check, because tables made by this step would themselves give the file a
  // size.
  if (!createOrUpdateKPSDbSchema(applicationVersion, readOnly)) {
    log::error("Could not createOrUpdateKPSDbSchema.");
    return false;
  }
  log::info("KPS Database is Up To Date.");
  return true;
}

// SQLite changes this number when another connection commits to the file, not when this one does.
// Only two readings on the same connection can be compared. On failure out keeps its value.
bool KPSSqlite::readDataVersion(long long& out) {
  if (db_ == nullptr) {
    return false;
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return false;
  }
  Statement statement(raw);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) {
    return false;
  }
  out = sqlite3_column_int64(statement.get(), 0);
  return true;
}

// Asks SQLite's own handle: opening and closing the file separately would drop the POSIX locks
// SQLite holds on it in this process. An unknown size is -1, which differs from 0, so
// initWithDBPath then also gives up its claim to have made the file.
long long KPSSqlite::openedFileSize() {
  sqlite3_file* file = nullptr;
  sqlite3_int64 size = -1;
  if (db_ == nullptr ||
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr ||
      file->pMethods->xFileSize(file, &size) != SQLITE_OK) {
    return -1;
  }
  return size;
}

bool KPSSqlite::anotherConnectionWrote() {
  long long now = -1;
  if (dataVersionAtOpen_ < 0 || !readDataVersion(now)) {
    // Cannot tell: keep the file rather than risk removing rows another process committed.
    return true;
  }
  return now != dataVersionAtOpen_;
}

// Must run while the handle is still open. On true the use mark stays exclusive, and closeDB has
// to release it after the removal or turn it back to shared when the close fails.
bool KPSSqlite::mayRemoveAtClose() {
  if (!createdByThisOpen_ || committed_) {
    return false;
  }
  // No other connection may use the file: none holds a use mark on its folder (checked first,
  // and kept exclusive until the file is gone, so no new one opens it meanwhile), none holds
  // SQLite's write lock, and none committed into it since this open (checked while still open).
  if (!useMark_.tryExclusive()) {
    log::info("kps.db at path %s is kept: another connection has it open", path_.c_str());
    return false;
  }
  sqlite3_file* file = nullptr;
  // Starts as "somebody writes", so that a missing file handle keeps the file; only a successful
  // lock query can set it to 0.
  int writer = 1;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods != nullptr &&
      file->pMethods->xCheckReservedLock(file, &writer) != SQLITE_OK) {
    writer = 1;
  }
  if (writer != 0 || anotherConnectionWrote()) {
    log::info("kps.db at path %s is kept: another connection writes or wrote into it",
              path_.c_str());
    (void)useMark_.backToShared();  // a failure only leaves this connection unmarked
    return false;
  }
  return true;
}

// Applies to all later opens in the process; null switches the hook off. The release store pairs
// with the acquire load in initWithDBPath.
void setKPSSqliteOpenHookForTesting(KPSSqliteOpenHook hook) {
  gOpenHook.store(hook, std::memory_order_release);
}

bool KPSSqlite::closeDB() {
  log::trace("KPSSqlite closeDB() %u ", handleValue(db_));
  // The mark can be held without a handle, when sqlite3_open_v2 could not allocate one.
  if (db_ == nullptr) {
    useMark_.release();
    return true;
  }
  // Decided before sqlite3_close, because the lock and data version questions need the open
  // connection.
  const bool removeFile = mayRemoveAtClose();
  int rc = sqlite3_close(db_);
  // sqlite3_close answers SQLITE_BUSY while statements are unfinalized and leaves the connection
  // open, so it can be tried again. The first close counts as an attempt: a limit of 3 would mean
  // two retries.
  for (int attempt = 1; rc == SQLITE_BUSY && attempt < kMaxCloseAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kpsSqliteTiming().closeRetryDelayMs));
    rc = sqlite3_close(db_);
  }
  log::info("KPSSqlite closeDB status %d ", rc);
  if (rc != SQLITE_OK) {
    log::warn("Failed to cloase KPSSqlite DB");
    if (removeFile) {
      (void)useMark_.backToShared();  // still open: still in use
    }
    // db_ is kept, so the caller can call closeDB again.
    return false;
  }
  db_ = nullptr;
  // The removal lies between the close and the release of the mark: a connection waiting in
  // acquire goes on only once the file is gone. A failed removal is logged, but the close still
  // counts as done.
  if (removeFile) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) {
      log::error("Failed to delete empty file Path ... %s", path_.c_str());
    }
  }
  useMark_.release();
  return true;
}

bool KPSSqlite::reInitialized() {
  log::trace("KPSSqlite reInitialized() %u ", handleValue(db_));
  if (db_ != nullptr) {
    log::warn("KPSSqlite is already initialized, Could not reInitialize.");
    return false;
  }
  if (path_.empty()) {
    log::warn(
        "KPSSqlite is not even initialized once with initWithDBPath, DatabaseFilePath is empty, "
        "Could not reInitialize. ");
    return false;
  }
  // A copy, because initWithDBPath assigns to path_ and the pointer it is given should not point
  // into that same string. The file is reopened for writing, with an empty application version,
  // even if it was first opened read-only.
  const std::string path = path_;
  return initWithDBPath(path.c_str(), false, "");
}

// Runs the text as it stands through sqlite3_exec, so it may hold several statements and nothing
// is bound. A callback that returns non-zero ends the run with SQLITE_ABORT.
bool KPSSqlite::executeGeneralSQLQuery(const char* sql, RowCallback callback, void* context) {
  if (db_ == nullptr) {
    log::warn("KPSSqlite not initialized. Not executing the SQL Query.");
    return false;
  }
  if (sql == nullptr) {
    return false;
  }
  ErrorText errorText;
  int rc = SQLITE_OK;
  // Only SQLITE_BUSY leads to another run, which starts the whole text again. Each run may already
  // wait for the busy timeout, so the longest wait is roughly that timeout times kMaxBusyRuns.
  for (int run = 0; run < kMaxBusyRuns; ++run) {
    char* raw = nullptr;
    rc = sqlite3_exec(db_, sql, callback, context, &raw);
    // Frees the message of the previous run; after a success raw is null and no text remains.
    errorText.reset(raw);
    if (rc != SQLITE_BUSY) {
      break;
    }
  }
  if (rc == SQLITE_OK) {
    lastErrorCode_ = 0;
    return true;
  }
  lastErrorCode_ = rc & kPrimaryCodeMask;
  log::fatal("Error could not executeGeneralSQLQuery.");
  log::fatal("Failed %s.", sql);
  if (errorText) {
    log::fatal(" %s.", errorText.get());
  }
  return false;
}

// Runs boundText with values bound to its placeholders in order and feeds rows to callback in the
// form sqlite3_exec uses. loggedText appears only in the failure log. An empty text prepares to no
// statement and counts as success without rows.
bool KPSSqlite::runBound(const std::string& loggedText, const std::string& boundText,
                         const std::vector<std::string>& values, RowCallback callback,
                         void* context) {
  if (db_ == nullptr) {
    log::warn("KPSSqlite not initialized. Not executing the SQL Query.");
    return false;
  }
  int rc = SQLITE_OK;
  std::string errorText;
  for (int run = 0; run < kMaxBusyRuns; ++run) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    rc = sqlite3_prepare_v2(db_, boundText.c_str(), -1, &raw, &tail);
    // Owned from here on, so each run finalizes its statement before the next one prepares afresh.
    Statement statement(raw);
    if (rc == SQLITE_OK && statement && tail != nullptr && *tail != '\0') {
      // One statement per text: a second one would run without its values.
      rc = SQLITE_MISUSE;
      // Set by hand, as the break skips the sqlite3_errmsg call below and SQLite itself has
      // reported no error.
      errorText = "more than one statement";
      break;
    }
    // SQLite numbers parameters from 1, so values[0] goes to parameter 1. The length is passed
    // explicitly, which keeps zero bytes inside a value, and SQLITE_TRANSIENT makes SQLite take
    // its own copy. More values than placeholders end in a bind error.
    for (size_t i = 0; rc == SQLITE_OK && statement && i < values.size(); ++i) {
      rc = sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), values[i].c_str(),
                             static_cast<int>(values[i].size()), SQLITE_TRANSIENT);
    }
    while (rc == SQLITE_OK && statement) {
      const int step = sqlite3_step(statement.get());
      if (step == SQLITE_DONE) {
        break;
      }
      if (step != SQLITE_ROW) {
        rc = step;
        break;
      }
      const int columns = sqlite3_column_count(statement.get());
      // The pointers in these arrays hold only until the next sqlite3_step, so a callback must
      // copy what it keeps. An SQL NULL arrives as a null pointer.
      std::vector<char*> rowValues(static_cast<size_t>(columns));
      std::vector<char*> rowNames(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        const unsigned char* text = sqlite3_column_text(statement.get(), c);
        rowValues[static_cast<size_t>(c)] = const_cast<char*>(reinterpret_cast<const char*>(text));
        rowNames[static_cast<size_t>(c)] =
            const_cast<char*>(sqlite3_column_name(statement.get(), c));
      }
      if (callback != nullptr &&
          callback(context, columns, rowValues.data(), rowNames.data()) != 0) {
        // Ends the step loop through its condition and is reported as a failure, as sqlite3_exec
        // does.
        rc = SQLITE_ABORT;
      }
    }
    if (rc != SQLITE_OK) {
      // Copied at once, because later calls on the connection replace the message.
      errorText = sqlite3_errmsg(db_);
    }
    if (rc != SQLITE_BUSY) {
      break;
    }
  }
  if (rc == SQLITE_OK) {
    lastErrorCode_ = 0;
    return true;
  }
  lastErrorCode_ = rc & kPrimaryCodeMask;
  log::fatal("Error could not executeGeneralSQLQuery.");
  log::fatal("Failed %s.", loggedText.c_str());
  if (!errorText.empty()) {
    log::fatal(" %s.", errorText.c_str());
  }
  return false;
}

// Adds the WHERE clause to head and runs the result. logged is filled even on failure, so that the
// caller can put the statement into its own message.
bool KPSSqlite::runWithCondition(const std::string& head, const ColumnMap& condition,
                                 const char* op, const char* joiner, RowCallback callback,
                                 void* context, std::string& logged) {
  logged = head;
  std::string bound = head;
  std::vector<std::string> values;
  buildWhereClauseFromPredicate(condition, op, joiner, logged, bound, values);
  return runBound(logged, bound, values, callback, context);
}

bool KPSSqlite::runTransactionVerb(const char* verb, const char* name, const char* failure) {
  // The name is written between double quotes, and a quote inside it would end it early. The verb
  // brings its own trailing blank, so the name install gives BEGIN TRANSACTION "install".
  if (name == nullptr || std::string(name).find('"') != std::string::npos) {
    return false;
  }
  const std::string sql = std::string(verb) + "\"" + name + "\"";
  if (!executeGeneralSQLQuery(sql.c_str(), noOpCallback, nullptr)) {
    log::fatal("%s %s.", failure, sql.c_str());
    return false;
  }
  return true;
}

// SQLite switches autocommit off from BEGIN to the commit or rollback. Asking it, rather than
// keeping a flag, also covers transactions that SQLite rolled back itself after an error.
bool KPSSqlite::inTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// SQLite transactions do not nest: a second begin fails, whatever its name. This plain BEGIN takes
// no lock yet, so a busy database shows up only at a later statement.
bool KPSSqlite::beginTransaction(const char* name) {
  return runTransactionVerb("BEGIN TRANSACTION ", name, "ERROR Faild to beginTransction");
}

// Only a successful END sets committed_, and from then on mayRemoveAtClose keeps the file.
bool KPSSqlite::endTransaction(const char* name) {
  if (!runTransactionVerb("END TRANSACTION ", name, "ERROR Faild to endTransaction")) {
    return false;
  }
  // The after-write hook of the file utilities does nothing on this platform.
  committed_ = true;
  return true;
}

// Leaves committed_ alone, so a file made by this open whose only transaction was rolled back can
// still be removed at close.
bool KPSSqlite::rollbackTransaction(const char* name) {
  return runTransactionVerb("ROLLBACK TRANSACTION ", name, "ERROR Faild to rolebackTransaction");
}

// An empty record passes the name checks and gets its own message below. The verb must end in a
// blank, since the table name follows directly.
bool KPSSqlite::insertWithVerb(const char* verb, const ColumnMap& record, const char* table) {
  if (table == nullptr || !isIdentifier(table) || !allIdentifiers(record)) {
    log::fatal("%s", kMsgInvalidParams);
    return false;
  }
  if (record.empty()) {
    log::fatal("%s", kMsgEmptyMap);
    return false;
  }
  std::string logged = std::string(verb) + table;
  std::string bound = logged;
  std::vector<std::string> values;
  buildInsertClause(record, logged, bound, values);
  if (!runBound(logged, bound, values, noOpCallback, nullptr)) {
    log::fatal("ERROR Failed to execute insert query %s.", logged.c_str());
    return false;
  }
  return true;
}

bool KPSSqlite::insertRecordWithMapIntoTable(const ColumnMap& record, const char* table) {
  return insertWithVerb("INSERT INTO ", record, table);
}

// On a conflict with a unique key SQLite deletes the old row and inserts a new one, so columns
// missing from record get their defaults instead of keeping their old values.
bool KPSSqlite::insertOrReplaceRecordWithMapIntoTable(const ColumnMap& record, const char* table) {
  return insertWithVerb("INSERT OR REPLACE INTO ", record, table);
}

bool KPSSqlite::deleteRecordWithMapFromTable(const ColumnMap& condition, const char* table) {
  if (table == nullptr || !isIdentifier(table) || !allIdentifiers(condition)) {
    log::fatal("%s", kMsgInvalidParams);
    return false;
  }
  // An empty condition would produce a DELETE without WHERE and clear the table.
  if (condition.empty()) {
    log::fatal("%s", kMsgEmptyMap);
    return false;
  }
  std::string logged;
  if (!runWithCondition(std::string("DELETE FROM ") + table, condition, kOperatorEquals, kJoinerAnd,
                        noOpCallback, nullptr, logged)) {
    log::fatal("ERROR Failed to execute insert query %s.", logged.c_str());
    return false;
  }
  return true;
}

// Counts the rows that match every entry of condition, or all rows when it is empty. count(*)
// yields one row even without a match, so a success always writes count, with 0 for none.
bool KPSSqlite::getNumberOfRowsWithMapInTable(const ColumnMap& condition, const char* table,
                                              int* count) {
  if (table == nullptr || !isIdentifier(table) || !allIdentifiers(condition) || count == nullptr) {
    log::fatal("%s", kMsgInvalidParams);
    return false;
  }
  std::string logged;
  if (!runWithCondition(std::string("SELECT count(*) FROM ") + table, condition, kOperatorEquals,
                        kJoinerAnd, countCallback, count, logged)) {
    log::fatal("ERROR Failed to execute getNumberOfRowsWithMapInTable query %s.", logged.c_str());
    return false;
  }
  return true;
}

// The keys of wanted name the columns to read and their values are filled in. Each matching row
// overwrites the one before, so the last row wins; without a match the values stay as they were
// and the result is still true.
bool KPSSqlite::getMapValuesFromTable(const ColumnMap& condition, const char* op,
                                      const char* joiner, const char* table, ColumnMap& wanted) {
  if (table == nullptr || !isIdentifier(table) || !allIdentifiers(condition) ||
      !isKnownOperator(op) || !isKnownJoiner(joiner)) {
    log::fatal("%s", kMsgInvalidParams);
    return false;
  }
  std::string logged;
  if (!runWithCondition(std::string("SELECT * FROM ") + table, condition, op, joiner,
                        mapValuesCallback, &wanted, logged)) {
    log::fatal("ERROR Failed to execute insert query : %s.", logged.c_str());
    return false;
  }
  return true;
}

bool KPSSqlite::getMapValuesWithStringsAndPredicatesFromTableForField(
    const std::vector<std::string>& values, int count, const char* op, const char* joiner,
    const char* table, const char* column, ColumnMap& wanted) {
  // Nothing asked for counts as success, before any argument is looked at.
  if (count < 1) {
    return true;
  }
  if (table == nullptr || column == nullptr || !isIdentifier(table) || !isIdentifier(column) ||
      !isKnownOperator(op) || !isKnownJoiner(joiner)) {
    log::fatal("%s", kMsgInvalidParams);
    return false;
  }
  const size_t used = std::min(values.size(), static_cast<size_t>(count));
  std::string logged;
  std::string bound;
  std::vector<std::string> boundValues;
  // Splits the values into SELECTs of at most kUnionBatchSize conditions, as SQLite limits the
  // depth of an expression. With a batch size of 2, three values would give one SELECT for the
  // first two, UNION, and one for the third. UNION also drops duplicate rows.
  for (size_t start = 0; start < used; start += kUnionBatchSize) {
    if (start > 0) {
      logged += " UNION ";
      bound += " UNION ";
    }
    logged += std::string("SELECT * FROM ") + table + " WHERE ";
    bound += std::string("SELECT * FROM ") + table + " WHERE ";
    const size_t end = std::min(used, start + kUnionBatchSize);
    for (size_t i = start; i < end; ++i) {
      if (i > start) {
        logged += joiner;
        bound += joiner;
      }
      logged += column + std::string(op) + literal(values[i]);
      bound += column + std::string(op) + kPlaceholder;
      // Pushed in the order the placeholders are written, across all batches, since the joined
      // text is a single statement with one run of parameters.
      boundValues.push_back(values[i]);
    }
  }
  if (!runBound(logged, bound, boundValues, mapValuesCallback, &wanted)) {
    log::fatal(
        "ERROR Failed to execute getMapValuesWithStringsAndPredicatesFromTableForField query %s.",
        logged.c_str());
    return false;
  }
  return true;
}

// The columns result already holds become the select list, so they must be identifiers too; with
// none, all columns are selected. Rows are added through getResultSetCallback.
bool KPSSqlite::selectIntoResult(const ColumnMap& condition, const char* op, const char* joiner,
                                 const char* table, const char* orderColumn, int order,
                                 bool ordered, ResultSet* result) {
  std::vector<std::string> names;
  if (result != nullptr) {
    (void)result->getColumnNames(names);  // always succeeds
  }
  bool namesValid = true;
  for (const auto& name : names) {
    namesValid = namesValid && isIdentifier(name);
  }
  if (result == nullptr || table == nullptr || !isIdentifier(table) || !namesValid ||
      !allIdentifiers(condition) || !isKnownOperator(op) || !isKnownJoiner(joiner) ||
      (ordered && orderColumn != nullptr && !isIdentifier(orderColumn))) {
    log::fatal("%s", kMsgInvalidParams);
    return false;
  }
  std::string logged = "SELECT " + buildColumnList(names) + " FROM " + table;
  std::string bound = logged;
  std::vector<std::string> values;
  buildWhereClauseFromPredicate(condition, op, joiner, logged, bound, values);
  // The clause holds no values, so both texts get the same one. Any order other than
  // kOrderDescending sorts ascending; without an order column SQLite chooses the sequence.
  if (ordered && orderColumn != nullptr) {
    const std::string orderClause =
        std::string(" ORDER BY ") + orderColumn + (order == kOrderDescending ? " DESC " : " ASC ");
    logged += orderClause;
    bound += orderClause;
  }
  return runBound(logged, bound, values, getResultSetCallback, result);
}

bool KPSSqlite::getResultSetWithMapFromTable(const ColumnMap& condition, const char* op,
                                             const char* joiner, const char* table,
                                             const char* orderColumn, int order,
                                             ResultSet* result) {
  return selectIntoResult(condition, op, joiner, table, orderColumn, order, true, result);
}

bool KPSSqlite::getResultSetWithMapFromTableUnordered(const ColumnMap& condition, const char* op,
                                                      const char* joiner, const char* table,
                                                      ResultSet* result) {
  // The order argument has no effect here, because ordered is false.
  return selectIntoResult(condition, op, joiner, table, nullptr, kOrderAscending, false, result);
}

int KPSSqlite::countCallback(void* context, int columnCount, char** values, char** names) {
  if (context != nullptr && columnCount == 1) {
    *static_cast<int*>(context) = values[0] != nullptr ? std::atoi(values[0]) : 0;
  }
  return 0;
}

// Fills only the keys that wanted already holds and adds none; other columns of the row are
// skipped.
int KPSSqlite::mapValuesCallback(void* context, int columnCount, char** values, char** names) {
  if (context == nullptr) {
    return 0;
  }
  auto& wanted = *static_cast<ColumnMap*>(context);
  for (int i = 0; i < columnCount; ++i) {
    auto found = wanted.find(names[i]);
    if (found != wanted.end()) {
      // An SQL NULL reads as the empty text, as in a ResultSet.
      found->second = values[i] != nullptr ? values[i] : "";
    }
  }
  return 0;
}

// Called once per row and appends one, so rows already in the result stay in front.
int KPSSqlite::getResultSetCallback(void* context, int columnCount, char** values, char** names) {
  if (context == nullptr) {
    return 0;
  }
  auto* result = static_cast<ResultSet*>(context);
  int row = 0;
  (void)result->addRow(&row);  // always succeeds
  log::trace("getResultSetCallback ...");
  for (int i = 0; i < columnCount; ++i) {
    const char* value = values[i];
    // Columns the result does not hold are dropped.
    (void)result->setValueByColumnName(names[i], row, value != nullptr ? value : "");
    log::trace("%s = %s", names[i], value != nullptr ? value : "NULL");
  }
  return 0;
}

// Returns 0 because any other value would stop the statement with SQLITE_ABORT.
int KPSSqlite::noOpCallback(void* context, int columnCount, char** values, char** names) {
  return 0;
}

}  // namespace kps
