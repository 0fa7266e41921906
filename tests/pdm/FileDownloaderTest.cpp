// The file downloader over the real engine and the loopback content server: the shared engine
// library reference, a retried set-up that registers its event handlers once, downloads whose
// final event is lost, segments checked by the validator, single streams that never ask for the
// size, and what the engine is given for the client's origin and for any other.

#include <atomic>
#include <memory>

#include "pdm/FileDownloader.h"
#include "pdm/PdmUrl.h"
#include "pdm/Validator.h"
#include "tests/pdm/PdmTestFixture.h"

namespace pdmtest {
namespace {

// Counts the segment checks it is asked for.
class CountingValidator : public pdm::MD5Validator {
 public:
  bool validateSegment(const std::uint8_t* bytes, std::uint32_t size,
                       std::uint32_t index) const override {
    ++checks;
    return MD5Validator::validateSegment(bytes, size, index);
  }
  mutable std::atomic<int> checks{0};
};

// Swallows the engine's events of one kind, as if they were lost on the way.
class LossyDownloader : public pdm::FileDownloader {
 public:
  explicit LossyDownloader(hfq::DleEvent lost) : lost_(static_cast<std::uint32_t>(lost)) {}
  // The engine calls onEvent until its download is closed: close it before this part is gone.
  ~LossyDownloader() override { (void)close(); }
  std::int32_t onEvent(std::uint32_t event, void* data, std::int32_t size) override {
    if (event == lost_) return 0;
    return FileDownloader::onEvent(event, data, size);
  }

 private:
  std::uint32_t lost_;
};

class FileDownloaderTest : public PdmTest {
 protected:
  void SetUp() override {
    PdmTest::SetUp();
    ASSERT_TRUE(cdn_.start());
    data_ = kpstest::writeRandomFile(root_.path() + "/served/file.bin", 5 * 65536 + 99, 21);
    cdn_.addFile("/file.bin", kpstest::CdnFile{root_.path() + "/served/file.bin", "\"e1\"", {}});
    cdn_.publish();
    out_ = root_.path() + "/out";
    kpstest::makeFolders(out_);
  }

  // Runs a prepared downloader to a final state, as the download step polls it.
  static std::uint32_t runToEnd(pdm::FileDownloader& downloader) {
    std::uint32_t state = 0;
    (void)kpstest::waitFor([&] {
      state = downloader.getState();
      if (state == pdm::kFDReady) (void)downloader.start();
      return state >= pdm::kFDRetryableError;
    });
    return state;
  }

  kpstest::CdnServer cdn_{root_.path() + "/cdn"};
  std::string data_;
  std::string out_;
};

TEST_F(FileDownloaderTest, InstancesShareOneEngineLibraryReference) {
  const std::uint32_t before = pdm::FileDownloader::libraryHoldersForTesting();
  {
    pdm::FileDownloader never;  // never initialised: takes nothing
    EXPECT_EQ(pdm::FileDownloader::libraryHoldersForTesting(), before);
  }
  EXPECT_EQ(pdm::FileDownloader::libraryHoldersForTesting(), before);
  auto first = std::make_unique<pdm::FileDownloader>();
  auto second = std::make_unique<pdm::FileDownloader>();
  ASSERT_TRUE(first->init(cdn_.url("/file.bin"), out_, "a.bin"));
  ASSERT_TRUE(first->init(cdn_.url("/file.bin"), out_, "a.bin"));  // no second reference
  ASSERT_TRUE(second->init(cdn_.url("/file.bin"), out_, "b.bin"));
  EXPECT_EQ(pdm::FileDownloader::libraryHoldersForTesting(), before + 2);
  first.reset();
  EXPECT_EQ(pdm::FileDownloader::libraryHoldersForTesting(), before + 1);
  // The library is still open for the second one.
  ASSERT_TRUE(second->prepare());
  EXPECT_EQ(runToEnd(*second), pdm::kFDComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(out_ + "/b.bin"), data_));
  second.reset();
  EXPECT_EQ(pdm::FileDownloader::libraryHoldersForTesting(), before);
}

TEST_F(FileDownloaderTest, RetriedSetUpRegistersItsHandlersOnce) {
  CountingValidator validator;
  kpstest::writeFile(root_.path() + "/v.xml", kpstest::makeValidationXml(data_, 65536));
  ASSERT_TRUE(validator.initFromValidationXml(root_.path() + "/v.xml"));
  pdm::FileDownloader downloader;
  // A request the engine refuses: the set-up stops after the handle was made.
  ASSERT_TRUE(downloader.init("", out_, "file.bin"));
  EXPECT_FALSE(downloader.prepare());
  EXPECT_EQ(downloader.getState(), pdm::kFDCreated);
  EXPECT_FALSE(downloader.prepare());
  ASSERT_TRUE(downloader.init(cdn_.url("/file.bin"), out_, "file.bin"));
  hfq::DownloadPreferences prefs;
  hfq::initDownloadPreferences(&prefs);
  prefs.threadCount = 2;
  downloader.setPreferences(prefs);
  downloader.setValidator(&validator);
  EXPECT_EQ(downloader.preferences().segmentSize, 65536u);
  ASSERT_TRUE(downloader.prepare());
  EXPECT_EQ(runToEnd(downloader), pdm::kFDComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(out_ + "/file.bin"), data_));
  // Six segments, each checked once: handlers registered twice would check each twice.
  EXPECT_EQ(validator.checks.load(), 6);
  EXPECT_EQ(downloader.getProgressPercent(), 100.0f);
}

TEST_F(FileDownloaderTest, LostFinalEventDoesNotHangTheDownload) {
  struct Case {
    const char* label;
    hfq::DleEvent lost;
    std::string path;
    std::uint32_t state;
  } cases[] = {
      {"completion event lost", hfq::DleEvent::kProgress, "/file.bin", pdm::kFDComplete},
      {"error event lost", hfq::DleEvent::kError, "/missing.bin", pdm::kFDFatalError},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LossyDownloader downloader(c.lost);
    ASSERT_TRUE(downloader.init(cdn_.url(c.path), out_, "lossy-" + std::to_string(run++)));
    hfq::DownloadPreferences prefs;
    hfq::initDownloadPreferences(&prefs);
    prefs.isSingleStreamFileDownload = 1;  // the missing file fails at its GET, after start
    downloader.setPreferences(prefs);
    if (!downloader.prepare()) {
      // A failed size request is an answer too; only the single stream gets this far.
      FAIL() << "prepare failed: " << downloader.getErrorCode();
    }
    EXPECT_EQ(runToEnd(downloader), c.state);
    if (c.state == pdm::kFDFatalError) {
      EXPECT_NE(downloader.getErrorCode(), 0);
    }
  }
}

TEST_F(FileDownloaderTest, SingleStreamNeverAsksForTheSize) {
  pdm::FileDownloader downloader;
  ASSERT_TRUE(downloader.init(cdn_.url("/file.bin"), out_, "single.bin"));
  hfq::DownloadPreferences prefs;
  hfq::initDownloadPreferences(&prefs);
  prefs.isSingleStreamFileDownload = 1;
  downloader.setPreferences(prefs);
  ASSERT_TRUE(downloader.prepare());
  EXPECT_EQ(downloader.getProgressPercent(), 0.0f);
  EXPECT_EQ(runToEnd(downloader), pdm::kFDComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(out_ + "/single.bin"), data_));
  for (const auto& request : cdn_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_FALSE(request.hasHeader("Range"));
  }
}

TEST_F(FileDownloaderTest, EventsWithoutRecordsAndSegmentsThatDoNotMatch) {
  pdm::FileDownloader downloader;
  pdm::MD5Validator validator;
  kpstest::writeFile(root_.path() + "/v.xml", kpstest::makeValidationXml(data_, 65536));
  ASSERT_TRUE(validator.initFromValidationXml(root_.path() + "/v.xml"));
  hfq::SegmentData segment;
  segment.segmentId = 1;
  segment.segmentSize = 65536;
  segment.buffer = reinterpret_cast<const std::uint8_t*>(data_.data()) + 65536;
  const auto validate = static_cast<std::uint32_t>(hfq::DleEvent::kValidateSegment);
  EXPECT_EQ(downloader.onEvent(validate, &segment, 0), pdm::kFDNoRecord);
  EXPECT_EQ(downloader.onEvent(validate, nullptr, sizeof segment), pdm::kFDNoRecord);
  EXPECT_EQ(downloader.onEvent(validate, &segment, sizeof segment), pdm::kFDEventAccepted);
  downloader.setValidator(&validator);
  EXPECT_EQ(downloader.onEvent(validate, &segment, sizeof segment), pdm::kFDEventAccepted);
  segment.segmentId = 2;  // bytes of segment 1 offered as segment 2
  EXPECT_EQ(downloader.onEvent(validate, &segment, sizeof segment), pdm::kFDSegmentRefused);
  EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelError, "Segment 2 of size 65536 is Invalid"));
}

TEST_F(FileDownloaderTest, KeyAndCredentialsOnlyForTheTrustedOrigin) {
  struct Case {
    const char* label;
    std::string url;
    bool trusted;
  } cases[] = {
      {"same origin", "http://127.0.0.1:8080/pkgs/a.zip", true},
      {"same origin, default port written out", "http://cdn.example:80/a", true},
      {"same origin, host in upper case", "HTTP://CDN.EXAMPLE/a", true},
      {"another port", "http://127.0.0.1:8081/pkgs/a.zip", false},
      {"another host", "http://evil.example:8080/pkgs/a.zip", false},
      {"another scheme", "https://127.0.0.1:8080/pkgs/a.zip", false},
      {"user information before the host", "http://127.0.0.1:8080@evil.example/a", false},
      {"no scheme", "127.0.0.1:8080/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pdm::FileDownloader downloader;
    const std::string trusted = std::string(c.url).find("cdn.example") != std::string::npos ||
                                        std::string(c.url).find("CDN.EXAMPLE") != std::string::npos
                                    ? pdm::urlOrigin("http://cdn.example")
                                    : pdm::urlOrigin("http://127.0.0.1:8080");
    downloader.setTrustedOrigin(trusted);
    (void)downloader.init(c.url, out_, "a");
    hfq::DownloadPreferences prefs;
    hfq::initDownloadPreferences(&prefs);
    prefs.customHeaders["X-Api-Key"] = kClientKey;
    prefs.customHeaders["x-other"] = "kept";
    prefs.proxyUserName = "u";
    prefs.proxyPassword = "p";
    prefs.serverUserName = "su";
    prefs.serverPassword = "sp";
    downloader.setPreferences(prefs);
    const hfq::DownloadPreferences given = downloader.effectivePreferences();
    EXPECT_EQ(given.customHeaders.count("X-Api-Key"), c.trusted ? 1u : 0u);
    EXPECT_EQ(given.customHeaders.count("x-other"), 1u);
    // The proxy carries every request, whatever its origin: its credentials always go.
    EXPECT_EQ(given.proxyUserName, "u");
    EXPECT_EQ(given.proxyPassword, "p");
    EXPECT_EQ(given.serverPassword.empty(), !c.trusted);
    EXPECT_EQ(given.serverUserName.empty(), !c.trusted);
  }
  EXPECT_EQ(pdm::urlForLog("http://h/a.zip?sig=secret#x"), "http://h/a.zip");
  EXPECT_EQ(pdm::joinUrl("http://h/pkgs", "a.zip"), "http://h/pkgs/a.zip");
  EXPECT_EQ(pdm::joinUrl("http://h/pkgs/", "/a.zip"), "http://h/pkgs/a.zip");
}

}  // namespace
}  // namespace pdmtest
