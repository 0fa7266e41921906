#pragma once
// Checks of an installed package set as a killed run left it, read straight from the files: the
// database's integrity check, the version a package's rows name, the leftovers of an unfinished
// backup, a folder's tree file by file, and the verdict on one package folder against the trees
// of its old and its new version. Shared by the crash-point suites and the random-kill driver
// (bench/reliability). Header-only; raw SQLite, bound parameters, no library code.

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libref/FolderUtils.h"
#include "tests/support/TestRoot.h"

namespace kpstest {

// Every file, link and folder below folder as "relative path|kind|mode|content", sorted: equal
// listings mean the trees are byte for byte the same. The folder lock file is left out unless
// withLockFile.
inline std::vector<std::string> treeListing(const std::string& folder, bool withLockFile = false) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // The folder's lock file is the writers' lock, no part of what is installed.
    if (!withLockFile && it->path().filename() == kps::kFolderLockFileName) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    std::string line = path.substr(folder.size()) + "|" + std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) line += "|" + readFile(path);
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first column of sql on the database file, each row as text ("<NULL>" for NULL); the one
// text parameter is bound when given. Opened read-write so that SQLite rolls a hot journal back
// first, as the next opener would. A database that cannot be opened or read gives
// {"<error: ...>"}.
inline std::vector<std::string> sqlColumn(const std::string& dbPath, const std::string& sql,
                                          const std::string* parameter = nullptr) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    out.push_back("<error: " + std::string(db != nullptr ? sqlite3_errmsg(db) : "no memory") + ">");
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    out.push_back("<error: " + std::string(sqlite3_errmsg(db)) + ">");
    sqlite3_close(db);
    return out;
  }
  if (parameter != nullptr) {
    (void)sqlite3_bind_text(statement, 1, parameter->c_str(), -1, SQLITE_TRANSIENT);
  }
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    out.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "<NULL>");
  }
  if (rc != SQLITE_DONE) out.push_back("<error: " + std::string(sqlite3_errmsg(db)) + ">");
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return out;
}

// PRAGMA integrity_check of the kps.db in folder: {"ok"} when sound.
inline std::vector<std::string> integrityCheck(const std::string& folder) {
  return sqlColumn(folder + "/kps.db", "PRAGMA integrity_check");
}

// The version the rows of the package name hold in folder's kps.db ("" when none).
inline std::string rowVersion(const std::string& folder, const std::string& name) {
  const auto rows = sqlColumn(
      folder + "/kps.db", "SELECT version FROM package_installation_info WHERE name = ?", &name);
  return rows.empty() ? std::string() : rows[0];
}

// Names in folder (anywhere below it when below) that only an unfinished backup would leave.
inline std::vector<std::string> backupNames(const std::string& folder, bool below = false) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(folder, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!below) it.disable_recursion_pending();
    const std::string name = it->path().filename().string();
    if (name.find("_bkp") != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> backupNamesBelow(const std::string& folder) {
  return backupNames(folder, true);
}

// One package of a set: its folder's trees and the versions its rows name before and after the
// run (an empty old version and tree: the run installs it new).
struct PackageVersions {
  std::string name;
  std::string oldVersion;
  std::vector<std::string> oldTree;
  std::string newVersion;
  std::vector<std::string> newTree;
};

enum class PackageState {
  kOld,           // rows and folder both of the old version
  kNew,           // rows and folder both of the new version
  kMixed,         // the folder is neither the old nor the new tree
  kRowsDisagree,  // the folder is one version whole, the rows name another
};

// The state of package p in the set folder (its folder is "<setFolder>/Contents/<name>").
inline PackageState packageState(const std::string& setFolder, const PackageVersions& p) {
  const auto tree = treeListing(setFolder + "/Contents/" + p.name);
  const std::string version = rowVersion(setFolder, p.name);
  if (tree == p.newTree)
    return version == p.newVersion ? PackageState::kNew : PackageState::kRowsDisagree;
  if (tree == p.oldTree)
    return version == p.oldVersion ? PackageState::kOld : PackageState::kRowsDisagree;
  return PackageState::kMixed;
}

}  // namespace kpstest
