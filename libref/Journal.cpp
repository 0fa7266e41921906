/*
 * Holds a journal row as a map from column name to text and writes it to the journal table. The
 * constructor fills all columns but the status, which each commit sets before passing on the whole
 * map. The uid stays the same between commits, so "try" followed by "success" ends as one row. The
 * time is taken once, at construction, and so does not move with later commits.
 */
#include "libref/Journal.h"

#include <ctime>
#include <iterator>

#include "core/KpsLog.h"
#include "database/KPSSqlite.h"
#include "database/KpsSchema.h"
#include "framework/util/StringUtils.h"

namespace kps {
namespace {

// Indexed by the numeric value of InstallMode, so the order must follow the enum. The nullptr
// holds place 4 for Older; without it LatestIgnored would no longer be found at 5.
constexpr const char* kModeNames[] = {"None",  "NewInstall",    "Repair",    "Upgrade",
                                      nullptr, "LatestIgnored", "Uninstall", "Sync"};

// ctime_r writes at most 26 bytes: 24 characters, the line end and the terminating NUL.
constexpr size_t kCtimeBufferBytes = 26;

std::string currentTimeText() {
  const std::time_t now = std::time(nullptr);
  char buffer[kCtimeBufferBytes] = {};
  if (::ctime_r(&now, buffer) == nullptr) {
    return std::string();
  }
  std::string text = buffer;
  if (!text.empty()) {
    text.pop_back();  // the line end
  }
  return text;
}

}  // namespace

bool getInstallModeName(InstallMode mode, std::string& name) {
  const auto index = static_cast<size_t>(mode);
  // The range test must precede the array access, since the enum's 32-bit type can also carry
  // values such as 8.
  if (index < std::size(kModeNames) && kModeNames[index] != nullptr) {
    name = kModeNames[index];
  }
  return true;
}

JournalRecord::JournalRecord(const std::string& name, const std::string& id, InstallMode mode,
                             const std::string& type, const std::string& info) {
  columns_["pkg_name"] = name;
  columns_["pkg_id"] = id;
  columns_["pkg_type"] = type;
  columns_["info"] = info;
  std::string uid;
  if (!ruxe::StringUtils::createUUIDString(uid)) {
    log::error("Failed to create the uid of a journal record for %s.", name.c_str());
  }
  columns_["uid"] = uid;
  // Starts empty, so a mode without a journal name, such as Older, stores an empty action.
  std::string action;
  (void)getInstallModeName(mode, action);  // always true
  columns_["action"] = action;
  columns_["time_action"] = currentTimeText();
}

void JournalRecord::write(KPSSqlite* database) {
  // A null database counts as a failed write. The flag is set anew each time, so a failure after
  // an earlier success turns it false again.
  written_ = database != nullptr &&
             database->insertOrReplaceRecordWithMapIntoTable(columns_, schema::kJournalTable);
  if (!written_) log::error("Failed to insert or replace journal record.");
}

bool JournalRecord::commit(KPSSqlite* database, const std::string& status) {
  columns_["current_status"] = status;
  write(database);
  return true;
}

bool JournalRecord::commitWithInfo(KPSSqlite* database, const std::string& status,
                                   const std::string& info) {
  columns_["current_status"] = status;
  // The new info stays in the map, so a later plain commit writes it again.
  columns_["info"] = info;
  write(database);
  return true;
}

}  // namespace kps
