// The engine's HTTP transport and proxy session against the loopback server, proxy and TLS
// fixtures: URL building, the range probe, proxy credentials, TLS verification and proxy changes.
#include "download_engine/HttpCommunicator.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "download_engine/FileDownloadManager.h"
#include "download_engine/HttpSession.h"
#include "tests/download_engine/DownloadFixture.h"

namespace hfq {
namespace {

using hfqtest::expectDownloads;
using hfqtest::RecordingIntercept;
using kpstest::CdnRule;
using kpstest::CdnServer;
using kpstest::ProxyServer;

// 65536 bytes. SetUp serves 3 * 65536 + 5 = 196613 bytes, so the file's length is not a multiple
// of this size.
constexpr std::uint64_t kSegment = 0x10000;

// A failed init is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the test then goes on with the info as it is.
DownloadFileInfo infoFor(const std::string& url) {
  DownloadFileInfo info;
  DownloadRequest request;
  initDownloadPreferences(&request.preferences);
  request.serverfullpath = url;
  request.targetFileName = "x";
  EXPECT_TRUE(info.init(request));
  return info;
}

// A port is dropped only when it is the default of its own scheme: http with 80 and https with 443
// lose it, while https with 80 keeps it. A space becomes %20, and a %20 already in the URL must
// not turn into %2520.
TEST(HttpCommunicatorUrlTest, BuildsTheUrlWithPortAndOneEscape) {
  struct Case {
    const char* url;
    const char* built;
  } cases[] = {
      {"http://h/dir/a.zip", "http://h/dir/a.zip"},
      {"http://h:80/a.zip", "http://h/a.zip"},
      {"https://h:443/a.zip", "https://h/a.zip"},
      {"http://h:8080/a.zip", "http://h:8080/a.zip"},
      {"https://h:80/a.zip", "https://h:80/a.zip"},
      {"http://h/a%20b.zip", "http://h/a%20b.zip"},
      {"http://h/a b.zip", "http://h/a%20b.zip"},
      {"http://h/a.zip?x=1&y=2", "http://h/a.zip?x=1&y=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(HttpCommunicator::buildUrlString(infoFor(c.url), "", "", true), c.built);
  }
}

// A communicator with the file info and session it was made for.
struct Transport {
  // Members are destroyed in reverse order, so the communicator goes before the session and the
  // session before the info whose addresses openScripted passes to them.
  DownloadFileInfo info;
  HttpSession session;
  HttpCommunicator communicator;
};

class HttpTransportTest : public hfqtest::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    data_ = serve(cdn_, "/t.bin", 3 * kSegment + 5);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that did not start.
    ASSERT_TRUE(cdn_.start());
  }
  // Has the next GET of /t.bin answered by `action` (none: as served) and opens *transport to it.
  void openScripted(const char* action, const char* json, Transport* transport) {
    // The loops of the tests share one server, so the rule of the case before must go first. With
    // an empty action nothing is added, and publishing then leaves the plain file.
    cdn_.clearRules();
    if (*action) cdn_.addRule(CdnRule{"r", "/t.bin", action, "GET", -1, 1, json});
    cdn_.publish();
    transport->info = infoFor(cdn_.url("/t.bin"));
    // ASSERT returns only from this helper, not from the test. Callers therefore wrap the call in
    // ASSERT_NO_FATAL_FAILURE, so that they do not go on with a session that is not set up.
    ASSERT_TRUE(transport->session.init(&transport->info, nullptr));
    transport->communicator.init(&transport->session, &transport->info);
  }
  // Runs an initialised download that cannot start; answers its error.
  DownloadErrorInfo failureToStart(FileDownloadManager& manager) {
    // The return code says only that the start failed. The cause is read from the manager
    // afterwards, while the caller has not closed it yet.
    EXPECT_EQ(manager.runThisThread(), kDleStepFailed);
    DownloadErrorInfo error;
    manager.getError(&error);
    return error;
  }
  // The path is taken when the fixture is constructed, before SetUp runs. This works because root_
  // belongs to the base class, which is constructed before this member.
  CdnServer cdn_{root_.path() + "/cdn"};
  std::string data_;
};

TEST_F(HttpTransportTest, RangeProbeAcceptsOnlyTwoBytesOf206) {
  struct Case {
    const char* label;
    const char* action;
    const char* json;
    bool accepted;
  } cases[] = {
      {"honoured", "", "", true},
      {"ranges ignored", "ignore", "", false},
      {"wrong length", "status", "\"status\": 206, \"body\": \"abc\"", false},
  };
  // The scripted rules name GET only, and the size and etag are expected to be those of the served
  // file in every case. Only the range check may differ: a server that ignores ranges is refused,
  // and so is a 206 whose body is the three bytes "abc". A refused range is thus a plain false,
  // not a failure to learn the size.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Transport transport;
    ASSERT_NO_FATAL_FAILURE(openScripted(c.action, c.json, &transport));
    HttpCommunicator& communicator = transport.communicator;
    std::uint64_t size = 0;
    ASSERT_TRUE(communicator.getRemoteFileSize(&size));
    EXPECT_EQ(size, data_.size());
    std::string etag;
    communicator.getResponseHeader("etag", &etag);  // any case
    EXPECT_EQ(etag, "\"v1\"");
    EXPECT_EQ(communicator.checkByteRangeAcceptanceByServer(size, false), c.accepted);
  }
}

TEST_F(HttpTransportTest, RangedReadsEndOnlyWithTheWholeRange) {
  struct Case {
    const char* label;
    const char* action;
    const char* json;
    int result;
    DleErrorType type;
  } cases[] = {
      {"whole range", "", "", DLEHTTPCommunicator::kReadEnd, DleErrorType::kNone},
      {"200 for a range", "ignore", "", DLEHTTPCommunicator::kReadError,
       DleErrorType::kIntermittentParse},
      {"other range", "wrong_range", "\"shift\": 3", DLEHTTPCommunicator::kReadError,
       DleErrorType::kIntermittentParse},
      {"cut short", "short", "\"bytes\": 100", DLEHTTPCommunicator::kReadError,
       DleErrorType::kConnection},
      {"not found", "status", "\"status\": 404", DLEHTTPCommunicator::kReadError,
       DleErrorType::kNotFound},
      {"redirect loop", "redirect", "\"location\": \"/t.bin\"", DLEHTTPCommunicator::kReadError,
       DleErrorType::kRedirectionLoop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Transport transport;
    ASSERT_NO_FATAL_FAILURE(openScripted(c.action, c.json, &transport));
    HttpCommunicator& communicator = transport.communicator;
    // Both ends belong to the range: 1999 - 1000 + 1 = 1000 bytes, the size of the buffer below.
    ASSERT_TRUE(communicator.initHttpDownload(1000, 1999));
    std::string buffer(1000, '\0');
    std::uint64_t done = 0;
    int result = DLEHTTPCommunicator::kReadMoreData;
    // Each pass writes behind the bytes already read and offers only the room left. If all 1000
    // bytes came with kReadMoreData, the next call would get length 0 and the address of
    // buffer[1000], the string's terminator, which may be addressed. Any other result ends the
    // loop.
    while (result == DLEHTTPCommunicator::kReadMoreData) {
      std::uint64_t got = 0;
      result = communicator.downloadRemainingData(reinterpret_cast<std::uint8_t*>(&buffer[done]),
                                                  &got, nullptr, buffer.size() - done);
      done += got;
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(communicator.getError().type, c.type);
    // Only a finished read promises content; after an error the buffer may hold part of the range
    // or nothing, so it is not compared.
    if (c.result == DLEHTTPCommunicator::kReadEnd) {
      EXPECT_EQ(buffer, data_.substr(1000, 1000));
    }
  }
}

TEST_F(HttpTransportTest, DownloadsThroughTheSystemProxyWithItsCredentials) {
  ProxyServer proxy(root_.path() + "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  // The cdn_ URL is plain http, so this is the variable that applies. The last argument replaces a
  // value already in the environment.
  setenv("http_proxy", proxy.address().c_str(), 1);
  struct Case {
    const char* label;
    const char* user;
    bool completes;
  } cases[] = {{"with credentials", "puser", true}, {"without credentials", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared before the manager and so destroyed after it, because the manager is given its
    // address.
    RecordingIntercept intercept;
    FileDownloadManager manager;
    manager.addIntercept(static_cast<std::uint32_t>(DleEvent::kError), &intercept);
    DownloadRequest req = request(cdn_.url("/t.bin"), kSegment, 2);
    // Each case has its own folder, so the second cannot meet the file the first one left.
    req.targetFolder = root_.path() + "/out-" + (c.completes ? "1" : "0");
    // The password is the same in both cases, so an empty user name alone must be enough to make
    // the proxy refuse.
    req.preferences.proxyUserName = c.user;
    req.preferences.proxyPassword = "ppass";
    ASSERT_EQ(manager.init(req), kDleSuccess);
    if (c.completes) {
      ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, req.targetFolder + "/t.bin", data_));
    } else {
      // The size probe meets the 407: the download cannot start, with the proxy code.
      EXPECT_EQ(failureToStart(manager).code, kClientCodeProxyAuth);
    }
    manager.close();
  }
  unsetenv("http_proxy");
  bool forwarded = false;
  // A direct connection would deliver the same bytes, so the proxy's own record has to show that
  // it passed a request on.
  for (const auto& r : proxy.requests()) forwarded |= r.rule == "forward";
  EXPECT_TRUE(forwarded);
  // The credentials are meant for the proxy alone and must not travel on to the server behind it.
  for (const auto& r : cdn_.requests()) EXPECT_FALSE(r.hasHeader("proxy-authorization"));
}

TEST_F(HttpTransportTest, TlsPeersAreVerifiedAndFailuresAreNotFileChanges) {
  kpstest::TlsMaterial tls;
  ASSERT_TRUE(tls.make(root_.path() + "/tls"));
  CdnServer trusted(root_.path() + "/trusted");
  CdnServer untrusted(root_.path() + "/untrusted");
  for (CdnServer* server : {&trusted, &untrusted}) {
    // Both servers offer the same file with the same etag, so the certificate is what sets the two
    // cases apart.
    server->addFile("/t.bin", kpstest::CdnFile{root_.path() + "/served/t.bin", "\"v1\"", {}});
  }
  ASSERT_TRUE(trusted.start(tls.serverCert, tls.serverKey));
  ASSERT_TRUE(untrusted.start(tls.untrustedCert, tls.untrustedKey));
  kps::platform::HttpStream::setCaFileForTesting(tls.caFile);
  struct Case {
    const char* label;
    CdnServer* server;
    bool completes;
  } cases[] = {{"trusted", &trusted, true}, {"untrusted", &untrusted, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FileDownloadManager manager;
    DownloadRequest req = request(c.server->url("/t.bin", true), kSegment, 2);
    req.targetFolder = root_.path() + "/tls-out-" + c.label;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    if (c.completes) {
      ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, req.targetFolder + "/t.bin", data_));
    } else {
      // Asking the same peer again would bring the same certificate, so the error must not be
      // marked retryable.
      const DownloadErrorInfo error = failureToStart(manager);
      EXPECT_EQ(error.code, kClientCodeHttp);
      EXPECT_EQ(error.isRetryable, 0);
    }
    manager.close();
  }
  kps::platform::HttpStream::setCaFileForTesting("");
}

TEST_F(HttpTransportTest, SessionSeesProxyChangesAsTheyHappenAndOnRefresh) {
  DownloadFileInfo info = infoFor("http://h/a");
  HttpSession session;
  DownloadErrorInfo error;
  initDownloadErrorInfo(&error);
  // The refused init must leave the session usable: the same object is initialised properly below.
  EXPECT_FALSE(session.init(nullptr, &error));
  EXPECT_EQ(error.code, -10);
  EXPECT_EQ(error.message, "Input preference is null");
  setenv("https_proxy", "http://first:1", 1);
  ASSERT_TRUE(session.init(&info, &error));
  EXPECT_EQ(session.currentProxies().httpsProxy, "http://first:1");
  // With both spellings set, the lower-case variable wins.
  setenv("HTTPS_PROXY", "http://ignored:3", 1);
  setenv("https_proxy", "http://second:2", 1);
  // Holding this pointer keeps the first manager alive, so a new one cannot take its address and
  // the comparison after refresh is reliable.
  const std::shared_ptr<ProxyManager> manager = session.getProxyManager();
  EXPECT_EQ(session.currentProxies().httpsProxy, "http://second:2");  // a change is noticed
  EXPECT_EQ(session.getProxyManager(), manager) << "without a new manager";
  setenv("https_proxy", "http://third:3", 1);
  EXPECT_TRUE(session.refresh());
  // Unlike a change that is merely noticed, refresh replaces the manager.
  EXPECT_NE(session.getProxyManager(), manager);
  EXPECT_EQ(session.currentProxies().httpsProxy, "http://third:3");
  EXPECT_TRUE(session.release());
  EXPECT_EQ(session.getProxyManager(), nullptr);
  // https_proxy is still set here, so the empty result comes from the release and not from the
  // environment.
  EXPECT_TRUE(session.currentProxies().httpsProxy.empty());
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
}

}  // namespace
}  // namespace hfq
