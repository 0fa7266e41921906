/*
 * Turns one failure record at a time into a client record and an action. handleError counts the
 * failure under its type, then picks the client code and lets the count, a fixed rule or the
 * file-system table decide what happens next. The counters live as long as the handler, so the
 * outcome depends on earlier failures and on which resets ran in between. exceptionToError works
 * on the other end: it produces the disk codes that the file-system table later recognises.
 */
#include "download_engine/DownloadErrorHandler.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <random>

#include "download_engine/DleFileUtils.h"
#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "framework/logging/LogLevel.h"
#include "platform/DiskSpace.h"

namespace hfq {
namespace {

// Counted again after every progress report: a run of these ends with any data that arrives.
constexpr DleErrorType kIntermittentTypes[] = {
    DleErrorType::kTimeout, DleErrorType::kIntermittentParse, DleErrorType::kIntermittentServer,
    DleErrorType::kConnection};

constexpr const char* kAccessDeniedMessage =
    "Access is denied to read or write the file (or directory) at the given location: ";
constexpr const char* kInvalidPathMessage =
    "The path used is invalid or unavailable and hence operation is not permitted at this path:";
constexpr const char* kDiskFullMessage = "The disk is full to create file at:";
constexpr const char* kFileSystemMessage = "There is some error in handling the file system.";

// handleError counts a failure before judging it, so the first back-off arrives here as 1, not 0.
constexpr std::uint64_t kFirstBackoff = 1;

std::uint32_t key(DleErrorType type) { return static_cast<std::uint32_t>(type); }

DownloadErrorHandler::RandomSource timeSeededRandom() {
  // std::function needs a copyable target; the shared pointer lets copies of the source advance
  // one common generator.
  auto engine = std::make_shared<std::minstd_rand>(
      static_cast<std::minstd_rand::result_type>(std::time(nullptr)));
  return [engine]() { return static_cast<std::uint32_t>((*engine)()); };
}

// Linux errors stand for the original platform's file-manager codes by meaning.
bool isAccessError(std::int64_t error) {
  return error == EACCES || error == EPERM || error == EROFS || error == kFileWriteNoPermissionCode;
}
bool isInvalidPathError(std::int64_t error) {
  return error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG || error == ELOOP ||
         error == kFileWriteInvalidPathCode;
}
// Accepts kDiskFullCode as well as errno values, so a code made by exceptionToError lands in the
// disk-full row.
bool isDiskFullError(std::int64_t error) {
  return error == ENOSPC || error == EDQUOT || error == kDiskFullCode;
}

}  // namespace

DownloadErrorHandler::DownloadErrorHandler() : DownloadErrorHandler(timeSeededRandom()) {}

DownloadErrorHandler::DownloadErrorHandler(RandomSource random) : random_(std::move(random)) {
  // Calling an empty std::function throws, so an empty source is replaced here and
  // backoffWaitSeconds can call it unchecked.
  if (!random_) random_ = timeSeededRandom();
}

ErrorAction DownloadErrorHandler::limitedRetry(DleErrorType type, std::uint64_t count,
                                               const char* errorName, bool resetAtOvershoot,
                                               int overshootLevel) {
  // With the limit of 13, counts 1 to 12 retry and count 13 pauses.
  if (count < kIntermittentRetryLimit) return ErrorAction::kRetryNow;
  dleLog(overshootLevel, "Retry count overshoot for %s - %llu", errorName,
         static_cast<unsigned long long>(count));
  // After a reset the next failure counts as 1 and gets a full run of retries. Without it the
  // count goes on to 14, 15 and so on, and each further failure pauses at once until
  // resetCounts().
  if (resetAtOvershoot) typeCounts_[key(type)] = 0;
  return ErrorAction::kPauseAndReport;
}

std::uint64_t DownloadErrorHandler::backoffWaitSeconds(std::uint64_t count,
                                                       std::uint64_t retryAfter) {
  // One copy serves the whole calculation, so base and spread come from the same record.
  const DleTimings timings = dleTimings();
  const std::uint32_t random = random_();
  std::uint64_t wait = 0;
  // With the default timings the first wait is 10 to 14 s and later ones 30 to 39 s; a random
  // value of 7 gives 10 + 7 % 5 = 12. A spread of 0 is tested first because the modulo would
  // divide by zero.
  if (count == kFirstBackoff) {
    wait =
        timings.backoffFirstBaseSeconds +
        (timings.backoffFirstSpreadSeconds == 0 ? 0 : random % timings.backoffFirstSpreadSeconds);
  } else {
    wait =
        timings.backoffSecondBaseSeconds +
        (timings.backoffSecondSpreadSeconds == 0 ? 0 : random % timings.backoffSecondSpreadSeconds);
  }
  // The server's Retry-After can only lengthen the wait: 12 against 60 gives 60, 12 against 5
  // stays 12.
  return wait > retryAfter ? wait : retryAfter;
}

ErrorAction DownloadErrorHandler::handleError(const JobErrorRecord& record) {
  // Starts from a fresh record so that nothing from the previous failure, such as its waitSeconds,
  // remains.
  current_ = DownloadErrorInfo{};
  current_.extendedCode = static_cast<std::uint64_t>(record.code);
  current_.message = record.message;
  // Retryable is the default; the cases that must not be retried clear it.
  current_.isRetryable = 1;
  const std::uint64_t count = ++typeCounts_[key(record.type)];

  ErrorAction action = ErrorAction::kFatal;
  switch (record.type) {
    case DleErrorType::kNone:
      current_.code = 0;
      action = ErrorAction::kNothing;
      break;
    case DleErrorType::kFileSystem:
      // The table replaces the record's message with its own text. It may also clear isRetryable,
      // yet the action stays pause and report.
      handleFileSystemError(record.code, &current_, std::string());
      action = ErrorAction::kPauseAndReport;
      break;
    case DleErrorType::kNotFound:
      current_.code = kClientCodeNotFound;
      current_.isRetryable = 0;
      action = ErrorAction::kFatal;
      break;
    case DleErrorType::kServerUnreachable:
      current_.code = kClientCodeUnreachable;
      // Not reset at the overshoot: an unreachable server stays paused until a new start.
      action = limitedRetry(record.type, count, "ERROR_HTTP_SERVER_UNREACHABLE", false,
                            ruxe::kLogLevelError);
      break;
    case DleErrorType::kConnection:
      current_.code = kClientCodeConnection;
      action =
          limitedRetry(record.type, count, "ERROR_HTTP_CONNECTION_ERR", true, ruxe::kLogLevelInfo);
      break;
    case DleErrorType::kTimeout:
      // Shares its client code with kConnection but not its counter, since counts are keyed by the
      // error type.
      current_.code = kClientCodeConnection;
      action = limitedRetry(record.type, count, "http_timeout_error", true, ruxe::kLogLevelInfo);
      break;
    case DleErrorType::kServerAuthentication:
      current_.code = kClientCodeServerAuth;
      current_.isRetryable = 0;
      dleInfo("Setting Fatal error for status code 401");
      action = ErrorAction::kFatal;
      break;
    case DleErrorType::kProxyAuthentication:
      current_.code = kClientCodeProxyAuth;
      action = ErrorAction::kPauseAndReport;
      break;
    // Both types share this branch, but each has its own count and so its own 12 retries.
    case DleErrorType::kIntermittentServer:
    case DleErrorType::kIntermittentParse:
      current_.code = kClientCodeHttp;
      action =
          limitedRetry(record.type, count, "ERROR_HTTP_INTERMITTENT", true, ruxe::kLogLevelInfo);
      break;
    case DleErrorType::kBackoff:
      current_.code = kClientCodeHttp;
      // Counts 1 and 2 wait; the third failure pauses and clears the count, so the next one after
      // that is treated as a first back-off again.
      if (count < kBackoffRetryLimit) {
        current_.waitSeconds = backoffWaitSeconds(count, record.retryAfterSeconds);
        dleInfo("Retrying in http_backoff_error. Retry Count- %llu, Retry Val- %llu",
                static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(current_.waitSeconds));
        action = ErrorAction::kWaitThenResume;
      } else {
        dleInfo("Retry count overshoot for http_backoff_error - %llu",
                static_cast<unsigned long long>(count));
        typeCounts_[key(record.type)] = 0;
        action = ErrorAction::kPauseAndReport;
      }
      break;
    case DleErrorType::kDeadConnections:
      current_.code = kClientCodeConnection;
      action = ErrorAction::kPauseAndReport;
      break;
    case DleErrorType::kSegmentValidation: {
      current_.code = kClientCodeSegmentValidation;
      // The limit applies to each segment by itself: its failures 1 to 10 retry and the 11th is
      // fatal, however many other segments have failed.
      const std::uint64_t segmentCount = ++segmentCounts_[record.segmentId];
      if (segmentCount < kSegmentRetryLimit) {
        action = ErrorAction::kRetryNow;
      } else {
        dleInfo("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %llu",
                static_cast<unsigned long long>(segmentCount));
        segmentCounts_[record.segmentId] = 0;
        action = ErrorAction::kFatal;
      }
      break;
    }
    case DleErrorType::kTooLarge:
      // The same body would pass the bound again: never retried.
      current_.code = kClientCodeTooLarge;
      current_.isRetryable = 0;
      action = ErrorAction::kFatal;
      break;
    default:  // 4, 5, 15, 17, 19, any type outside the table
      current_.code = kClientCodeHttp;
      current_.isRetryable = 0;
      action = ErrorAction::kFatal;
      break;
  }
  current_.errorAction = static_cast<std::uint32_t>(action);
  return action;
}

// Tests the rows in order and falls through to a general one. Fields it does not name, such as
// waitSeconds, keep their values in *out.
void DownloadErrorHandler::handleFileSystemError(std::int64_t errorNumber, DownloadErrorInfo* out,
                                                 const std::string& path) {
  if (out == nullptr) return;
  out->errorAction = static_cast<std::uint32_t>(ErrorAction::kPauseAndReport);
  if (isAccessError(errorNumber)) {
    out->code = kClientCodeAccessDenied;
    out->extendedCode = static_cast<std::uint64_t>(errorNumber);
    out->message = kAccessDeniedMessage + path;
    out->isRetryable = 1;
    return;
  }
  if (isInvalidPathError(errorNumber)) {
    out->code = kClientCodeInvalidPath;
    out->extendedCode = static_cast<std::uint64_t>(errorNumber);
    out->message = kInvalidPathMessage + path;
    out->isRetryable = 1;
    return;
  }
  if (isDiskFullError(errorNumber)) {
    out->code = kClientCodeDiskFull;
    // Reported as one code whatever came in: ENOSPC becomes 10020, while the other rows pass the
    // number through.
    out->extendedCode = static_cast<std::uint64_t>(kDiskFullCode);
    out->message = kDiskFullMessage + path;
    out->isRetryable = 1;
    return;
  }
  // Numbers that match no row end here, kDiskOtherCode among them; this message carries no path.
  out->code = kClientCodeFileSystem;
  out->extendedCode = static_cast<std::uint64_t>(errorNumber);
  out->message = kFileSystemMessage;
  out->isRetryable = 0;
}

std::int64_t DownloadErrorHandler::exceptionToError(const std::string& path, int errorNumber,
                                                    std::uint64_t bytesNeeded) {
  // A full device or quota says so itself, even while a few bytes are still free.
  if (errorNumber == ENOSPC || errorNumber == EDQUOT) return kDiskFullCode;
  std::uint64_t remaining = 0;
  const int quota = util_GetQuotaSize(path, &remaining);
  // An unreadable quota is answered as a full disk, before free space is looked at.
  if (quota == kQuotaError) return kDiskFullCode;
  std::uint64_t free = 0;
  if (kps::platform::freeBytes(path, free)) {
    // The tighter bound wins: 500 bytes free with 100 left in the quota counts as 100.
    if (quota == kQuotaActive && remaining < free) free = remaining;
    // Space exactly equal to the need counts as full: needing 100, 100 free is full and 101 is
    // not.
    if (free <= bytesNeeded) return kDiskFullCode;
  }
  dleTrace("some exception has come");
  return kDiskOtherCode;
}

// Narrower than the fatal answers of handleError: types 15, 17 and 19 are fatal there but give
// false here.
bool DownloadErrorHandler::isFatalErrorType(DleErrorType type) {
  return type == DleErrorType::kFileChanged || type == DleErrorType::kFatalHttp ||
         type == DleErrorType::kNotFound || type == DleErrorType::kServerAuthentication ||
         type == DleErrorType::kTooLarge;
}

// Segment counters are kept, so a segment's earlier validation failures still count after this.
void DownloadErrorHandler::resetCounts() { typeCounts_.clear(); }

// Back-off and unreachable-server counts are left alone, so arriving data does not extend those
// two limits.
void DownloadErrorHandler::resetIntermittentErrors() {
  for (DleErrorType type : kIntermittentTypes) {
    auto found = typeCounts_.find(key(type));
    if (found == typeCounts_.end()) continue;
    dleInfo("resetting intermitent error %u from to %llu to 0", key(type),
            static_cast<unsigned long long>(found->second));
    // Erased only after the log line has read the count through the iterator.
    typeCounts_.erase(found);
  }
}

// Uses find because operator[] would insert an entry and cannot be called on a const map.
std::uint64_t DownloadErrorHandler::countOf(DleErrorType type) const {
  auto found = typeCounts_.find(key(type));
  return found == typeCounts_.end() ? 0 : found->second;
}

std::uint64_t DownloadErrorHandler::segmentCountOf(std::uint64_t segmentId) const {
  auto found = segmentCounts_.find(segmentId);
  return found == segmentCounts_.end() ? 0 : found->second;
}

}  // namespace hfq
