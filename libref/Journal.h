#pragma once
// The journal rows of a package database: one row of the table "journal" per package
// operation, keyed by a new UUID, written again whole on every commit so that the table shows
// each operation once with its last status. A record lives in its caller's scope for one
// operation and is not shared between threads; its time text is made with the reentrant form of
// ctime, so records may be made on any thread.

#include <cstdint>
#include <map>
#include <string>

namespace kps {

class KPSSqlite;

// The journal action of a record. The values are stored by name in kps.db.
enum class InstallMode : std::uint32_t {
  None = 0,
  NewInstall = 1,
  Repair = 2,
  Upgrade = 3,
  Older = 4,  // a newer version is installed; no journal name
  LatestIgnored = 5,
  Uninstall = 6,
  Sync = 7,
};

// name := the journal name of the mode; left as it was for a mode without one (4, above 7).
// Always true.
bool getInstallModeName(InstallMode mode, std::string& name);

// Journal statuses the installation engine commits.
inline constexpr const char* kJournalStatusTry = "try";
inline constexpr const char* kJournalStatusSuccess = "success";
inline constexpr const char* kJournalStatusFail = "fail";

class JournalRecord {
 public:
  // Fills pkg_name, pkg_id, pkg_type, info, uid (new UUID), action (the mode's name) and
  // time_action (local time, 24 characters); touches no database.
  JournalRecord(const std::string& name, const std::string& id, InstallMode mode,
                const std::string& type, const std::string& info);

  // current_status := status, then the whole record replaces the row keyed by its uid. A failed
  // write is logged and does not stop the caller's operation: always true.
  bool commit(KPSSqlite* database, const std::string& status);
  // As commit, with info := info first.
  bool commitWithInfo(KPSSqlite* database, const std::string& status, const std::string& info);

  const std::map<std::string, std::string>& columns() const { return columns_; }
  // Whether the last commit reached the database (false before any commit). An operation that
  // must not go on without its row asks this after the commit.
  [[nodiscard]] bool written() const { return written_; }

 private:
  void write(KPSSqlite* database);

  std::map<std::string, std::string> columns_;
  bool written_ = false;
};

}  // namespace kps
