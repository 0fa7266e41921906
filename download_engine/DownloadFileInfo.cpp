/*
 * Turns a client's request into the values the engine works with. Preferences are clamped and
 * merged first, then the URL is split, and only after that may a target name from the request
 * replace the one taken from the URL. The preference step can be repeated on an object already set
 * up, because it merges into the values in force. The URL step fills its fields before it judges
 * scheme and port, so a refused URL still leaves them changed.
 */
#include "download_engine/DownloadFileInfo.h"

#include <strings.h>

#include "download_engine/DleFileUtils.h"
#include "download_engine/DleLog.h"

namespace hfq {
namespace {

constexpr const char* kSchemeSeparator = "://";
constexpr const char* kHttpsScheme = "https";
constexpr const char* kHttpScheme = "http";
constexpr std::uint64_t kHttpPort = 80;
constexpr std::uint64_t kHttpsPort = 443;
constexpr std::uint64_t kMaxPort = 65535;

}  // namespace

// The position after the digits is dropped, so text behind them does not matter: "8080x" gives
// 8080. "x" gives 0, which parseServerPath refuses as a port.
std::uint64_t leadingDecimal(const std::string& text) {
  std::size_t pos = 0;
  std::uint64_t value = 0;
  (void)util_ReadDecimal(text, &pos, &value);  // an overflow reads as the largest value
  return value;
}

// setPreferences ignores an out-of-range thread count unless the new algorithm is on, so this
// value is what such a request ends up with.
DownloadFileInfo::DownloadFileInfo() { preferences.threadCount = kDefaultThreadCount; }

bool DownloadFileInfo::init(const DownloadRequest& request) {
  setPreferences(request.preferences);
  if (request.serverfullpath.empty()) {
    dleError("ERROR: serverfullpath is empty in input structure of DLE");
    return false;
  }
  if (!parseServerPath(request.serverfullpath)) return false;
  // fileName was just set by parseServerPath and is empty when the URL's path is empty or ends in
  // "/".
  if (request.targetFileName.empty() && fileName.empty()) {
    dleTrace(
        "target file name is not specified and no file name is detected in the url passed "
        "to HFQ - %s",
        request.serverfullpath.c_str());
    return false;
  }
  serverfullpath = request.serverfullpath;
  folder = request.targetFolder.empty() ? std::string() : request.targetFolder + "/";
  // Both names change together, because parseServerPath has derived both from the URL.
  if (!request.targetFileName.empty()) {
    fileName = request.targetFileName;
    tempFileName = request.targetFileName + kTempFileSuffix;
  }
  resumeFromDisk = request.resumeFromDisk;
  allowThreadCountChange = request.allowThreadCountChange;
  userAgent = request.userAgent.empty() ? std::string(kDefaultUserAgent) : request.userAgent;
  referer = request.referer.empty() ? std::string(kDefaultReferer) : request.referer;
  return true;
}

void DownloadFileInfo::setPreferences(const DownloadPreferences& prefs) {
  std::uint64_t segmentSize = prefs.segmentSize;
  if (segmentSize < kMinSegmentSizeBytes) {
    dleTrace(
        "preference segment size (%llu) is less than the minimum value and hence setting "
        "the minimum value (%llu) now",
        static_cast<unsigned long long>(segmentSize),
        static_cast<unsigned long long>(kMinSegmentSizeBytes));
    segmentSize = kMinSegmentSizeBytes;
  } else if (segmentSize > kMaxSegmentSizeBytes) {
    dleTrace(
        "preference segment size (%llu) is more than the maximum value and hence setting "
        "the maximum value (%llu) now",
        static_cast<unsigned long long>(segmentSize),
        static_cast<unsigned long long>(kMaxSegmentSizeBytes));
    segmentSize = kMaxSegmentSizeBytes;
  }
  preferences.segmentSize = segmentSize;

  preferences.useNewAdaptiveAlgorithm = prefs.useNewAdaptiveAlgorithm;
  if (prefs.useNewAdaptiveAlgorithm != 0) {
    dleInfo("Using New Adaptive Algorithm");
    // With the new algorithm an out-of-range count is replaced by that algorithm's own default,
    // not by the nearest limit.
    preferences.threadCount =
        (prefs.threadCount >= 1 && prefs.threadCount <= kNewAlgorithmMaxThreadCount)
            ? prefs.threadCount
            : kNewAlgorithmThreadCount;
  } else if (prefs.threadCount >= 1 && prefs.threadCount <= kMaxThreadCount) {
    // An out-of-range count is dropped, so the count already in force stays.
    preferences.threadCount = prefs.threadCount;
  }

  // An empty credential keeps the current one.
  if (!prefs.proxyUserName.empty()) preferences.proxyUserName = prefs.proxyUserName;
  if (!prefs.proxyPassword.empty()) preferences.proxyPassword = prefs.proxyPassword;
  if (!prefs.serverUserName.empty()) preferences.serverUserName = prefs.serverUserName;
  if (!prefs.serverPassword.empty()) preferences.serverPassword = prefs.serverPassword;

  preferences.startAddress = prefs.startAddress;
  preferences.bytesToDownload = prefs.bytesToDownload;
  preferences.isSingleStreamFileDownload = prefs.isSingleStreamFileDownload;
  preferences.noRetrialOnSpecificHttpErrors = prefs.noRetrialOnSpecificHttpErrors;
  preferences.maxRetryAfterSeconds = prefs.maxRetryAfterSeconds;
  preferences.maxFileBytes = prefs.maxFileBytes;
  // addCompressionHeader keeps the engine's value (1): no client asks for another.

  if (prefs.replaceCustomHeaders != 0) {
    // Replacing with an empty map removes the custom headers set before.
    preferences.customHeaders = prefs.customHeaders;
  } else {
    // Merging nothing changes nothing, so the header list is left as it stands.
    if (prefs.customHeaders.empty()) return;
    for (const auto& entry : prefs.customHeaders) {
      preferences.customHeaders[entry.first] = entry.second;
    }
  }
  rebuildHeaderArray();
}

void DownloadFileInfo::rebuildHeaderArray() {
  headerArray.clear();
  hasHeaderArray = !preferences.customHeaders.empty();
  for (const auto& entry : preferences.customHeaders) {
    headerArray.push_back(HTTPHeader{entry.first, entry.second});
  }
}

// With "h:8443/a/b.zip" after the scheme separator, host becomes "h", port 8443, path "a/b.zip"
// and fileName "b.zip".
bool DownloadFileInfo::parseServerPath(const std::string& url) {
  std::string scheme;
  std::string rest = url;
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator != std::string::npos) {
    scheme = url.substr(0, separator);
    rest = url.substr(separator + std::char_traits<char>::length(kSchemeSeparator));
  }

  const std::size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the host.
  host = rest.substr(0, slash);
  path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);

  std::string portText;
  const std::size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    portText = host.substr(colon + 1);
    // The colon goes even when nothing follows it: "h:" gives host "h" and the scheme's default
    // port.
    host.resize(colon);
  }

  const std::size_t lastSlash = path.rfind('/');
  fileName = lastSlash == std::string::npos ? path : path.substr(lastSlash + 1);
  tempFileName = fileName + kTempFileSuffix;

  // Schemes are case-insensitive: "HTTPS://" must not fall back to clear-text HTTP.
  isHttps = strcasecmp(scheme.c_str(), kHttpsScheme) == 0 ? 1 : 0;
  // The scheme only supplies the default; a port written in the URL overrides it below.
  port = isHttps != 0 ? kHttpsPort : kHttpPort;
  if (!portText.empty()) port = leadingDecimal(portText);

  // Only HTTP and HTTPS are fetched (a URL without a scheme is HTTP); any other scheme would
  // otherwise go out as clear-text HTTP. Port 0 and ports beyond 16 bits name no server.
  if (!scheme.empty() && isHttps == 0 && strcasecmp(scheme.c_str(), kHttpScheme) != 0) {
    dleError("ERROR: the url's scheme is neither http nor https - %s", url.c_str());
    return false;
  }
  // A port text without digits arrives here as 0 and an overflowing one as the largest value, so
  // this one test refuses both.
  if (port == 0 || port > kMaxPort) {
    dleError("ERROR: the url's port is not a port number - %s", url.c_str());
    return false;
  }
  return true;
}

}  // namespace hfq
