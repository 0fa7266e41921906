#pragma once
// DownloadFileInfo: the engine's validated working copy of a DownloadRequest (URL split into host,
// port and path, file names, the applied preferences and the custom headers as a list).
//
// Owned by the download's shared data; set up under the manager's lock before any thread runs and
// changed afterwards only by setPreferences while the download is paused. Not locked by itself.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "download_engine/DownloadTypes.h"

namespace hfq {

// One request header (name, value) as the transport sends it.
struct HTTPHeader {
  std::string name;
  std::string value;
};

class DownloadFileInfo {
 public:
  DownloadFileInfo();

  // Applies the request's preferences, parses the URL and fills the names. False (nothing
  // guaranteed about the fields) when the URL is empty or refused by parseServerPath, or when no
  // file name is given and the URL yields none; the caller records the -10 error.
  [[nodiscard]] bool init(const DownloadRequest& request);

  // Applies preferences by the clamping and merging rules; always succeeds.
  void setPreferences(const DownloadPreferences& prefs);

  // Splits a URL into scheme, host, port and path; fills host, path, port, isHttps, fileName and
  // tempFileName. The scheme is matched without regard to case ("HTTPS" is https). False for a
  // scheme other than http and https (none is http) and for a port outside 1..65535.
  bool parseServerPath(const std::string& url);

  DownloadPreferences preferences;  // applied values
  std::string folder;               // targetFolder + "/" when not empty
  std::string tempFileName;         // fileName + ".vqldownload"
  std::string fileName;
  std::string serverfullpath;
  std::string host;
  std::string path;  // after the host, without the leading "/"
  std::string userAgent = kDefaultUserAgent;
  std::string referer = kDefaultReferer;
  std::uint64_t port = 0;
  std::uint32_t isHttps = 0;
  std::uint8_t resumeFromDisk = 1;
  std::uint8_t allowThreadCountChange = 1;
  std::uint8_t singleStreamMode = 0;  // decided during set-up
  std::uint8_t freshStart = 1;        // segments made afresh rather than from the resume file
  std::uint8_t noRetrial = 0;         // effective no-retrial flag, set during set-up
  std::uint64_t maxRetryAfterSeconds = kDefaultMaxRetryAfterSeconds;  // effective, set in set-up
  bool hasHeaderArray = false;                                        // false = "no header list"
  std::vector<HTTPHeader> headerArray;                                // custom headers in key order

 private:
  void rebuildHeaderArray();
};

// The decimal number formed by the leading digits of a text (0 when there are none, the largest
// value when it does not fit: such a number is above every maximum it is compared with).
std::uint64_t leadingDecimal(const std::string& text);

}  // namespace hfq
