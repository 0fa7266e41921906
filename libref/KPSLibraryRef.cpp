#include "libref/KPSLibraryRef.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/KpsLog.h"
#include "database/DatabaseFileUse.h"
#include "database/KpsSchema.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "libref/FolderUtils.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {
namespace {

// Live references. A pointer a client kept after freeing its reference is refused here before
// anything reads through it.
class LiveReferences {
 public:
  void add(const KPSLibraryRef* ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(ref);
  }
  void remove(const KPSLibraryRef* ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    live_.erase(ref);
  }
  bool contains(const KPSLibraryRef* ref) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.count(ref) == 1;
  }

 private:
  mutable std::mutex mutex_;
  std::set<const KPSLibraryRef*> live_;  // guarded by mutex_
};

LiveReferences& liveReferences() {
  static LiveReferences references;
  return references;
}

std::string joinPath(const std::string& folder, const char* name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  return path + name;
}

// Destroys a reference that never became valid (creation failed) and clears the out argument.
KPSStatus discard(KPSLibraryRef** out, KPSStatus status) {
  delete *out;
  *out = nullptr;
  return status;
}

}  // namespace

}  // namespace kps

KPSLibraryRef::KPSLibraryRef() = default;

KPSLibraryRef::~KPSLibraryRef() {
  // Logs that the database is already closed when kps_freeLibraryRef closed it first.
  (void)kps::closeKPSDB(this);
  kps::liveReferences().remove(this);
  self = nullptr;
}

namespace kps {

bool isValidLibraryRef(const KPSLibraryRef* ref) {
  if (ref == nullptr) {
    log::error("KPS library reference is NULL");
    return false;
  }
  if (!liveReferences().contains(ref) || ref->self != ref) {
    log::error("KPS library reference is invalid");
    return false;
  }
  return true;
}

KPSStatus repairKPSJournal(const std::string& folder) {
  const std::string journal = joinPath(folder, kJournalFileName);
  if (!ruxe::FileUtils::exists(journal)) {
    return KPS_STATUS_SUCCESS;
  }
  log::warn("Detected db journal file trying to repair it...");
  const std::string database = joinPath(folder, kDatabaseFileName);
  // A journal of a transaction in progress is busy, not broken: its writer ends it.
  if (databaseHasLiveWriter(database)) {
    log::info(
        "The db journal file belongs to a write transaction in progress; it is left to "
        "its writer.");
    return KPS_STATUS_SUCCESS;
  }
  // Opening read-write lets SQLite roll the interrupted transaction back from the journal (on
  // the first read); deleting the journal first would keep its half-written pages.
  {
    KPSSqlite recovery;
    if (recovery.initWithDBPath(database.c_str(), false, "")) {
      log::info("Sqlite 'Successfully' recovered from journal file.");
    } else if (recovery.lastErrorMeansCorrupt()) {
      // The file is no database, so SQLite could not use the journal either: it must not keep
      // the broken file from being replaced.
      log::error(
          "Error Sqlite 'Failed' to recover from journal file, trying to delete journal "
          "file...");
    } else {
      log::error(
          "Error Sqlite 'Failed' to recover from journal file, keeping the journal file "
          "(SQLite result %d).",
          recovery.lastErrorCode());
      (void)recovery.closeDB();  // its failure is logged by closeDB
      return KPS_STATUS_SUCCESS;
    }
    (void)recovery.closeDB();  // its failure is logged by closeDB
  }
  if (!ruxe::FileUtils::exists(journal)) {
    return KPS_STATUS_SUCCESS;
  }
  switch (removeUnusedJournal(database, journal)) {
    case JournalRemoval::kRemoved:
      log::warn("Successfully deleted old db journal file ...");
      return KPS_STATUS_SUCCESS;
    case JournalRemoval::kLiveWriter:
      log::info(
          "The db journal file belongs to a write transaction in progress; it is left to "
          "its writer.");
      return KPS_STATUS_SUCCESS;
    case JournalRemoval::kFailed: break;
  }
  log::warn("Failed to delete  db journal file.");
  return KPS_STATUS_CORRUPT_DATABASE;
}

namespace {

// The open failure of createKPSInstance, in words that say why: a busy database is in use by
// another connection, never corrupt.
void logOpenFailure(const KPSSqlite& db, const std::string& database) {
  if (db.lastErrorMeansBusy()) {
    log::fatal(
        "Failed to open kps.db at path %s: the database is busy (another connection "
        "holds its lock); the file is kept",
        database.c_str());
    return;
  }
  log::fatal("Failed to open kps.db at path %s; the file is kept (SQLite result %d)",
             database.c_str(), db.lastErrorCode());
}

}  // namespace

KPSStatus createKPSInstance(KPSLibraryRef** out, const char* folder, bool readOnly,
                            const std::string& applicationVersion) {
  if (out == nullptr || folder == nullptr) {
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  *out = nullptr;
  log::info("Creating KPS instance for path: %s", folder);
  const KPSStatus repaired = repairKPSJournal(folder);
  if (repaired != KPS_STATUS_SUCCESS) {
    return repaired;
  }
  std::string normalized = folder;
  (void)ruxe::FileUtils::normalizePath(normalized);  // always true
  if (!ruxe::FileUtils::createFolder(normalized, false)) {
    log::fatal("Error could not create directory for KPS: %s", normalized.c_str());
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  *out = new KPSLibraryRef();
  KPSLibraryRef* ref = *out;
  ref->folder = normalized;
  const std::string database = joinPath(normalized, kDatabaseFileName);
  if (ruxe::FileUtils::exists(joinPath(normalized, kJournalFileName))) {
    if (!databaseHasLiveWriter(database)) {
      log::fatal("Detected db journal file, Application is in corrupted state: %s",
                 normalized.c_str());
      return discard(out, KPS_STATUS_DATABASE_UNUSABLE);
    }
    // SQLite reads the committed state beside a live writer's journal.
    log::info(
        "A write transaction is in progress on kps.db at path %s; reading its committed "
        "state",
        database.c_str());
  }
  if (!ref->db.initWithDBPath(database.c_str(), readOnly, applicationVersion)) {
    if (readOnly) {
      logOpenFailure(ref->db, database);
      return discard(out, KPS_STATUS_DATABASE_UNUSABLE);
    }
    if (!ref->db.lastErrorMeansCorrupt()) {
      // Busy, locked, unreadable or an unexpected schema: the rows in it are kept.
      logOpenFailure(ref->db, database);
      return discard(out, KPS_STATUS_DATABASE_UNUSABLE);
    }
    log::warn("Error could not Create kps.db file at path %s first attempt. kps.db is corrupted",
              database.c_str());
    (void)ref->db.closeDB();  // a failed close keeps the handle; the deletion below decides
    if (!ruxe::FileUtils::deleteFile(database)) {
      log::fatal("Failed to delete  corrupt kps.db file at path %s", database.c_str());
      return discard(out, KPS_STATUS_CORRUPT_DATABASE);
    }
    log::info("Successfully deleted corrupt kps.db file at path %s", database.c_str());
    if (!ref->db.initWithDBPath(database.c_str(), false, "")) {
      log::warn("Error could not Create kps.db file at path %s second attempt. kps.db is corrupted",
                database.c_str());
      return discard(out, KPS_STATUS_DATABASE_UNUSABLE);
    }
    log::info("Successfully created  kps.db file at path %s", database.c_str());
  }
  ref->self = ref;
  liveReferences().add(ref);
  // A failure leaves the map empty; the reference is still usable.
  (void)loadInstalledPackages(&ref->db, ref->installedPackages);
  return KPS_STATUS_SUCCESS;
}

KPSStatus kps_createLibraryRefWithType(KPSLibraryRef** out, KPSPathType type, const char* path,
                                       const std::string& applicationVersion) {
  if (out == nullptr) {
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  *out = nullptr;
  if (type == KPS_PATH_TYPE_CUSTOM && path == nullptr) {
    log::error("InstallPath is empty while path type is KPS_PATH_TYPE_CUSTOM");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  if (type > KPS_PATH_TYPE_CUSTOM) {
    log::error("Invalid arguments in kps_createLibraryRefWithType");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  std::string folder;
  switch (type) {
    case KPS_PATH_TYPE_VQL: {
      if (!ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, folder)) {
        log::error("Failed to get SFZ Path");
        return KPS_STATUS_ERROR;
      }
      if (isZQUMarkerFilePresent()) {
        (void)utilSetDefaultFolderPermissions();  // its failures are logged; creation goes on
      }
      std::string common;
      if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalVelmoFolder, common)) {
        log::fatal("Failed to construct Velmo common files path.");
        return KPS_STATUS_ERROR;
      }
      if (!makeDirectoryPath(common.c_str(), kCommonFolderOwner, kCommonFolderGroup,
                             kCommonFolderMode)) {
        log::fatal(
            "Error in makeDirectoryPath (%s) with permissions S_IRWXU|S_IRWXG|S_IROTH|S_IXOTH.",
            common.c_str());
        return KPS_STATUS_FOLDER_NOT_CREATED;
      }
      break;
    }
    case KPS_PATH_TYPE_VCA:
      if (!ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, folder)) {
        log::error("Failed to get VCA Path");
        return KPS_STATUS_ERROR;
      }
      break;
    case KPS_PATH_TYPE_VHT:
      if (!ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, folder)) {
        log::error("Failed to get VHT Path");
        return KPS_STATUS_ERROR;
      }
      break;
    default: {
      folder = path;
      if (utilDirectoryExists(folder)) {
        log::warn("Detected Old content in MRB trying to delete it...");
        // The folder's lock file stays: its writer may hold it (install/FolderLock.h).
        if (ruxe::FileUtils::deleteFolderExcept(folder, {kFolderLockFileName}, true)) {
          log::warn("Successfully deleted old content...");
        } else {
          log::warn("Failed to delete Old content in %s.", folder.c_str());
          const std::string database = joinPath(folder, kDatabaseFileName);
          if (ruxe::FileUtils::exists(database)) {
            log::warn("kps db exists at path: %s.", database.c_str());
            return KPS_STATUS_ERROR;
          }
        }
      }
      break;
    }
  }
  const KPSStatus repaired = repairKPSJournal(folder);
  if (repaired != KPS_STATUS_SUCCESS) {
    return repaired;
  }
  const KPSStatus created = createKPSInstance(out, folder.c_str(), false, applicationVersion);
  if (created != KPS_STATUS_SUCCESS) {
    return created;
  }
  (*out)->pathType = type;
  return KPS_STATUS_SUCCESS;
}

namespace {

bool closeConnection(KPSSqlite& db, const std::string& where) {
  if (!db.isOpen()) {
    log::info("sqlite(kps.db) at path %s is already closed", where.c_str());
    return true;
  }
  if (!db.closeDB()) {
    log::error("Failed to close sqlite(kps.db) at path %s", where.c_str());
    return false;
  }
  return true;
}

bool openConnection(KPSSqlite& db, const std::string& where) {
  if (db.isOpen()) {
    log::info("sqlite(kps.db) at path %s is already open", where.c_str());
    return true;
  }
  if (!db.reInitialized()) {
    log::error("Failed to open sqlite(kps.db) at path %s", where.c_str());
    return false;
  }
  return true;
}

KPSSqlite* mergeConnection(KPSLibraryRef* ref) {
  if (ref->packageSet == nullptr || !ref->packageSet->mergeLocation ||
      !ref->packageSet->mergeLocation->db) {
    return nullptr;
  }
  return ref->packageSet->mergeLocation->db.get();
}

using ConnectionStep = bool (*)(KPSSqlite& db, const std::string& where);

// Runs step on the reference's own connection, then on its merge location's, if any; stops at
// the first failure.
bool onEveryConnection(KPSLibraryRef* ref, ConnectionStep step) {
  if (ref == nullptr) {
    return false;
  }
  if (!step(ref->db, ref->folder)) {
    return false;
  }
  KPSSqlite* merge = mergeConnection(ref);
  return merge == nullptr || step(*merge, ref->packageSet->stagedTargetPath);
}

}  // namespace

bool closeKPSDB(KPSLibraryRef* ref) { return onEveryConnection(ref, closeConnection); }

bool openKPSDB(KPSLibraryRef* ref) { return onEveryConnection(ref, openConnection); }

KPSStatus freeLibraryRef(KPSLibraryRef** ref) {
  if (ref == nullptr || !isValidLibraryRef(*ref)) {
    if (ref == nullptr) {
      log::error("KPS library reference is NULL");
    }
    log::setExportVerbosity();
    log::fatal("Error Invalid Library reference.(KPS_STATUS_INVALID_LIBRARY_REF) ");
    log::flush();
    return KPS_STATUS_INVALID_LIBRARY_REF;
  }
  KPSLibraryRef* reference = *ref;
  (void)closeKPSDB(reference);  // a failed close is logged; the reference goes anyway
  // The set belongs to the application description that attached it: detached, never deleted.
  reference->packageSet = nullptr;
  for (char* text : reference->handedOutStrings) {
    std::free(text);
  }
  reference->handedOutStrings.clear();
  reference->self = nullptr;
  delete reference;
  *ref = nullptr;
  log::info("FREE KPS Instance ...");
  log::flush();
  return KPS_STATUS_SUCCESS;
}

KPSStatus freeLibraryRefArray(KPSLibraryRef**& array) {
  if (array == nullptr) {
    return KPS_STATUS_SUCCESS;
  }
  KPSStatus result = KPS_STATUS_SUCCESS;
  for (KPSLibraryRef** slot = array; *slot != nullptr; ++slot) {
    // The set belongs to the application description of the workflow.
    if (isValidLibraryRef(*slot)) {
      (*slot)->packageSet = nullptr;
    }
    if (freeLibraryRef(slot) != KPS_STATUS_SUCCESS) {
      log::error("Unable to free KPS object");
      result = KPS_STATUS_ERROR;
    }
  }
  delete[] array;
  array = nullptr;
  return result;
}

bool isZQUMarkerFilePresent() {
  std::string temp;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kTempFolder, temp)) {
    log::error("Failed to contruct temp path to construct the marker file path");
    return false;
  }
  return ruxe::FileUtils::exists(joinPath(temp, kZquMarkerFileName));
}

KPSStatus returnKPSStatus(KPSStatus status) {
  log::flush();
  return status;
}

char* copyForClient(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy == nullptr) {
    log::error("malloc failure.");
    return nullptr;
  }
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

char* handOutString(KPSLibraryRef* ref, const std::string& text) {
  char* copy = copyForClient(text);
  if (copy != nullptr) {
    ref->handedOutStrings.push_back(copy);
  }
  return copy;
}

}  // namespace kps
