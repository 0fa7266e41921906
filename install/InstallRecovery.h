#pragma once
// Recovery of package installations that a killed process left unfinished. The install workflow
// writes a journal row "try" before it touches a package and "success" or "fail" after; a row
// still "try" means the process ended in between. What the package's rows and its leftover
// backup say then decides, package by package:
// - the rows hold the version the "try" row names (the transaction committed): the installation
//   is finished: the backup the run recorded is deleted, the row becomes "success";
// - otherwise (SQLite rolled the transaction back): the backup the run recorded, when it is
//   there, is the old version, so the folder the killed run placed is deleted and the backup moved
//   back into its place; a package that had no rows and no backup gets its half-placed folder
//   moved aside under ".<name>_interrupted<N>", recorded, and deleted once the package is in
//   place again (deleteSetAsideFolders); the row becomes "fail";
// - a package whose folder neither its rows nor the set being installed locate: nothing is
//   touched and the row stays "try", for a later run whose set names the package again.
// A backup is known only by the path its run recorded before making it (a journal row, see
// recordKeptFolder): no other folder, whatever its name, is ever deleted or moved back, and a
// recorded path is used only when it names a backup of the package's folder inside the set
// folder. Run before a new installation of the set backs up the same folders again.
//
// Used by the install workflow for each reference before anything else, with the folder's lock
// held (FolderLock.h): a "try" row is never a live run's. Runs on the caller's
// thread; the reference's database must not be inside a transaction.

#include <string>

#include "core/KPSStatus.h"
#include "libref/Journal.h"
#include "libref/KPSLibraryRef.h"
#include "platform/Env.h"

namespace kps {

// Journal rows that record a folder the engine moves aside, each written ("try") before the move:
// pkg_name the package, pkg_id the uid of the package's own row, action "None", pkg_type the
// kind, info the folder's path. A backup's row goes once the backup is deleted or back in its
// place (or is left where it is, logged); a folder set aside keeps its row ("success" once moved)
// until the folder is deleted. A finished installation leaves no such row.
inline constexpr const char* kKeptFolderBackup = "backup";  // the replaced version, "<f>_bkp<N>"
inline constexpr const char* kKeptFolderAside = "aside";    // ".<f>_interrupted<N>"

// The record of a folder moved aside for the package whose row has the uid ownerUid; not yet
// written.
[[nodiscard]] JournalRecord recordKeptFolder(const std::string& name, const std::string& ownerUid,
                                             const char* kind, const std::string& path);

// Removes a written record from the journal (its folder is gone or back in its place).
void forgetKeptFolder(KPSSqlite& db, const JournalRecord& record);

// Deletes every folder recovery set aside for the package name in ref's set folder and removes
// their rows: called once the package is in place.
void deleteSetAsideFolders(KPSLibraryRef* ref, const std::string& name,
                           platform::Env& env = platform::defaultEnv());

// The set folder of ref (its set's install path, else its folder) is recovered. 0 when nothing
// was left or all of it was recovered; 50 when a leftover backup could not be put back (it is
// left where it is, and nothing may install over it); 61 when the journal could not be read.
[[nodiscard]] KPSStatus recoverInterruptedInstallations(
    KPSLibraryRef* ref, platform::Env& env = platform::defaultEnv());

}  // namespace kps
