// The libcurl stream against the loopback content server, proxy and TLS fixtures.
#include "platform/HttpStream.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/LoopbackServers.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

using kpstest::CdnFile;
using kpstest::CdnRule;
using kpstest::CdnServer;
using kpstest::ProxyServer;

// Limit for a single read or wait, not for a whole transfer: readAll starts a new wait with each
// read.
constexpr int kWaitMs = 10000;
// The range cases depend on this size: bytes 299998-299999 are the last two only while the file
// has 300000 bytes.
constexpr std::size_t kFileBytes = 300000;
constexpr unsigned kSeed = 9;

struct Outcome {
  ReadResult last = ReadResult::kNoData;
  std::string body;
  int status = 0;
};

// Reads the whole body; ends on kEnd or kError.
Outcome readAll(HttpStream& stream) {
  Outcome outcome;
  char buffer[8192];
  // kNoData goes round again just as kData does, so a slow server doesn't end the body early. If
  // the rounds run out, `last` is neither kEnd nor kError and a caller that checks it fails.
  for (int guard = 0; guard < 100000; ++guard) {
    std::size_t got = 0;
    outcome.last = stream.read(buffer, sizeof buffer, &got, kWaitMs);
    // Appended before the result is looked at, so bytes handed over together with the final result
    // still count.
    outcome.body.append(buffer, got);
    if (outcome.last == ReadResult::kEnd || outcome.last == ReadResult::kError) break;
  }
  // Taken after the last read, when redirects and proxy challenges are over, so it belongs to the
  // final answer. It stays 0 when a redirect chain ends in an error.
  outcome.status = stream.status();
  return outcome;
}

// The method keeps its default, which the tests rely on being GET: their server rules match only
// that method.
HttpRequest get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

class HttpStreamTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // The authority file and the cookies are static state shared by all streams of the process.
    // Without these two resets, what an earlier test left behind would change the outcome of this
    // one.
    HttpStream::setCaFileForTesting("");
    HttpStream::clearCookiesForTesting();
    data_ = kpstest::writeRandomFile(root_.path() + "/data.bin", kFileBytes, kSeed);
    cdn_.addFile("/data.bin", CdnFile{root_.path() + "/data.bin", "\"v1\"", {}});
    // The server is running before a test body begins, so rules added there are followed by
    // publish().
    ASSERT_TRUE(cdn_.start());
  }
  std::string data_;
  // root_ belongs to the base class and is therefore constructed before this initializer uses its
  // path.
  CdnServer cdn_{root_.path() + "/cdn"};
};

TEST_F(HttpStreamTest, GetHeadAndRangeAreExact) {
  struct Case {
    const char* label;
    const char* method;
    const char* range;
    int status;
    // The slice of data_ expected as the body. Range ends are inclusive: bytes=1000-70999 gives
    // 70999 - 1000 + 1 = 70000 bytes from offset 1000.
    std::size_t from, length;
  } cases[] = {
      {"whole file", "GET", "", 200, 0, kFileBytes},
      {"range", "GET", "bytes=1000-70999", 206, 1000, 70000},
      {"last two bytes", "GET", "bytes=299998-299999", 206, kFileBytes - 2, 2},
      {"head", "HEAD", "", 200, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStream stream;
    HttpRequest request = get(cdn_.url("/data.bin"));
    request.method = c.method;
    // An empty range sends no Range header at all, which is what makes the server answer 200 and
    // not 206.
    if (*c.range) request.headers.push_back({"Range", c.range});
    ASSERT_TRUE(stream.open(request));
    // Waiting for the headers first must not cost any body bytes; the exact comparison below would
    // show a loss.
    ASSERT_TRUE(stream.waitForResponse(kWaitMs));
    const Outcome outcome = readAll(stream);
    EXPECT_EQ(outcome.last, ReadResult::kEnd);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.body, data_.substr(c.from, c.length));
    // Header names are matched without regard to case.
    EXPECT_EQ(stream.header("etag"), "\"v1\"");
    // A HEAD answer has no body but still announces the size of the whole file, 300000, while a
    // range announces only its own length.
    EXPECT_EQ(stream.header("CONTENT-LENGTH"),
              std::to_string(std::string(c.method) == "HEAD" ? kFileBytes : c.length));
  }
}

TEST_F(HttpStreamTest, FaultsEndInTheirStreamErrors) {
  // Short and reset bodies keep status 200 because the headers came before the connection dropped.
  // The failed redirects never reach a final answer, so their status is 0. A 503 is a complete
  // exchange: it ends with kEnd and no stream error.
  struct Case {
    const char* label;
    const char* action;
    const char* json;
    ReadResult result;
    StreamErrorDomain domain;
    long code;
    int status;
  } cases[] = {
      {"short body", "short", "\"bytes\": 1000", ReadResult::kError, StreamErrorDomain::kHttp,
       kHttpErrorConnectionDropped, 200},
      {"reset", "reset", "\"bytes\": 5000", ReadResult::kError, StreamErrorDomain::kHttp,
       kHttpErrorConnectionDropped, 200},
      {"redirect loop", "redirect", "\"location\": \"/loop\"", ReadResult::kError,
       StreamErrorDomain::kHttp, kHttpErrorRedirectionLoop, 0},
      {"redirect to ftp", "redirect", "\"location\": \"ftp://127.0.0.1/x\"", ReadResult::kError,
       StreamErrorDomain::kHttp, kHttpErrorBadUrl, 0},
      {"503 is an answer", "status", "\"status\": 503, \"headers\": {\"Retry-After\": \"7\"}",
       ReadResult::kEnd, StreamErrorDomain::kNone, 0, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The redirect rule sits on /loop and points back to /loop, so following it can never finish.
    // The ftp case uses the same path but leaves it at once for a scheme the stream refuses.
    const std::string path = std::string(c.action) == "redirect" ? "/loop" : "/data.bin";
    // Several cases put their rule on the same path, so the previous case's rule has to go before
    // the next one is published.
    cdn_.clearRules();
    cdn_.addRule(CdnRule{c.label, path, c.action, "GET", -1, -1, c.json});
    cdn_.publish();
    HttpStream stream;
    // open() succeeds even for requests that are bound to fail; the fault shows only in the reads.
    ASSERT_TRUE(stream.open(get(cdn_.url(path))));
    const Outcome outcome = readAll(stream);
    EXPECT_EQ(outcome.last, c.result);
    EXPECT_EQ(stream.error().domain, c.domain);
    EXPECT_EQ(stream.error().code, c.code);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(stream.header("retry-after"), "7");
    }
  }
}

TEST_F(HttpStreamTest, ConnectionRefusedIsAPosixError) {
  std::string url;
  {
    // Started only to obtain a real port number. Leaving the block ends the server while the URL
    // stays valid text.
    CdnServer gone(root_.path() + "/gone");
    ASSERT_TRUE(gone.start());
    url = gone.url("/x");
  }  // the server has ended: its port refuses connections
  HttpStream stream;
  // Nobody listens on the port, yet open() still returns true: the refused connection is reported
  // by read() and then described by error().
  ASSERT_TRUE(stream.open(get(url)));
  EXPECT_EQ(readAll(stream).last, ReadResult::kError);
  EXPECT_EQ(stream.error().domain, StreamErrorDomain::kPosix);
  EXPECT_EQ(stream.error().code, kPosixConnectionRefused);
}

TEST_F(HttpStreamTest, RedirectToAnotherHostDropsKeyAndCookies) {
  CdnServer other(root_.path() + "/other");
  other.addFile("/data.bin", CdnFile{root_.path() + "/data.bin", "\"v1\"", {}});
  ASSERT_TRUE(other.start());
  // The cases run in order and build on each other: this answer stores a cookie with Path=/, which
  // the later requests to the same host then carry. Each case has its own stream, so the cookie
  // must outlive the stream that received it.
  cdn_.addRule(CdnRule{"cookie", "/cookie", "status", "GET", -1, -1,
                       "\"status\": 200, \"headers\": {\"Set-Cookie\": \"sid=abc; Path=/\"}"});
  // Same host, other port: a host name differs from the address, so "localhost" is another host.
  cdn_.addRule(CdnRule{"same", "/same", "redirect", "GET", -1, -1, "\"location\": \"/data.bin\""});
  cdn_.addRule(
      CdnRule{"away", "/away", "redirect", "GET", -1, -1,
              "\"location\": \"http://localhost:" + std::to_string(other.port()) + "/data.bin\""});
  cdn_.publish();
  struct Case {
    const char* label;
    const char* path;
    bool keyExpected;
    bool cookieExpected;
  } cases[] = {
      {"set cookie", "/cookie", true, false},
      {"same host keeps key and cookie", "/same", true, true},
      {"other host drops both", "/away", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStream stream;
    HttpRequest request = get(cdn_.url(c.path));
    request.headers.push_back({"x-api-key", "secret-key"});
    ASSERT_TRUE(stream.open(request));
    const Outcome outcome = readAll(stream);
    EXPECT_EQ(outcome.last, ReadResult::kEnd);
    EXPECT_EQ(outcome.status, 200);
  }
  const auto first = cdn_.requests();
  const auto second = other.requests();
  // Only the /away case leads to the second server, so it must have logged exactly one request.
  // The ASSERT also protects the indexing below.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].hasHeader("x-api-key"));
  EXPECT_FALSE(second[0].hasHeader("cookie"));
  // Without this flag the cookie check would pass unnoticed if the /same redirect had never
  // reached /data.bin.
  bool sawSameHop = false;
  for (const auto& request : first) {
    // Covers each request the first server saw, including /away itself: the key is dropped only on
    // the hop to the other host, not before it.
    EXPECT_EQ(request.header("x-api-key"), "secret-key");
    if (request.path == "/data.bin") {
      sawSameHop = true;
      EXPECT_EQ(request.header("cookie"), "sid=abc");
    }
  }
  EXPECT_TRUE(sawSameHop);
}

TEST_F(HttpStreamTest, GzipBodiesArePassedRaw) {
  cdn_.addRule(CdnRule{"gz", "/data.bin", "gzip", "GET", -1, -1, ""});
  cdn_.publish();
  HttpStream stream;
  HttpRequest request = get(cdn_.url("/data.bin"));
  // The caller asks for gzip itself and so gets the compressed bytes. If the stream decoded them,
  // the Content-Encoding header checked below would no longer describe the body.
  request.headers.push_back({"Accept-Encoding", "gzip"});
  ASSERT_TRUE(stream.open(request));
  const Outcome outcome = readAll(stream);
  ASSERT_EQ(outcome.last, ReadResult::kEnd);
  ASSERT_EQ(outcome.status, 200);
  ASSERT_GE(outcome.body.size(), 2u);
  // The two bytes that open every gzip stream. The cast matters where char is signed: 0x8b would
  // be -117 there and never equal 139.
  EXPECT_EQ(static_cast<unsigned char>(outcome.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(outcome.body[1]), 0x8b);
  EXPECT_EQ(stream.header("content-encoding"), "gzip");
}

TEST_F(HttpStreamTest, StalledReadAnswersNoDataAndAbortEndsIt) {
  cdn_.addRule(CdnRule{"stall", "/data.bin", "stall", "GET", -1, -1, "\"bytes\": 10"});
  cdn_.publish();
  HttpStream stream;
  ASSERT_TRUE(stream.open(get(cdn_.url("/data.bin"))));
  char buffer[64];
  std::size_t got = 0;
  std::size_t total = 0;
  ReadResult result = ReadResult::kData;
  // The ten bytes may arrive in several reads, so the loop goes on until a read brings none. The
  // short 200 ms limit keeps that last, empty wait brief.
  while (result == ReadResult::kData) {
    result = stream.read(buffer, sizeof buffer, &got, 200);
    // Also adds `got` from the read that answered kNoData. The total of 10 therefore holds only if
    // such a read sets `got` to 0; a leftover 10 would make it 20.
    total += got;
  }
  EXPECT_EQ(result, ReadResult::kNoData);
  EXPECT_EQ(total, 10u);
  // Joined before the next read, so that read starts on a stream already aborted from another
  // thread. It must answer kError, not kNoData as the stalled read did.
  std::thread aborter([&] { stream.abort(); });
  aborter.join();
  EXPECT_EQ(stream.read(buffer, sizeof buffer, &got, kWaitMs), ReadResult::kError);
}

class HttpStreamTlsTest : public HttpStreamTest {};

TEST_F(HttpStreamTlsTest, PeersAreVerifiedAgainstTheGivenAuthority) {
  kpstest::TlsMaterial tls;
  ASSERT_TRUE(tls.make(root_.path() + "/tls"));
  CdnServer trusted(root_.path() + "/trusted");
  CdnServer untrusted(root_.path() + "/untrusted");
  trusted.addFile("/data.bin", CdnFile{root_.path() + "/data.bin", "\"v1\"", {}});
  // The plain HTTP server of the fixture is the target, so following this redirect would leave
  // TLS. The stream must refuse it with an HTTP error, since the certificate itself was accepted.
  trusted.addRule(CdnRule{"down", "/down", "redirect", "GET", -1, -1,
                          "\"location\": \"" + cdn_.url("/data.bin") + "\""});
  untrusted.addFile("/data.bin", CdnFile{root_.path() + "/data.bin", "\"v1\"", {}});
  // Starting with a certificate and key makes the server speak TLS; passing true to url() gives
  // the matching https address.
  ASSERT_TRUE(trusted.start(tls.serverCert, tls.serverKey));
  ASSERT_TRUE(untrusted.start(tls.untrustedCert, tls.untrustedKey));
  struct Case {
    const char* label;
    std::string ca;
    std::string url;
    ReadResult result;
    StreamErrorDomain domain;
  } cases[] = {
      {"trusted", tls.caFile, trusted.url("/data.bin", true), ReadResult::kEnd,
       StreamErrorDomain::kNone},
      {"untrusted certificate", tls.caFile, untrusted.url("/data.bin", true), ReadResult::kError,
       StreamErrorDomain::kSsl},
      {"no test authority", "", trusted.url("/data.bin", true), ReadResult::kError,
       StreamErrorDomain::kSsl},
      {"https to http refused", tls.caFile, trusted.url("/down", true), ReadResult::kError,
       StreamErrorDomain::kHttp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set before the stream is opened, because each case needs its own authority. The third case
    // uses the server that the first one accepts, so the missing authority alone causes its
    // failure.
    HttpStream::setCaFileForTesting(c.ca);
    HttpStream stream;
    ASSERT_TRUE(stream.open(get(c.url)));
    const Outcome outcome = readAll(stream);
    EXPECT_EQ(outcome.last, c.result);
    EXPECT_EQ(stream.error().domain, c.domain);
    if (c.result == ReadResult::kEnd) {
      EXPECT_EQ(outcome.body, data_);
    }
  }
  // Clears the process-wide setting again. If an ASSERT leaves the test early, the next SetUp of
  // this fixture does the same.
  HttpStream::setCaFileForTesting("");
}

class HttpStreamProxyTest : public HttpStreamTest {};

TEST_F(HttpStreamProxyTest, BasicCredentialsAnswerTheProxyOnly) {
  ProxyServer proxy(root_.path() + "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  struct Case {
    const char* label;
    const char* user;
    const char* password;
    const char* noProxy;
    int status;
  } cases[] = {
      {"with credentials", "puser", "ppass", "", 200},
      {"without credentials", "", "", "", 407},
      {"wrong password", "puser", "nope", "", 407},
      {"no_proxy goes direct", "", "", "127.0.0.1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStream stream;
    HttpRequest request = get(cdn_.url("/data.bin"));
    request.proxies.httpProxy = proxy.address();
    request.proxies.noProxy = c.noProxy;
    request.proxyUserName = c.user;
    request.proxyPassword = c.password;
    ASSERT_TRUE(stream.open(request));
    const Outcome outcome = readAll(stream);
    // A 407 also ends with kEnd: the proxy's refusal is an ordinary answer with a status, not a
    // stream error.
    EXPECT_EQ(outcome.last, ReadResult::kEnd);
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(outcome.body, data_);
    }
  }
  // Credentials meant for the proxy must stop there. The content server sees the request of the
  // first case after the proxy accepted it, and the header must be gone by then.
  for (const auto& request : cdn_.requests())
    EXPECT_FALSE(request.hasHeader("proxy-authorization"));
  const auto logged = proxy.requests();
  ASSERT_FALSE(logged.empty());
  // The first request of each exchange goes out without credentials; they follow the 407.
  EXPECT_EQ(logged[0].rule, "basic-demanded");
  EXPECT_FALSE(logged[0].hasHeader("proxy-authorization"));
}

TEST_F(HttpStreamProxyTest, TunnelsHttpsThroughTheProxy) {
  kpstest::TlsMaterial tls;
  ASSERT_TRUE(tls.make(root_.path() + "/tls"));
  CdnServer secure(root_.path() + "/secure");
  secure.addFile("/data.bin", CdnFile{root_.path() + "/data.bin", "\"v1\"", {}});
  ASSERT_TRUE(secure.start(tls.serverCert, tls.serverKey));
  ProxyServer proxy(root_.path() + "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  HttpStream::setCaFileForTesting(tls.caFile);
  struct Case {
    const char* label;
    const char* user;
    int status;
  } cases[] = {{"with credentials", "puser", 200}, {"without", "", 407}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStream stream;
    HttpRequest request = get(secure.url("/data.bin", true));
    request.proxies.httpsProxy = proxy.address();
    // The password is the same in both cases; an empty user name alone means that no credentials
    // are sent.
    request.proxyUserName = c.user;
    request.proxyPassword = "ppass";
    ASSERT_TRUE(stream.open(request));
    const Outcome outcome = readAll(stream);
    // In the second case the 407 answers the request for a tunnel, so no TLS connection to the
    // content server is made, yet the stream still reports that status.
    EXPECT_EQ(outcome.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(outcome.body, data_);
    }
  }
  HttpStream::setCaFileForTesting("");
  bool tunnelled = false;
  // A direct connection would give the same 200 and the same body, so only the proxy's log can
  // prove that the tunnel was used.
  for (const auto& request : proxy.requests()) tunnelled |= request.rule == "tunnel";
  EXPECT_TRUE(tunnelled);
}

TEST_F(HttpStreamProxyTest, NtlmTakesTheAccountDomainFromTheUserName) {
  ProxyServer proxy(root_.path() + "/proxy");
  ASSERT_TRUE(proxy.start("", "", true));
  struct Case {
    const char* label;
    const char* user;
    const char* domain;
    // The user name is split at the backslash: CORP\alice logs in as alice of domain CORP, while
    // bob has no backslash and leaves the domain empty.
    const char* name;
  } cases[] = {{"domain and user", "CORP\\alice", "CORP", "alice"},
               {"user only", "bob", "", "bob"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpStream stream;
    HttpRequest request = get(cdn_.url("/data.bin"));
    request.proxies.httpProxy = proxy.address();
    request.proxyUserName = c.user;
    request.proxyPassword = "pw";
    ASSERT_TRUE(stream.open(request));
    const Outcome outcome = readAll(stream);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, data_);
    kpstest::LoggedRequest authenticated;
    for (const auto& logged : proxy.requests()) {
      // The log grows over both cases, so the last match is kept. Stopping at the first one would
      // compare bob with alice's login.
      if (logged.rule == "ntlm-authenticated") authenticated = logged;
    }
    EXPECT_EQ(authenticated.domain, c.domain);
    EXPECT_EQ(authenticated.user, c.name);
  }
}

TEST(ProxySettingsTest, ChoosesTheProxyPerUrl) {
  ProxySettings settings{"http://secure-proxy:3128", "http://plain-proxy:3128",
                         "localhost, .internal.example,direct.example:8080"};
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"https://cdn.example/a", "http://secure-proxy:3128"},
      {"http://cdn.example/a", "http://plain-proxy:3128"},
      {"HTTP://cdn.example/a", "http://plain-proxy:3128"},
      {"http://localhost:8080/a", ""},
      {"http://a.internal.example/x", ""},
      {"http://internal.example/x", ""},
      {"http://notinternal.example/x", "http://plain-proxy:3128"},
      {"http://direct.example/x", ""},
      {"ftp://cdn.example/a", ""},
  };
  // The scheme picks the proxy without regard to case, and a scheme other than http or https gets
  // none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(proxyForUrl(settings, c.url), c.proxy);
  }
  EXPECT_TRUE(hostMatchesNoProxy("*", "anything"));
}

TEST(ProxySettingsTest, ReadsEitherCaseAndSeesChanges) {
  kpstest::TestRoot root;
  // Values inherited from the shell that started the tests would otherwise decide the results
  // below.
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
  EXPECT_TRUE(readSystemProxySettings().httpsProxy.empty());
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("http_proxy", "http://lower:2", 1);
  setenv("NO_PROXY", "example.org", 1);
  ProxySettings settings = readSystemProxySettings();
  EXPECT_EQ(settings.httpsProxy, "http://upper:1");
  EXPECT_EQ(settings.httpProxy, "http://lower:2");
  EXPECT_EQ(settings.noProxy, "example.org");
  // The upper-case variable is still set, so this shows both that the lower-case name wins and
  // that the environment is read anew on each call.
  setenv("https_proxy", "http://lower:3", 1);
  EXPECT_EQ(readSystemProxySettings().httpsProxy, "http://lower:3");
  // The environment belongs to the whole process, so tests that run later would see these values.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "NO_PROXY"}) unsetenv(name);
}

}  // namespace
}  // namespace kps::platform
