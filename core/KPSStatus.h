#pragma once
// Status codes of the reference, query, workflow and sync exports and of the workflows.
// The values are fixed: append only, never renumber or reuse. The list below is the public
// header's (api/kps.h) word for word, under the same guard, so that a file including both gets
// one definition; a test keeps the two copies equal. statusName gives the text used in log lines
// and test failures.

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

namespace kps {

using KPSStatus = int;

using ::KPS_STATUS_ANOTHER_INSTALLATION_RUNNING;
using ::KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT;
using ::KPS_STATUS_APPLICATION_INFO_UNREADABLE;
using ::KPS_STATUS_ASSET_SIGNER_REFUSED;
using ::KPS_STATUS_ASSETS_NOT_EXTRACTED;
using ::KPS_STATUS_BACKUP_FAILED;
using ::KPS_STATUS_CANCELLED;
using ::KPS_STATUS_CONNECTION_FAILED;
using ::KPS_STATUS_COPY_FAILED;
using ::KPS_STATUS_CORRUPT_DATABASE;
using ::KPS_STATUS_DATABASE_ERROR;
using ::KPS_STATUS_DATABASE_UNUSABLE;
using ::KPS_STATUS_DESKTOP_APP_RUNNING;
using ::KPS_STATUS_DOWNLOAD_ACCESS_DENIED;
using ::KPS_STATUS_DOWNLOAD_DATA_UNUSABLE;
using ::KPS_STATUS_DOWNLOAD_DISK_FULL;
using ::KPS_STATUS_DOWNLOAD_EXTRACTION_FAILED;
using ::KPS_STATUS_DOWNLOAD_FAILED;
using ::KPS_STATUS_DOWNLOAD_FILE_ERROR;
using ::KPS_STATUS_DOWNLOAD_NOT_INITIALISED;
using ::KPS_STATUS_DOWNLOAD_REFUSED;
using ::KPS_STATUS_ERROR;
using ::KPS_STATUS_FOLDER_NOT_CREATED;
using ::KPS_STATUS_INSTALLER_INSTANCE_RUNNING;
using ::KPS_STATUS_INVALID_ARGUMENTS;
using ::KPS_STATUS_INVALID_LIBRARY_REF;
using ::KPS_STATUS_LIBRARY_REF_NOT_FREED;
using ::KPS_STATUS_NO_PACKAGE_FOR_OS;
using ::KPS_STATUS_NOT_ENOUGH_DISK_SPACE;
using ::KPS_STATUS_NOTHING_TO_UPDATE;
using ::KPS_STATUS_NOTIFIERS_NOT_ENDED;
using ::KPS_STATUS_PACKAGE_FILE_UNREADABLE;
using ::KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED;
using ::KPS_STATUS_PACKAGE_NOT_INSTALLED;
using ::KPS_STATUS_PERMISSIONS_NOT_SET;
using ::KPS_STATUS_PROXY_CREDENTIALS_NEEDED;
using ::KPS_STATUS_RANGE_NOT_SUPPORTED;
using ::KPS_STATUS_RELATIONSHIP_FILTER_REFUSED;
using ::KPS_STATUS_REQUIRED_FILE_MISSING;
using ::KPS_STATUS_SEGMENT_VALIDATION_FAILED;
using ::KPS_STATUS_SERVER_UNREACHABLE;
using ::KPS_STATUS_SIGNATURE_VALIDATION_FAILED;
using ::KPS_STATUS_STAGED_DATABASE_NOT_CLOSED;
using ::KPS_STATUS_SUCCESS;
using ::KPS_STATUS_TYPE_FILTER_REFUSED;

// The download failures, first and last.
inline constexpr KPSStatus KPS_STATUS_DOWNLOAD_FIRST = KPS_STATUS_DOWNLOAD_FAILED;
inline constexpr KPSStatus KPS_STATUS_DOWNLOAD_LAST = KPS_STATUS_DOWNLOAD_DATA_UNUSABLE;

// Text of a status for logs and test messages; "KPS_STATUS_UNKNOWN" for codes without a name.
// The returned text is static.
inline const char* statusName(KPSStatus status) {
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

}  // namespace kps
