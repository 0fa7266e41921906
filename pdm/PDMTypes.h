#pragma once
// The public records and codes of a package download instance: what the client hands to init,
// the status and last-error records it polls, the state bits, the result and error codes, and the
// client's notification interface.
//
// Users: the application downloader (the only client) and every class of the package download
// manager. Plain records without locking of their own: the instance guards its copies.

#include <cstdint>
#include <string>

#include "download_engine/DownloadTypes.h"

namespace velmo::PackageDownloadManager {

// What an instance does.
enum PDMOperationType : std::uint32_t {
  kPDMOperationPackage = 0,       // manifest URL -> validation data -> asset -> extract
  kPDMOperationSingleFile = 1,    // one file, code signer checked
  kPDMOperationGivenManifest = 2  // manifest XML given; a valid asset already there is kept
};

// State bits; one value at a time.
enum PDMState : std::uint32_t {
  kPDMStatePausedByClient = 1,
  kPDMStatePausedByError = 2,
  kPDMStateFailed = 4,
  kPDMStateStopped = 8,  // initial, and after cancel
  kPDMStateRunning = 16,
  kPDMStateComplete = 32,
};
// The manager thread ends once the state has one of these bits.
inline constexpr std::uint32_t kPDMStateEndMask =
    kPDMStateFailed | kPDMStateStopped | kPDMStateComplete;
// The manager thread visits no step while the state has one of these bits.
inline constexpr std::uint32_t kPDMStatePauseMask =
    kPDMStatePausedByClient | kPDMStatePausedByError;

// Results of the PDMInstance operations.
inline constexpr std::int32_t kPDMSuccess = 0;
inline constexpr std::int32_t kPDMAlreadyRunning = 30;
inline constexpr std::int32_t kPDMNotAllowed = -1;
inline constexpr std::int32_t kPDMInitRefused = -10;
inline constexpr std::int32_t kPDMNotInitialised = -40;

// Error codes of PDMErrorInfo (engine codes -4 ... -60 are passed on unchanged).
inline constexpr std::int32_t kPDMErrorUnusableData = -3;
inline constexpr std::int32_t kPDMErrorEngineGroup = -190;
inline constexpr std::int32_t kPDMErrorUntypedAction = -201;
inline constexpr std::int32_t kPDMErrorOtherEngine = -210;
inline constexpr std::int32_t kPDMErrorCodeSigner = -220;
inline constexpr std::int32_t kPDMErrorAction = -230;

enum PDMClientAction : std::uint32_t {
  kPDMClientPause = 0,
  kPDMClientResume = 1,
  kPDMClientCancel = 2,
};

enum PDMEventType : std::uint32_t {
  kPDMEventProgress = 0,  // record: PDMStatus
  kPDMEventError = 1,     // record: PDMErrorInfo
};

// The size the notification states for either record (kept as the interface gives it; the
// record itself is passed by pointer and read through its type).
inline constexpr std::int32_t kPDMNotifyRecordSize = 24;

// The client's notification sink. notify runs on the instance's manager thread with the
// instance lock held: it must not call back into the instance. Its result is ignored.
class IPdmIntercept {
 public:
  virtual std::int32_t notify(std::uint32_t* event, void* record, std::int32_t size) = 0;

 protected:
  ~IPdmIntercept() = default;
};

struct PDMStatus {
  std::int32_t percent = -1;    // -1 until the first progress report
  std::uint64_t totalSize = 0;  // the asset's size from the manifest
  std::uint32_t state = kPDMStateStopped;
};

struct PDMErrorInfo {
  PDMErrorInfo() = default;
  PDMErrorInfo(std::int32_t c, bool r, const std::string& d) : code(c), retryable(r), detail(d) {}
  std::int32_t code = 0;
  bool retryable = true;
  std::string detail;
  std::string url;  // the failed download's URL without its query; empty for other failures
};

struct PDMInitData {
  PDMInitData() { hfq::initDownloadPreferences(&preferences); }
  std::uint32_t operationType = kPDMOperationSingleFile;
  std::string assetBaseUrl;
  std::string initiatorUrl;
  std::string initiatorData;
  std::string operationUrl;
  std::string assetFileName;
  std::uint8_t reserved = 1;
  std::uint8_t verifyAssetSignature = 1;
  IPdmIntercept* intercept = nullptr;  // not owned
  hfq::DownloadPreferences preferences;
};

}  // namespace velmo::PackageDownloadManager
