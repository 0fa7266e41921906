/*
 * Turns a failed exchange into a JobErrorRecord by one of two routes. An HTTP status gets its type
 * from a table that depends on the download's mode, then passes through applyErrorRule, where a
 * long Retry-After can still make it fatal. A stream error is split by domain and written straight
 * to the record, so no Retry-After value applies to it. Both routes end in setRecord, which sets
 * the wait to zero, so a wait has to be stored after that call.
 */
#include "download_engine/Classification.h"

#include <cerrno>
#include <cstring>

#include "download_engine/DleLog.h"
#include "download_engine/DownloadFileInfo.h"

namespace hfq {
namespace {

using kps::platform::StreamError;
using kps::platform::StreamErrorDomain;

constexpr const char* kUnknownErrorMessage = "An unknown error has occured.";

// 304 is the only 3xx status that counts as success. A redirect status such as 302 that reaches
// this test is a failure and ends as fatal through the default case of the status table.
bool isSuccessStatus(int status) {
  return status == kHttpContinue || (status >= kHttpOk && status <= kHttpPartialContent) ||
         status == kHttpNotModified;
}

// Writes all four fields, so a record reused from an earlier failure keeps neither its old message
// nor its old wait.
void setRecord(JobErrorRecord* record, DleErrorType type, std::int64_t code,
               const std::string& message) {
  record->type = type;
  record->code = code;
  record->message = message;
  record->retryAfterSeconds = 0;
}

// Line ends are cut only at the tail, so " 120\r\n" becomes "120". Text of nothing but spaces and
// tabs gives an empty string, which applyErrorRule reads as a wait of 0.
std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The system's text of a kPosix code (the codes use the classification's numbering).
std::string posixText(long code, const std::string& fallback) {
  // The codes are not errno values, so each known one is paired with its errno constant before
  // strerror is asked. Other codes keep the stream's own message, or the EIO text when that
  // message is empty.
  switch (code) {
    case kps::platform::kPosixNetReset: return std::strerror(ENETRESET);
    case kps::platform::kPosixTimedOut: return std::strerror(ETIMEDOUT);
    case kps::platform::kPosixConnectionRefused: return std::strerror(ECONNREFUSED);
    default: return fallback.empty() ? std::string(std::strerror(EIO)) : fallback;
  }
}

void classifyHttpDomain(const StreamError& error, StreamClassification* out) {
  JobErrorRecord* record = &out->record;
  const long code = error.code;
  switch (code) {
    case kps::platform::kHttpErrorConnectionDropped:
      dleError("Http connection dropped (-4 ISSUE encountered)");
      setRecord(record, DleErrorType::kConnection, code, "Connection Dropped");
      out->waitAfterDroppedConnection = true;
      // Returns instead of breaking because this case has already logged its own line; a break
      // would add the general error line after the switch. The unreachable proxy case below does
      // the same.
      return;
    case kps::platform::kHttpErrorBadUrl:
      setRecord(record, DleErrorType::kNotFound, code,
                "Could not retreive url for request/response.");
      break;
    case kps::platform::kHttpErrorRedirectionLoop:
      setRecord(record, DleErrorType::kRedirectionLoop, code,
                "A loop was detected during redirection.");
      break;
    case kps::platform::kHttpErrorParseFailure:
      setRecord(record, DleErrorType::kIntermittentParse, code,
                "Could not parse the request/response.");
      break;
    case kps::platform::kHttpErrorAuthUnsupported:
      setRecord(record, DleErrorType::kServerAuthentication, code,
                "The type of authentication to be applied to a request is not supported.");
      break;
    case kHttpErrorAuthBadUserName:
      setRecord(record, DleErrorType::kServerAuthentication, code,
                "The username was in a format not suitable for applying to the request.");
      break;
    case kHttpErrorAuthBadPassword:
      setRecord(record, DleErrorType::kServerAuthentication, code,
                "The password was in a format not suitable for applying to the request.");
      break;
    case kHttpErrorProxyUnreachable:
      dleError(
          "Http -2094 encoutered: mapping it to server not reachable (this may be due to "
          "http proxy set by user)");
      setRecord(record, DleErrorType::kServerUnreachable, code,
                "http 2094 error (http proxy may be set)");
      return;
    default: setRecord(record, DleErrorType::kOtherHttp, code, kUnknownErrorMessage); break;
  }
  dleError("Http error has occured - %ld", code);
}

void classifyPosixDomain(const StreamError& error, StreamClassification* out) {
  const long code = error.code;
  // Unreachable is the default: only a network reset, a refused connection and a timeout are told
  // apart from it.
  DleErrorType type = DleErrorType::kServerUnreachable;
  if (code == kps::platform::kPosixNetReset || code == kps::platform::kPosixConnectionRefused) {
    type = DleErrorType::kConnection;
    dleError("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR", code);
  } else if (code == kps::platform::kPosixTimedOut) {
    type = DleErrorType::kTimeout;
    dleError("handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout", code);
  } else {
    dleError("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE",
             code);
  }
  setRecord(&out->record, type, code, posixText(code, error.message));
}

void classifyNetDbDomain(const StreamError& error, StreamClassification* out) {
  const long code = error.code;
  dleError("NetDBError error has occured - %ld", code);
  // Only the no-name code is reported as an unreachable server; the other codes of this domain
  // become fatal.
  if (code == kps::platform::kNetDbNoName) {
    setRecord(&out->record, DleErrorType::kServerUnreachable, code, "Network unavailable.");
    return;
  }
  setRecord(&out->record, DleErrorType::kFatalHttp, code, kUnknownErrorMessage);
}

}  // namespace

void applyErrorRule(DleErrorType type, std::int64_t code, const std::string& message,
                    const std::string& retryAfterHeader, const ClassificationMode& mode,
                    JobErrorRecord* record) {
  if (record == nullptr) return;
  // Must come before the Retry-After part, since it resets the wait and stores the type that may
  // be replaced below.
  setRecord(record, type, code, message);
  if (type != DleErrorType::kBackoff) return;
  const std::string value = trimmed(retryAfterHeader);
  const std::uint64_t seconds = value.empty() ? 0 : leadingDecimal(value);
  record->retryAfterSeconds = seconds;
  // The limit itself is still accepted: with a maximum of 100, a wait of 100 stays a back-off and
  // 101 becomes fatal. The wait stays in the record even when the type changes.
  if (seconds > mode.maxRetryAfterSeconds) {
    dleInfo(
        "Value in Retry-After Header (%llu) is greater than the Maximum Retryable value "
        "(%llu). Treating it as a Fatal error.",
        static_cast<unsigned long long>(seconds),
        static_cast<unsigned long long>(mode.maxRetryAfterSeconds));
    record->type = DleErrorType::kFatalHttp;
  }
}

bool classifyHttpStatus(int status, const ClassificationMode& mode,
                        const std::string& retryAfterHeader, JobErrorRecord* record) {
  // On success the record is left untouched, so it may still hold an earlier failure; callers must
  // go by the return value.
  if (isSuccessStatus(status)) return true;
  if (record == nullptr) return false;
  dleError("The error has come and the http error code is - %d", status);
  DleErrorType type = DleErrorType::kFatalHttp;
  switch (status) {
    case kHttpUnauthorized: type = DleErrorType::kServerAuthentication; break;
    case kHttpNotFound: type = DleErrorType::kNotFound; break;
    case kHttpProxyAuthRequired: type = DleErrorType::kProxyAuthentication; break;
    case kHttpRequestTimeout:
      // noRetrial is tested first and wins over singleStream. With both set a 408 is fatal, with
      // singleStream alone it is a back-off, and with neither it is a timeout.
      type = mode.noRetrial      ? DleErrorType::kFatalHttp
             : mode.singleStream ? DleErrorType::kBackoff
                                 : DleErrorType::kTimeout;
      break;
    case kHttpTooManyRequests:
      // Unlike 408, 503 and 504, this status has no retry type for a download with several
      // streams: without singleStream it is fatal.
      type = (mode.singleStream && !mode.noRetrial) ? DleErrorType::kBackoff
                                                    : DleErrorType::kFatalHttp;
      break;
    case kHttpServiceUnavailable:
    case kHttpGatewayTimeout:
      type = mode.noRetrial      ? DleErrorType::kFatalHttp
             : mode.singleStream ? DleErrorType::kBackoff
                                 : DleErrorType::kIntermittentServer;
      break;
    default:
      dleError("Http error has occured - %d", status);
      type = DleErrorType::kFatalHttp;
      break;
  }
  // The type chosen above is not final. A 503 in single-stream mode arrives here as a back-off and
  // leaves as fatal when the header asks for more than the mode's maximum.
  applyErrorRule(type, status, std::string(), retryAfterHeader, mode, record);
  return false;
}

StreamClassification classifyStreamError(const StreamError& error) {
  StreamClassification out;
  const int domain = static_cast<int>(error.domain);
  switch (error.domain) {
    case StreamErrorDomain::kHttp: classifyHttpDomain(error, &out); return out;
    case StreamErrorDomain::kPosix: classifyPosixDomain(error, &out); return out;
    case StreamErrorDomain::kNetDb: classifyNetDbDomain(error, &out); return out;
    case StreamErrorDomain::kSsl:
      dleError("CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %ld)\n", domain,
               error.code);
      break;
    case StreamErrorDomain::kCustom:
      dleError("CFReadStreamGetError returned kCFStreamErrorDomainCustom (%d, %ld)\n", domain,
               error.code);
      break;
    default: dleError("CFReadStreamGetError returned (%d, %ld)\n", domain, error.code); break;
  }
  // SSL, custom and unknown domains differ only in their log line; all end as fatal with the
  // stream's own code and message.
  setRecord(&out.record, DleErrorType::kFatalHttp, error.code, error.message);
  return out;
}

}  // namespace hfq
