/*
 * Runs the HTTP exchanges of a download one at a time: HEAD for the size, a small ranged GET to
 * test range support, and GET for a range or the whole file. After init, a GET is opened and
 * downloadRemainingData is called until it reports the end or an error; the first read that sees
 * the response checks it before any byte is counted. Failures are classified into error_.
 * closeStreams may run beside a reader: it raises closed_, aborts the stream and waits for
 * reading_ to fall. After it, init is needed before the next request.
 */
#include "download_engine/HttpCommunicator.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>

#include "download_engine/DleFileUtils.h"
#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"

namespace hfq {
namespace DLEHTTPCommunicator {
namespace {

constexpr std::uint64_t kHttpDefaultPort = 80;
constexpr std::uint64_t kHttpsDefaultPort = 443;
constexpr const char* kContentLength = "Content-Length";
constexpr const char* kContentRange = "Content-Range";
constexpr const char* kRetryAfter = "Retry-After";
// The same number as kProbeBytes, held as text because it is compared with the header as received;
// the two must change together.
constexpr const char* kProbeLength = "2";
constexpr const char* kEtag = "ETag";
constexpr const char* kIfRange = "If-Range";
constexpr const char* kWeakEtagPrefix = "W/";
constexpr const char* kRangeUnitPrefix = "bytes ";
constexpr std::uint64_t kProbeBytes = 2;
constexpr int kHexBase = 16;
constexpr std::uint64_t kMsPerSecond = 1000;
constexpr const char* kWrongRangeMessage = "The server did not answer the asked byte range";
constexpr const char* kShortBodyMessage = "The server ended the body before the asked range";
constexpr const char* kFileChangedMessage =
    "The file on the server is not the one whose size was asked: it has changed";
constexpr const char* kProbeFallbackTrace =
    "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to single "
    "stream.";

// The -1 for anything but a hex digit is how escapeOnce tells a real escape from a stray percent
// sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every percent escape, then escapes (UTF-8 bytes) what a URL may not hold, so existing
// escapes are not doubled and spaces become %20.
std::string escapeOnce(const std::string& url) {
  std::string decoded;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Both digits must exist and be valid. Otherwise the percent sign is kept as a plain character
    // and, not being in kAllowed, leaves as %25.
    if (url[i] == '%' && i + 2 < url.size() && hexValue(url[i + 1]) >= 0 &&
        hexValue(url[i + 2]) >= 0) {
      // For "%20" this is 2 * 16 + 0 = 32, a space, which the second pass turns back into "%20". A
      // plain space in the input ends the same way.
      decoded += static_cast<char>(hexValue(url[i + 1]) * kHexBase + hexValue(url[i + 2]));
      i += 2;
    } else {
      decoded += url[i];
    }
  }
  static const std::string kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  // Unsigned matters for the formatting below: byte 0xC3 prints as %C3, while a negative char
  // would widen to an int and print eight digits.
  for (unsigned char c : decoded) {
    if (kAllowed.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two digits and the closing zero.
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", c);
      out += escape;
    }
  }
  return out;
}

}  // namespace

HttpCommunicator::~HttpCommunicator() { closeStreams(); }

bool HttpCommunicator::init(HttpSession* session, DownloadFileInfo* info) {
  // An initialised communicator keeps its session and info; new ones are taken only after
  // closeStreams has cleared the flag.
  if (initialised_.load()) return true;
  session_ = session;
  info_ = info;
  requestOpen_.store(false);
  reading_.store(false);
  closed_.store(false);
  initialised_.store(true);
  return true;
}

// An empty host or path means the one in info. The slash is added here, so a path should come
// without a leading one. The port appears only when it differs from the scheme's default: https
// with 443 gets none, with 8443 it gets ":8443".
std::string HttpCommunicator::buildUrlString(const DownloadFileInfo& info, const std::string& host,
                                             const std::string& path, bool withPort) {
  const bool https = info.isHttps != 0;
  std::string url = https ? "https://" : "http://";
  url += host.empty() ? info.host : host;
  const std::uint64_t defaultPort = https ? kHttpsDefaultPort : kHttpDefaultPort;
  if (withPort && info.port != defaultPort) url += ":" + std::to_string(info.port);
  url += "/";
  url += path.empty() ? info.path : path;
  return escapeOnce(url);
}

// Without an info the default mode applies, so errors can be classified even before init.
ClassificationMode HttpCommunicator::mode() const {
  ClassificationMode mode;
  if (info_ != nullptr) {
    mode.noRetrial = info_->noRetrial != 0;
    mode.singleStream = info_->singleStreamMode != 0;
    mode.maxRetryAfterSeconds = info_->maxRetryAfterSeconds;
  }
  return mode;
}

// Retry-After comes from the headers of the last answer and is empty when none are held.
void HttpCommunicator::setError(DleErrorType type, std::int64_t code, const std::string& message) {
  std::string retryAfter;
  getResponseHeader(kRetryAfter, &retryAfter);
  applyErrorRule(type, code, message, retryAfter, mode(), &error_);
}

bool HttpCommunicator::handleHttpStatus(int status) {
  std::string retryAfter;
  getResponseHeader(kRetryAfter, &retryAfter);
  return classifyHttpStatus(status, mode(), retryAfter, &error_);
}

void HttpCommunicator::handleStreamError(const kps::platform::StreamError& error) {
  const StreamClassification classified = classifyStreamError(error);
  error_ = classified.record;
  // Sleeps on the calling thread, so the pause is over before the caller learns of the error and
  // can try again.
  if (classified.waitAfterDroppedConnection) dleSleepMs(dleTimings().droppedConnectionWaitMs);
}

// Both ends of the range are inclusive: start 0 and end 99 ask for 100 bytes. For an unranged
// request they are ignored.
kps::platform::HttpRequest HttpCommunicator::makeRequest(const char* method, const std::string& url,
                                                         bool ranged, std::uint64_t start,
                                                         std::uint64_t end) const {
  kps::platform::HttpRequest request;
  request.method = method;
  request.url = url;
  // Cookies come from the process-wide store inside the stream.
  request.headers.push_back({"User-Agent", info_->userAgent});
  if (ranged) {
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)});
    // Only a strong ETag may be a range condition; a weak one is still compared on the answer.
    if (strictRange_ && !expectedEtag_.empty() && expectedEtag_.rfind(kWeakEtagPrefix, 0) != 0) {
      // With If-Range, a server whose file has changed sends the whole new file with 200 instead
      // of a part of it; checkResponse then refuses that answer.
      request.headers.push_back({kIfRange, expectedEtag_});
    }
  }
  // Appended, not merged: a client header with a name already used above becomes a second entry.
  if (info_->hasHeaderArray) {
    for (const HTTPHeader& header : info_->headerArray) {
      request.headers.push_back({header.name, header.value});
    }
  }
  if (session_ != nullptr) request.proxies = session_->currentProxies();
  // Credentials are read afresh for every request (setPreference may change them while paused).
  request.proxyUserName = info_->preferences.proxyUserName;
  request.proxyPassword = info_->preferences.proxyPassword;
  return request;
}

// The return value says whether an answer arrived at all, *statusOk whether its status was
// acceptable. createAndSendRequest needs only the first, getRemoteFileSize both.
bool HttpCommunicator::headExchange(const std::string& url, bool* statusOk) {
  *statusOk = false;
  auto stream = std::make_unique<kps::platform::HttpStream>();
  const bool opened = stream->open(makeRequest("HEAD", url, false, 0, 0));
  {
    // Published before the wait, so that closeStreams can abort the request while it is waiting
    // for its answer.
    DleLock lock(mutex_);
    stream_ = std::move(stream);
  }
  if (!opened || !stream_->waitForResponse(static_cast<int>(dleTimings().transportTimeoutMs))) {
    // A stream with neither an error text nor an error domain simply got no answer in time. A
    // POSIX timeout is made up for it, so that it passes through the same classification as real
    // stream errors.
    if (!stream_->error().message.empty() ||
        stream_->error().domain != kps::platform::StreamErrorDomain::kNone) {
      handleStreamError(stream_->error());
    } else {
      kps::platform::StreamError timeout;
      timeout.domain = kps::platform::StreamErrorDomain::kPosix;
      timeout.code = kps::platform::kPosixTimedOut;
      timeout.message = "no answer in time";
      handleStreamError(timeout);
    }
    return false;
  }
  // Copied out of the stream, so the headers can still be read after the stream is gone.
  headers_ = stream_->headers();
  haveHeaders_ = true;
  status_ = stream_->status();
  *statusOk = handleHttpStatus(status_);
  return true;
}

bool HttpCommunicator::getRemoteFileSize(std::uint64_t* size) {
  if (!initialised_.load()) {
    setError(DleErrorType::kNoStream, 0, std::string());
    return false;
  }
  bool statusOk = false;
  if (!headExchange(buildUrlString(*info_, std::string(), std::string(), true), &statusOk)) {
    return false;
  }
  // An answer with a refused status leaves *size unwritten; handleHttpStatus has set error_ by
  // then.
  if (!statusOk) return false;
  std::string length;
  getResponseHeader(kContentLength, &length);
  // Anything but digits, or a number beyond 64 bits, is no size (0).
  std::uint64_t value = 0;
  util_ParseDecimal(length, length.size(), &value);
  *size = value;
  return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& path) {
  if (info_ == nullptr) return false;
  bool statusOk = false;
  return headExchange(buildUrlString(*info_, std::string(), path, true), &statusOk);
}

// Tests range support by asking for the last two bytes of the file. The Accept-Ranges header is
// only logged; the verdict comes from the status and length of the real answer. False means the
// download should run as a single stream, and the streams are left closed after the probe.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(std::uint64_t fileSize, bool forceHead) {
  if (forceHead || !haveHeaders_) {
    dleTrace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    if (!createAndSendRequest(std::string())) {
      dleError("Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  getResponseHeader("Accept-Ranges", &acceptRanges);
  dleTrace(
      "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the "
      "Firewall/Proxy is there in network",
      acceptRanges.c_str());
  // Also protects the subtraction below: for a size under 2, fileSize - kProbeBytes would wrap to
  // a huge offset.
  if (fileSize <= 1) {
    dleTrace(
        "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is "
        "supported");
    return true;
  }
  const DleTimings timings = dleTimings();
  const std::uint64_t started = dleNowMs();
  // Local to this call, so failures of the probe do not count against the error policy of the
  // download itself.
  DownloadErrorHandler probePolicy;
  // A 200 for the whole file is an ordinary "no ranges" answer here, not an error, so the strict
  // checks and the If-Range condition are switched off. Each way out from here must switch them on
  // again, or later segments would be filled unchecked.
  strictRange_ = false;
  std::uint32_t attempts = 0;
  // The probe failed: the download does without ranges, as a single stream.
  const auto fallBackToSingleStream = [this]() {
    strictRange_ = true;
    closeStreams();
    return false;
  };
  while (true) {
    ++attempts;
    // Each attempt is a fresh exchange: a failed stream would only repeat its failure.
    closeStreams();
    // Needed after closeStreams, which cleared initialised_ and set closed_; without it the GET
    // would be refused.
    init(session_, info_);
    // For a file of 1000 bytes this asks for 998-999.
    const bool opened = initHttpDownload(fileSize - kProbeBytes, fileSize - 1);
    dleTrace("Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d",
             opened ? 1 : 0);
    // One byte is enough to show that the body flows; closeStreams drops the rest.
    std::uint8_t byte = 0;
    std::uint64_t got = 0;
    int result = downloadRemainingData(&byte, &got, nullptr, 1);
    dleTrace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
             result);
    const std::uint64_t waitStart = dleNowMs();
    // No error and no bytes means the answer is still on its way. The loop ends with the first
    // byte, the end of the body, an error or the time limit.
    while (result == kReadMoreData && got == 0) {
      if (dleNowMs() - waitStart >= timings.rangeProbeWaitMs) {
        dleError(
            "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from "
            "the loop.");
        dleError(
            "Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. "
            "Falling back to single stream.");
        return fallBackToSingleStream();
      }
      dleTrace(
          "Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from "
          "http read stream. Waiting for data");
      dleSleepMs(timings.readPassSleepMs);
      result = downloadRemainingData(&byte, &got, nullptr, 1);
    }
    if (result == kReadError || result == kReadNotInitialised) {
      dleTrace("Inside checkByteRangeAcceptanceByServer. Error: %d", result);
      // Only an error the policy wants repeated at once leads to another attempt; every other
      // action settles for a single stream.
      const ErrorAction action = probePolicy.handleError(error_);
      if (action != ErrorAction::kRetryNow) {
        dleInfo("Unknown error occurred in 2byte call. Breaking from loop");
        dleTrace("%s", kProbeFallbackTrace);
        return fallBackToSingleStream();
      }
      dleWarn(
          "Byte-Range Call: some intermittent error while fetching remote file size. Retrying "
          "now. Error code is %lld and error type is %u",
          static_cast<long long>(error_.code), static_cast<unsigned>(error_.type));
      dleSleepMs(timings.singleRequestRetryDelayMs);
      // Measured from before the first attempt, pauses included. Whichever limit is reached first,
      // attempts or time, ends the probe.
      const std::uint64_t elapsed = dleNowMs() - started;
      if (attempts >= timings.singleRequestMaxAttempts ||
          elapsed >= timings.singleRequestWindowMs) {
        dleWarn(
            "Byte-Range Call: Retry Count: %u reached for byte and total time taken in seconds "
            "is %llu",
            attempts, static_cast<unsigned long long>(elapsed / kMsPerSecond));
        dleTrace("%s", kProbeFallbackTrace);
        return fallBackToSingleStream();
      }
      continue;
    }
    break;
  }
  strictRange_ = true;
  std::string length;
  // Must be read before closeStreams, which clears the headers.
  getResponseHeader(kContentLength, &length);
  const std::string status = std::to_string(status_);
  closeStreams();
  // A server that ignores the range answers 200 with the full length and fails here. So does a 206
  // without a Content-Length of exactly 2.
  if (status == "206" && length == kProbeLength) return true;
  dleWarn(
      "Status Code: %s and Content-Length: %s does not match the criteria of byte range "
      "acceptance by server",
      status.c_str(), length.c_str());
  return false;
}

bool HttpCommunicator::openGet(bool ranged, std::uint64_t start, std::uint64_t end) {
  reading_.store(false);
  if (!initialised_.load()) {
    setError(DleErrorType::kNoStream, 0, std::string());
    return false;
  }
  // An open request is kept and the new range ignored. The flag falls at the end of a body or in
  // closeStreams, not after a read error, so a failed exchange must be closed and initialised
  // again before the next one.
  if (requestOpen_.load()) return true;
  const kps::platform::HttpRequest request = makeRequest(
      "GET", buildUrlString(*info_, std::string(), std::string(), true), ranged, start, end);
  auto stream = std::make_unique<kps::platform::HttpStream>();
  // Opened before the mutex is taken, so closeStreams is not held up by a slow open.
  const bool opened = stream->open(request);
  DleLock lock(mutex_);
  // closeStreams has already done its work; a stream published now would miss its abort, so it is
  // dropped instead.
  if (closed_.load()) return false;  // closed while opening
  stream_ = std::move(stream);
  ranged_ = ranged;
  rangeStart_ = start;
  rangeEnd_ = end;
  bodyBytes_ = 0;
  responseChecked_ = false;
  status_ = 0;
  // The failed stream is kept so its error can be read, but requestOpen_ stays false and the next
  // call makes a new request.
  if (!opened) {
    handleStreamError(stream_->error());
    return false;
  }
  requestOpen_.store(true);
  return true;
}

// An empty ETag or a total of 0 switches off the comparison concerned.
void HttpCommunicator::expectEntity(const std::string& etag, std::uint64_t totalSize) {
  expectedEtag_ = etag;
  expectedTotal_ = totalSize;
}

bool HttpCommunicator::initHttpDownload(std::uint64_t start, std::uint64_t end) {
  return openGet(true, start, end);
}

// Without a range neither the Content-Range nor the body length is checked; the ETag is still
// compared.
bool HttpCommunicator::initHttpDownloadWholeFile() {
  const bool open = openGet(false, 0, 0);
  dleTrace("Stream status %d", open ? 1 : 0);
  return open;
}

bool HttpCommunicator::checkResponse() {
  headers_ = stream_->headers();
  haveHeaders_ = true;
  status_ = stream_->status();
  // Set before the verdict, so the answer is judged once. A caller must not go on reading after a
  // refusal, since later reads skip the check.
  responseChecked_ = true;
  if (!handleHttpStatus(status_)) return false;
  // Comes before the range check so that a changed file is reported as kFileChanged rather than as
  // a wrong range.
  if (strictRange_ && !checkEntity()) return false;
  if (ranged_ && strictRange_) {
    // Only a 206 for exactly the asked range may fill a segment.
    std::string contentRange;
    getResponseHeader(kContentRange, &contentRange);
    // The trailing slash closes the last number: "bytes 0-99/" matches "bytes 0-99/5000" but not
    // "bytes 0-999/5000".
    const std::string expected =
        "bytes " + std::to_string(rangeStart_) + "-" + std::to_string(rangeEnd_) + "/";
    if (status_ != kHttpPartialContent || contentRange.rfind(expected, 0) != 0) {
      dleError("The server answered %d (%s) to the range %llu-%llu", status_, contentRange.c_str(),
               static_cast<unsigned long long>(rangeStart_),
               static_cast<unsigned long long>(rangeEnd_));
      setError(DleErrorType::kIntermittentParse, status_, kWrongRangeMessage);
      return false;
    }
  }
  return true;
}

bool HttpCommunicator::checkEntity() {
  std::string etag;
  getResponseHeader(kEtag, &etag);
  // A difference counts only when both tags are known; an answer without an ETag proves nothing.
  bool changed = !expectedEtag_.empty() && !etag.empty() && etag != expectedEtag_;
  if (ranged_ && expectedTotal_ > 0 && status_ == kHttpPartialContent) {
    // "bytes <first>-<last>/<total>": the total is the whole file's size as the server has it now.
    std::string contentRange;
    getResponseHeader(kContentRange, &contentRange);
    // A total of "*" (unknown) cannot be compared; one beyond 64 bits is not the file's size.
    const std::size_t slash = contentRange.find('/');
    if (slash != std::string::npos && contentRange.rfind(kRangeUnitPrefix, 0) == 0) {
      // In "bytes 0-99/5000" the slash is at index 10, so reading starts at 11 and stops at 15,
      // the length of the text. The total counts as a number only when at least one digit was read
      // and nothing follows.
      std::size_t pos = slash + 1;
      std::uint64_t total = 0;
      const bool fits = util_ReadDecimal(contentRange, &pos, &total);
      const bool number = pos > slash + 1 && pos == contentRange.size();
      if (number && (!fits || total != expectedTotal_)) changed = true;
    }
  }
  if (!changed) return true;
  dleError("The file changed on the server: ETag %s (was %s), answer %d", etag.c_str(),
           expectedEtag_.c_str(), status_);
  setError(DleErrorType::kFileChanged, status_, kFileChangedMessage);
  return false;
}

// Makes one read of bounded length. kReadMoreData with *bytesRead 0 means nothing arrived in time
// and the caller may ask again; kReadEnd means the body is complete.
int HttpCommunicator::downloadRemainingData(std::uint8_t* buffer, std::uint64_t* bytesRead,
                                            void* unused, std::uint64_t maxBytes) {
  (void)unused;
  *bytesRead = 0;
  // Raised before closed_ is tested, while closeStreams sets closed_ before it looks at reading_.
  // Whatever the timing, either this reader sees the close or the closer sees the reader and
  // waits, so the stream is not freed during a read.
  reading_.store(true);
  // Lowers the flag on every return path; a flag left up would make closeStreams wait until its
  // limit.
  struct ReadingGuard {
    std::atomic<bool>& flag;
    ~ReadingGuard() { flag.store(false); }
  } guard{reading_};
  if (closed_.load() || !stream_) return kReadError;
  if (!initialised_.load()) {
    setError(DleErrorType::kNoStream, 0, std::string());
    return kReadNotInitialised;
  }
  const DleTimings timings = dleTimings();
  // The longest time, in milliseconds, that one read may wait for data.
  const int waitMs = static_cast<int>(timings.readSliceMs * timings.readSlicesPerPass);
  std::size_t got = 0;
  const kps::platform::ReadResult result = stream_->read(
      reinterpret_cast<char*>(buffer), static_cast<std::size_t>(maxBytes), &got, waitMs);
  // Tested before the result, so that the error caused by an abort is not recorded as a failure of
  // the download.
  if (closed_.load()) return kReadError;
  if (result == kps::platform::ReadResult::kError) {
    // If an answer did arrive, its status is judged first: a refused status says more than the
    // broken stream that followed it.
    if (!responseChecked_ && stream_->hasResponse() && !checkResponse()) return kReadError;
    handleStreamError(stream_->error());
    return kReadError;
  }
  // A refused answer leaves *bytesRead at 0, so bytes of an error page already in the buffer are
  // not taken for file data.
  if (!responseChecked_ && stream_->hasResponse() && !checkResponse()) return kReadError;
  bodyBytes_ += got;
  *bytesRead = got;
  if (result == kps::platform::ReadResult::kEnd) {
    // Covers a body that ended before the check was made, so that no exchange completes unchecked.
    if (!responseChecked_ && !checkResponse()) return kReadError;
    // Both ends count: the range 100-199 needs 200 - 100 = 100 bytes, hence the + 1.
    if (ranged_ && strictRange_ && bodyBytes_ != rangeEnd_ - rangeStart_ + 1) {
      // A body shorter than its range never completes a segment.
      setError(DleErrorType::kConnection, kps::platform::kHttpErrorConnectionDropped,
               kShortBodyMessage);
      return kReadError;
    }
    // The communicator stays initialised, so another GET can follow without init. The copied
    // headers stay readable too.
    DleLock lock(mutex_);
    stream_.reset();
    requestOpen_.store(false);
    return kReadEnd;
  }
  return kReadMoreData;
}

// Returns true for a missing header as well; the empty value is the sign. Names are compared
// without regard to case, as HTTP requires.
bool HttpCommunicator::getResponseHeader(const std::string& name, std::string* value) const {
  value->clear();
  if (!haveHeaders_) return true;
  auto lower = [](std::string text) {
    // The cast is needed because tolower is undefined for negative values other than EOF.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string wanted = lower(name);
  for (const auto& field : headers_) {
    // The loop does not stop at a match, so the last of several fields with the same name wins.
    if (lower(field.name) == wanted) *value = field.value;
  }
  return true;
}

// Can be called repeatedly; once closed, it returns at once until init clears closed_.
bool HttpCommunicator::closeStreams() {
  DleLock lock(mutex_);
  if (closed_.load()) return true;
  initialised_.store(false);
  requestOpen_.store(false);
  // Must be set before the wait below: a read that starts now sees it and leaves without touching
  // the stream.
  closed_.store(true);
  if (stream_) stream_->abort();
  const DleTimings timings = dleTimings();
  std::uint32_t slices = 0;
  while (reading_.load()) {
    // With a limit of N slices the loop sleeps N times and gives up on the next turn, so the wait
    // is bounded even if a reader is stuck.
    if (++slices > timings.closeStreamsMaxSlices) {
      dleError("Someone is waiting on streams and still blocked. Fatal Condition");
      return true;  // the stream stays with its reader rather than be freed under it
    }
    dleSleepMs(timings.closeStreamsSliceMs);
  }
  stream_.reset();
  // With the headers gone, checkByteRangeAcceptanceByServer makes a new HEAD call first. status_
  // is kept.
  headers_.clear();
  haveHeaders_ = false;
  return true;
}

}  // namespace DLEHTTPCommunicator
}  // namespace hfq
