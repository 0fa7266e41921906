#pragma once
// KPSSqlite: one connection to a package database file kps.db (SQLite 3).
//
// It opens the file read-only or read-write (every open creates or upgrades the schema), closes
// it with a bounded retry, and removes a database file that its own open created and into which
// nothing was committed through it, and only while no other connection (of any process) has it
// open, holds its write lock or has committed into it since this one opened it. Statements built
// from column-to-value maps carry their values as bound parameters; the statement text written to
// the log shows them as quoted literals. Table names, column names (map keys), operators, joiners,
// ordering columns and transaction names are the program's own texts; a name that is not a plain
// identifier is refused.
//
// Users: the library reference, the query exports, the journal, the update check and the
// installation engine. Thread rule: one thread at a time; no lock. Other processes may use the
// same file; waiting for them is bounded by the busy timeout and the statement and close
// retries.

#include <map>
#include <string>
#include <vector>

#include "database/DatabaseFileUse.h"
#include "database/ResultSet.h"

struct sqlite3;

namespace kps {

// Column name to value; builders walk it in ascending byte order of the names.
using ColumnMap = std::map<std::string, std::string>;
// SQLite's row callback shape: context, column count, values (NULL for SQL NULL), names.
using RowCallback = int (*)(void* context, int columnCount, char** values, char** names);

// Texts the callers pass as operator and joiners.
inline constexpr const char* kOperatorEquals = " == ";
inline constexpr const char* kJoinerAnd = " AND ";
inline constexpr const char* kJoinerOr = " OR ";
// Order argument of getResultSetWithMapFromTable: 2 descending, anything else ascending.
inline constexpr int kOrderDescending = 2;
inline constexpr int kOrderAscending = 1;
// A statement that ends in SQLITE_BUSY is run at most this many times in a row; a close that
// ends in SQLITE_BUSY is made at most this many times.
inline constexpr int kMaxBusyRuns = 6;
inline constexpr int kMaxCloseAttempts = 6;
// Values per SELECT of the union query.
inline constexpr int kUnionBatchSize = 990;

// For tests: called by every open after it has looked for the file and before SQLite opens it,
// with the path; null (the default) for none. Process-wide; set before any connection opens.
using KPSSqliteOpenHook = void (*)(const std::string& path);
void setKPSSqliteOpenHookForTesting(KPSSqliteOpenHook hook);

class KPSSqlite {
 public:
  KPSSqlite() = default;
  ~KPSSqlite();
  KPSSqlite(const KPSSqlite&) = delete;
  KPSSqlite& operator=(const KPSSqlite&) = delete;

  // Connection.
  // True when the file is open and its schema is current. A failed open may leave SQLite's
  // handle in the object (isOpen true) until closeDB. Refused (false) while a handle is held.
  // Marks the file as in use (DatabaseFileUse.h) until closeDB, waiting at most the busy timeout
  // for a connection that is removing the file it made.
  [[nodiscard]] bool initWithDBPath(const char* path, bool readOnly,
                                    const std::string& applicationVersion);
  // True when closed (or never open); false when the close failed and the handle stays. Removes
  // the file when this open created it, nothing was committed through this object, and no other
  // connection has it open (a use mark), holds its write lock or committed into it.
  [[nodiscard]] bool closeDB();
  // For a file from outside (another folder's kps.db): the next open sets SQLite's defensive mode
  // and refuses to run the schema's functions, triggers and views as trusted code.
  void setUntrustedFile(bool untrusted) { untrusted_ = untrusted; }
  // Opens the stored path again, read-write; false when open or never opened.
  [[nodiscard]] bool reInitialized();
  bool isOpen() const { return db_ != nullptr; }
  // Runs a fixed SQL text of the program (no outside values) with sqlite3_exec.
  [[nodiscard]] bool executeGeneralSQLQuery(const char* sql, RowCallback callback, void* context);

  // Named transactions: "<verb> \"<name>\"".
  [[nodiscard]] bool beginTransaction(const char* name);
  // True while a transaction is open on the connection (SQLite is not in autocommit mode).
  [[nodiscard]] bool inTransaction() const;
  [[nodiscard]] bool endTransaction(const char* name);
  [[nodiscard]] bool rollbackTransaction(const char* name);

  // Statements built from maps. Each returns true when the statement ran successfully.
  [[nodiscard]] bool insertRecordWithMapIntoTable(const ColumnMap& record, const char* table);
  [[nodiscard]] bool insertOrReplaceRecordWithMapIntoTable(const ColumnMap& record,
                                                           const char* table);
  [[nodiscard]] bool deleteRecordWithMapFromTable(const ColumnMap& condition, const char* table);
  // Requires: *count preset by the caller (it is written only when the query delivers a row).
  [[nodiscard]] bool getNumberOfRowsWithMapInTable(const ColumnMap& condition, const char* table,
                                                   int* count);
  // Rows go into the entries of wanted whose keys are columns of the row; the last row wins.
  [[nodiscard]] bool getMapValuesFromTable(const ColumnMap& condition, const char* op,
                                           const char* joiner, const char* table,
                                           ColumnMap& wanted);
  // SELECT * rows whose column equals one of the first count values, in batches of
  // kUnionBatchSize joined by " UNION ", into wanted as getMapValuesFromTable.
  [[nodiscard]] bool getMapValuesWithStringsAndPredicatesFromTableForField(
      const std::vector<std::string>& values, int count, const char* op, const char* joiner,
      const char* table, const char* column, ColumnMap& wanted);
  // Selects the result's columns (all when it has none) and appends the rows to it.
  [[nodiscard]] bool getResultSetWithMapFromTable(const ColumnMap& condition, const char* op,
                                                  const char* joiner, const char* table,
                                                  const char* orderColumn, int order,
                                                  ResultSet* result);
  [[nodiscard]] bool getResultSetWithMapFromTableUnordered(const ColumnMap& condition,
                                                           const char* op, const char* joiner,
                                                           const char* table, ResultSet* result);

  // Row callbacks.
  static int countCallback(void* context, int columnCount, char** values, char** names);
  static int mapValuesCallback(void* context, int columnCount, char** values, char** names);
  static int getResultSetCallback(void* context, int columnCount, char** values, char** names);
  static int noOpCallback(void* context, int columnCount, char** values, char** names);

  // Schema (run by every open).
  [[nodiscard]] bool createOrUpdateKPSDbSchema(const std::string& applicationVersion,
                                               bool readOnly);
  [[nodiscard]] bool createTables(const std::string& applicationVersion, bool readOnly);
  [[nodiscard]] bool upgradeSchema(const std::string& applicationVersion, bool readOnly);
  [[nodiscard]] bool readSchemaVersion(int* schemaVersion, int* compatibilityVersion);
  [[nodiscard]] bool writeSchemaVersion();
  [[nodiscard]] bool writeApplicationVersion(const std::string& applicationVersion);

  // The primary SQLite result code of the last failed open or statement (0 when the last one
  // succeeded). Lets callers tell a file that is not a database from a busy or locked one.
  int lastErrorCode() const { return lastErrorCode_; }
  bool untrustedFile() const { return untrusted_; }
  // True when the last failure says the file is not a database or is corrupt.
  bool lastErrorMeansCorrupt() const;
  // True when the last failure says another connection holds a lock (busy or locked).
  bool lastErrorMeansBusy() const;
  const std::string& databasePath() const { return path_; }
  bool createdByThisOpen() const { return createdByThisOpen_; }
  bool hasCommitted() const { return committed_; }

 private:
  // Runs a statement whose values are bound to "?" placeholders of boundText; loggedText is the
  // same statement with the values as literals, for the log.
  bool runBound(const std::string& loggedText, const std::string& boundText,
                const std::vector<std::string>& values, RowCallback callback, void* context);
  // Runs head followed by the WHERE clause of condition (nothing for an empty one); logged :=
  // the statement with its values as literals.
  bool runWithCondition(const std::string& head, const ColumnMap& condition, const char* op,
                        const char* joiner, RowCallback callback, void* context,
                        std::string& logged);
  // Runs verb + the quoted name; a failure logs FATAL "<failure> <statement>.".
  bool runTransactionVerb(const char* verb, const char* name, const char* failure);
  bool insertWithVerb(const char* verb, const ColumnMap& record, const char* table);
  bool selectIntoResult(const ColumnMap& condition, const char* op, const char* joiner,
                        const char* table, const char* orderColumn, int order, bool ordered,
                        ResultSet* result);
  // Whether another connection committed into the file since this one opened it.
  bool anotherConnectionWrote();
  // Whether this connection's file may be removed at close (see closeDB); when true, the use
  // mark is held exclusively until the close is done.
  bool mayRemoveAtClose();
  bool readDataVersion(long long& out);
  // The size of the file this connection opened; -1 when unknown.
  long long openedFileSize();
  // Runs the fixed texts of the schema step in order; false at the first failure.
  bool runSchemaTexts(const char* const* texts, size_t count);
  // BEGIN of "CREATE DB": immediate (the write lock taken before anything is read) unless
  // read-only. False logged as the creation and upgrade log it.
  bool beginSchemaTransaction(bool readOnly);
  bool endSchemaTransaction();
  bool rollbackSchemaTransaction();

  // The open connection; NULL while closed.
  sqlite3* db_ = nullptr;
  // Set by every open: the file did not exist just before it, and held nothing yet once this
  // connection had taken its data version.
  bool createdByThisOpen_ = false;
  // Set by the first successful endTransaction; never cleared.
  bool committed_ = false;
  // The path of the last initWithDBPath; empty until then.
  std::string path_;
  // PRAGMA data_version right after the last open; -1 when unknown.
  long long dataVersionAtOpen_ = -1;
  int lastErrorCode_ = 0;
  bool untrusted_ = false;
  // Held from open to close: tells other connections this file is in use.
  DatabaseUseMark useMark_;
};

}  // namespace kps
