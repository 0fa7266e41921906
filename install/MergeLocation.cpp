/*
 * Lets a staged package set take over packages from an existing installation, the merge location,
 * instead of installing each from its asset. The disk space check comes first: it opens that
 * installation's kps.db, attaches it to the set and records in packagesToTakeOver which packages
 * are to be copied. The install workflow then uses up one entry per package, and the sync
 * functions copy the rows and the folder of a package under one transaction, with a backup of what
 * the destination held. Without an attached merge location nothing is taken over.
 */
#include "install/MergeLocation.h"

#include <algorithm>

#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"
#include "framework/util/FileUtils.h"
#include "install/DiskSpaceUtils.h"
#include "install/InstallMode.h"
#include "install/InstallUtils.h"
#include "install/PackagePaths.h"
#include "install/PackageRecordTransfer.h"
#include "install/PackageRecords.h"

namespace kps {
namespace {

using namespace schema;

constexpr const char* kEquals = " == ";
constexpr const char* kAnd = " AND ";

// The size starts at 0, so a folder for which no size is filled in counts as 0 bytes.
std::uint64_t folderSize(const std::string& folder) {
  std::uint64_t size = 0;
  getInstalledPackageSize(folder, size);
  return size;
}

// The merge location's folder of an installed package; empty when its row leaves the folder.
std::string mergeFolderOf(const PackageSetInstallationInfo& set, const std::string& location) {
  std::string folder;
  if (!packageFolderInSet(set.stagedTargetPath, location, "Reading the merge location", folder)) {
    return std::string();
  }
  return folder;
}

// The first decision for a name wins. The space check relies on this: a package it has marked as
// not to be copied cannot be turned into a copy by the later pass over the extras.
void markForCopy(MergeLocationInfo& merge, const std::string& name, bool copy) {
  PackageInstallationInfo entry;
  entry.name = name;
  entry.copyFromMergeLocation = copy;
  merge.packagesToTakeOver.emplace(name, entry);  // an entry already there stays
}

// One table to carry over. The columns are both what is read from the merge location and what is
// inserted, so a column missing here is lost in the copy.
struct TableCopy {
  const char* table;
  std::vector<std::string> columns;
  const char* getFailure;
  const char* insertFailure;
};

const std::vector<TableCopy>& tableCopies() {
  static const std::vector<TableCopy> copies = {
      {kPackageInstInfoTable,
       {"packageid", "name", "version", "target_location"},
       "Error Failed to get data from table kPackageInstInfoTable",
       "Error Failed to insert records in table kPackageInstInfoTable"},
      {kPackageUpgradeInfoTable,
       {"packageid", "old_packageid"},
       "Error Failed to get data from table kPackageUpgradeInfoTable",
       "Error Failed to insert records in table kPackageUpgradeInfoTable"},
      {kAppletRegistrationInfoTable,
       {"name", "type", "version", "display_name", "module_path", "packageid"},
       "Error Failed to get data from table kAppletRegInfoTable",
       "Error Failed to insert records in table kAppletRegInfoTable"},
      {kAppletRelationshipInfoTable,
       {"name", "type", "version", "relationship", "relative_name", "relative_type",
        "relative_version", "relative_order", "packageid"},
       "Error Failed to get data from table applet_relationship_info",
       "Error Failed to insert records in table applet_relationship_info"},
  };
  return copies;
}

}  // namespace

// Answers once per package: the entry is erased whether it says copy or not, so a second call for
// the same name returns false. What stays in the map are packages the caller never asked about,
// and those are left for syncAllPackagesFromIBlendLocation.
bool isPackageInIBlendMap(PackageSetInstallationInfo* set, const PackageInstallationInfo& package) {
  if (set == nullptr || !set->mergeLocation) return false;
  auto& map = set->mergeLocation->packagesToTakeOver;
  const auto it = map.find(package.name);
  if (it == map.end()) return false;
  const bool copy = it->second.copyFromMergeLocation;
  map.erase(it);
  return copy;
}

bool getInstalledPackagesByName(KPSSqlite& db, std::vector<std::string>& names) {
  ResultSet result("name", static_cast<const char*>(nullptr));
  // No conditions are given, so the names of all rows are read.
  if (!db.getResultSetWithMapFromTableUnordered({}, kEquals, kAnd, kPackageInstInfoTable,
                                                &result)) {
    return false;
  }
  return result.getColumnValues("name", names);
}

// A name that is not in the list is no error, and only its first occurrence goes.
bool removeNameFromList(std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) names.erase(it);
  return true;
}

// Needs an open transaction on the destination: a failure at a later table leaves the rows of the
// earlier ones inserted, and only the caller's roll-back removes them.
bool copyPackageRecordsFromSFZ(const std::string& packageId, MergeLocationInfo& merge,
                               KPSSqlite& destination) {
  const int count = getSamePackageInstalledCount(destination, packageId);
  // A negative count means the query failed. A positive one also ends the copy with false, so an
  // id is never inserted a second time.
  if (count < 0) return false;
  if (count > 0) {
    log::info("Package id %s is already installed..", packageId.c_str());
    return false;
  }
  for (const TableCopy& copy : tableCopies()) {
    ResultSet rows(copy.columns);
    if (!merge.db->getResultSetWithMapFromTableUnordered({{"packageid", packageId}}, kEquals, kAnd,
                                                         copy.table, &rows)) {
      log::fatal("%s", copy.getFailure);
      return false;
    }
    if (!insertResultRowIntoTable(destination, rows, copy.table)) {
      log::fatal("%s", copy.insertFailure);
      return false;
    }
  }
  return true;
}

// All checks up to the transaction change nothing, so they can simply return. From there on each
// failure has to pass through the common clean-up below. PackageInstaller::run calls this before
// it begins its own transaction, so the two do not nest.
KPSStatus syncPackageFromIBlendLocation(KPSLibraryRef* ref, const std::string& name,
                                        platform::Env& env) {
  PackageSetInstallationInfo* set = ref != nullptr ? ref->packageSet : nullptr;
  if (set == nullptr || !set->mergeLocation || !set->mergeLocation->db) {
    log::error("Merge info is NULL while copying from SFZ to MRB");
    return KPS_STATUS_ERROR;
  }
  if (name.empty()) {
    log::error("Argument PackageName is NULL while copying from SFZ to MRB");
    return KPS_STATUS_ERROR;
  }
  MergeLocationInfo& merge = *set->mergeLocation;
  const auto installed = merge.installedPackages.find(name);
  if (installed == merge.installedPackages.end()) {
    log::error("PackageInfo not found for package %s while copying from SFZ to MRB", name.c_str());
    return KPS_STATUS_ERROR;
  }
  const std::string& location = installed->second.targetLocation;
  if (location.empty()) {
    log::error("Error in getting installed location");
    return KPS_STATUS_ERROR;
  }
  std::string source;
  std::string destination;
  if (!packageFolderInSet(set->stagedTargetPath, location, "Copying from the merge location",
                          source) ||
      !packageFolderInSet(set->installPath, location, "Copying into the staged set", destination)) {
    return KPS_STATUS_ERROR;
  }
  // Checked before the destination is moved aside, so a missing source leaves the old folder where
  // it is.
  if (!utilDirectoryExists(source)) {
    log::error("Package folder does not exist on the system.");
    return KPS_STATUS_ERROR;
  }
  if (!ref->db.beginTransaction(kMergeTransactionName)) {
    log::fatal("ERROR Failed to beging transaction InsertRecord.");
    return KPS_STATUS_ERROR;
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  std::string backup;
  bool placed = false;
  // The space check counted the folder as utilGetFolderSize measures it; the copy reports only
  // its files' bytes, so the set is credited with the counted size once the copy is done.
  const std::uint64_t doneBefore = set->doneBytes;
  const std::uint64_t counted = folderSize(source);
  // The steps go from the easiest to undo to the final one: rows inside the transaction, the old
  // folder set aside, a new folder, the files, and the commit last. The rows therefore become
  // permanent only when the whole folder has been copied.
  if (!copyPackageRecordsFromSFZ(installed->second.packageId, merge, ref->db)) {
    log::error("Failed to insert records in db from SFZ db");
    status = KPS_STATUS_ERROR;
  } else if (!utilBackupFolder(destination, backup, false, false, env)) {
    log::error("Failed to delete old package directory at path: %s", destination.c_str());
    status = KPS_STATUS_ERROR;
  } else if (!ruxe::FileUtils::createFolder(destination, false)) {
    log::error("Error in creating directory at path: %s", destination.c_str());
    status = KPS_STATUS_COPY_FAILED;
  } else {
    // From here the destination is the new folder. Before this point it may still be the old one,
    // which the clean-up must not delete.
    placed = true;
    if (!utilCopyFolderAsync(source, destination, set, env)) {
      log::error("Error in copying contents from SFZ to MRB for package: %s", source.c_str());
      status = KPS_STATUS_COPY_FAILED;
    } else if (!ref->db.endTransaction(kMergeTransactionName)) {
      log::error("Error Failed to commit the copy of package %s", name.c_str());
      status = KPS_STATUS_ERROR;
    }
  }
  if (status != KPS_STATUS_SUCCESS) {
    if (!rollbackIfOpen(ref->db, kMergeTransactionName)) {
      log::error("Error Failed RollBack transaction");
    }
    // The partial copy has to go first, since the backup returns to the very same path.
    if (placed) (void)env.removeTree(destination);
    if (!backup.empty() && !utilRestoreFolder(backup, destination, env)) {
      log::error("Failed to restore %s from %s", destination.c_str(), backup.c_str());
    }
    return status;
  }
  // The backup is deleted only after the commit, as until then it is the sole way back to the old
  // version. A failed deletion does not fail the copy.
  if (!backup.empty()) (void)ruxe::FileUtils::deleteFolder(backup, true);
  // Replaces what the copy reported instead of adding to it. With 1000 bytes done before, a
  // counted size of 500 and 480 reported by the copy, the result is 1500 and not 1480 or 1980, so
  // the progress can still reach totalBytes.
  set->doneBytes = doneBefore + counted;
  if (set->progressCallback != nullptr) {
    (void)set->progressCallback(set, kCopyProgressPhase);  // the copy is done: nothing to cancel
  }
  const std::uint64_t copied = folderSize(destination);
  set->processedAssetBytes += copied;
  log::trace(
      "Inside syncPackageFromIBlendLocation | Package %s increased package-set size by %lld to "
      "%lld",
      name.c_str(), static_cast<long long>(copied),
      static_cast<long long>(set->processedAssetBytes));
  return KPS_STATUS_SUCCESS;
}

// Copies the packages still marked in the map, which are those the install workflow did not use up
// itself. Having no merge location or no entries is success.
KPSStatus syncAllPackagesFromIBlendLocation(KPSLibraryRef* ref, platform::Env& env) {
  PackageSetInstallationInfo* set = ref != nullptr ? ref->packageSet : nullptr;
  if (set == nullptr || !set->mergeLocation || set->mergeLocation->packagesToTakeOver.empty()) {
    return KPS_STATUS_SUCCESS;
  }
  std::vector<std::string> names;  // the map is in name order
  for (const auto& entry : set->mergeLocation->packagesToTakeOver) {
    if (entry.second.copyFromMergeLocation) names.push_back(entry.first);
  }
  // The names were collected first because clearing drops the entries, including those marked as
  // not to be copied.
  set->mergeLocation->packagesToTakeOver.clear();
  for (const std::string& name : names) {
    const KPSStatus status = syncPackageFromIBlendLocation(ref, name, env);
    if (status != KPS_STATUS_SUCCESS) return status;  // the staged set would lack the package
  }
  return KPS_STATUS_SUCCESS;
}

// Decides for one package of the set where it will come from, sets size to the bytes that way
// needs, and strikes its name from extras when the merge location's copy is accounted for. On some
// paths size is not written, so the caller must pass it in as 0.
KPSStatus checkPackageSizeAndStatus(KPSLibraryRef* ref, const PackageInstallationInfo& package,
                                    std::vector<std::string>& extras, std::uint64_t& size) {
  if (!isValidLibraryRef(ref) || ref->packageSet == nullptr) {
    log::error("Invalid KPSLibraryRef.");
    return KPS_STATUS_INVALID_LIBRARY_REF;
  }
  PackageSetInstallationInfo& set = *ref->packageSet;
  MergeLocationInfo* merge = set.mergeLocation.get();
  log::trace("Checking size and status of Package: %s", package.name.c_str());
  // A package without an installation file can only come from the merge location.
  if (package.kpsxPath.empty()) {
    if (merge == nullptr) {
      // Nothing to copy it from: the install workflow refuses it when it reaches it.
      return KPS_STATUS_SUCCESS;
    }
    const auto installed = merge->installedPackages.find(package.name);
    if (installed != merge->installedPackages.end()) {
      const std::string folder = mergeFolderOf(set, installed->second.targetLocation);
      if (!folder.empty()) size = folderSize(folder);
    }
    (void)removeNameFromList(extras, package.name);
    // Marked even when the merge location has no such package: the size then stays as passed in,
    // and syncPackageFromIBlendLocation later fails because it finds no entry to copy.
    markForCopy(*merge, package.name, true);
    return KPS_STATUS_SUCCESS;
  }
  std::string kpsx = package.kpsxPath;
  (void)ruxe::FileUtils::normalizePath(kpsx);
  if (!ruxe::FileUtils::exists(kpsx)) {
    log::error("File '%s' is missing. Can't estimate the size for this package", kpsx.c_str());
    return KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(package, status);
  // The status that selectedKpsaInfo sets is not passed on: a package without a usable variant and
  // one whose size is no number give the same answer here.
  if (variant == nullptr || !utilStringToUInt64(variant->assetsSize, size)) {
    log::fatal("Error Failed to get package size.");
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  if (merge == nullptr) {
    log::info("Package %s is not installed on the machine. Size required: %llu",
              package.name.c_str(), static_cast<unsigned long long>(size));
    return KPS_STATUS_SUCCESS;
  }
  int mode = kInstallModeNotInstalled;
  PackageInfo installed;
  (void)getPackageInstallMode(package.name, package.version, merge->installedPackages, mode,
                              installed);  // always true
  // PackageInstaller::run makes the same folder test, so a package whose folder is gone is counted
  // by its asset, as it will be installed. Its name stays in extras.
  if (!utilDirectoryExists(joinPackageLocation(ref->folder, package.targetLocation))) {
    mode = kInstallModeNotInstalled;
  }
  bool copy = false;
  if (mode == kInstallModeSameVersion) {
    log::info(
        "Same version of package %s is installed on the machine. This will be repaired. "
        "Size required: %llu",
        package.name.c_str(), static_cast<unsigned long long>(size));
    (void)removeNameFromList(extras, package.name);
  } else if (mode == kInstallModeUpgrade) {
    (void)removeNameFromList(extras, package.name);
  } else if (mode == kInstallModeOlder) {
    const std::string folder = mergeFolderOf(set, installed.targetLocation);
    // The merge location holds a newer version, so its folder is copied and the asset is not used.
    // With an asset of 300 bytes and a folder of 420, the size becomes 420.
    size = folder.empty() ? 0 : folderSize(folder);
    (void)removeNameFromList(extras, package.name);
    copy = true;
  }
  // The entry matters even when copy is false, because it keeps the pass over the extras from
  // marking the same package for copying.
  markForCopy(*merge, package.name, copy);
  return KPS_STATUS_SUCCESS;
}

// Must run before the packages are installed, since it builds the decisions and the byte totals
// they use. A repeated call discards the earlier ones. The attached merge location stays with the
// set even when the space turns out too small.
KPSStatus _kpsCheckDiskSpaceforMRB(KPSLibraryRef* ref, std::uint64_t* requiredSize) {
  if (!isValidLibraryRef(ref) || ref->packageSet == nullptr) {
    log::error("Error Invalid Library reference.(KPS_STATUS_INVALID_LIBRARY_REF) ");
    return KPS_STATUS_INVALID_LIBRARY_REF;
  }
  PackageSetInstallationInfo& set = *ref->packageSet;
  if (set.stagedTargetPath.empty()) {
    log::error("_kpsCheckDiskSpaceforMRB valid only if path type is MRB");
    return KPS_STATUS_ERROR;
  }
  std::string database = set.stagedTargetPath;
  (void)ruxe::FileUtils::appendPathComponent(database, "kps.db");  // always true
  set.mergeLocation.reset();                                       // a second check starts afresh
  // Without a database there is no merge location, and each package that has an installation file
  // is counted by its asset alone.
  if (ruxe::FileUtils::exists(database)) {
    auto merge = std::make_unique<MergeLocationInfo>();
    merge->db = std::make_unique<KPSSqlite>();
    merge->db->setUntrustedFile(true);
    if (!merge->db->initWithDBPath(database.c_str(), true, "") ||
        loadInstalledPackages(merge->db.get(), merge->installedPackages) != KPS_STATUS_SUCCESS) {
      log::error(
          "Failed to initialise kps.db of SFZ at %s: the database is corrupt. Download "
          "the installer application again or install the product again.",
          database.c_str());
      return KPS_STATUS_DATABASE_ERROR;
    }
    // Attached only after the database has been opened and its packages loaded, so an error above
    // leaves the set without a half-read merge location.
    set.mergeLocation = std::move(merge);
  }
  set.doneBytes = 0;
  set.totalBytes = 0;
  MergeLocationInfo* merge = set.mergeLocation.get();
  std::vector<std::string> extras;
  // Starts with each package the merge location has installed; the loop below strikes out those
  // the set accounts for, and the rest are the extras.
  if (merge != nullptr && !getInstalledPackagesByName(*merge->db, extras)) {
    log::error("Failed to get list of installed packages names in SFZ from packageInfoMap");
    return KPS_STATUS_DATABASE_ERROR;
  }
  for (const auto& entry : set.packages) {
    const auto* package = dynamic_cast<const PackageInstallationInfo*>(entry.get());
    if (package == nullptr) continue;
    std::uint64_t size = 0;
    const KPSStatus status = checkPackageSizeAndStatus(ref, *package, extras, size);
    if (status != KPS_STATUS_SUCCESS) return status;
    // A plain sum that wrapped round would come out small and pass the space test.
    set.totalBytes = addBytesSaturating(set.totalBytes, size);
  }
  // Bytes the space check counts that no copy writes (and so no progress report credits).
  std::uint64_t countedOnly = 0;
  if (merge != nullptr) {
    for (const std::string& name : extras) {
      // A package the new folder does not hold yet is installed from its asset and counted
      // once more here with its folder in the merge location; its entry stays unmarked.
      markForCopy(*merge, name, true);
      // Read back because markForCopy may have kept an earlier entry that says not to copy.
      const bool copied = merge->packagesToTakeOver.at(name).copyFromMergeLocation;
      const auto installed = merge->installedPackages.find(name);
      const std::string folder = installed == merge->installedPackages.end()
                                     ? std::string()
                                     : mergeFolderOf(set, installed->second.targetLocation);
      const std::uint64_t size = folder.empty() ? 0 : folderSize(folder);
      log::info("PackageCheck: Extra Package id %s found in SFZ. Size required: %llu", name.c_str(),
                static_cast<unsigned long long>(size));
      if (copied) {
        set.totalBytes = addBytesSaturating(set.totalBytes, size);
      } else {
        countedOnly = addBytesSaturating(countedOnly, size);
      }
    }
  }
  // The margin is taken on both sums, while totalBytes keeps only what progress will credit. With
  // 1000 bytes to write and 200 only counted, the margin applies to 1200 but the progress total
  // remains 1000.
  const std::uint64_t required =
      bytesWithMargin(addBytesSaturating(set.totalBytes, countedOnly), kRequiredSpaceMargin);
  // Handed out before the test, so a caller learns the needed size even when the space is not
  // enough; the earlier error returns leave it untouched.
  if (requiredSize != nullptr) *requiredSize = required;
  log::info("checkDiskSpaceUsingIBlend reqSize ... %llu",
            static_cast<unsigned long long>(required));
  if (!utilHaveEnoughDiskSpace(set.installPath, required)) {
    log::error("Error do not have enough disk space ... %llu",
               static_cast<unsigned long long>(required));
    return KPS_STATUS_NOT_ENOUGH_DISK_SPACE;
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps
