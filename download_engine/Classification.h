#pragma once
// Classification of failed HTTP exchanges: an HTTP status, a stream error (by domain and code)
// and the Retry-After rule of back-off answers, each turned into the type, code and message of a
// JobErrorRecord that the retry policy judges.
//
// Pure functions of their arguments; any thread may call them. Each logs the lines the engine's
// log carries for that case. Stream errors arrive already mapped onto the domains of
// platform/HttpStream.h by the platform stream, which holds the one table from libcurl results
// and socket errors.

#include <cstdint>
#include <string>

#include "download_engine/DownloadErrorHandler.h"
#include "platform/HttpStream.h"

namespace hfq {

// HTTP statuses the classification names.
inline constexpr int kHttpContinue = 100;
inline constexpr int kHttpOk = 200;
inline constexpr int kHttpPartialContent = 206;
inline constexpr int kHttpNotModified = 304;
inline constexpr int kHttpUnauthorized = 401;
inline constexpr int kHttpNotFound = 404;
inline constexpr int kHttpProxyAuthRequired = 407;
inline constexpr int kHttpRequestTimeout = 408;
inline constexpr int kHttpExpectationFailed = 417;  // code of segment validation failures
inline constexpr int kHttpTooManyRequests = 429;
inline constexpr int kHttpServiceUnavailable = 503;
inline constexpr int kHttpGatewayTimeout = 504;

// HTTP-domain codes beyond those the stream produces.
inline constexpr long kHttpErrorAuthBadUserName = -1001;
inline constexpr long kHttpErrorAuthBadPassword = -1002;
inline constexpr long kHttpErrorProxyUnreachable = -2094;  // proxy or tunnel failure

// The mode flags of the download that the status table depends on.
struct ClassificationMode {
  bool noRetrial = false;     // the effective no-retrial-on-specific-HTTP-errors flag
  bool singleStream = false;  // the download's single-stream mode
  std::uint64_t maxRetryAfterSeconds = kDefaultMaxRetryAfterSeconds;
};

// True for a success status (100, 200..206, 304). Otherwise false with type and code of *record
// set by the status table and its message cleared; a back-off type takes `retryAfterHeader`
// through applyErrorRule (so it may become fatal).
[[nodiscard]] bool classifyHttpStatus(int status, const ClassificationMode& mode,
                                      const std::string& retryAfterHeader, JobErrorRecord* record);

// Stores type, code and message in *record. For the back-off type also reads the Retry-After
// value (whole seconds, decimal; empty = 0): above mode.maxRetryAfterSeconds the type becomes
// fatal (5). Other types get Retry-After 0.
void applyErrorRule(DleErrorType type, std::int64_t code, const std::string& message,
                    const std::string& retryAfterHeader, const ClassificationMode& mode,
                    JobErrorRecord* record);

// Result of a stream error's classification.
struct StreamClassification {
  JobErrorRecord record;
  // True for a dropped connection: the caller waits DleTimings::droppedConnectionWaitMs before
  // it goes on.
  bool waitAfterDroppedConnection = false;
};

// Classifies a stream error by its domain (HTTP, POSIX, NetDB, SSL, custom, other).
[[nodiscard]] StreamClassification classifyStreamError(const kps::platform::StreamError& error);

}  // namespace hfq
