#pragma once
// The records and codes that cross the download engine's boundary: requests, preferences, the
// client's error record, download states, the event sink IDleIntercept with its event codes and
// records, and the small integer results of the engine's operations.
//
// Users: the package download manager's file downloader (the only client), the application
// downloader (initDownloadPreferences) and every part of the engine. Plain records, no locking of
// their own: whoever shares one guards it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace hfq {

// Results of the engine's operations.
inline constexpr int kDleSuccess = 0;
inline constexpr int kDleStepFailed = -1;  // a step failed
inline constexpr int kDleCannotMake = -2;  // a probe, a segment or a request could not be made
inline constexpr int kDleInvalidParameter = -3;
inline constexpr int kDleNotInitialised = -4;
inline constexpr int kDleRefusedNotRunning = 10;  // pause while not running
inline constexpr int kDleRefusedRunning = 20;     // setPreference while running
inline constexpr int kDleRefusedState = 30;       // already initialised / not stopped
inline constexpr int kDleFileChanged = -999;      // the file changed on the server

// Engine version written to the log at library start.
inline constexpr const char* kHfqVersion = "4.0.0.64";

// Request defaults.
inline constexpr const char* kDefaultUserAgent = "Cirrova";
inline constexpr const char* kDefaultReferer = "Velmo.referer";
inline constexpr const char* kTempFileSuffix = ".vqldownload";

// Preference limits and defaults.
inline constexpr std::uint64_t kDefaultSegmentSizeBytes = 0x200000;
inline constexpr std::uint64_t kMinSegmentSizeBytes = 0x10000;
inline constexpr std::uint64_t kMaxSegmentSizeBytes = 0x400000;
inline constexpr std::uint64_t kDefaultThreadCount = 12;       // old controller's default
inline constexpr std::uint64_t kMaxThreadCount = 15;           // old controller's ceiling
inline constexpr std::uint64_t kNewAlgorithmThreadCount = 40;  // new controller's default
inline constexpr std::uint64_t kNewAlgorithmMaxThreadCount = 50;
inline constexpr std::uint64_t kDefaultMaxRetryAfterSeconds = 60;

struct DownloadPreferences {
  std::uint8_t useNewAdaptiveAlgorithm = 0;
  std::string proxyUserName;
  std::string proxyPassword;
  std::string serverUserName;  // carried only; a server's 401 is never answered
  std::string serverPassword;
  std::uint64_t segmentSize = kDefaultSegmentSizeBytes;
  std::uint64_t threadCount = 0;  // 0 = the engine's default
  std::uint64_t startAddress = 0;
  std::uint64_t bytesToDownload = 0;  // 0 = to the end of the file
  std::uint8_t isSingleStreamFileDownload = 0;
  std::uint8_t addCompressionHeader = 1;
  std::map<std::string, std::string> customHeaders;
  std::uint8_t noRetrialOnSpecificHttpErrors = 0;
  std::uint64_t maxRetryAfterSeconds = kDefaultMaxRetryAfterSeconds;
  std::uint8_t replaceCustomHeaders = 0;
  // Bound on the file, as it arrives and once inflated (a gzip-encoded single stream): a larger
  // size request, body or inflated file fails the download for good with kClientCodeTooLarge as
  // soon as the bound is passed. 0 = no bound.
  std::uint64_t maxFileBytes = 0;
};

// Writes the default of every field.
void initDownloadPreferences(DownloadPreferences* prefs);

struct DownloadRequest {
  std::string serverfullpath;  // http(s)://host[:port]/path
  std::string targetFolder;    // may be empty
  std::string targetFileName;  // empty = last path component of the URL
  std::string userAgent;       // empty = kDefaultUserAgent
  std::string referer;         // empty = kDefaultReferer
  DownloadPreferences preferences;
  std::uint8_t allowThreadCountChange = 1;
  std::uint8_t resumeFromDisk = 1;
};

// What ErrorAction values mean is DownloadErrorHandler.h's; the client record carries the chosen
// one.
struct DownloadErrorInfo {
  std::int32_t code = 0;  // 0 = none
  std::uint64_t extendedCode = 0;
  std::string message;
  std::uint64_t waitSeconds = 0;
  std::uint8_t isRetryable = 1;
  std::uint32_t errorAction = 0;
};

// Writes code 0, extended code 0, empty message, wait 0, retryable 1, action 0.
void initDownloadErrorInfo(DownloadErrorInfo* info);

enum class DownloadState : std::uint32_t {
  kPausing = 0,
  kPaused = 1,
  kStopping = 2,
  kStopped = 3,  // initial state
  kRunning = 4,
  kComplete = 5,
  kFailedAtEnd = 6,  // every segment arrived, renaming or inflating failed
  kFatalError = 7,
};

// Event codes of IDleIntercept (5 is never raised).
enum class DleEvent : std::uint32_t {
  kRemoteSize = 1,          // text "The value of ETAG for the file is " + ETag
  kValidateSegment = 2,     // SegmentData, from a download job
  kRevalidateSegment = 3,   // SegmentData, from the serializer
  kComplete = 4,            // text: final path
  kStarting = 6,            // no data
  kError = 7,               // DownloadErrorInfo
  kProgress = 8,            // DownloadProgress
  kThreadStatistics = 9,    // ThreadStatistics
  kThreadActivity = 10,     // ThreadActivity, one per thread after event 9
  kAdaptiveStatistics = 11  // AdaptiveStatistics
};

inline constexpr const char* kEtagEventPrefix = "The value of ETAG for the file is ";

// Intercept answers.
inline constexpr std::int32_t kInterceptAccepted = 0;
inline constexpr std::int32_t kInterceptStopDelivery = -5;  // later intercepts are not called

// The client's event sink. Events arrive on the engine's threads, some with engine locks held:
// a handler records what it needs and returns at once; it never calls back into the handle.
class IDleIntercept {
 public:
  virtual std::int32_t onEvent(std::uint32_t event, void* data, std::int32_t size) = 0;

 protected:
  ~IDleIntercept() = default;
};

// Event records. Data is valid only during the call.
struct SegmentData {
  std::uint64_t segmentSize = 0;
  std::uint64_t segmentId = 0;
  const std::uint8_t* buffer = nullptr;  // the whole segment
};

struct DownloadProgress {
  std::uint64_t bytesDownloaded = 0;
  std::uint32_t reserved = 0;
  std::uint32_t state = static_cast<std::uint32_t>(DownloadState::kStopped);
};

struct ThreadStatistics {
  std::uint32_t serializerJobsWaiting = 0;
  std::uint32_t activeDownloadThreads = 0;
  std::uint32_t downloadJobsWaiting = 0;
};

struct ThreadActivity {
  std::uint32_t threadIndex = 0;
  std::uint32_t threadState = 0;
  std::uint64_t bytesReceived = 0;
};

// Names point at static texts.
struct AdaptiveStatistics {
  std::uint64_t meanThroughput = 0;
  std::uint64_t referenceThroughput = 0;
  std::uint64_t throughputVariance = 0;
  const char* stateName = "";
  const char* fixedName = "";
  const char* queueVerdictName = "";
  const char* divergence = "";
  std::uint8_t isSteady = 0;
};

}  // namespace hfq
