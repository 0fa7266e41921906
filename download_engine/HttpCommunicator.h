#pragma once
// HttpCommunicator: one HTTP exchange at a time for the download engine, on the platform's HTTP
// stream: HEAD for the size and headers, the two-byte range probe, ranged GETs for segments and a
// plain GET for single-stream downloads. Requests carry the User-Agent, the Range (ranged GETs)
// and the download's header list; they go through the proxy of the download's HttpSession with
// the preferences' proxy credentials. Every failure becomes the last-error JobErrorRecord, by the
// classification of Classification.h.
//
// A ranged GET completes only with a 206 answer for exactly the asked range and the whole range
// received; anything else (200 for the whole file, another range, a body cut short) is an error,
// so that the segment is fetched again and never completed with wrong bytes. An answer for
// another version of the file than the size request saw (another ETag, another total size) is a
// changed file, never bytes of a segment.
//
// Thread rule: one thread uses a communicator at a time (its job's thread), except
// closeStreams(), which another thread may call while the owner reads: the closed and reading
// flags are atomic, and the closer waits for the reader (which leaves within one read slice).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "download_engine/Classification.h"
#include "download_engine/DleMutex.h"
#include "download_engine/DownloadErrorHandler.h"
#include "download_engine/DownloadFileInfo.h"
#include "download_engine/HttpSession.h"
#include "platform/HttpStream.h"

namespace hfq {
namespace DLEHTTPCommunicator {

// Answers of downloadRemainingData.
inline constexpr int kReadError = 0;
inline constexpr int kReadMoreData = 1;
inline constexpr int kReadEnd = 2;
inline constexpr int kReadNotInitialised = 3;

// Bytes of one HEAD read.
inline constexpr std::uint64_t kHeadBufferBytes = 4096;

class HttpCommunicator {
 public:
  HttpCommunicator() = default;
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  // Attaches session and file info when not initialised (then changes nothing); true.
  bool init(HttpSession* session, DownloadFileInfo* info);

  // "http(s)://" + host [":" port unless the scheme's default] + "/" + path, escaped once.
  // Empty host/path take the download's.
  static std::string buildUrlString(const DownloadFileInfo& info, const std::string& host,
                                    const std::string& path, bool withPort);

  // HEAD of the download URL; *size = Content-Length (0 when not a number).
  [[nodiscard]] bool getRemoteFileSize(std::uint64_t* size);
  // HEAD of a path on the download's host (the download's path when empty); true once a response
  // with header fields arrived, also with an error status (its record is set).
  [[nodiscard]] bool createAndSendRequest(const std::string& path);
  // The two-byte range probe: true when the server answers 206 with Content-Length 2.
  [[nodiscard]] bool checkByteRangeAcceptanceByServer(std::uint64_t fileSize, bool forceHead);
  // The entity the download's size request saw: its ETag ("" = none) and full size (0 = not
  // known). Every GET then asks for that entity (If-Range with a strong ETag), and an answer
  // carrying another ETag, or a range of another total size, fails as a changed file (type 4).
  void expectEntity(const std::string& etag, std::uint64_t totalSize);
  // Opens a ranged GET of bytes start..end (inclusive) unless a request is open already.
  [[nodiscard]] bool initHttpDownload(std::uint64_t start, std::uint64_t end);
  // Opens a plain GET of the whole file unless a request is open already.
  [[nodiscard]] bool initHttpDownloadWholeFile();
  // Reads at most `maxBytes` into buffer: kReadError, kReadMoreData (maybe 0 bytes), kReadEnd
  // (the stream is closed), kReadNotInitialised. Waits at most one read pass for data.
  [[nodiscard]] int downloadRemainingData(std::uint8_t* buffer, std::uint64_t* bytesRead,
                                          void* unused, std::uint64_t maxBytes);
  // Value of a header of the last response by name (without regard to case), or empty; true.
  bool getResponseHeader(const std::string& name, std::string* value) const;
  JobErrorRecord getError() const { return error_; }
  int statusCode() const { return status_; }
  // Ends the exchange; callable from another thread while the owner reads. True.
  bool closeStreams();
  void setError(DleErrorType type, std::int64_t code, const std::string& message);

 private:
  ClassificationMode mode() const;
  kps::platform::HttpRequest makeRequest(const char* method, const std::string& url, bool ranged,
                                         std::uint64_t start, std::uint64_t end) const;
  bool openGet(bool ranged, std::uint64_t start, std::uint64_t end);
  // Blocking HEAD of `url`: true once the response's header fields arrived (status judged).
  bool headExchange(const std::string& url, bool* statusOk);
  bool handleHttpStatus(int status);
  void handleStreamError(const kps::platform::StreamError& error);
  // Judges the first response of a GET; false (record set) for an error status or a wrong range.
  bool checkResponse();
  // Judges a GET answer against the expected entity; false (record set) when the file changed.
  bool checkEntity();

  DleMutex mutex_;  // taken by closeStreams and by opening a stream
  // Owner thread.
  HttpSession* session_ = nullptr;
  DownloadFileInfo* info_ = nullptr;
  bool ranged_ = false;
  bool strictRange_ = true;  // false only for the range probe, which judges the answer itself
  bool responseChecked_ = false;
  std::uint64_t rangeStart_ = 0;
  std::uint64_t rangeEnd_ = 0;
  std::uint64_t bodyBytes_ = 0;  // body bytes handed out for the open request
  int status_ = 0;
  std::string expectedEtag_;
  std::uint64_t expectedTotal_ = 0;
  JobErrorRecord error_;
  std::unique_ptr<kps::platform::HttpStream> stream_;  // replaced only under mutex_
  // Header fields of the last response; kept after its stream ends, dropped by closeStreams.
  std::vector<kps::platform::HttpHeaderField> headers_;
  bool haveHeaders_ = false;
  // Atomic: the closer runs on another thread.
  std::atomic<bool> closed_{false};
  std::atomic<bool> reading_{false};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> requestOpen_{false};
};

}  // namespace DLEHTTPCommunicator

using DLEHTTPCommunicator::HttpCommunicator;

}  // namespace hfq
