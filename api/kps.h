/*
 * Public C interface of libkps.so, the package-installation library. Its reference is docs/
 * in the source (installed in share/doc/kps): one page per group of exports, the progress
 * phases, the XML of every query, the application description, the status codes.
 *
 * Conventions:
 * - Every function returns a status code as an int: 0 is success; each declaration lists the
 *   others it returns (KPS_STATUS_... below; a function that returns nothing says so).
 * - A library reference is created with kps_createLibraryRef and freed with kps_freeLibraryRef
 *   (kps_freeLiraryRef is the same function under a second name). Every other call that takes a
 *   reference refuses one that was never created or was already freed.
 * - Texts handed out through a reference (kps_getInstalledPackagesInfo,
 *   kps_getCurrentPackagesVersion, kps_getAppletRegistrationInfo, kps_getAppletRelationshipInfo)
 *   belong to the reference: they stay readable until the reference is freed, and the client
 *   never frees them. Texts handed out by the folder-based calls (kps_getAppletAndPackageInfo,
 *   kps_getCurrentCRXVersion) and by kps_getInstallStatus belong to the client, who releases
 *   each with kps_freeString. On any status other than 0 the caller's text pointer is left as it
 *   was.
 * - The library never frees memory of the caller and keeps no pointer of the caller after a call
 *   returns, except the progress callback of a running workflow.
 * - The progress callback of a workflow runs on the thread that started the workflow.
 * - A reference must not be used from two threads at once.
 */
#ifndef KPS_PUBLIC_KPS_H
#define KPS_PUBLIC_KPS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The library version this header belongs to (also libkps.so's SONAME major: libkps.so.4). */
#define KPS_VERSION_MAJOR 4
#define KPS_VERSION_MINOR 3
#define KPS_VERSION_PATCH 0

/* Marks the exported functions (the same definition as api/KpsExport.h inside the library), so
 * that this header stands alone where it is installed. */
#ifndef KPS_EXPORT
#if defined(__GNUC__)
#define KPS_EXPORT __attribute__((visibility("default")))
#else
#define KPS_EXPORT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes. Every status an export returns is one of these (the values are fixed and only
 * ever appended to); docs/status-codes.md gives each its meaning and the exports that return it.
 * The cleaner tools, kps_selfUpdateCheck and kps_freeString answer results of their own. */
#ifndef KPS_STATUS_CODES_DEFINED
#define KPS_STATUS_CODES_DEFINED
#ifdef __cplusplus
enum KPSStatusCode : int {
#else
enum KPSStatusCode {
#endif
  KPS_STATUS_SUCCESS = 0,                       /* done */
  KPS_STATUS_ERROR = 1,                         /* general failure; the log names the step */
  KPS_STATUS_INVALID_LIBRARY_REF = 2,           /* reference never created or already freed */
  KPS_STATUS_INVALID_ARGUMENTS = 3,             /* NULL or unusable argument, name or version */
  KPS_STATUS_SIGNATURE_VALIDATION_FAILED = 4,   /* a package's signature or files do not check */
  KPS_STATUS_PACKAGE_NOT_INSTALLED = 5,         /* the package is not installed */
  KPS_STATUS_NOTHING_TO_UPDATE = 6,             /* every package is installed and current */
  KPS_STATUS_NO_PACKAGE_FOR_OS = 21,            /* no variant of a package fits this system */
  KPS_STATUS_NOT_ENOUGH_DISK_SPACE = 23,        /* not enough free space for the installation */
  KPS_STATUS_REQUIRED_FILE_MISSING = 41,        /* a description, package file or kps.db missing */
  KPS_STATUS_COPY_FAILED = 43,                  /* a copy or move failed */
  KPS_STATUS_FOLDER_NOT_CREATED = 44,           /* a folder or reference file not created */
  KPS_STATUS_ASSETS_NOT_EXTRACTED = 46,         /* a package's assets not extracted */
  KPS_STATUS_PERMISSIONS_NOT_SET = 47,          /* file permissions not set */
  KPS_STATUS_APPLICATION_INFO_UNREADABLE = 48,  /* the application description cannot be read */
  KPS_STATUS_PACKAGE_FILE_UNREADABLE = 49,      /* a package file unreadable or size not known */
  KPS_STATUS_BACKUP_FAILED = 50,                /* a backup failed */
  KPS_STATUS_DATABASE_ERROR = 61,               /* a statement on kps.db failed */
  KPS_STATUS_DATABASE_UNUSABLE = 62,            /* kps.db unusable or its journal still there */
  KPS_STATUS_STAGED_DATABASE_NOT_CLOSED = 63,   /* the staged kps.db could not be closed */
  KPS_STATUS_CORRUPT_DATABASE = 64,             /* kps.db corrupt or its journal not deletable */
  KPS_STATUS_RELATIONSHIP_FILTER_REFUSED = 65,  /* applet relationship filter not accepted */
  KPS_STATUS_TYPE_FILTER_REFUSED = 66,          /* applet type filter not accepted */
  KPS_STATUS_ANOTHER_INSTALLATION_RUNNING = 81, /* another installation runs (any process) */
  KPS_STATUS_INSTALLER_INSTANCE_RUNNING = 82,   /* the installer application runs elsewhere */
  KPS_STATUS_NOTIFIERS_NOT_ENDED = 85,          /* the notifiers did not end */
  KPS_STATUS_DESKTOP_APP_RUNNING = 86,          /* the desktop application still runs */
  KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT = 89, /* the application or a modifier did not quit */
  KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED = 101,  /* a package folder not deleted */
  KPS_STATUS_LIBRARY_REF_NOT_FREED = 102,       /* a library reference not freed */
  KPS_STATUS_DOWNLOAD_FAILED = 201,             /* a download not started or failed otherwise */
  KPS_STATUS_DOWNLOAD_EXTRACTION_FAILED = 202,  /* a downloaded package not extracted */
  KPS_STATUS_ASSET_SIGNER_REFUSED = 203,        /* a downloaded asset not signed by the maker */
  KPS_STATUS_DOWNLOAD_FILE_ERROR = 204,         /* file-system error in the download folder */
  KPS_STATUS_SEGMENT_VALIDATION_FAILED = 205,   /* downloaded data failed its check */
  KPS_STATUS_SERVER_UNREACHABLE = 206,          /* the content server cannot be reached */
  KPS_STATUS_CONNECTION_FAILED = 207,           /* the connection failed or timed out */
  KPS_STATUS_DOWNLOAD_DISK_FULL = 208,          /* the disk is full */
  KPS_STATUS_DOWNLOAD_ACCESS_DENIED = 209,      /* the download folder is not accessible */
  KPS_STATUS_RANGE_NOT_SUPPORTED = 210,         /* the server does not serve the part asked for */
  KPS_STATUS_DOWNLOAD_REFUSED = 211,            /* the download engine refused the request */
  KPS_STATUS_PROXY_CREDENTIALS_NEEDED = 212,    /* the proxy asks for a user name and password */
  KPS_STATUS_DOWNLOAD_NOT_INITIALISED = 213,    /* the download engine was not initialised */
  KPS_STATUS_DOWNLOAD_DATA_UNUSABLE = 214,      /* manifest or validation data unusable */
  KPS_STATUS_CANCELLED = 215                    /* cancelled by the progress callback */
};
#endif /* KPS_STATUS_CODES_DEFINED */

/* The name of a status ("KPS_STATUS_CONNECTION_FAILED"), "KPS_STATUS_UNKNOWN" for other values;
 * kps_statusMeaning gives its one-line meaning. Both texts are static. */
static inline const char* kps_statusName(int status) {
  switch (status) {
    case KPS_STATUS_SUCCESS: return "KPS_STATUS_SUCCESS";
    case KPS_STATUS_ERROR: return "KPS_STATUS_ERROR";
    case KPS_STATUS_INVALID_LIBRARY_REF: return "KPS_STATUS_INVALID_LIBRARY_REF";
    case KPS_STATUS_INVALID_ARGUMENTS: return "KPS_STATUS_INVALID_ARGUMENTS";
    case KPS_STATUS_SIGNATURE_VALIDATION_FAILED: return "KPS_STATUS_SIGNATURE_VALIDATION_FAILED";
    case KPS_STATUS_PACKAGE_NOT_INSTALLED: return "KPS_STATUS_PACKAGE_NOT_INSTALLED";
    case KPS_STATUS_NOTHING_TO_UPDATE: return "KPS_STATUS_NOTHING_TO_UPDATE";
    case KPS_STATUS_NO_PACKAGE_FOR_OS: return "KPS_STATUS_NO_PACKAGE_FOR_OS";
    case KPS_STATUS_NOT_ENOUGH_DISK_SPACE: return "KPS_STATUS_NOT_ENOUGH_DISK_SPACE";
    case KPS_STATUS_REQUIRED_FILE_MISSING: return "KPS_STATUS_REQUIRED_FILE_MISSING";
    case KPS_STATUS_COPY_FAILED: return "KPS_STATUS_COPY_FAILED";
    case KPS_STATUS_FOLDER_NOT_CREATED: return "KPS_STATUS_FOLDER_NOT_CREATED";
    case KPS_STATUS_ASSETS_NOT_EXTRACTED: return "KPS_STATUS_ASSETS_NOT_EXTRACTED";
    case KPS_STATUS_PERMISSIONS_NOT_SET: return "KPS_STATUS_PERMISSIONS_NOT_SET";
    case KPS_STATUS_APPLICATION_INFO_UNREADABLE: return "KPS_STATUS_APPLICATION_INFO_UNREADABLE";
    case KPS_STATUS_PACKAGE_FILE_UNREADABLE: return "KPS_STATUS_PACKAGE_FILE_UNREADABLE";
    case KPS_STATUS_BACKUP_FAILED: return "KPS_STATUS_BACKUP_FAILED";
    case KPS_STATUS_DATABASE_ERROR: return "KPS_STATUS_DATABASE_ERROR";
    case KPS_STATUS_DATABASE_UNUSABLE: return "KPS_STATUS_DATABASE_UNUSABLE";
    case KPS_STATUS_STAGED_DATABASE_NOT_CLOSED: return "KPS_STATUS_STAGED_DATABASE_NOT_CLOSED";
    case KPS_STATUS_CORRUPT_DATABASE: return "KPS_STATUS_CORRUPT_DATABASE";
    case KPS_STATUS_RELATIONSHIP_FILTER_REFUSED: return "KPS_STATUS_RELATIONSHIP_FILTER_REFUSED";
    case KPS_STATUS_TYPE_FILTER_REFUSED: return "KPS_STATUS_TYPE_FILTER_REFUSED";
    case KPS_STATUS_ANOTHER_INSTALLATION_RUNNING: return "KPS_STATUS_ANOTHER_INSTALLATION_RUNNING";
    case KPS_STATUS_INSTALLER_INSTANCE_RUNNING: return "KPS_STATUS_INSTALLER_INSTANCE_RUNNING";
    case KPS_STATUS_NOTIFIERS_NOT_ENDED: return "KPS_STATUS_NOTIFIERS_NOT_ENDED";
    case KPS_STATUS_DESKTOP_APP_RUNNING: return "KPS_STATUS_DESKTOP_APP_RUNNING";
    case KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT: return "KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT";
    case KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED: return "KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED";
    case KPS_STATUS_LIBRARY_REF_NOT_FREED: return "KPS_STATUS_LIBRARY_REF_NOT_FREED";
    case KPS_STATUS_DOWNLOAD_FAILED: return "KPS_STATUS_DOWNLOAD_FAILED";
    case KPS_STATUS_DOWNLOAD_EXTRACTION_FAILED: return "KPS_STATUS_DOWNLOAD_EXTRACTION_FAILED";
    case KPS_STATUS_ASSET_SIGNER_REFUSED: return "KPS_STATUS_ASSET_SIGNER_REFUSED";
    case KPS_STATUS_DOWNLOAD_FILE_ERROR: return "KPS_STATUS_DOWNLOAD_FILE_ERROR";
    case KPS_STATUS_SEGMENT_VALIDATION_FAILED: return "KPS_STATUS_SEGMENT_VALIDATION_FAILED";
    case KPS_STATUS_SERVER_UNREACHABLE: return "KPS_STATUS_SERVER_UNREACHABLE";
    case KPS_STATUS_CONNECTION_FAILED: return "KPS_STATUS_CONNECTION_FAILED";
    case KPS_STATUS_DOWNLOAD_DISK_FULL: return "KPS_STATUS_DOWNLOAD_DISK_FULL";
    case KPS_STATUS_DOWNLOAD_ACCESS_DENIED: return "KPS_STATUS_DOWNLOAD_ACCESS_DENIED";
    case KPS_STATUS_RANGE_NOT_SUPPORTED: return "KPS_STATUS_RANGE_NOT_SUPPORTED";
    case KPS_STATUS_DOWNLOAD_REFUSED: return "KPS_STATUS_DOWNLOAD_REFUSED";
    case KPS_STATUS_PROXY_CREDENTIALS_NEEDED: return "KPS_STATUS_PROXY_CREDENTIALS_NEEDED";
    case KPS_STATUS_DOWNLOAD_NOT_INITIALISED: return "KPS_STATUS_DOWNLOAD_NOT_INITIALISED";
    case KPS_STATUS_DOWNLOAD_DATA_UNUSABLE: return "KPS_STATUS_DOWNLOAD_DATA_UNUSABLE";
    case KPS_STATUS_CANCELLED: return "KPS_STATUS_CANCELLED";
    default: return "KPS_STATUS_UNKNOWN";
  }
}

static inline const char* kps_statusMeaning(int status) {
  switch (status) {
    case KPS_STATUS_SUCCESS: return "done";
    case KPS_STATUS_ERROR: return "general failure; the log names the step";
    case KPS_STATUS_INVALID_LIBRARY_REF: return "reference never created or already freed";
    case KPS_STATUS_INVALID_ARGUMENTS: return "NULL or unusable argument, name or version";
    case KPS_STATUS_SIGNATURE_VALIDATION_FAILED:
      return "a package's signature or files do not check";
    case KPS_STATUS_PACKAGE_NOT_INSTALLED: return "the package is not installed";
    case KPS_STATUS_NOTHING_TO_UPDATE: return "every package is installed and current";
    case KPS_STATUS_NO_PACKAGE_FOR_OS: return "no variant of a package fits this system";
    case KPS_STATUS_NOT_ENOUGH_DISK_SPACE: return "not enough free space for the installation";
    case KPS_STATUS_REQUIRED_FILE_MISSING: return "a description, package file or kps.db missing";
    case KPS_STATUS_COPY_FAILED: return "a copy or move failed";
    case KPS_STATUS_FOLDER_NOT_CREATED: return "a folder or reference file not created";
    case KPS_STATUS_ASSETS_NOT_EXTRACTED: return "a package's assets not extracted";
    case KPS_STATUS_PERMISSIONS_NOT_SET: return "file permissions not set";
    case KPS_STATUS_APPLICATION_INFO_UNREADABLE:
      return "the application description cannot be read";
    case KPS_STATUS_PACKAGE_FILE_UNREADABLE: return "a package file unreadable or size not known";
    case KPS_STATUS_BACKUP_FAILED: return "a backup failed";
    case KPS_STATUS_DATABASE_ERROR: return "a statement on kps.db failed";
    case KPS_STATUS_DATABASE_UNUSABLE: return "kps.db unusable or its journal still there";
    case KPS_STATUS_STAGED_DATABASE_NOT_CLOSED: return "the staged kps.db could not be closed";
    case KPS_STATUS_CORRUPT_DATABASE: return "kps.db corrupt or its journal not deletable";
    case KPS_STATUS_RELATIONSHIP_FILTER_REFUSED: return "applet relationship filter not accepted";
    case KPS_STATUS_TYPE_FILTER_REFUSED: return "applet type filter not accepted";
    case KPS_STATUS_ANOTHER_INSTALLATION_RUNNING: return "another installation runs (any process)";
    case KPS_STATUS_INSTALLER_INSTANCE_RUNNING: return "the installer application runs elsewhere";
    case KPS_STATUS_NOTIFIERS_NOT_ENDED: return "the notifiers did not end";
    case KPS_STATUS_DESKTOP_APP_RUNNING: return "the desktop application still runs";
    case KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT:
      return "the application or a modifier did not quit";
    case KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED: return "a package folder not deleted";
    case KPS_STATUS_LIBRARY_REF_NOT_FREED: return "a library reference not freed";
    case KPS_STATUS_DOWNLOAD_FAILED: return "a download not started or failed otherwise";
    case KPS_STATUS_DOWNLOAD_EXTRACTION_FAILED: return "a downloaded package not extracted";
    case KPS_STATUS_ASSET_SIGNER_REFUSED: return "a downloaded asset not signed by the maker";
    case KPS_STATUS_DOWNLOAD_FILE_ERROR: return "file-system error in the download folder";
    case KPS_STATUS_SEGMENT_VALIDATION_FAILED: return "downloaded data failed its check";
    case KPS_STATUS_SERVER_UNREACHABLE: return "the content server cannot be reached";
    case KPS_STATUS_CONNECTION_FAILED: return "the connection failed or timed out";
    case KPS_STATUS_DOWNLOAD_DISK_FULL: return "the disk is full";
    case KPS_STATUS_DOWNLOAD_ACCESS_DENIED: return "the download folder is not accessible";
    case KPS_STATUS_RANGE_NOT_SUPPORTED: return "the server does not serve the part asked for";
    case KPS_STATUS_DOWNLOAD_REFUSED: return "the download engine refused the request";
    case KPS_STATUS_PROXY_CREDENTIALS_NEEDED: return "the proxy asks for a user name and password";
    case KPS_STATUS_DOWNLOAD_NOT_INITIALISED: return "the download engine was not initialised";
    case KPS_STATUS_DOWNLOAD_DATA_UNUSABLE: return "manifest or validation data unusable";
    case KPS_STATUS_CANCELLED: return "cancelled by the progress callback";
    default: return "unknown status";
  }
}

/* The handle on one package-database folder; opaque to clients. */
typedef struct KPSLibraryRef KPSLibraryRef;

/* The record passed to the progress callback. Field order and widths are binding (LP64). What
 * each field holds in each phase, and what each answer does: docs/workflows.md. */
typedef struct KPSProgressInfo {
  float overallPercent;  /* progress of the whole workflow, 0 to 100 */
  uint32_t phase;        /* kind of report */
  float percent;         /* progress of the current stage; -1 where not applicable */
  const char* text;      /* package set name, empty text or NULL depending on the phase */
  float itemPercent;     /* progress of the current package set */
  uint32_t status;       /* 0, or the status the report is about */
  uint8_t flag;          /* 1 in periodic download and lock-wait reports */
  char* proxyUser;       /* with status 212 the callback may point it at a user name */
  char* proxyPassword;   /* as proxyUser, for the password */
  float speed;           /* KiB per second */
  uint32_t elapsed;      /* seconds since the downloads started */
  const char* failedUrl; /* URL of a download that failed since the last report, or "" */
  uint32_t detail;       /* detail code of a phase-3 report, else 0 */
} KPSProgressInfo;

/* Answers of the progress callback (any other value goes on; docs/workflows.md per phase). */
#define KPS_PROGRESS_ANSWER_PAUSE 2
#define KPS_PROGRESS_ANSWER_RESUME 3
#define KPS_PROGRESS_ANSWER_CANCEL 4
#define KPS_PROGRESS_ANSWER_RESUME_ALT 5

typedef int (*KPSProgressCallback)(KPSProgressInfo* info);

/* The argument of a workflow start; owned by the client. */
typedef struct InstallationInfo {
  uint32_t installationMode;            /* 0 update, 1 local install, 3 staged update, 4 repair */
  KPSProgressCallback progressCallback; /* may be NULL */
  const char* applicationInfo;          /* text of an ApplicationInfo.xml document */
  const char* proxyUser;                /* may be NULL */
  const char* proxyPassword;            /* may be NULL */
} InstallationInfo;

#ifdef __cplusplus
#define KPS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define KPS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, overallPercent) == 0, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, phase) == 4, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, percent) == 8, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, text) == 16, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, itemPercent) == 24, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, status) == 28, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, flag) == 32, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, proxyUser) == 40, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, proxyPassword) == 48, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, speed) == 56, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, elapsed) == 60, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, failedUrl) == 64, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(offsetof(KPSProgressInfo, detail) == 72, "KPSProgressInfo layout");
KPS_STATIC_ASSERT(sizeof(KPSProgressInfo) == 80, "KPSProgressInfo size");
KPS_STATIC_ASSERT(sizeof(uint8_t) == 1, "one-byte flag");

KPS_STATIC_ASSERT(offsetof(InstallationInfo, installationMode) == 0, "InstallationInfo layout");
KPS_STATIC_ASSERT(offsetof(InstallationInfo, progressCallback) == 8, "InstallationInfo layout");
KPS_STATIC_ASSERT(offsetof(InstallationInfo, applicationInfo) == 16, "InstallationInfo layout");
KPS_STATIC_ASSERT(offsetof(InstallationInfo, proxyUser) == 24, "InstallationInfo layout");
KPS_STATIC_ASSERT(offsetof(InstallationInfo, proxyPassword) == 32, "InstallationInfo layout");
KPS_STATIC_ASSERT(sizeof(InstallationInfo) == 40, "InstallationInfo size");

/* Library reference. */

/* Creates a reference on a folder (created with its parents when missing) and opens, creates or
 * upgrades its kps.db (docs/library-reference.md). 0 with the reference in *outRef; otherwise
 * *outRef is NULL. 1, 3 NULL arguments, 44 folder not created, 62 database unusable, 64 journal
 * or corrupt database not deletable. */
KPS_EXPORT int kps_createLibraryRef(KPSLibraryRef** outRef, const char* folder);

/* Frees a reference and every text handed out through it; sets *ref to NULL. 2 when ref, *ref or
 * the reference is not valid (nothing is released then). */
KPS_EXPORT int kps_freeLibraryRef(KPSLibraryRef** ref);

/* The same function as kps_freeLibraryRef under a second name. */
KPS_EXPORT int kps_freeLiraryRef(KPSLibraryRef** ref);

/* Releases a text that the library handed to the client and sets *text to NULL. Returns nothing;
 * NULL or a pointer to NULL does nothing. */
KPS_EXPORT void kps_freeString(char** text);

/* Queries (their XML: docs/queries.md). The reference-based calls return 3 for a NULL or invalid
 * reference or a NULL out, 1 when the text could not be made. */

/* Applet registrations as XML; filter NULL for all, else "Native" or "UI" (66 otherwise). */
KPS_EXPORT int kps_getAppletRegistrationInfo(KPSLibraryRef* ref, const char* appletTypeFilter,
                                             char** out);

/* Applet relationships as XML; filter NULL for all, else "Standalone", "PanelOf", "UIX",
 * "DependsOn" or "Launcher" (65 otherwise). */
KPS_EXPORT int kps_getAppletRelationshipInfo(KPSLibraryRef* ref, const char* relationshipFilter,
                                             char** out);

/* Installed packages as XML (61 when they cannot be read). */
KPS_EXPORT int kps_getInstalledPackagesInfo(KPSLibraryRef* ref, char** out);

/* The same document as kps_getInstalledPackagesInfo. */
KPS_EXPORT int kps_getCurrentPackagesVersion(KPSLibraryRef* ref, char** out);

/* Registrations, relationships, installed packages and the version list of the folder's kps.db
 * in one document with the root "info"; opens the database read-only for the call. The client
 * frees the text with kps_freeString. 0; 1, 3, 44, 61, 62, 64. */
KPS_EXPORT int kps_getAppletAndPackageInfo(const char* folder, char** out);

/* The meta data of the folder's kps.db as XML; opens the database read-only for the call. The
 * client frees the text with kps_freeString. 0; 1, 3, 44, 61, 62, 64. */
KPS_EXPORT int kps_getCurrentCRXVersion(const char* folder, char** out);

/* Install result. */

/* The result parameters of the workflows of this process as XML (root "install_result",
 * docs/workflows.md). 0; 1; 3 for a NULL out. The client frees the text with kps_freeString. */
KPS_EXPORT int kps_getInstallStatus(char** out);

/* Runs a workflow on the caller's thread: mode 0 update, 1 local install from the "packages"
 * folder beside the running program, 3 staged update, 4 repair followed by the update (which
 * rewrites the record's mode to 0). The progress callback (may be NULL) is called on the
 * caller's thread. *requiredBytes receives the bytes the installation needs; it must not be NULL.
 * One workflow at a time per process: a start while one runs returns 81 and changes nothing.
 * 0 done; 6 nothing to update; 3 invalid arguments; 1 an unknown mode; 48 unreadable description;
 * 81, 82, 86 locks; 201-215 downloads and cancellation; otherwise the status of the installation
 * step that failed (any code but 65 and 66; docs/workflows.md, docs/status-codes.md). */
KPS_EXPORT int kps_startWorkflow(InstallationInfo* info, uint64_t* requiredBytes);

/* Sync. */

/* Merges every package that sourcePath's kps.db records into destinationPath (a destination
 * without kps.db gets a copy of the whole folder; docs/sync.md). 0 done; 3 a NULL path or the same
 * (or a nested) folder; 41 no source kps.db; 1, 43, 44, 50, 62, 64 as the failing step. */
KPS_EXPORT int kps_syncFromPathToPath(const char* sourcePath, const char* destinationPath);
/* Merges fromPath (NULL or empty: the console user's package folder) into the installer
 * application's common-files folder under its installation lock. 0 (also when fromPath holds no
 * kps.db); 81, 82 lock; 85 notifiers not ended; 1, 3, 41, 43, 44, 50, 62, 64 as the sync. */
KPS_EXPORT int kps_syncFromPathToSFZ(const char* fromPath);
KPS_EXPORT int kps_syncMRBToSFZ(void);

/* Update check. */

/* Tells whether an application description (the text of an ApplicationInfo.xml document)
 * announces packages that are missing or newer than those in the kps.db of its package sets,
 * without changing any database. flags must point to three bytes, which receive update
 * available, mandatory and restart required (1 or 0), also when the check fails. true when the
 * check ran; false for a NULL flags pointer (nothing is written), a NULL text or a description
 * that cannot be read. */
KPS_EXPORT bool kps_selfUpdateCheck(const char* applicationInfoXml, unsigned char* flags);

/* Cleaner tools: removal of whole products (docs/cleaner-tools.md). These calls answer their
 * own results, not status codes: 0 done, 1 still used by products, -1 a folder, library reference
 * or backup folder not obtained (or, for kps_uninstallVQLUsingVQLCleanerTool, the use by products
 * not determined), -6 other installers still busy, notifiers not closed, a product folder not
 * resolved or the removal tool not started, -7 a folder moved aside could not be moved back (it
 * stays in the backup folder, whose path is logged), -8 a folder could not be moved aside
 * (everything moved was put back). out may be NULL; on 0 the call writes 0 to *out, otherwise *out
 * is untouched. Each runs on the calling thread and blocks until done; the waits for other
 * installers are bounded. */

/* Removes the installer application, its folder in the support folder and the framework folder,
 * after their uninstall modifiers: 0, -1, -6, -7, -8. */
KPS_EXPORT int kps_uninstallVQLFromVQLCleanerTool(int* out);

/* Removes the desktop application with its reference markers and uninstaller links, after its
 * uninstall modifiers: 0, -1, -6, -7, -8. */
KPS_EXPORT int kps_uninstallVCACFromVCACCleanerTool(int* out);

/* Removes the shared desktop components when no product marks them as used: 0, 1, -1, -6, -7,
 * -8. */
KPS_EXPORT int kps_uninstallVHTUsingVHTCleanerTool(int* out);

/* Starts the installer application's removal tool, not waited for, when no product uses the
 * installer application: 0 started, 1 still used, -1 use not determined, -6 not started (also
 * when the tool or its folder could be changed by another user than root or the caller). */
KPS_EXPORT int kps_uninstallVQLUsingVQLCleanerTool(void);

/* Relocation: moves the installer application from its old folder to the Utilities folder and
 * leaves a symbolic link at the old place. 0 moved and linked, or nothing to do (also for the
 * second and later calls); 1 on any failure (what the new place held before is put back). */
KPS_EXPORT int kps_moveVQLFromOldLocationToAppUtilitiesIfRequired(void);

#ifdef __cplusplus
}
#endif

#endif /* KPS_PUBLIC_KPS_H */
