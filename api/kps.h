/*
 * Public C interface of libkps.so, the package-installation library.
 *
 * Conventions:
 * - Every function returns a status code as an int: 0 is success; the other values are listed
 *   below (a function that returns nothing says so).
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

/* Status codes: 0 success, 1 general failure, 2 invalid library reference, 3 invalid arguments,
 * 44 folder not created, 61 database error, 62 package database unusable or its journal still
 * present, 64 corrupt package database or its journal not deletable, 65 applet relationship
 * filter not accepted, 66 applet type filter not accepted (the full list is fixed and only ever
 * appended to). */

/* The handle on one package-database folder; opaque to clients. */
typedef struct KPSLibraryRef KPSLibraryRef;

/* The record passed to the progress callback. Field order and widths are binding (LP64). */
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

/* Answers of the progress callback. */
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
 * upgrades its kps.db. 0 with the reference in *outRef; otherwise *outRef is NULL. 3 for NULL
 * arguments, 44 folder not created, 62 database unusable, 64 journal or corrupt database not
 * deletable. */
KPS_EXPORT int kps_createLibraryRef(KPSLibraryRef** outRef, const char* folder);

/* Frees a reference and every text handed out through it; sets *ref to NULL. 2 when ref, *ref or
 * the reference is not valid (nothing is released then). */
KPS_EXPORT int kps_freeLibraryRef(KPSLibraryRef** ref);

/* The same function as kps_freeLibraryRef under a second name. */
KPS_EXPORT int kps_freeLiraryRef(KPSLibraryRef** ref);

/* Releases a text that the library handed to the client and sets *text to NULL. Returns nothing;
 * NULL or a pointer to NULL does nothing. */
KPS_EXPORT void kps_freeString(char** text);

/* Queries. The reference-based calls return 3 for a NULL or invalid reference or a NULL out. */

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
 * frees the text with kps_freeString. */
KPS_EXPORT int kps_getAppletAndPackageInfo(const char* folder, char** out);

/* The meta data of the folder's kps.db as XML; opens the database read-only for the call. The
 * client frees the text with kps_freeString. */
KPS_EXPORT int kps_getCurrentCRXVersion(const char* folder, char** out);

/* Install result. */

/* The result parameters of the workflows of this process as XML (root "install_result"). 3 for
 * a NULL out; the client frees the text with kps_freeString. */
KPS_EXPORT int kps_getInstallStatus(char** out);

/* Runs a workflow on the caller's thread: mode 0 update, 1 local install from the "packages"
 * folder beside the running program, 3 staged update, 4 repair followed by the update. The
 * progress callback (may be NULL) is called on the caller's thread. *requiredBytes receives the
 * bytes the installation needs; it must not be NULL for these modes. 0 done; 6 nothing to update;
 * 3 invalid arguments; 1 an unknown mode; 201-215 download failures and cancellation (215);
 * otherwise the status of the step that failed. */
KPS_EXPORT int kps_startWorkflow(InstallationInfo* info, uint64_t* requiredBytes);

/* Sync. */

/* Merges every package that sourcePath's kps.db records into destinationPath (a destination
 * without kps.db gets a copy of the whole folder). 0 done; 3 a NULL path or the same (or a
 * nested) folder; 41 no source kps.db; 1, 43, 44, 50, 62, 64 as the failing step. */
KPS_EXPORT int kps_syncFromPathToPath(const char* sourcePath, const char* destinationPath);
/* Merges fromPath (NULL or empty: the console user's package folder) into the installer
 * application's common-files folder under its installation lock. */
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

/* Cleaner tools: removal of whole products. These calls answer their own results, not status
 * codes: 0 done, 1 still used by products, -1 a folder, library reference or backup folder not
 * obtained (or, for kps_uninstallVQLUsingVQLCleanerTool, the use by products not determined),
 * -6 other installers still busy, notifiers not closed, a product folder not resolved or the
 * removal tool not started, -7 a folder moved aside could not be moved back (it stays in the
 * backup folder, whose path is logged), -8 a folder could not be moved aside (everything moved
 * was put back). out may be NULL; on 0 the call writes 0 to *out, otherwise *out is untouched.
 * Each runs on the calling thread and blocks until done; the waits for other installers are
 * bounded. */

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
