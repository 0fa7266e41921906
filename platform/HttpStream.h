#pragma once
// One HTTP or HTTPS exchange on libcurl, read in bounded slices: the download engine's transport
// seam.
//
// A stream sends one request (method, URL, ordered headers, explicit proxy and its credentials)
// and hands out the response: status, header fields (looked up without regard to case) and the
// body in bounded reads. Bodies are passed on raw: a gzip body stays compressed (the engine
// inflates it itself). Redirects are followed by the stream, not by curl, so that every hop can be
// checked: only http and https targets, never from https to http, and a hop to another host drops
// the "x-api-key" header, explicit Cookie headers and the server credentials. Cookies live in one
// process-wide store shared by every stream (curl share interface, guarded by mutexes). TLS peers
// are always verified; tests give their own certificate authority through setCaFileForTesting().
// curl never reads proxy variables of its own: the proxy is always set explicitly ("" = direct).
//
// Failures are reported as a StreamError in the vocabulary the engine classifies (domains and
// codes below), never as exceptions.
//
// Body bytes go from curl's buffer straight into the reader's buffer while a read is under way;
// only what arrives between reads waits in the stream (bounded, the transfer pauses past it).
//
// Connections: a thread that holds an HttpConnectionScope keeps its connections open between
// the streams it runs one after the other, so a worker that makes many requests to one server
// reuses one connection (and one TLS session) for them. Without a scope each stream has its own
// connections, closed with it.
//
// Thread rule: a stream is used by one thread at a time, except abort(), which any thread may call
// while the owner reads; the owner's read then returns within one wait slice.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProxySettings.h"

namespace kps::platform {

// Where a stream failure comes from.
enum class StreamErrorDomain : int {
  kNone = 0,
  kHttp = 1,    // protocol-level failures (codes kHttpError... below)
  kPosix = 2,   // socket errors (codes kPosix... below)
  kNetDb = 3,   // name resolution (kNetDbNoName)
  kSsl = 4,     // TLS handshake or certificate verification
  kCustom = 5,  // anything else the client library reports (code = its own code)
};

// Codes of the kHttp domain.
constexpr long kHttpErrorConnectionDropped = -4;   // connection closed or reset mid-exchange
constexpr long kHttpErrorBadUrl = -3;              // URL unusable, or a redirect target refused
constexpr long kHttpErrorRedirectionLoop = -2;     // too many redirects
constexpr long kHttpErrorParseFailure = -1;        // malformed response
constexpr long kHttpErrorAuthUnsupported = -1000;  // proxy authentication could not be applied
// Codes of the kPosix domain (numbering the engine's classification uses).
constexpr long kPosixNetReset = 52;
constexpr long kPosixTimedOut = 60;
constexpr long kPosixConnectionRefused = 61;
constexpr long kPosixOther = 5;  // any other socket failure (EIO-like)
// Code of the kNetDb domain.
constexpr long kNetDbNoName = 8;

struct StreamError {
  StreamErrorDomain domain = StreamErrorDomain::kNone;
  long code = 0;
  std::string message;  // the client library's text, for logs
};

struct HttpHeaderField {
  std::string name;
  std::string value;
};

// One line of a response's header block as received (line end included or not): a status line
// ("HTTP/...", *status := its code, 0 when there is none), a field (*field := name and value,
// trimmed), the blank line that ends the block, or anything else (ignored).
enum class HeaderLineKind : int { kStatus, kField, kEnd, kOther };
HeaderLineKind parseHeaderLine(const std::string& line, int* status, HttpHeaderField* field);

struct HttpRequest {
  std::string method = "GET";            // "GET" or "HEAD"
  std::string url;                       // absolute http:// or https:// URL, already escaped
  std::vector<HttpHeaderField> headers;  // in order; a later header of the same name wins
  ProxySettings proxies;                 // the proxy is chosen per URL (and per redirect hop)
  std::string proxyUserName;             // "DOMAIN\\user" gives an NTLM account domain
  std::string proxyPassword;
  bool followRedirects = true;
};

// Answer of HttpStream::read.
enum class ReadResult : int {
  kData = 0,    // *got > 0 bytes were copied
  kNoData = 1,  // nothing arrived within the wait; the exchange goes on
  kEnd = 2,     // the body is complete (possibly with *got > 0 bytes in this call)
  kError = 3,   // see error(); also after abort()
};

// Keeps the calling thread's connections open between its streams for the scope's life (see
// above). Made on the stack of the thread that runs the streams; scopes may nest.
class HttpConnectionScope {
 public:
  HttpConnectionScope();
  ~HttpConnectionScope();
  HttpConnectionScope(const HttpConnectionScope&) = delete;
  HttpConnectionScope& operator=(const HttpConnectionScope&) = delete;
};

class HttpStream {
 public:
  HttpStream();
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Starts the exchange; does not wait for the answer. False when the request is unusable
  // (error() tells why). A stream may be opened again after close().
  [[nodiscard]] bool open(const HttpRequest& request);

  // Waits up to waitMs for the response header fields (following redirects); true once a final
  // response's header fields arrived. False on a failure (error()) or when the wait ran out.
  [[nodiscard]] bool waitForResponse(int waitMs);

  // Copies up to `max` body bytes into `buffer`, waiting up to waitMs for some to arrive.
  // Blocks at most waitMs (plus one poll slice).
  [[nodiscard]] ReadResult read(char* buffer, std::size_t max, std::size_t* got, int waitMs);

  // True once a final response's header fields arrived.
  [[nodiscard]] bool hasResponse() const { return haveResponse_; }
  // Status of the final response (0 before).
  [[nodiscard]] int status() const { return status_; }
  // Header value of the final response, by name without regard to case; "" when absent.
  [[nodiscard]] std::string header(const std::string& name) const;
  [[nodiscard]] bool hasHeader(const std::string& name) const;
  [[nodiscard]] const std::vector<HttpHeaderField>& headers() const { return responseHeaders_; }
  // True when a proxy demanded authentication (407) at some point of this exchange.
  [[nodiscard]] bool proxyAuthDemanded() const { return proxyAuthSeen_; }
  // The URL of the final hop.
  [[nodiscard]] const std::string& effectiveUrl() const { return currentUrl_; }
  [[nodiscard]] const StreamError& error() const { return error_; }

  // Ends the exchange and frees the transfer. Owner thread only.
  void close();
  // Makes a read in progress on another thread return kError soon; safe from any thread.
  void abort() { aborted_.store(true); }

  // Internal setting: the certificate authority file that verifies TLS peers ("" = system store).
  static void setCaFileForTesting(const std::string& path);
  // Removes every cookie of the process-wide store (tests start clean).
  static void clearCookiesForTesting();

 private:
  struct Impl;
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  bool startHop(const std::string& url);
  bool pump(int waitMs);  // runs the transfer once, up to waitMs; false when the exchange ended
  void finishTransfer(int curlCode);
  void setError(StreamErrorDomain domain, long code, const std::string& message);
  std::string hopValue(const std::string& name) const;
  void takeHopAsResponse();

  std::unique_ptr<Impl> impl_;
  HttpRequest request_;
  std::string currentUrl_;
  int redirectCount_ = 0;
  // Response state of the hop being received.
  std::vector<HttpHeaderField> hopHeaders_;
  int hopStatus_ = 0;
  bool hopIsRedirect_ = false;
  bool hopHeadersDone_ = false;
  // Final response.
  std::vector<HttpHeaderField> responseHeaders_;
  int status_ = 0;
  bool haveResponse_ = false;
  bool proxyAuthSeen_ = false;
  // Body bytes received and not yet read; paused transfer when it grows past its bound.
  std::vector<char> pending_;
  std::size_t pendingStart_ = 0;
  // The reader's buffer during a read: body bytes are copied there first.
  char* target_ = nullptr;
  std::size_t targetRoom_ = 0;
  std::size_t targetGot_ = 0;
  bool paused_ = false;
  bool done_ = false;  // the transfer ended (successfully or not)
  bool failed_ = false;
  StreamError error_;
  std::atomic<bool> aborted_{false};
};

}  // namespace kps::platform
