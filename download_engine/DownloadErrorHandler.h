#pragma once
// The download engine's error records and retry policy.
//
// Every failure inside the engine is written down as a JobErrorRecord with a DleErrorType (by the
// transport, the jobs, the file handler and the hang detection). A download's
// DownloadErrorHandler turns such records, one at a time, into the client's DownloadErrorInfo and
// an ErrorAction (retry now, wait then resume, pause and report, fatal, nothing), keeping the
// retry counters per error type and per segment that bound the retries.
//
// Thread rule: a handler is not locked by itself. The download's handler is used only under the
// download's error-list lock; the handlers of single requests belong to one thread each.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "download_engine/DownloadTypes.h"

namespace hfq {

enum class DleErrorType : std::uint32_t {
  kNone = 0,
  kFileSystem = 1,
  kFileChanged = 4,
  kFatalHttp = 5,
  kNotFound = 6,
  kServerUnreachable = 7,  // ERROR_HTTP_SERVER_UNREACHABLE
  kConnection = 8,         // ERROR_HTTP_CONNECTION_ERR
  kTimeout = 9,            // http_timeout_error
  kServerAuthentication = 10,
  kProxyAuthentication = 11,
  kIntermittentServer = 12,  // ERROR_HTTP_INTERMITTENT
  kBackoff = 13,             // http_backoff_error
  kIntermittentParse = 14,   // ERROR_HTTP_INTERMITTENT
  kRedirectionLoop = 15,
  kDeadConnections = 16,
  kOtherHttp = 17,
  kSegmentValidation = 18,  // ERROR_SEGMENT_VALIDATION_FAILURE
  kNoStream = 19,
  kTooLarge = 20,  // the file passed the client's maxFileBytes
};

enum class ErrorAction : std::uint32_t {
  kPauseAndReport = 0,  // pause the download, report (event 7); the client may resume
  kRetryNow = 1,
  kFatal = 2,           // end the download and report
  kWaitThenResume = 5,  // wait the record's wait seconds, then resume the active threads
  kNothing = 7,
};

// One failure, copied by value.
struct JobErrorRecord {
  DleErrorType type = DleErrorType::kNone;
  std::int64_t code = 0;                // HTTP status, stream error, errno, or an engine code
  std::uint64_t retryAfterSeconds = 0;  // back-off errors only
  std::string message;
  std::uint64_t segmentId = 0;  // segment validation failures
};

// The client codes of the engine (DownloadErrorInfo::code), set by the policy and by the engine's
// own checks. Defined here only.
inline constexpr std::int32_t kClientCodeNotFound = -4;
inline constexpr std::int32_t kClientCodeServerAuth = -7;
inline constexpr std::int32_t kClientCodeProxyAuth = -8;
inline constexpr std::int32_t kClientCodeJobCreation = -9;    // download jobs could not be made
inline constexpr std::int32_t kClientCodeInvalidInput = -10;  // request, state or preference
inline constexpr std::int32_t kClientCodeFilePartUnsupported = -15;
inline constexpr std::int32_t kClientCodeAccessDenied = -20;
inline constexpr std::int32_t kClientCodeDiskFull = -30;
inline constexpr std::int32_t kClientCodeHttp = -40;
inline constexpr std::int32_t kClientCodeConnection = -45;
inline constexpr std::int32_t kClientCodeUnreachable = -50;
inline constexpr std::int32_t kClientCodeFileChanged = -55;  // the file changed on the server
inline constexpr std::int32_t kClientCodeSegmentValidation = -60;
inline constexpr std::int32_t kClientCodeFileSystem = -70;
inline constexpr std::int32_t kClientCodeInvalidPath = -80;
inline constexpr std::int32_t kClientCodeTargetOccupied = -100;  // the final name is taken
inline constexpr std::int32_t kClientCodeTooLarge = -110;        // past the client's maxFileBytes

// Disk-check codes of file-system failures (the code of a type 1 record).
inline constexpr std::int64_t kDiskFullCode = 10020;
inline constexpr std::int64_t kDiskOtherCode = 10030;
// File-manager codes of the original platform that the file-system table still accepts.
inline constexpr std::int64_t kFileWriteNoPermissionCode = 513;
inline constexpr std::int64_t kFileWriteInvalidPathCode = 514;

// Retry limits: an error of these types is retried while its count stays below the limit.
inline constexpr std::uint64_t kIntermittentRetryLimit = 13;  // 12 retries (types 7, 8, 9, 12, 14)
inline constexpr std::uint64_t kBackoffRetryLimit = 3;        // 2 waits (type 13)
inline constexpr std::uint64_t kSegmentRetryLimit = 11;       // 10 retries per segment (type 18)

class DownloadErrorHandler {
 public:
  // Source of the back-off's random numbers; the default is seeded with the current time.
  using RandomSource = std::function<std::uint32_t()>;

  DownloadErrorHandler();
  explicit DownloadErrorHandler(RandomSource random);

  // Judges one record: builds the client record (getErrorRecord) and answers the action.
  ErrorAction handleError(const JobErrorRecord& record);
  DownloadErrorInfo getErrorRecord() const { return current_; }

  // The file-system table: fills *out (code, extendedCode, message + path, isRetryable,
  // errorAction 0). Linux errors map onto the rows by meaning (see the source).
  static void handleFileSystemError(std::int64_t errorNumber, DownloadErrorInfo* out,
                                    const std::string& path);

  // Code of a failed file operation: kDiskFullCode when the error number says the device or the
  // quota is full, or when the free space at `path` is not above bytesNeeded (or the quota cannot
  // be read); else kDiskOtherCode. errorNumber 0 = unknown.
  static std::int64_t exceptionToError(const std::string& path, int errorNumber,
                                       std::uint64_t bytesNeeded);

  // True for the types that end a job for good: 4, 5, 6, 10 and 20.
  static bool isFatalErrorType(DleErrorType type);

  // Forgets every per-type counter (a new start of the download).
  void resetCounts();
  // Forgets the counters of the intermittent types 9, 14, 12 and 8 (progress was made).
  void resetIntermittentErrors();

  // Counter of a type / of a segment (0 when none), for tests and logs.
  std::uint64_t countOf(DleErrorType type) const;
  std::uint64_t segmentCountOf(std::uint64_t segmentId) const;

 private:
  ErrorAction limitedRetry(DleErrorType type, std::uint64_t count, const char* errorName,
                           bool resetAtOvershoot, int overshootLevel);
  std::uint64_t backoffWaitSeconds(std::uint64_t count, std::uint64_t retryAfter);

  RandomSource random_;
  DownloadErrorInfo current_;
  std::map<std::uint32_t, std::uint64_t> typeCounts_;
  std::map<std::uint64_t, std::uint64_t> segmentCounts_;
};

}  // namespace hfq
