/*
 * Runs an HTTP exchange on a curl multi handle driven by the calling thread: there is no
 * background thread, so the transfer moves on while waitForResponse or read is running. open
 * prepares the first hop, pump lets curl call onHeader and onBody, and finishTransfer either ends
 * the exchange or starts the next hop through startHop. The hop fields collect the headers being
 * received until takeHopAsResponse fixes them as the final response. Cookies, DNS results and the
 * NTLM lock are shared by the process, while a spare multi handle with its connections is kept per
 * thread.
 */
#include "platform/HttpStream.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace kps::platform {
namespace {

constexpr long kConnectTimeoutMs = 30000;
constexpr int kPollSliceMs = 100;                  // longest single wait; abort() is seen within it
constexpr int kMaxRedirects = 10;                  // more hops than this count as a loop
constexpr std::size_t kMaxPendingBytes = 1 << 20;  // received, unread body bytes before pausing
constexpr long kHttpMovedPermanently = 301;
constexpr long kHttpFound = 302;
constexpr long kHttpSeeOther = 303;
constexpr long kHttpTemporaryRedirect = 307;
constexpr long kHttpPermanentRedirect = 308;
constexpr long kHttpProxyAuthRequired = 407;
constexpr const char* kApiKeyHeader = "x-api-key";
constexpr int kMaxDrainTurns = 64;                // non-blocking transfer turns per read call
constexpr long kReceiveBufferBytes = 256 * 1024;  // curl's receive buffer per transfer

std::string lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 127 can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Empty when there is no "://", so the scheme checks in startHop and finishTransfer refuse
// relative or malformed URLs without a case of their own.
std::string schemeOf(const std::string& url) {
  const std::size_t mark = url.find("://");
  return mark == std::string::npos ? std::string() : lower(url.substr(0, mark));
}

// Host and port part ("host:port") of an absolute URL, lower case.
std::string authorityOf(const std::string& url) {
  const std::size_t mark = url.find("://");
  if (mark == std::string::npos) return std::string();
  std::string rest = url.substr(mark + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  return lower(rest);
}

// Process-wide curl state: global init once, one share object for cookies and DNS.
struct CurlGlobal {
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;
  std::mutex caMutex;
  std::string caFile;    // guarded by caMutex
  std::mutex ntlmMutex;  // one proxy NTLM handshake of the process at a time

  CurlGlobal() {
    curl_global_init(CURL_GLOBAL_ALL);
    share = curl_share_init();
    // The lock callbacks are in place before any data kind is shared, since streams on several
    // threads use this one share object.
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &CurlGlobal::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &CurlGlobal::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  // Lives as long as the process: streams of other static objects may still be closing.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    // One mutex per kind of data, picked by curl's own index. The access mode is ignored, so
    // readers exclude each other too.
    static_cast<CurlGlobal*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlGlobal*>(self)->locks[data].unlock();
  }
};

CurlGlobal& global() {
  static CurlGlobal* instance = new CurlGlobal();  // never destroyed, see above
  return *instance;
}

// The code starts as curl's own number, and the kSsl and kCustom cases keep it; the other cases
// replace it with the engine's. A timeout becomes kPosix with 60, while a failed certificate check
// stays CURLE_PEER_FAILED_VERIFICATION under kSsl.
StreamError mapCurlError(CURLcode code) {
  StreamError error;
  error.message = curl_easy_strerror(code);
  error.code = code;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      error.domain = StreamErrorDomain::kPosix;
      error.code = kPosixConnectionRefused;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error.domain = StreamErrorDomain::kPosix;
      error.code = kPosixTimedOut;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      error.domain = StreamErrorDomain::kNetDb;
      error.code = kNetDbNoName;
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      error.domain = StreamErrorDomain::kHttp;
      error.code = kHttpErrorConnectionDropped;
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      error.domain = StreamErrorDomain::kHttp;
      error.code = kHttpErrorRedirectionLoop;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      error.domain = StreamErrorDomain::kHttp;
      error.code = kHttpErrorBadUrl;
      break;
    case CURLE_WEIRD_SERVER_REPLY:
      error.domain = StreamErrorDomain::kHttp;
      error.code = kHttpErrorParseFailure;
      break;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      error.domain = StreamErrorDomain::kHttp;
      error.code = kHttpErrorAuthUnsupported;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: error.domain = StreamErrorDomain::kSsl; break;
    default: error.domain = StreamErrorDomain::kCustom; break;
  }
  return error;
}

// Other 3xx answers, such as 300 and 304, are not followed and reach the caller as final
// responses.
bool isRedirectStatus(long status) {
  return status == kHttpMovedPermanently || status == kHttpFound || status == kHttpSeeOther ||
         status == kHttpTemporaryRedirect || status == kHttpPermanentRedirect;
}

// The connection cache of this thread's scope: a multi handle (which holds the connections) not
// in use by a stream, or null. Only touched by its own thread.
struct ThreadConnections {
  int scopes = 0;
  CURLM* spare = nullptr;
};
thread_local ThreadConnections threadConnections;

}  // namespace

HttpConnectionScope::HttpConnectionScope() { ++threadConnections.scopes; }

HttpConnectionScope::~HttpConnectionScope() {
  // With nested scopes the spare handle survives until the outermost scope ends; its idle
  // connections close with it.
  if (--threadConnections.scopes == 0 && threadConnections.spare != nullptr) {
    curl_multi_cleanup(threadConnections.spare);
    threadConnections.spare = nullptr;
  }
}

struct HttpStream::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  bool attached = false;  // easy is added to multi
  std::unique_lock<std::mutex> ntlmLock;
  // The multi handle came from this thread's scope and goes back to it when released there.
  std::thread::id borrowedBy;
  bool borrowed = false;

  ~Impl() { release(); }
  // Takes the spare handle out of the slot, so two streams open at once on a thread never share
  // one. A newly made handle is also marked as borrowed when a scope is open; that is how the
  // first handle gets into the slot on release.
  CURLM* takeMulti() {
    if (threadConnections.scopes > 0 && threadConnections.spare != nullptr) {
      CURLM* taken = threadConnections.spare;
      threadConnections.spare = nullptr;
      borrowed = true;
      borrowedBy = std::this_thread::get_id();
      return taken;
    }
    borrowed = threadConnections.scopes > 0;
    borrowedBy = std::this_thread::get_id();
    return curl_multi_init();
  }
  // Frees everything the exchange holds and nulls each pointer, so the second run, from ~Impl
  // after close, does nothing. The easy handle must leave the multi handle before either is
  // cleaned up or handed back.
  void release() {
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (multi) {
      // Back to the scope of the thread that ran it (its finished connections stay open there);
      // released anywhere else, or with a spare already kept, the handle and its connections go.
      if (borrowed && borrowedBy == std::this_thread::get_id() && threadConnections.scopes > 0 &&
          threadConnections.spare == nullptr) {
        threadConnections.spare = multi;
      } else {
        curl_multi_cleanup(multi);
      }
    }
    multi = nullptr;
    borrowed = false;
    // curl keeps a pointer to this list rather than a copy, so it is freed after the easy handle
    // that refers to it.
    if (headerList) curl_slist_free_all(headerList);
    headerList = nullptr;
    if (ntlmLock.owns_lock()) ntlmLock.unlock();
  }
};

// Calling global() here makes sure curl's global setup is finished before the stream creates a
// handle.
HttpStream::HttpStream() : impl_(std::make_unique<Impl>()) { global(); }

HttpStream::~HttpStream() { close(); }

void HttpStream::setCaFileForTesting(const std::string& path) {
  std::lock_guard<std::mutex> guard(global().caMutex);
  global().caFile = path;
}

void HttpStream::clearCookiesForTesting() {
  CURL* easy = curl_easy_init();
  if (!easy) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, global().share);
  // "ALL" erases every cookie the handle knows; with the share set first, that is the process-wide
  // store.
  curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(easy);
}

// Setting done_ along with failed_ is what ends the loops in pump, waitForResponse and read.
void HttpStream::setError(StreamErrorDomain domain, long code, const std::string& message) {
  error_.domain = domain;
  error_.code = code;
  error_.message = message;
  failed_ = true;
  done_ = true;
}

bool HttpStream::open(const HttpRequest& request) {
  close();
  // The stream works on its own copy, because a redirect to another host removes headers from it.
  request_ = request;
  redirectCount_ = 0;
  error_ = StreamError();
  // An abort stays in force until this point: after abort(), each further read returns kError
  // until the stream is opened again.
  aborted_.store(false);
  impl_->multi = impl_->takeMulti();
  impl_->easy = curl_easy_init();
  if (!impl_->multi || !impl_->easy) {
    setError(StreamErrorDomain::kCustom, CURLE_OUT_OF_MEMORY, "cannot make a transfer");
    return false;
  }
  return startHop(request.url);
}

// Resets what belongs to a single hop and sets up a new easy handle. The redirect count, the
// proxyAuthSeen_ flag and the multi handle carry over, so a redirect to the same server can reuse
// its connection. Nothing is sent yet; the first pump does that.
bool HttpStream::startHop(const std::string& url) {
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    setError(StreamErrorDomain::kHttp, kHttpErrorBadUrl, "only http and https URLs are used");
    return false;
  }
  if (impl_->attached) curl_multi_remove_handle(impl_->multi, impl_->easy);
  impl_->attached = false;
  // A new hop starts from a fresh handle; the shared cookie store survives in the share.
  if (impl_->easy) curl_easy_cleanup(impl_->easy);
  impl_->easy = curl_easy_init();
  if (!impl_->easy) {
    setError(StreamErrorDomain::kCustom, CURLE_OUT_OF_MEMORY, "cannot make a transfer");
    return false;
  }
  // Safe to free now, as the easy handle that pointed to this list is gone.
  if (impl_->headerList) curl_slist_free_all(impl_->headerList);
  impl_->headerList = nullptr;
  currentUrl_ = url;
  hopHeaders_.clear();
  hopStatus_ = 0;
  hopIsRedirect_ = false;
  hopHeadersDone_ = false;
  responseHeaders_.clear();
  status_ = 0;
  haveResponse_ = false;
  pending_.clear();
  pendingStart_ = 0;
  paused_ = false;
  done_ = false;
  failed_ = false;

  CURL* easy = impl_->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // Keeps curl from using signals for its timeouts, which would not work in a process with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // hops are checked here, see header
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(easy, CURLOPT_SHARE, global().share);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // cookie engine on, nothing read from disk
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 asks that the certificate's name match the host, in addition to the chain check
  // above.
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard<std::mutex> guard(global().caMutex);
    if (!global().caFile.empty()) {
      curl_easy_setopt(easy, CURLOPT_CAINFO, global().caFile.c_str());
      curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, global().caFile.c_str());
    }
  }
  if (request_.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  // Headers: a later header of the same name replaces an earlier one, in its place.
  std::vector<HttpHeaderField> fields;
  for (const HttpHeaderField& field : request_.headers) {
    auto same = std::find_if(fields.begin(), fields.end(), [&](const HttpHeaderField& f) {
      return lower(f.name) == lower(field.name);
    });
    if (same != fields.end()) {
      // Only the value changes; the earlier spelling and position stay. "Accept: a", "Range: b",
      // "accept: c" are sent as "Accept: c", "Range: b".
      same->value = field.value;
    } else {
      fields.push_back(field);
    }
  }
  for (const HttpHeaderField& field : fields) {
    // In curl's list syntax "Name;" sends the header with an empty value, whereas "Name:" would
    // remove it.
    const std::string line =
        field.value.empty() ? field.name + ";" : field.name + ": " + field.value;
    impl_->headerList = curl_slist_append(impl_->headerList, line.c_str());
  }
  // A name with nothing after the colon tells curl not to send its own Expect header.
  impl_->headerList = curl_slist_append(impl_->headerList, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl_->headerList);

  // The proxy is always explicit, so curl never consults proxy variables of its own.
  const std::string proxy = proxyForUrl(request_.proxies, url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // An empty list overrides the no_proxy variable of the environment, so the choice made by
  // proxyForUrl holds for every host.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  if (!proxy.empty() && !request_.proxyUserName.empty()) {
    // Credentials go to the proxy only, and only after it asked (curl probes first when more than
    // one scheme is allowed). curl takes "DOMAIN\user" apart for NTLM itself.
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, request_.proxyUserName.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, request_.proxyPassword.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_NTLM));
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpStream::onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpStream::onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
    setError(StreamErrorDomain::kCustom, CURLE_FAILED_INIT, "cannot start the transfer");
    return false;
  }
  impl_->attached = true;
  return true;
}

// For "HTTP/1.1 407 Denied" the number after the first space is read, giving 407. The status test
// comes first because a status line may contain a colon and would otherwise pass for a field.
HeaderLineKind parseHeaderLine(const std::string& line, int* status, HttpHeaderField* field) {
  if (line.rfind("HTTP/", 0) == 0) {
    const std::size_t space = line.find(' ');
    *status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    return HeaderLineKind::kStatus;
  }
  const std::string text = trim(line);
  if (text.empty()) return HeaderLineKind::kEnd;
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return HeaderLineKind::kOther;
  *field = HttpHeaderField{trim(text.substr(0, colon)), trim(text.substr(colon + 1))};
  return HeaderLineKind::kField;
}

// Called by curl from inside pump for each header line. It returns the full byte count in every
// case, because any other count makes curl fail the transfer.
std::size_t HttpStream::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* stream = static_cast<HttpStream*>(self);
  const std::size_t bytes = size * count;
  int status = 0;
  HttpHeaderField field;
  const HeaderLineKind kind = parseHeaderLine(std::string(data, bytes), &status, &field);
  if (kind == HeaderLineKind::kStatus) {
    // A new response block: an interim answer, a proxy's, a redirect's or the final one.
    stream->hopHeaders_.clear();
    stream->hopHeadersDone_ = false;
    stream->hopIsRedirect_ = false;
    stream->hopStatus_ = status;
    if (stream->hopStatus_ == kHttpProxyAuthRequired) {
      stream->proxyAuthSeen_ = true;
    }
    return bytes;
  }
  if (kind == HeaderLineKind::kEnd) {
    stream->hopHeadersDone_ = true;
    // Decided at the blank line, before any body byte, so onBody already knows whether to drop the
    // body. A 302 without a Location value is not a redirect here and becomes the final response.
    stream->hopIsRedirect_ = stream->request_.followRedirects &&
                             isRedirectStatus(stream->hopStatus_) &&
                             !stream->hopValue("location").empty();
    return bytes;
  }
  if (kind == HeaderLineKind::kField) {
    // A handshake brings several 407 blocks with this header; the owns_lock test keeps the thread
    // from locking the mutex a second time and blocking on itself.
    if (stream->hopStatus_ == kHttpProxyAuthRequired && lower(field.name) == "proxy-authenticate" &&
        lower(field.value).rfind("ntlm", 0) == 0 && !stream->impl_->ntlmLock.owns_lock()) {
      // One NTLM handshake of the process at a time: held until this exchange has its answer.
      stream->impl_->ntlmLock = std::unique_lock<std::mutex>(global().ntlmMutex);
    }
    stream->hopHeaders_.push_back(std::move(field));
  }
  return bytes;
}

std::string HttpStream::hopValue(const std::string& name) const {
  const std::string wanted = lower(name);
  // Searches from the back, so the last of several fields with the same name wins.
  for (auto it = hopHeaders_.rbegin(); it != hopHeaders_.rend(); ++it) {
    if (lower(it->name) == wanted) return it->value;
  }
  return std::string();
}

// The first call wins; later ones leave the response as it is. It comes from onBody at the first
// body bytes or from finishTransfer when there were none, so interim blocks are never taken merely
// because their headers ended. The response also ends the NTLM handshake, hence the unlock.
void HttpStream::takeHopAsResponse() {
  if (haveResponse_) return;
  responseHeaders_ = hopHeaders_;
  status_ = hopStatus_;
  haveResponse_ = true;
  if (impl_->ntlmLock.owns_lock()) impl_->ntlmLock.unlock();
}

// Fills the reader's buffer first and queues the rest. With 10000 bytes of room and a piece of
// 16384, 10000 are copied and 6384 go to pending_. Order holds because read sets target_ just when
// pending_ is empty, and once the room is used up, later pieces are queued behind.
std::size_t HttpStream::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* stream = static_cast<HttpStream*>(self);
  const std::size_t bytes = size * count;
  if (stream->hopIsRedirect_) return bytes;  // the body of a hop we follow is dropped
  stream->takeHopAsResponse();
  std::size_t taken = 0;
  if (stream->target_ != nullptr && stream->targetGot_ < stream->targetRoom_) {
    taken = std::min(bytes, stream->targetRoom_ - stream->targetGot_);
    std::memcpy(stream->target_ + stream->targetGot_, data, taken);
    stream->targetGot_ += taken;
    if (taken == bytes) return bytes;
  }
  // A pause gives the whole piece back later, so only a piece nothing was taken of may pause.
  if (taken == 0 && stream->pending_.size() - stream->pendingStart_ >= kMaxPendingBytes) {
    stream->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // The bound is tested before this append, so pending_ can exceed kMaxPendingBytes by up to one
  // piece.
  stream->pending_.insert(stream->pending_.end(), data + taken, data + bytes);
  return bytes;
}

// Ends a transfer in one of three ways: a redirect starts the next hop and leaves done_ false, a
// complete answer or a refused tunnel sets done_, and anything else becomes an error.
void HttpStream::finishTransfer(int curlCode) {
  const auto code = static_cast<CURLcode>(curlCode);
  if (code == CURLE_OK) {
    if (hopIsRedirect_) {
      char* target = nullptr;
      // curl has already resolved a relative Location against the current URL. The text belongs to
      // the easy handle, which startHop destroys, so it is copied first.
      curl_easy_getinfo(impl_->easy, CURLINFO_REDIRECT_URL, &target);
      const std::string next = target ? std::string(target) : std::string();
      // Ten redirects are followed; the eleventh is the error.
      if (++redirectCount_ > kMaxRedirects) {
        setError(StreamErrorDomain::kHttp, kHttpErrorRedirectionLoop, "too many redirects");
        return;
      }
      const std::string nextScheme = schemeOf(next);
      if (next.empty() || (nextScheme != "http" && nextScheme != "https") ||
          (schemeOf(currentUrl_) == "https" && nextScheme == "http")) {
        setError(StreamErrorDomain::kHttp, kHttpErrorBadUrl, "redirect target refused: " + next);
        return;
      }
      if (authorityOf(next) != authorityOf(currentUrl_)) {
        // Another host gets neither the API key nor explicit cookies or credentials.
        auto& headers = request_.headers;
        // The headers leave the stream's request itself, so they stay away on later hops, even on
        // one that returns to the first host.
        headers.erase(std::remove_if(headers.begin(), headers.end(),
                                     [](const HttpHeaderField& f) {
                                       const std::string name = lower(f.name);
                                       return name == kApiKeyHeader || name == "cookie" ||
                                              name == "authorization";
                                     }),
                      headers.end());
      }
      if (!startHop(next)) return;
      return;
    }
    takeHopAsResponse();
    done_ = true;
    return;
  }
  long connectCode = 0;
  // For a tunnel, curl reports the proxy's refusal as a failed transfer; the CONNECT status is
  // what tells a 407 from a real connection failure.
  curl_easy_getinfo(impl_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode == kHttpProxyAuthRequired && !haveResponse_) {
    // The proxy refused the tunnel: that is its answer, judged like any 407 response.
    proxyAuthSeen_ = true;
    takeHopAsResponse();
    status_ = kHttpProxyAuthRequired;
    done_ = true;
    return;
  }
  const StreamError mapped = mapCurlError(code);
  setError(mapped.domain, mapped.code, mapped.message);
}

// Runs curl first, then looks for the end of the transfer, and waits last. Bytes that arrive
// during the wait are therefore handled by the next call.
bool HttpStream::pump(int waitMs) {
  if (done_ || !impl_->attached) return false;
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(impl_->multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == impl_->easy) {
      // The result is passed by value and the loop is left at once, since a new hop removes the
      // easy handle and that invalidates message.
      finishTransfer(message->data.result);
      return !done_;  // a redirect started a new hop
    }
  }
  // No waiting when the reader already has something to take.
  if (pending_.size() > pendingStart_ || targetGot_ > 0) return true;
  if (waitMs > 0) curl_multi_poll(impl_->multi, nullptr, 0, waitMs, nullptr);
  return true;
}

// Waits in slices against a fixed deadline: a wait of 250 ms is at most 100, 100 and 50 when
// nothing happens. After false, error() tells a failure from a wait that ran out, and in the
// latter case the call can be repeated.
bool HttpStream::waitForResponse(int waitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (!haveResponse_ && !done_) {
    if (aborted_.load()) {
      setError(StreamErrorDomain::kCustom, CURLE_ABORTED_BY_CALLBACK, "aborted");
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left, kPollSliceMs)));
  }
  return haveResponse_;
}

// Serves queued bytes first, then lets curl write straight into the rest of the buffer. It returns
// as soon as it has some bytes and the socket gives no more, without waiting for the buffer to
// fill.
ReadResult HttpStream::read(char* buffer, std::size_t max, std::size_t* got, int waitMs) {
  *got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (true) {
    if (aborted_.load()) {
      setError(StreamErrorDomain::kCustom, CURLE_ABORTED_BY_CALLBACK, "aborted");
      return ReadResult::kError;
    }
    // What arrived between reads first, in order.
    const std::size_t available = pending_.size() - pendingStart_;
    if (available > 0 && max > 0) {
      const std::size_t n = std::min(available, max);
      std::memcpy(buffer, pending_.data() + pendingStart_, n);
      pendingStart_ += n;
      *got += n;
      // Reading moves pendingStart_ instead of shifting the bytes; the storage is reset once
      // everything has been read.
      if (pendingStart_ == pending_.size()) {
        pending_.clear();
        pendingStart_ = 0;
      }
      if (paused_ && pending_.size() - pendingStart_ < kMaxPendingBytes) {
        // Cleared before the call, because curl may deliver the held piece from within
        // curl_easy_pause and onBody may then pause again. target_ is null here, so such a piece
        // lands in pending_, behind what was already read.
        paused_ = false;
        curl_easy_pause(impl_->easy, CURLPAUSE_CONT);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    // Then straight from the transfer into the buffer: what the socket holds without waiting
    // once something was had, else waiting one slice.
    for (int turn = 0; turn < kMaxDrainTurns && *got < max && !done_ &&
                       pending_.size() == pendingStart_ && !aborted_.load();
         ++turn) {
      // Each turn continues where the last one stopped: after 16384 bytes, the next piece goes to
      // buffer + 16384 and the room shrinks by as much.
      target_ = buffer + *got;
      targetRoom_ = max - *got;
      targetGot_ = 0;
      // Waits just while the call has nothing to return; after the first bytes, further turns take
      // what is ready.
      const int wait =
          *got > 0 || left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, kPollSliceMs));
      pump(wait);
      *got += targetGot_;
      const bool progressed = targetGot_ > 0;
      // Must be cleared before returning, or a later callback would write into a buffer the caller
      // may have freed.
      target_ = nullptr;
      targetRoom_ = 0;
      targetGot_ = 0;
      if (!progressed) break;
    }
    if (*got > 0) {
      const bool drained = pending_.size() == pendingStart_;
      // Bytes received before a failure are handed out as kData; the failure itself shows as
      // kError on the next call.
      return (done_ && !failed_ && drained) ? ReadResult::kEnd : ReadResult::kData;
    }
    if (pending_.size() > pendingStart_) continue;
    // Tested before done_, since a failure sets both flags and would otherwise look like a
    // complete body.
    if (failed_) return ReadResult::kError;
    if (done_) return ReadResult::kEnd;
    // The remaining time was measured before the transfer ran, so even a wait of 0 gives curl one
    // turn before kNoData.
    if (left <= 0) return ReadResult::kNoData;
  }
}

std::string HttpStream::header(const std::string& name) const {
  const std::string wanted = lower(name);
  for (auto it = responseHeaders_.rbegin(); it != responseHeaders_.rend(); ++it) {
    if (lower(it->name) == wanted) return it->value;
  }
  return std::string();
}

bool HttpStream::hasHeader(const std::string& name) const {
  const std::string wanted = lower(name);
  return std::any_of(responseHeaders_.begin(), responseHeaders_.end(),
                     [&](const HttpHeaderField& f) { return lower(f.name) == wanted; });
}

// Status, headers and error() stay readable after this; just the transfer and the unread body go.
// With done_ set, a later read returns without touching the freed handles.
void HttpStream::close() {
  impl_->release();
  done_ = true;
  pending_.clear();
  pendingStart_ = 0;
  paused_ = false;
}

}  // namespace kps::platform
