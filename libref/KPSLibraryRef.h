#pragma once
// KPSLibraryRef: the handle a client holds on one package-database folder, and the operations
// that create, check, reopen and free references.
//
// A reference owns its kps.db connection, its installed-package map (loaded once, at creation),
// the texts its getters handed out and, while a workflow installs through it, may carry an
// attached package set. The set is owned by the workflow's application description alone: the
// reference never deletes it (freeing a reference only detaches it), and the application must
// outlive the attachment. A reference is valid exactly while it is registered as live and its self
// pointer points at itself: the self pointer is set as the last step of a successful creation and
// cleared first when it is freed.
//
// Thread rule: a reference is used by one thread at a time (its lists grow without a lock); the
// registry of live references is guarded by its own mutex.

#include <map>
#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "database/KPSSqlite.h"
#include "model/InstalledPackages.h"
#include "model/KPSPathType.h"
#include "model/PackageInfo.h"

namespace kps {
class PackageSetInstallationInfo;
}  // namespace kps

struct KPSLibraryRef {
  KPSLibraryRef();
  ~KPSLibraryRef();
  KPSLibraryRef(const KPSLibraryRef&) = delete;
  KPSLibraryRef& operator=(const KPSLibraryRef&) = delete;

  // Null until creation has succeeded, then this reference's own address.
  KPSLibraryRef* self = nullptr;
  kps::KPSPathType pathType = kps::KPS_PATH_TYPE_CUSTOM;
  // The path type the update driver's set had before it was staged; only that driver uses it.
  std::uint32_t setPathType = kps::KPS_PATH_TYPE_CUSTOM;
  // The folder the reference was created on, normalised.
  std::string folder;
  // malloc'ed texts handed out by the getters, in the order handed out; freed with the reference.
  std::vector<char*> handedOutStrings;
  // package_installation_info rows at creation, by package name.
  std::map<std::string, kps::PackageInfo> installedPackages;
  kps::KPSSqlite db;
  // The package set a workflow installs through this reference, or null; not owned.
  kps::PackageSetInstallationInfo* packageSet = nullptr;
};

namespace kps {

// File names inside a reference's folder.
inline constexpr const char* kDatabaseFileName = "kps.db";
inline constexpr const char* kJournalFileName = "kps.db-journal";
// Marker in the temporary folder that makes a path-type-0 creation reset folder modes.
inline constexpr const char* kZquMarkerFileName = "zquap.txt";

// Creates a reference on a folder: repairs a leftover journal, creates the folder, opens or
// creates kps.db (read-only or read-write) and loads the installed packages. 0 with *out set;
// otherwise *out is null and the status is 44, 62, 64 or that of repairKPSJournal.
[[nodiscard]] KPSStatus createKPSInstance(KPSLibraryRef** out, const char* folder, bool readOnly,
                                          const std::string& applicationVersion);

// Creates a read-write reference on the folder of a path type (path is used by type 3 only) and
// records the type. 3 for type 3 without a path and for a type above 3; 1 for an unresolved
// folder; 44 when the common folder cannot be made; otherwise as createKPSInstance.
[[nodiscard]] KPSStatus kps_createLibraryRefWithType(KPSLibraryRef** out, KPSPathType type,
                                                     const char* path,
                                                     const std::string& applicationVersion);

// True when the reference is live and its self pointer points at it; logs why not.
[[nodiscard]] bool isValidLibraryRef(const KPSLibraryRef* ref);

// Leaves a kps.db-journal of a live writer alone; otherwise lets SQLite roll a leftover journal
// back by opening the folder's kps.db read-write, and deletes a journal that is still there
// (one SQLite ignored, or one beside a file that is no database) while holding the database's
// write lock. Other open failures keep the journal. 0, or 64 when it cannot be deleted.
[[nodiscard]] KPSStatus repairKPSJournal(const std::string& folder);

// Reopen / close the reference's connection and that of the attached set's merge location.
[[nodiscard]] bool openKPSDB(KPSLibraryRef* ref);
[[nodiscard]] bool closeKPSDB(KPSLibraryRef* ref);

// The body of kps_freeLibraryRef: closes the connections, detaches the set (never deleting it),
// releases the handed-out texts and the reference and sets *ref to null. 0, or 2 for a null or
// invalid reference (nothing is released then).
[[nodiscard]] KPSStatus freeLibraryRef(KPSLibraryRef** ref);

// Frees each reference up to the null entry (detaching its set first), then the array itself
// (delete[]); array is null afterwards. 0, or 1 when one or more could not be freed.
[[nodiscard]] KPSStatus freeLibraryRefArray(KPSLibraryRef**& array);

// True when the marker file exists in the temporary folder.
[[nodiscard]] bool isZQUMarkerFilePresent();

// The status, after flushing the log.
KPSStatus returnKPSStatus(KPSStatus status);
inline bool isKPSFailure(KPSStatus status) { return status != KPS_STATUS_SUCCESS; }
inline bool isKPSSuccess(KPSStatus status) { return status == KPS_STATUS_SUCCESS; }

// Appends a malloc'ed copy of text to the reference's handed-out strings. Null when memory ran
// out (logged).
char* handOutString(KPSLibraryRef* ref, const std::string& text);
// A malloc'ed copy of text for the client (released with kps_freeString). Null when memory ran
// out (logged).
char* copyForClient(const std::string& text);

}  // namespace kps
