#pragma once
// Recovery of package installations that a killed process left unfinished. The install workflow
// writes a journal row "try" before it touches a package and "success" or "fail" after; a row
// still "try" means the process ended in between. What the package's rows and its leftover
// backup say then decides, package by package:
// - the rows hold the version the "try" row names (the transaction committed): the installation
//   is finished: the leftover backups of the package's folder are deleted, the row becomes
//   "success";
// - otherwise (SQLite rolled the transaction back): a leftover backup "<folder>_bkp<N>" is the
//   old version, so the folder the killed run placed is deleted and the newest backup moved back
//   into its place; a package that had no rows and no backup gets its half-placed folder moved
//   aside under ".<name>_interrupted<N>" (kept, never deleted here); the row becomes "fail";
// - a package whose folder neither its rows nor the set being installed locate: nothing is
//   touched and the row stays "try", for a later run whose set names the package again.
// Run before a new installation of the set would back up (and so delete the older backups of)
// the same folders.
//
// Used by the install workflow for each reference before anything else, with the folder's lock
// held (FolderLock.h): a "try" row is never a live run's. Runs on the caller's
// thread; the reference's database must not be inside a transaction.

#include "core/KPSStatus.h"
#include "libref/KPSLibraryRef.h"
#include "platform/Env.h"

namespace kps {

// The set folder of ref (its set's install path, else its folder) is recovered. 0 when nothing
// was left or all of it was recovered; 50 when a leftover backup could not be put back (it is
// left where it is, and nothing may install over it); 61 when the journal could not be read.
[[nodiscard]] KPSStatus recoverInterruptedInstallations(
    KPSLibraryRef* ref, platform::Env& env = platform::defaultEnv());

}  // namespace kps
