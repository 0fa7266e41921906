#include "install/FolderSync.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include "libref/KPSLibraryRef.h"
#include "database/KPSSqlite.h"
#include "core/KpsLog.h"
#include "database/KpsSchema.h"
#include "database/ResultSet.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "install/AssetPlacement.h"
#include "install/CrashPoints.h"
#include "install/FolderLock.h"
#include "install/InstallMode.h"
#include "install/InstallUtils.h"
#include "install/InstalledKpsx.h"
#include "install/Modifiers.h"
#include "install/PackagePaths.h"
#include "install/PackageRecordTransfer.h"
#include "install/PackageRecords.h"
#include "install/PackageSignatureValidation.h"
#include "install/RemovalList.h"
#include "install/SourceSnapshot.h"
#include "model/PackageInstallationInfo.h"
#include "libref/Journal.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

constexpr const char* kDbName = "kps.db";
constexpr const char* kMarkerName = "zquap.txt";
constexpr const char* kEquals = " == ";
constexpr const char* kAnd = " AND ";
constexpr const char* kVerbosityCategory = "KPS";
constexpr int kInfoVerbosity = 4;
// A privileged package folder stays closed to others until it is root's and clean.
constexpr mode_t kClosedFolderMode = 0700;
constexpr mode_t kOpenFolderMode = 0755;
constexpr int kHiddenBackupNames = 1000;  // as many as utilBackupFolder tries

std::string joined(const std::string& folder, const std::string& name) {
  std::string path = folder;
  (void)ruxe::FileUtils::appendPathComponent(path, name);  // always true
  (void)ruxe::FileUtils::normalizePath(path);
  return path;
}

bool exists(const std::string& path) { return ruxe::FileUtils::exists(path); }

// The resolved form of an existing path; empty when it cannot be resolved.
std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::string();
  return buffer;
}

bool inside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
         (outer == "/" || inner[outer.size()] == '/');
}

// Restores updateInProgress when the sync returns.
struct UpdateFlagScope {
  UpdateFlagScope() : saved(updateInProgress) { updateInProgress = false; }
  ~UpdateFlagScope() { updateInProgress = saved; }
  bool saved;
};

KPSStatus endSync(KPSStatus status) {
  Logger::getInstance()->setVerbosity(kInfoVerbosity, kVerbosityCategory, nullptr);
  log::info("End Sync With Status %d", status);
  return status;
}

// The whole source folder into a destination that has no kps.db: a full copy beside the
// destination first, then its contents merged in with kps.db moved in last.
KPSStatus copyWholeFolder(const std::string& source, const std::string& destination,
                          platform::Env& env) {
  log::info("Destination does not exits so trying to replace complete contents ... ");
  std::string parent = destination;
  (void)ruxe::FileUtils::removeTrailingSlashes(parent);
  std::string base;
  (void)ruxe::FileUtils::getLastPathComponent(parent, base);
  if (!ruxe::FileUtils::getParentPath(parent)) return KPS_STATUS_COPY_FAILED;
  const std::string staging = joined(parent, "." + base + ".kps_sync");
  const std::string stagedDb = joined(parent, "." + base + ".kps_sync.db");
  (void)env.removeTree(staging);  // a leftover of an interrupted copy
  (void)env.removeTree(stagedDb);
  KPSStatus status = KPS_STATUS_SUCCESS;
  if (env.copyTree(source, staging) != 0) {
    log::fatal("Error Failed to copy %s", source.c_str());
    status = KPS_STATUS_COPY_FAILED;
  }
  if (status == KPS_STATUS_SUCCESS) {
    // Journal files of the source never travel: the destination repairs any it finds.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      (void)env.removePath(joined(staging, std::string(kDbName) + suffix));
    }
    // Nor its step file or its lock file: the destination's own lock file is held.
    (void)env.removePath(joined(staging, kSyncStepFileName));
    (void)env.removePath(joined(staging, kFolderLockFileName));
    if (env.renamePath(joined(staging, kDbName), stagedDb) != 0 ||
        !utilCopySrcFolderToDstFolder(staging, destination, env) ||
        env.renamePath(stagedDb, joined(destination, kDbName)) != 0) {
      status = KPS_STATUS_COPY_FAILED;
    }
  }
  (void)env.removeTree(staging);
  (void)env.removeTree(stagedDb);
  return status;
}

// Bounds of the files a privileged sync copies before it reads them.
constexpr std::uint64_t kMaxDatabaseBytes = 256ull << 20;
constexpr std::uint64_t kMaxKpsxBytes = 16ull << 20;
constexpr std::uint64_t kMaxSignatureBytes = 1ull << 20;

// Copies name from the source package folder into the private folder; false (logged) when it is
// not a regular file there reached without links, or cannot be copied.
bool copyIntoPrivate(SourceSnapshot& snapshot, const std::string& location, const std::string& name,
                     const std::string& privateFolder, std::uint64_t maxBytes) {
  const std::string relative = joinPackageLocation(location, name);
  const int error = snapshot.copy(relative, joined(privateFolder, name), maxBytes);
  if (error != 0) {
    log::error("The file %s of the source is not used: %s", relative.c_str(),
               error == EINVAL ? "not a regular file" : std::strerror(error));
    return false;
  }
  return true;
}

// The source package's installation file, signature file and asset, copied into a new private
// folder first (so nobody can change them between the check and their use), then read and
// verified there; the file must describe the row that named it. The placement names an
// installed package's file "<name>.kpsx"; its private copy takes the name the signature records.
bool verifiedSourcePackage(SourceSnapshot& snapshot, const PackageRecordMap& row,
                           PackageInstallationInfo& package) {
  const std::string privateFolder = snapshot.newFolder();
  const std::string& location = row.at(kRecordTargetLocation);
  std::string kpsxName = installedKpsxPath(".", row.at(kRecordName));
  if (!kpsxName.empty()) kpsxName.erase(0, 2);  // "./"
  if (privateFolder.empty() || kpsxName.empty() ||
      !copyIntoPrivate(snapshot, location, kpsxName, privateFolder, kMaxKpsxBytes)) {
    return false;
  }
  package.kpsxPath = joined(privateFolder, kpsxName);
  if (package.parseKpsxFile() != KPS_STATUS_SUCCESS) return false;
  if (package.packageId != row.at(kRecordPackageId) || package.name != row.at(kRecordName) ||
      package.targetLocation != location) {
    log::error("Package file %s does not describe the row of package %s", package.kpsxPath.c_str(),
               row.at(kRecordPackageId).c_str());
    return false;
  }
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(package, status);
  // The asset is copied no further than the size its signature gives it.
  std::uint64_t assetSize = 0;
  if (variant == nullptr ||
      !copyIntoPrivate(snapshot, location, variant->name + ".sig", privateFolder,
                       kMaxSignatureBytes) ||
      !signedAssetSize(joined(privateFolder, variant->name + ".sig"), assetSize) ||
      !copyIntoPrivate(snapshot, location, variant->name + ".kpsa", privateFolder, assetSize)) {
    log::error("Package %s has no signed files beside its installation file", package.name.c_str());
    return false;
  }
  std::string signedName;
  if (!signedKpsxFileName(joined(privateFolder, variant->name + ".sig"), signedName)) return false;
  if (signedName != kpsxName) {
    const std::string renamed = joined(privateFolder, signedName);
    if (std::rename(package.kpsxPath.c_str(), renamed.c_str()) != 0) return false;
    package.kpsxPath = renamed;
  }
  return validatePackageSignature(package);
}

// A privileged package's new folder: the verified asset extracted (or copied from its disk
// image) with its installation, asset and signature files beside it, all root's, without set-
// user-ID or set-group-ID bits, closed to others until then.
KPSStatus placeVerifiedPackage(const PackageInstallationInfo& package, const std::string& newFolder,
                               platform::Env& env) {
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(package, status);
  std::string asset;
  if (variant == nullptr || getPackageAssetsPath(package, asset) != KPS_STATUS_SUCCESS) {
    return KPS_STATUS_COPY_FAILED;
  }
  if (env.changeModeAt(AT_FDCWD, newFolder, kClosedFolderMode) != 0) return KPS_STATUS_COPY_FAILED;
  std::string folder = package.kpsxPath;
  (void)ruxe::FileUtils::getParentPath(folder);
  const std::string signature = joined(folder, variant->name + ".sig");
  if (!utilInstallPackageAtPathToPath("", asset, newFolder, nullptr, variant->packageType, nullptr,
                                      env) ||
      !ruxe::FileUtils::copyFileToFolder(package.kpsxPath, newFolder, true) ||
      !ruxe::FileUtils::copyFileToFolder(asset, newFolder, true) ||
      !ruxe::FileUtils::copyFileToFolder(signature, newFolder, true) ||
      !utilChangeOwnerRecursively(newFolder, env) ||
      env.changeModeAt(AT_FDCWD, newFolder, kOpenFolderMode) != 0) {
    return KPS_STATUS_COPY_FAILED;
  }
  return KPS_STATUS_SUCCESS;
}

bool presentPath(platform::Env& env, const std::string& path) {
  struct stat info {};
  return env.statPath(path, info) == 0;
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// True for a path strictly below folder that normalising leaves as it is (no "..", "." or
// doubled separators).
bool plainPathBelow(const std::string& path, const std::string& folder) {
  std::string normal = path;
  (void)ruxe::FileUtils::normalizePath(normal);
  return normal == path && inside(path, folder) && path.find("/../") == std::string::npos &&
         path.find("/./") == std::string::npos && lastComponent(path) != ".." &&
         lastComponent(path) != ".";
}

// True when backup is a name utilBackupFolder's hidden form gives origin: ".<name>_bkp" or
// ".<name>_bkp<digits>" beside it.
bool isHiddenBackupOf(const std::string& backup, const std::string& origin) {
  if (parentFolder(backup) != parentFolder(origin)) return false;
  const std::string base = "." + lastComponent(origin) + kBackupSuffix;
  const std::string name = lastComponent(backup);
  if (name.compare(0, base.size(), base) != 0) return false;
  for (std::size_t i = base.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The name utilBackupFolder's hidden form moves path to: ".<name>_bkp" unless a folder with
// contents holds that name, then the first free ".<name>_bkp<N>" from 2; empty when none is free.
std::string expectedHiddenBackup(const std::string& path, platform::Env& env) {
  const std::string base = joined(parentFolder(path), "." + lastComponent(path) + kBackupSuffix);
  struct stat info {};
  if (env.statPath(base, info) != 0 || !S_ISDIR(info.st_mode)) return base;
  std::vector<std::string> names;
  if (platform::listFolderNames(base, names) && names.empty()) return base;
  for (int n = 2; n < kHiddenBackupNames; ++n) {
    const std::string candidate = base + std::to_string(n);
    if (!presentPath(env, candidate)) return candidate;
  }
  return std::string();
}

// One package's steps as the step file recorded them.
struct RecordedStep {
  std::string newFolder;
  std::string oldFolder;
  std::string uninstalledKpsx;
  std::map<std::string, std::string> backups;  // folder -> its backup
  bool created = false;
};

struct RecordedSync {
  std::string uid;
  std::vector<RecordedStep> steps;
};

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(
        line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// Reads and checks a step file; false when it cannot be trusted (nothing in it is used then).
bool readStepFile(const std::string& path, const std::string& destination, RecordedSync& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  std::string text;
  bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                 (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  char buffer[4096];
  ssize_t got = 0;
  while (trusted && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(got));
  }
  (void)::close(fd);
  if (!trusted || got < 0) return false;
  std::istringstream lines(text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    const std::vector<std::string> f = fieldsOf(line);
    if (first) {
      if (f.size() != 2 || f[0] != "sync" || f[1].empty()) return false;
      out.uid = f[1];
      first = false;
    } else if (f[0] == "S" && f.size() == 4) {
      if (!plainPathBelow(f[1], destination) ||
          (!f[2].empty() && !plainPathBelow(f[2], destination)) ||
          (!f[3].empty() && !plainPathBelow(f[3], destination))) {
        return false;
      }
      out.steps.push_back({f[1], f[2], f[3], {}, false});
    } else if (f[0] == "B" && f.size() == 3 && !out.steps.empty()) {
      RecordedStep& step = out.steps.back();
      if ((f[1] != step.newFolder && f[1] != step.oldFolder) || !isHiddenBackupOf(f[2], f[1])) {
        return false;
      }
      step.backups[f[1]] = f[2];
    } else if (f[0] == "C" && f.size() == 2 && !out.steps.empty()) {
      if (f[1] != out.steps.back().newFolder) return false;
      out.steps.back().created = true;
    } else if (!line.empty()) {
      return false;  // a line cut short by the kill is the only one that may end without '\n'
    }
  }
  return !first;
}

std::string journalStatus(KPSSqlite& db, const std::string& uid, bool& found) {
  ResultSet result("current_status", static_cast<const char*>(nullptr));
  found = false;
  std::string status;
  if (db.getResultSetWithMapFromTableUnordered({{"uid", uid}}, kEquals, kAnd, schema::kJournalTable,
                                               &result) &&
      result.getRowCount() > 0) {
    found = result.getValueByColumnName("current_status", 0, status);
  }
  return status;
}

void markSyncFailed(KPSSqlite& db, const std::string& uid) {
  ResultSet result(std::vector<std::string>{"pkg_name", "pkg_id", "time_action", "action",
                                            "pkg_type", "current_status", "info", "uid"});
  if (!db.getResultSetWithMapFromTableUnordered({{"uid", uid}}, kEquals, kAnd,
                                                schema::kJournalTable, &result) ||
      result.getRowCount() == 0) {
    return;
  }
  ColumnMap record;
  if (!result.getRowAsMap(0, record)) return;
  record["current_status"] = kJournalStatusFail;
  if (!db.insertOrReplaceRecordWithMapIntoTable(record, schema::kJournalTable)) {
    log::error("The journal row of the interrupted sync %s was not updated", uid.c_str());
  }
}

// Undoes the recorded steps newest first. Each undo looks at what is there, so running it again
// after it was cut short (or after the killed run's own roll-back) does no harm.
KPSStatus undoSteps(const std::string& destination, const RecordedSync& sync, platform::Env& env) {
  std::vector<std::string> restoredKpsx;
  for (auto it = sync.steps.rbegin(); it != sync.steps.rend(); ++it) {
    const RecordedStep& step = *it;
    auto backupOf = [&](const std::string& folder) {
      const auto found = step.backups.find(folder);
      return found == step.backups.end() ? std::string() : found->second;
    };
    // The new folder is the merge's own while what was there before is still in its backup.
    const std::string before = backupOf(step.newFolder);
    if (step.created && (before.empty() || presentPath(env, before)) &&
        presentPath(env, step.newFolder)) {
      log::info("Removing %s, placed by an interrupted sync", step.newFolder.c_str());
      if (env.removeTreeBelow(destination, step.newFolder) != 0) {
        log::fatal("The folder %s of an interrupted sync was not removed", step.newFolder.c_str());
        return KPS_STATUS_BACKUP_FAILED;
      }
    }
    for (const std::string* folder : {&step.newFolder, &step.oldFolder}) {
      const std::string backup = backupOf(*folder);
      if (backup.empty() || !presentPath(env, backup)) continue;
      // A folder still in place was never moved: what holds the backup's name is older.
      if (presentPath(env, *folder)) {
        log::info("%s was not moved aside; %s is left as it is", folder->c_str(), backup.c_str());
        continue;
      }
      if (!utilRestoreFolder(backup, *folder, env)) {
        log::fatal("The backup %s of an interrupted sync was not restored to %s", backup.c_str(),
                   folder->c_str());
        return KPS_STATUS_BACKUP_FAILED;
      }
      log::info("Backup folder '%s' restored to '%s'", backup.c_str(), folder->c_str());
    }
    if (!step.uninstalledKpsx.empty()) restoredKpsx.push_back(step.uninstalledKpsx);
  }
  // The restored packages may have been deregistered by their uninstall modifiers.
  for (const std::string& kpsx : restoredKpsx) {
    if (exists(kpsx)) (void)executeModifier(kpsx, false, true, env);
  }
  return KPS_STATUS_SUCCESS;
}

// The private folders a killed privileged merge left in the destination (all but keep).
void removeLeftoverVerifyFolders(const std::string& destination, const std::string& keep,
                                 platform::Env& env) {
  std::vector<std::string> names;
  (void)platform::listFolderNames(destination, names);
  for (const std::string& name : names) {
    if (name.rfind(SourceSnapshot::kPrefix, 0) != 0) continue;
    const std::string path = joined(destination, name);
    if (path == keep) continue;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid()) {
      (void)env.removeTreeBelow(destination, path);
    }
  }
}

KPSStatus recoverSync(const std::string& destination, KPSSqlite& db, platform::Env& env,
                      const std::string& keep = std::string()) {
  removeLeftoverVerifyFolders(destination, keep, env);
  const std::string path = joined(destination, kSyncStepFileName);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return KPS_STATUS_SUCCESS;
  RecordedSync sync;
  if (!readStepFile(path, destination, sync)) {
    log::error(
        "The step file %s of an earlier sync is not used: it is not this user's alone or "
        "names what no sync makes",
        path.c_str());
    (void)env.removePath(path);
    return KPS_STATUS_SUCCESS;
  }
  bool found = false;
  const std::string status = journalStatus(db, sync.uid, found);
  log::warn("Recovering the interrupted sync %s into %s (journal: %s)", sync.uid.c_str(),
            destination.c_str(), found ? status.c_str() : "none");
  if (status == kJournalStatusSuccess) {
    // Committed: only the backups were left to delete.
    for (const RecordedStep& step : sync.steps) {
      for (const auto& entry : step.backups) {
        if (presentPath(env, entry.second) && env.removeTreeBelow(destination, entry.second) != 0) {
          log::error("Backup %s not deleted", entry.second.c_str());
        }
      }
    }
  } else if (status != kJournalStatusFail) {
    const KPSStatus undone = undoSteps(destination, sync, env);
    if (undone != KPS_STATUS_SUCCESS) return undone;
    if (found) markSyncFailed(db, sync.uid);
  }
  if (env.removePath(path) != 0) log::error("Step file %s not removed", path.c_str());
  return KPS_STATUS_SUCCESS;
}

class Merge {
 public:
  Merge(std::string source, std::string destination, const SyncOptions& options, bool marker,
        platform::Env& env)
      : source_(std::move(source)),
        destination_(std::move(destination)),
        options_(options),
        marker_(marker),
        env_(env) {}
  KPSStatus run();

 private:
  KPSStatus checkRows(std::vector<PackageRecordMap>& rows);
  KPSStatus verifyPackages(const std::vector<PackageRecordMap>& rows);
  KPSStatus mergePackage(const PackageRecordMap& row, const PackageInstallationInfo* verified);

  const std::string source_;
  const std::string destination_;
  const SyncOptions options_;
  const bool marker_;
  platform::Env& env_;
  SourceSnapshot snapshot_{env_};  // outlives the connection to its copy of the source's kps.db
  KPSSqlite sourceDb_;
  KPSSqlite destinationDb_;
  SyncBackupList backups_;
  SyncStepLog steps_;
  std::vector<std::string> installedKpsx_;  // install modifiers to run again after a roll-back
  std::vector<std::unique_ptr<PackageInstallationInfo>> verified_;  // per row, when privileged
  std::string info_;
};

// Every row is checked before anything is touched.
KPSStatus Merge::checkRows(std::vector<PackageRecordMap>& rows) {
  ResultSet result(kRecordPackageId, kRecordName, kRecordVersion, kRecordTargetLocation,
                   static_cast<const char*>(nullptr));
  if (!sourceDb_.getResultSetWithMapFromTableUnordered({}, kEquals, kAnd,
                                                       schema::kPackageInstInfoTable, &result)) {
    log::fatal("Error Failed to get data from database ...");
    return KPS_STATUS_ERROR;
  }
  for (int i = 0; i < result.getRowCount(); ++i) {
    PackageRecordMap row;
    std::string folder;
    if (!result.getRowAsMap(i, row) || !isPlainPackageName(row[kRecordName]) ||
        !packageFolderInSet(source_, row[kRecordTargetLocation], "Syncing from", folder) ||
        !packageFolderInSet(destination_, row[kRecordTargetLocation], "Syncing into", folder)) {
      log::fatal("Error the source row of package %s is refused; nothing is synced",
                 row[kRecordPackageId].c_str());
      return KPS_STATUS_ERROR;
    }
    rows.push_back(row);
  }
  return KPS_STATUS_SUCCESS;
}

// Every package of a privileged sync is verified before anything is changed.
KPSStatus Merge::verifyPackages(const std::vector<PackageRecordMap>& rows) {
  for (const PackageRecordMap& row : rows) {
    auto package = std::make_unique<PackageInstallationInfo>();
    if (!verifiedSourcePackage(snapshot_, row, *package)) {
      log::error("Package %s (%s) fails its signature check; nothing is synced",
                 row.at(kRecordName).c_str(), row.at(kRecordPackageId).c_str());
      return KPS_STATUS_SIGNATURE_VALIDATION_FAILED;
    }
    verified_.push_back(std::move(package));
  }
  return KPS_STATUS_SUCCESS;
}

KPSStatus Merge::mergePackage(const PackageRecordMap& row,
                              const PackageInstallationInfo* verified) {
  const std::string& id = row.at(kRecordPackageId);
  log::debug("sync srcPkgid %s ...", id.c_str());
  int replacedCount = 0;
  if (!destinationDb_.getNumberOfRowsWithMapInTable(
          {{"old_packageid", id}}, schema::kPackageUpgradeInfoTable, &replacedCount)) {
    log::fatal("Error Ingetting old package row count.");
    log::fatal("Error in validating the newer package installed...");
    return KPS_STATUS_ERROR;
  }
  if (replacedCount > 0) return KPS_STATUS_SUCCESS;  // the destination holds its replacement

  const std::string sourcePackage = joined(source_, row.at(kRecordTargetLocation));
  PackageRecordMap record;
  (void)getPackageRecordMap(record);  // always true
  // A privileged sync takes every row from the verified installation file.
  const std::string& version = verified != nullptr ? verified->version : row.at(kRecordVersion);
  info_ += "(" + row.at(kRecordName) + ", " + version + ", " + id + ") ";
  KPSStatus status = verified != nullptr
                         ? replaceWithPackageRecords(*verified, destinationDb_, record)
                         : deleteAndInsertRecords(id, row, sourceDb_, destinationDb_, record);
  if (status != KPS_STATUS_SUCCESS) {
    log::debug("FAILED TO INSERT NEW N DELETE OLD RECORDS\n");
    return status;
  }
  steps_.subject = id;
  crashPoint(kCrashSyncAfterRows, id);
  const std::string newFolder = joined(destination_, row.at(kRecordTargetLocation));
  std::string oldFolder;
  std::string oldKpsx;
  if (!record[kRecordPackageId].empty()) {
    if (!isPlainPackageName(record[kRecordName]) ||
        !packageFolderInSet(destination_, record[kRecordTargetLocation], "Replacing", oldFolder)) {
      log::fatal("Error the destination row of package %s is refused",
                 record[kRecordPackageId].c_str());
      return KPS_STATUS_ERROR;
    }
    oldKpsx = findInstalledKpsx(oldFolder, record[kRecordName]);
  }
  const bool uninstalls = !oldKpsx.empty() && exists(oldKpsx);
  if (!steps_.step(newFolder, oldFolder, uninstalls ? oldKpsx : std::string())) {
    return KPS_STATUS_BACKUP_FAILED;
  }
  if (uninstalls) {
    (void)executeModifier(oldKpsx, true, true, env_);  // its result is not used
    installedKpsx_.push_back(oldKpsx);
  }
  crashPoint(kCrashSyncAfterUninstallModifier, id);
  status = kpscopy(sourcePackage, newFolder, oldFolder, destination_, backups_, marker_, env_,
                   verified, &steps_);
  if (status != KPS_STATUS_SUCCESS) {
    log::debug("FAILED TO KPSCOPY\n");
    return status;
  }
  const std::string newKpsx = findInstalledKpsx(newFolder, row.at(kRecordName));
  if (!newKpsx.empty() && exists(newKpsx)) (void)executeModifier(newKpsx, false, true, env_);
  crashPoint(kCrashSyncAfterInstallModifier, id);
  return KPS_STATUS_SUCCESS;
}

KPSStatus Merge::run() {
  sourceDb_.setUntrustedFile(true);
  std::string sourceDbPath = joined(source_, kDbName);
  if (options_.privileged) {
    // The source's database is read from a bounded private copy: nothing the user does to the
    // file (a FIFO, a link, a hot journal beside it) reaches the open.
    if (!snapshot_.open(source_, destination_)) return KPS_STATUS_ERROR;
    sourceDbPath = joined(snapshot_.folder(), kDbName);
    const int error = snapshot_.copy(kDbName, sourceDbPath, kMaxDatabaseBytes);
    if (error != 0) {
      log::fatal("Error the source kps.db is not a regular file that can be copied: %s",
                 error == EINVAL ? "not a regular file" : std::strerror(error));
      return KPS_STATUS_DATABASE_UNUSABLE;
    }
  }
  if (!sourceDb_.initWithDBPath(sourceDbPath.c_str(), true, "")) {
    log::fatal("Error Failed to init src kps db ...");
    return KPS_STATUS_DATABASE_UNUSABLE;
  }
  std::vector<PackageRecordMap> rows;
  KPSStatus status = checkRows(rows);
  if (status != KPS_STATUS_SUCCESS) return status;
  if (!destinationDb_.initWithDBPath(joined(destination_, kDbName).c_str(), false, "")) {
    log::fatal("Error Failed to init dest kps db ...");
    return KPS_STATUS_DATABASE_UNUSABLE;
  }

  // What an earlier merge killed on the way left is finished or undone before anything else.
  status = recoverSync(destination_, destinationDb_, env_, snapshot_.folder());
  if (status != KPS_STATUS_SUCCESS) return status;
  if (options_.privileged) {
    status = verifyPackages(rows);
    if (status != KPS_STATUS_SUCCESS) return status;
  }

  JournalRecord journal(kSyncJournalName, kSyncJournalName, InstallMode::Sync, kSyncJournalName,
                        "{ }");
  (void)journal.commit(&destinationDb_, kJournalStatusTry);
  info_ = "{ ";
  if (!steps_.create(destination_, journal.columns().at("uid"))) {
    (void)journal.commit(&destinationDb_, kJournalStatusFail);
    steps_.finish();
    return KPS_STATUS_ERROR;
  }
  crashPoint(kCrashSyncAfterJournalRow, "");
  if (!destinationDb_.beginTransaction(kSyncTransactionName)) {
    (void)journal.commit(&destinationDb_, kJournalStatusFail);
    steps_.finish();
    return KPS_STATUS_ERROR;
  }
  log::trace("BEGIN Transaction\n");
  crashPoint(kCrashSyncAfterBegin, "");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    status = mergePackage(rows[i], options_.privileged ? verified_[i].get() : nullptr);
    if (status != KPS_STATUS_SUCCESS) break;
  }
  info_ += " }";
  if (status == KPS_STATUS_SUCCESS) {
    // The row turns "success" with the rows themselves: a kill after the commit leaves a row that
    // says so (and one before it a row that still says "try").
    (void)journal.commitWithInfo(&destinationDb_, kJournalStatusSuccess, info_);
    if (!destinationDb_.endTransaction(kSyncTransactionName)) status = KPS_STATUS_ERROR;
  }
  if (status == KPS_STATUS_SUCCESS) {
    crashPoint(kCrashSyncAfterCommit, "");
    (void)deleteBackupFolders(destination_, backups_, env_);
    crashPoint(kCrashSyncAfterBackupsDeleted, "");
    (void)journal.commitWithInfo(&destinationDb_, kJournalStatusSuccess, info_);
    crashPoint(kCrashSyncAfterJournalDone, "");
    steps_.finish();
    return KPS_STATUS_SUCCESS;
  }
  log::trace("rollbackFolders ...");
  rollbackFolders(destination_, backups_, env_);
  if (!rollbackIfOpen(destinationDb_, kSyncTransactionName)) {
    log::error("Error Failed RollBack transaction");
  }
  // The restored packages were deregistered by their uninstall modifiers: register them again.
  for (auto it = installedKpsx_.rbegin(); it != installedKpsx_.rend(); ++it) {
    if (exists(*it)) (void)executeModifier(*it, false, true, env_);
  }
  (void)journal.commitWithInfo(&destinationDb_, kJournalStatusFail, info_);
  steps_.finish();
  return status;
}

}  // namespace

bool isTrustedZQUMarkerPresent() {
  std::string temp;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kTempFolder, temp)) return false;
  struct stat info {};
  if (::lstat(joined(temp, kMarkerName).c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    log::warn("Marker file %s is ignored: it is not root's alone", kMarkerName);
    return false;
  }
  return true;
}

SyncStepLog::~SyncStepLog() {
  if (fd_ >= 0) (void)::close(fd_);
}

bool SyncStepLog::create(const std::string& destination, const std::string& uid) {
  path_ = joined(destination, kSyncStepFileName);
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    log::error("The step file %s cannot be replaced: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    log::error("The step file %s cannot be made: %s", path_.c_str(), std::strerror(errno));
    return false;
  }
  return append({"sync", uid});
}

bool SyncStepLog::step(const std::string& newFolder, const std::string& oldFolder,
                       const std::string& uninstalledKpsx) {
  return append({"S", newFolder, oldFolder, uninstalledKpsx});
}

bool SyncStepLog::backup(const std::string& origin, const std::string& backupPath) {
  return backupPath.empty() || append({"B", origin, backupPath});
}

bool SyncStepLog::creating(const std::string& newFolder) { return append({"C", newFolder}); }

void SyncStepLog::finish() {
  if (fd_ < 0) return;
  (void)::close(fd_);
  fd_ = -1;
  if (::unlink(path_.c_str()) != 0) log::error("Step file %s not removed", path_.c_str());
}

bool SyncStepLog::append(const std::vector<std::string>& fields) {
  if (fd_ < 0) return false;
  std::string text;
  for (const std::string& field : fields) {
    if (field.find_first_of("\t\n") != std::string::npos) {
      log::error("The sync step on '%s' cannot be recorded", field.c_str());
      return false;
    }
    text += (text.empty() ? "" : "\t") + field;
  }
  text += "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      log::error("The step file %s cannot be written: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return ::fdatasync(fd_) == 0;
}

KPSStatus recoverInterruptedSync(const std::string& destination, platform::Env& env) {
  const std::string real = resolved(destination);
  if (real.empty()) return KPS_STATUS_SUCCESS;  // no folder: nothing was left
  // Most folders have no step file: no connection is opened for them.
  struct stat info {};
  if (::lstat(joined(real, kSyncStepFileName).c_str(), &info) != 0 ||
      !exists(joined(real, kDbName))) {
    return KPS_STATUS_SUCCESS;
  }
  KPSSqlite db;
  if (!db.initWithDBPath(joined(real, kDbName).c_str(), false, "")) {
    return KPS_STATUS_DATABASE_UNUSABLE;
  }
  return recoverSync(real, db, env);
}

KPSStatus kpscopy(const std::string& sourcePackageFolder, const std::string& newFolder,
                  const std::string& oldFolder, const std::string& base, SyncBackupList& backups,
                  bool marker, platform::Env& env, const PackageInstallationInfo* verified,
                  SyncStepLog* steps) {
  log::trace("kpscopy oldABSTargetPath %s ", oldFolder.c_str());
  log::trace("kpscopy newABSTargetPath %s ", newFolder.c_str());
  const std::string subject = steps != nullptr ? steps->subject : std::string();
  // With a step file, the backup's name is recorded before the move (and again should the move
  // have chosen another); false when the folder is still where it was.
  const auto backUp = [&](const std::string& folder, std::string& out) {
    if (steps == nullptr || !presentPath(env, folder)) {
      return utilBackupFolder(folder, out, false, false, env);
    }
    const std::string expected = expectedHiddenBackup(folder, env);
    if (expected.empty() || !steps->backup(folder, expected) ||
        !utilBackupFolder(folder, out, false, false, env)) {
      return false;
    }
    if (out == expected || steps->backup(folder, out)) return true;
    if (!utilRestoreFolder(out, folder, env)) log::fatal("Error Failed to Restore Backup");
    out.clear();
    return false;
  };
  std::string backup;
  if (!oldFolder.empty() && !backUp(oldFolder, backup)) {
    log::fatal("ERROR Unable to construct Assets Path: '%s'", oldFolder.c_str());
    return KPS_STATUS_BACKUP_FAILED;
  }
  // Whatever else occupies the new folder is kept aside too: a roll-back deletes the new folder.
  std::string newFolderBackup;
  if (newFolder != oldFolder && !backUp(newFolder, newFolderBackup)) {
    log::fatal("ERROR Unable to construct Assets Path: '%s'", newFolder.c_str());
    if (!backup.empty() && !utilRestoreFolder(backup, oldFolder, env)) {
      log::fatal("Error Failed to Restore Backup");
    }
    return KPS_STATUS_BACKUP_FAILED;
  }
  if (steps != nullptr && !steps->creating(newFolder)) {
    if (!newFolderBackup.empty() && !utilRestoreFolder(newFolderBackup, newFolder, env)) {
      log::fatal("Error Failed to Restore Backup");
    }
    if (!backup.empty() && !utilRestoreFolder(backup, oldFolder, env)) {
      log::fatal("Error Failed to Restore Backup");
    }
    return KPS_STATUS_BACKUP_FAILED;
  }
  crashPoint(kCrashSyncAfterBackup, subject);
  KPSStatus status = KPS_STATUS_SUCCESS;
  if (!ruxe::FileUtils::createFolder(newFolder, marker)) {
    log::fatal("ERROR Failed to create dir path: '%s'", newFolder.c_str());
    status = KPS_STATUS_FOLDER_NOT_CREATED;
  } else {
    crashPoint(kCrashSyncAfterFolderCreated, subject);
    if (verified != nullptr) {
      status = placeVerifiedPackage(*verified, newFolder, env);
    } else if (!utilCopySrcFolderToDstFolder(sourcePackageFolder, newFolder, env)) {
      status = KPS_STATUS_COPY_FAILED;
    }
  }
  if (status != KPS_STATUS_SUCCESS) {
    log::fatal("Error Failed to extract assets...");
    if (env.removeTreeBelow(base, newFolder) != 0) {
      log::fatal("Error Failed to remove the Package copied");
    }
    if (!newFolderBackup.empty() && !utilRestoreFolder(newFolderBackup, newFolder, env)) {
      log::fatal("Error Failed to Restore Backup");
    }
    if (!backup.empty() && !utilRestoreFolder(backup, oldFolder, env)) {
      log::fatal("Error Failed to Restore Backup");
    }
    return status;
  }
  backups.push_back({newFolder, backup, oldFolder, newFolderBackup});
  log::trace("INSERT IN BACKUP LIST\n");
  crashPoint(kCrashSyncAfterCopy, subject);
  return KPS_STATUS_SUCCESS;
}

void rollbackFolders(const std::string& base, const SyncBackupList& backups, platform::Env& env) {
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    log::trace("delete Folders ... %s", it->newFolder.c_str());
    (void)env.removeTreeBelow(base, it->newFolder);
    const std::pair<const std::string*, const std::string*> restores[] = {
        {&it->newFolderBackup, &it->newFolder}, {&it->backup, &it->oldFolder}};
    for (const auto& [backup, origin] : restores) {
      if (backup->empty()) continue;
      log::trace("utilRestoreFolder ... %s -> %s ", backup->c_str(), origin->c_str());
      if (!utilRestoreFolder(*backup, *origin, env)) {
        log::error("Failed to restore %s from %s", origin->c_str(), backup->c_str());
      }
    }
  }
}

bool deleteBackupFolders(const std::string& base, const SyncBackupList& backups,
                         platform::Env& env) {
  log::trace("deleteBackupFolders ...");
  bool all = true;
  for (const SyncBackupStep& step : backups) {
    for (const std::string* backup : {&step.backup, &step.newFolderBackup}) {
      if (backup->empty()) continue;
      log::trace("delete Folders ... %s", backup->c_str());
      all = env.removeTreeBelow(base, *backup) == 0 && all;
    }
  }
  return all;
}

KPSStatus syncFromPathToPath(const char* sourcePath, const char* destinationPath,
                             const SyncOptions& options, platform::Env& env) {
  Logger::getInstance()->setVerbosity(kInfoVerbosity, kVerbosityCategory, nullptr);
  log::info("Entered into kps_syncFromPathToPath (SrcPath:%s) (DestPath:%s)",
            sourcePath != nullptr ? sourcePath : "(null)",
            destinationPath != nullptr ? destinationPath : "(null)");
  if (sourcePath == nullptr || destinationPath == nullptr || *sourcePath == '\0' ||
      *destinationPath == '\0') {
    log::fatal("Error Invalid Arguments ...");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  std::string source = sourcePath;
  std::string destination = destinationPath;
  (void)ruxe::FileUtils::normalizePath(source);
  (void)ruxe::FileUtils::normalizePath(destination);
  if (source == destination) {
    log::fatal("Error kps_syncFromPathToPath Source path and destination path can't be same.");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  const UpdateFlagScope flag;
  if (!exists(joined(source, kDbName))) {
    log::fatal("Error Source KPS Doesnot exits.");
    return KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  const bool destinationExisted = exists(destination);
  if (!ruxe::FileUtils::createFolder(destination, false)) {
    log::fatal("Error Dest Doesnot exits. Failed to create the destination path.");
    return KPS_STATUS_FOLDER_NOT_CREATED;
  }
  // One writer in the destination, from before its journal is looked at to the end.
  FolderLock folderLock;
  KPSStatus status = folderLock.acquire(destination);
  if (status != KPS_STATUS_SUCCESS) return status;
  status = repairKPSJournal(destination);
  if (status != KPS_STATUS_SUCCESS) {
    log::error("Failed to hanlde corruption in SFZ Path");
    return status;
  }
  const bool marker = isTrustedZQUMarkerPresent();
  const std::string realSource = resolved(source);
  const std::string realDestination = resolved(destination);
  if (realSource.empty() || realDestination.empty() || realSource == realDestination ||
      inside(realSource, realDestination) || inside(realDestination, realSource)) {
    if (!destinationExisted) {
      // Only the folder made here, empty but for its lock file.
      (void)env.removePath(joined(destination, kFolderLockFileName));
      (void)env.removePath(destination);
    }
    log::fatal("Error kps_syncFromPathToPath Source path and destination path can't be same.");
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  // Resolved paths from here: a link swapped in later cannot redirect the sync.
  source = realSource;
  destination = realDestination;

  // Root never runs or places what another user could have changed: such a source is synced as
  // the common-files sync does it, every package verified.
  SyncOptions effective = options;
  if (!effective.privileged && env.effectiveUserId() == 0 && !isTreeOwnersAlone(source, 0)) {
    log::warn("The source %s is not root's alone: every package of it is verified", source.c_str());
    effective.privileged = true;
  }

  // A privileged sync always merges, so that every package is verified on its own.
  if (!exists(joined(destination, kDbName)) && !effective.privileged) {
    status = copyWholeFolder(source, destination, env);
    if (status != KPS_STATUS_SUCCESS) return endSync(status);
    KPSLibraryRef* ref = nullptr;
    status = createKPSInstance(&ref, destination.c_str(), false, "");
    if (status == KPS_STATUS_SUCCESS) {
      status =
          kps_executeInstallModifersForInstalledPackages(false, ref, KPS_PATH_TYPE_CUSTOM, env);
      (void)freeLibraryRef(&ref);
    }
    if (status != KPS_STATUS_SUCCESS) {
      log::error("Some error occurred while executing modifiers. Error (kps_status) : %d", status);
    }
    return endSync(status);
  }
  Merge merge(source, destination, effective, marker, env);
  return endSync(merge.run());
}

}  // namespace kps
