// URL parsing, request acceptance and the preference rules of DownloadFileInfo.

#include "download_engine/DownloadFileInfo.h"

#include <gtest/gtest.h>

#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::DownloadFileInfo;
using hfq::DownloadPreferences;
using hfq::DownloadRequest;

// Checks how DownloadFileInfo turns a URL, a request and successive preference records into the
// values a download works with. parseServerPath splits a URL leniently, while init is the gate
// that refuses what cannot be fetched. setPreferences may be called repeatedly on one object, so
// several tests call it twice to see which earlier values survive, which are replaced and which
// are clamped. The last test pins the defaults that the others build on.
class DownloadFileInfoTest : public hfqtest::DleTest {};

TEST_F(DownloadFileInfoTest, ParsesUrls) {
  struct Case {
    const char* label;
    const char* url;
    const char* host;
    const char* path;
    std::uint64_t port;
    std::uint32_t https;
    const char* fileName;
  };
  // Parsing itself refuses nothing. A port is read up to its first non-digit, so "81ab" gives 81
  // and "x" gives 0, and the path is stored without its leading slash. A query is not split off,
  // so it ends up in the file name too.
  static const Case kCases[] = {
      {"https default port", "https://h/dir/pkg.zip", "h", "dir/pkg.zip", 443, 1, "pkg.zip"},
      {"http explicit port", "http://h:8080/a/b.bin", "h", "a/b.bin", 8080, 0, "b.bin"},
      {"capital scheme is https", "HTTPS://h/x.zip", "h", "x.zip", 443, 1, "x.zip"},
      {"mixed-case http", "Http://h/x.zip", "h", "x.zip", 80, 0, "x.zip"},
      {"no scheme is http", "h/dir/f.txt", "h", "dir/f.txt", 80, 0, "f.txt"},
      {"no path", "http://h", "h", "", 80, 0, ""},
      {"trailing slash", "http://h/dir/", "h", "dir/", 80, 0, ""},
      {"port without digits", "http://h:x/f", "h", "f", 0, 0, "f"},
      {"port with trailing letters", "http://h:81ab/f", "h", "f", 81, 0, "f"},
      {"query stays in name", "http://h/f.zip?a=1", "h", "f.zip?a=1", 80, 0, "f.zip?a=1"},
      {"file at top", "https://h:9443/top.bin", "h", "top.bin", 9443, 1, "top.bin"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadFileInfo info;
    info.parseServerPath(c.url);
    EXPECT_EQ(info.host, c.host);
    EXPECT_EQ(info.path, c.path);
    EXPECT_EQ(info.port, c.port);
    EXPECT_EQ(info.isHttps, c.https);
    EXPECT_EQ(info.fileName, c.fileName);
    // The suffix is added even to an empty file name, so a URL ending in a slash gives just
    // ".vqldownload".
    EXPECT_EQ(info.tempFileName, std::string(c.fileName) + ".vqldownload");
  }
}

TEST_F(DownloadFileInfoTest, AcceptsOrRefusesRequests) {
  struct Case {
    const char* label;
    const char* url;
    const char* folder;
    const char* targetName;
    bool accepted;
    const char* fileName;
    const char* tempName;
    const char* expectedFolder;
  };
  // A URL without a file name is accepted only if the request names the target. A non-empty folder
  // gains a closing slash, but an empty one stays empty, since "/" would point at the file
  // system's root. The port beyond 64 bits is 2^64 + 81: arithmetic that wrapped would read it as
  // the valid port 81, so overflow has to be caught while the digits are read.
  static const Case kCases[] = {
      {"name from url", "http://h/d/pkg.zip", "/out", "", true, "pkg.zip", "pkg.zip.vqldownload",
       "/out/"},
      {"target name wins", "http://h/d/pkg.zip", "/out", "mine.bin", true, "mine.bin",
       "mine.bin.vqldownload", "/out/"},
      {"trailing slash refused", "http://h/d/", "/out", "", false, "", "", ""},
      {"trailing slash with name", "http://h/d/", "", "named", true, "named", "named.vqldownload",
       ""},
      {"empty url refused", "", "/out", "x", false, "", "", ""},
      // Only http and https are fetched, and only from a real port.
      {"ftp refused", "ftp://h/d/pkg.zip", "/out", "", false, "", "", ""},
      {"file refused", "file:///etc/passwd", "/out", "x", false, "", "", ""},
      {"https-like scheme refused", "httpsx://h/f.zip", "/out", "", false, "", "", ""},
      {"port 0 refused", "http://h:0/f.zip", "/out", "", false, "", "", ""},
      {"port without digits refused", "http://h:x/f.zip", "/out", "", false, "", "", ""},
      {"port above 65535 refused", "http://h:65536/f.zip", "/out", "", false, "", "", ""},
      {"port beyond 64 bits refused", "http://h:18446744073709551697/f.zip", "/out", "", false, "",
       "", ""},
      {"highest port", "http://h:65535/f.zip", "/out", "", true, "f.zip", "f.zip.vqldownload",
       "/out/"},
      {"capital HTTP", "HTTP://h/f.zip", "/out", "", true, "f.zip", "f.zip.vqldownload", "/out/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadRequest request;
    request.serverfullpath = c.url;
    request.targetFolder = c.folder;
    request.targetFileName = c.targetName;
    DownloadFileInfo info;
    ASSERT_EQ(info.init(request), c.accepted);
    // For a refused request only the return value counts; the empty texts in those rows are not
    // compared.
    if (!c.accepted) continue;
    EXPECT_EQ(info.fileName, c.fileName);
    EXPECT_EQ(info.tempFileName, c.tempName);
    EXPECT_EQ(info.folder, c.expectedFolder);
    EXPECT_EQ(info.serverfullpath, c.url);
    // The request sets neither text, so these are the defaults.
    EXPECT_EQ(info.userAgent, "Cirrova");
    EXPECT_EQ(info.referer, "Velmo.referer");
  }
}

TEST_F(DownloadFileInfoTest, KeepsRequestTextsAndFlags) {
  DownloadRequest request;
  request.serverfullpath = "https://h/f";
  request.userAgent = "agent";
  request.referer = "ref";
  // Both flags default to 1, so only a 0 shows that they are copied from the request.
  request.resumeFromDisk = 0;
  request.allowThreadCountChange = 0;
  DownloadFileInfo info;
  ASSERT_TRUE(info.init(request));
  EXPECT_EQ(info.userAgent, "agent");
  EXPECT_EQ(info.referer, "ref");
  EXPECT_EQ(info.resumeFromDisk, 0);
  EXPECT_EQ(info.allowThreadCountChange, 0);
}

TEST_F(DownloadFileInfoTest, ClampsSegmentSizeAndThreadCount) {
  struct Case {
    const char* label;
    std::uint64_t segmentSize;
    std::uint64_t threadCount;
    std::uint8_t newAlgorithm;
    std::uint64_t expectedSegment;
    std::uint64_t expectedThreads;
  };
  // Segment sizes outside 0x10000 to 0x400000 move to the nearer bound. Thread counts are not
  // clamped: one outside the range is ignored and the default stays. The range is 1 to 15 with
  // default 12, or up to 50 with default 40 under the new algorithm, so 16 is refused in one mode
  // and taken in the other.
  static const Case kCases[] = {
      {"tiny segment", 1000, 0, 0, 0x10000, 12},
      {"huge segment", 0x500000, 0, 0, 0x400000, 12},
      {"lower bound kept", 0x10000, 1, 0, 0x10000, 1},
      {"upper bound kept", 0x400000, 15, 0, 0x400000, 15},
      {"16 keeps default", 0x200000, 16, 0, 0x200000, 12},
      {"new algorithm default", 0x200000, 0, 1, 0x200000, 40},
      {"new algorithm 50", 0x200000, 50, 1, 0x200000, 50},
      {"new algorithm 51", 0x200000, 51, 1, 0x200000, 40},
      {"new algorithm 16", 0x200000, 16, 1, 0x200000, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadPreferences prefs;
    // Starts from the defaults so that only the three fields set below can affect the result.
    hfq::initDownloadPreferences(&prefs);
    prefs.segmentSize = c.segmentSize;
    prefs.threadCount = c.threadCount;
    prefs.useNewAdaptiveAlgorithm = c.newAlgorithm;
    DownloadFileInfo info;
    info.setPreferences(prefs);
    EXPECT_EQ(info.preferences.segmentSize, c.expectedSegment);
    EXPECT_EQ(info.preferences.threadCount, c.expectedThreads);
  }
}

TEST_F(DownloadFileInfoTest, OutOfRangeThreadCountKeepsEarlierValue) {
  DownloadFileInfo info;
  DownloadPreferences prefs;
  prefs.threadCount = 7;
  info.setPreferences(prefs);
  // The refused 99 leaves the 7 set before it; it does not bring back the default of 12.
  prefs.threadCount = 99;
  info.setPreferences(prefs);
  EXPECT_EQ(info.preferences.threadCount, 7u);
}

TEST_F(DownloadFileInfoTest, EmptyCredentialsKeepEarlierOnes) {
  DownloadFileInfo info;
  DownloadPreferences prefs;
  prefs.proxyUserName = "DOM\\user";
  prefs.proxyPassword = "secret";
  prefs.serverUserName = "su";
  prefs.serverPassword = "sp";
  info.setPreferences(prefs);
  // Only the proxy user name is given here. An empty text means "not given", so one credential can
  // change without repeating the others, and passing an empty one does not erase what is stored.
  DownloadPreferences later;
  later.proxyPassword = "";
  later.proxyUserName = "other";
  info.setPreferences(later);
  EXPECT_EQ(info.preferences.proxyUserName, "other");
  EXPECT_EQ(info.preferences.proxyPassword, "secret");
  EXPECT_EQ(info.preferences.serverUserName, "su");
  EXPECT_EQ(info.preferences.serverPassword, "sp");
}

TEST_F(DownloadFileInfoTest, CopiesFilePartAndRetryPreferencesButKeepsCompression) {
  DownloadFileInfo info;
  DownloadPreferences prefs;
  prefs.startAddress = 100;
  prefs.bytesToDownload = 900;
  prefs.isSingleStreamFileDownload = 1;
  prefs.noRetrialOnSpecificHttpErrors = 1;
  prefs.maxRetryAfterSeconds = 5;
  // The one field here that must not be taken over: the object keeps its own 1.
  prefs.addCompressionHeader = 0;
  info.setPreferences(prefs);
  EXPECT_EQ(info.preferences.startAddress, 100u);
  EXPECT_EQ(info.preferences.bytesToDownload, 900u);
  EXPECT_EQ(info.preferences.isSingleStreamFileDownload, 1);
  EXPECT_EQ(info.preferences.noRetrialOnSpecificHttpErrors, 1);
  EXPECT_EQ(info.preferences.maxRetryAfterSeconds, 5u);
  EXPECT_EQ(info.preferences.addCompressionHeader, 1);
}

TEST_F(DownloadFileInfoTest, MergesOrReplacesCustomHeaders) {
  // One call of setPreferences; the steps of a case run in order on the same object.
  struct Step {
    std::map<std::string, std::string> headers;
    std::uint8_t replace;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
    std::vector<std::pair<std::string, std::string>> expected;
    bool hasList;
  };
  // The expected lists are in name order, not the order given: b and a go in first, then b is
  // overwritten and c added, which yields a=1, b=2, c=3. An empty map changes nothing when merging
  // but removes everything when replacing.
  const Case kCases[] = {
      {"merge adds and overwrites",
       {{{{"b", "1"}, {"a", "1"}}, 0}, {{{"b", "2"}, {"c", "3"}}, 0}},
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       true},
      {"merging empty keeps", {{{{"x-api-key", "k"}}, 0}, {{}, 0}}, {{"x-api-key", "k"}}, true},
      {"replace drops old", {{{{"a", "1"}}, 0}, {{{"z", "9"}}, 1}}, {{"z", "9"}}, true},
      {"replace with empty drops all", {{{{"a", "1"}}, 0}, {{}, 1}}, {}, false},
      {"no headers at all", {{{}, 0}}, {}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadFileInfo info;
    for (const Step& step : c.steps) {
      DownloadPreferences prefs;
      prefs.customHeaders = step.headers;
      prefs.replaceCustomHeaders = step.replace;
      info.setPreferences(prefs);
    }
    // The flag follows the resulting list, so it is false both when no header was ever given and
    // when a replace emptied the list.
    EXPECT_EQ(info.hasHeaderArray, c.hasList);
    // Stops on a size mismatch, because the loop below indexes by the expected size.
    ASSERT_EQ(info.headerArray.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(info.headerArray[i].name, c.expected[i].first);
      EXPECT_EQ(info.headerArray[i].value, c.expected[i].second);
    }
  }
}

TEST_F(DownloadFileInfoTest, DefaultsOfRecords) {
  DownloadPreferences prefs;
  // Fields are moved off their defaults first, so the checks prove that the init call restores
  // them, clearing the header map too.
  prefs.segmentSize = 1;
  prefs.customHeaders["a"] = "b";
  prefs.addCompressionHeader = 0;
  hfq::initDownloadPreferences(&prefs);
  EXPECT_EQ(prefs.segmentSize, 0x200000u);
  EXPECT_EQ(prefs.threadCount, 0u);
  EXPECT_EQ(prefs.maxRetryAfterSeconds, 60u);
  EXPECT_EQ(prefs.addCompressionHeader, 1);
  EXPECT_TRUE(prefs.customHeaders.empty());

  hfq::DownloadErrorInfo error;
  error.code = -4;
  error.message = "x";
  error.isRetryable = 0;
  error.errorAction = 2;
  hfq::initDownloadErrorInfo(&error);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.extendedCode, 0u);
  EXPECT_TRUE(error.message.empty());
  EXPECT_EQ(error.waitSeconds, 0u);
  EXPECT_EQ(error.isRetryable, 1);
  EXPECT_EQ(error.errorAction, 0u);

  DownloadRequest request;
  // No init function is involved here: a newly constructed request already carries these values.
  EXPECT_EQ(request.resumeFromDisk, 1);
  EXPECT_EQ(request.allowThreadCountChange, 1);

  DownloadFileInfo info;
  // A preferences record starts with thread count 0, meaning no choice made, while the file info
  // starts with the 12 that such a record leaves in place.
  EXPECT_EQ(info.preferences.threadCount, 12u);
  EXPECT_EQ(info.freshStart, 1);
  EXPECT_EQ(info.maxRetryAfterSeconds, 60u);
  EXPECT_FALSE(info.hasHeaderArray);
}

}  // namespace
