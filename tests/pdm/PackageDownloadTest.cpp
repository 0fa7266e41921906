// Packages downloaded end to end against the loopback content server: manifest, validation data
// and a multi-segment zip asset, extracted byte-exact; segments served corrupt once or every time;
// an asset already on disk; pause, resume and cancel in every download step; a 503 with
// Retry-After and a dropped connection; validation data refused before any asset download; a
// manifest that sends the asset to another origin, also behind a proxy that asks for
// credentials; the temporary folder's creation and reuse; hostile servers: endless small files,
// gzip bombs, trickles and stalls, an asset size that disagrees with the validation data.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "framework/util/CodeSigning.h"
#include "pdm/PDMInstanceImpl.h"
#include "platform/Process.h"
#include "platform/Tools.h"
#include "tests/pdm/PdmTestFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ZipBuilder.h"

namespace pdmtest {
namespace {

constexpr std::uint64_t kSegment = 65536;
constexpr std::size_t kPayloadBytes = 3 * 65536 + 12345;  // a stored entry: four segments

class PackageDownloadTest : public PdmTest {
 protected:
  void SetUp() override {
    PdmTest::SetUp();
    ASSERT_TRUE(cdn_.start());
    payload_ = kpstest::writeRandomFile(root_.path() + "/payload.bin", kPayloadBytes, 7);
    kpstest::ZipBuilder zip;
    zip.add({"bin/payload.bin", payload_, kpstest::kZipFileMode, true});
    zip.file("pkgA.kpsx", "<package_installation_info/>");
    zip.file("bin/run.sh", "#!/bin/sh\n", 0100755);
    ASSERT_TRUE(zip.write(root_.path() + "/asset.zip"));
    content_.asset = kpstest::readFile(root_.path() + "/asset.zip");
    ASSERT_GT(content_.asset.size(), 3 * kSegment);
    destination_ = root_.path() + "/dest";
    kpstest::makeFolders(destination_);
  }

  void publish() { ASSERT_TRUE(kpstest::publishPackage(cdn_, served_, content_, &package_)); }

  std::unique_ptr<pdm::PDMInstance> startPackage(pdm::PDMInitData data) {
    auto instance = std::make_unique<pdm::PDMInstance>();
    EXPECT_EQ(instance->init(data), pdm::kPDMSuccess);
    EXPECT_EQ(instance->start(), pdm::kPDMSuccess);
    return instance;
  }
  std::unique_ptr<pdm::PDMInstance> startPackage() {
    return startPackage(packageRecord(cdn_, package_, destination_));
  }

  void expectExtracted() {
    EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(destination_ + "/bin/payload.bin"), payload_));
    EXPECT_EQ(kpstest::readFile(destination_ + "/pkgA.kpsx"), "<package_installation_info/>");
    struct stat info {};
    ASSERT_EQ(::stat((destination_ + "/bin/run.sh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
  }

  std::vector<kpstest::LoggedRequest> requestsFor(const std::string& path) {
    std::vector<kpstest::LoggedRequest> out;
    for (const auto& request : cdn_.requests()) {
      if (request.path == path) out.push_back(request);
    }
    return out;
  }

  // The folders below "<root>/tmp".
  std::vector<std::string> temporaryFolders() {
    std::vector<std::string> names;
    DIR* dir = ::opendir((root_.path() + "/tmp").c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
  }

  kpstest::CdnServer cdn_{root_.path() + "/cdn"};
  std::string served_ = root_.path() + "/served";
  kpstest::CdnPackageContent content_;
  kpstest::CdnPackage package_;
  std::string payload_;
  std::string destination_;
};

TEST_F(PackageDownloadTest, DownloadsAndExtractsByteExactWithOrWithoutGzip) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip-encoded manifest and validation data" : "plain");
    content_.name = gzip ? "pkgZ" : "pkgA";
    content_.gzipManifest = content_.gzipValidation = gzip;
    ASSERT_NO_FATAL_FAILURE(publish());
    destination_ = root_.path() + "/dest-" + content_.name;
    kpstest::makeFolders(destination_);
    auto instance = startPackage();
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
        << lastError(*instance).detail;
    EXPECT_EQ(status(*instance).percent, 100);
    EXPECT_EQ(status(*instance).totalSize, content_.asset.size());
    expectExtracted();

    // The download folder: private, below the root's temporary folder, gone with the instance.
    const std::string folder = instance->implForTesting()->temporaryFolder;
    ASSERT_EQ(folder.rfind(root_.path() + "/tmp/", 0), 0u) << folder;
    struct stat info {};
    ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    instance.reset();
    EXPECT_NE(::lstat(folder.c_str(), &info), 0);

    // Request order: manifest and validation data as single streams, then the asset's size
    // request and its ranged parts; every request to the client's origin carries the key.
    const auto manifest = requestsFor(package_.manifestPath);
    const auto validation = requestsFor(package_.validationPath);
    const auto asset = requestsFor(package_.assetPath);
    ASSERT_EQ(manifest.size(), 1u);
    ASSERT_EQ(validation.size(), 1u);
    ASSERT_FALSE(asset.empty());
    EXPECT_FALSE(manifest[0].hasHeader("Range"));
    EXPECT_FALSE(validation[0].hasHeader("Range"));
    EXPECT_EQ(asset[0].method, "HEAD");
    std::size_t ranged = 0;
    for (const auto& request : asset) ranged += request.hasHeader("Range") ? 1 : 0;
    EXPECT_GE(ranged, 4u);
    for (const auto& request : cdn_.requests()) {
      EXPECT_EQ(request.header("x-api-key"), kClientKey) << request.path;
    }
  }
}

TEST_F(PackageDownloadTest, SegmentCorruptOnceIsFetchedAgainCorruptAlwaysFails) {
  ASSERT_NO_FATAL_FAILURE(publish());
  cdn_.addRule({"corrupt-once", package_.assetPath, "corrupt", "GET", 1, 1,
                "\"offset\": " + std::to_string(kSegment + 100)});
  cdn_.publish();
  {
    auto instance = startPackage();
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
        << lastError(*instance).detail;
    expectExtracted();
    EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelError, "Segment 1 of size 65536 is Invalid"));
    EXPECT_EQ(logger_.contextOf(ruxe::kLogLevelError, "Segment 1 of size"), "PDMWorkflowManager");
  }

  cdn_.clearRules();
  cdn_.addRule({"corrupt-always", package_.assetPath, "corrupt", "GET", -1, 1,
                "\"offset\": " + std::to_string(2 * kSegment + 5)});
  cdn_.publish();
  const std::string other = root_.path() + "/dest-2";
  kpstest::makeFolders(other);
  auto instance = startPackage(packageRecord(cdn_, package_, other));
  // The engine gives up on the segment with -60, which it reports as retryable: the instance
  // waits, paused by the error, for its client.
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
            pdm::kPDMStatePausedByError);
  const pdm::PDMErrorInfo error = lastError(*instance);
  EXPECT_EQ(error.code, -60);
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error.detail.rfind("P:-60,PS:", 0), 0u) << error.detail;
  EXPECT_NE(error.detail.find(",G:-60"), std::string::npos) << error.detail;
  EXPECT_EQ(error.url, cdn_.url(package_.assetPath));
  EXPECT_FALSE(kpstest::readFile(other + "/pkgA.kpsx").size());

  // The server mended: resume sets the asset download up afresh (the engine's download ended
  // fatally), again cut at the validation data's segment size, and the package completes.
  cdn_.clearRules();
  cdn_.publish();
  ASSERT_EQ(instance->resume(), pdm::kPDMSuccess);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
            pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(other + "/bin/payload.bin"), payload_));
  EXPECT_EQ(instance->implForTesting()->fileDownloader.preferences().segmentSize, kSegment);
}

TEST_F(PackageDownloadTest, AssetAlreadyOnDiskIsKeptOnlyWhenEverySegmentMatches) {
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Case {
    const char* label;
    bool damage;
  } cases[] = {{"intact asset in place", false}, {"one byte changed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string folder = root_.path() + "/given-" + std::to_string(c.damage);
    kpstest::makeFolders(folder);
    std::string onDisk = content_.asset;
    if (c.damage) onDisk[kSegment * 2 + 17] ^= 0x01;
    kpstest::writeFile(folder + "/pkgA.zip", onDisk);
    const std::size_t before = requestsFor(package_.assetPath).size();

    pdm::PDMInitData data = packageRecord(cdn_, package_, folder);
    data.operationType = pdm::kPDMOperationGivenManifest;
    data.initiatorUrl.clear();
    data.initiatorData = package_.manifestXml;
    auto instance = startPackage(data);
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
        << lastError(*instance).detail;
    EXPECT_EQ(status(*instance).percent, 100);
    EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(folder + "/pkgA.zip"), content_.asset));
    EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(folder + "/bin/payload.bin"), payload_));
    const std::size_t fetched = requestsFor(package_.assetPath).size() - before;
    if (c.damage) {
      EXPECT_GT(fetched, 0u);
    } else {
      EXPECT_EQ(fetched, 0u);
      EXPECT_TRUE(
          logger_.hasLine(ruxe::kLogLevelInfo, "Asset is already downloaded and validated"));
    }
  }
}

TEST_F(PackageDownloadTest, PauseResumeAndCancelInEveryDownloadStep) {
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Step {
    const char* label;
    std::string path;
    std::string throttle;
  } steps[] = {
      {"manifest", package_.manifestPath, "\"chunk\": 32, \"delay_ms\": 40"},
      {"validation data", package_.validationPath, "\"chunk\": 32, \"delay_ms\": 40"},
      {"asset", package_.assetPath, "\"chunk\": 4096, \"delay_ms\": 40"},
  };
  int run = 0;
  for (const Step& step : steps) {
    for (const bool cancel : {false, true}) {
      SCOPED_TRACE(std::string(step.label) + (cancel ? ": cancel" : ": pause and resume"));
      cdn_.clearRules();
      cdn_.addRule(
          {"slow-" + std::to_string(run), step.path, "throttle", "GET", 1, -1, step.throttle});
      cdn_.publish();
      const std::string folder = root_.path() + "/step-" + std::to_string(run++);
      kpstest::makeFolders(folder);
      const std::size_t before = requestsFor(step.path).size();
      auto instance = startPackage(packageRecord(cdn_, package_, folder));
      ASSERT_TRUE(kpstest::waitFor([&] { return requestsFor(step.path).size() > before; }));
      if (cancel) {
        EXPECT_EQ(instance->cancel(), pdm::kPDMSuccess);
        EXPECT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateStopped);
        EXPECT_EQ(instance->resume(), pdm::kPDMNotAllowed);
        const std::string temporary = instance->implForTesting()->temporaryFolder;
        instance.reset();
        EXPECT_FALSE(kpstest::readFile(folder + "/pkgA.kpsx").size());
        struct stat info {};
        EXPECT_NE(::lstat(temporary.c_str(), &info), 0);
        continue;
      }
      ASSERT_EQ(instance->pause(), pdm::kPDMSuccess);
      EXPECT_EQ(status(*instance).state, pdm::kPDMStatePausedByClient);
      EXPECT_EQ(instance->pause(), pdm::kPDMNotAllowed);
      EXPECT_EQ(instance->start(), pdm::kPDMAlreadyRunning);
      ASSERT_EQ(instance->resume(), pdm::kPDMSuccess);
      ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
          << lastError(*instance).detail;
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(folder + "/bin/payload.bin"), payload_));
    }
  }
}

TEST_F(PackageDownloadTest, ServiceUnavailableAndDroppedConnectionRecover) {
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Case {
    const char* label;
    kpstest::CdnRule rule;
  } cases[] = {
      {"503 with Retry-After on a part",
       {"busy-part", package_.assetPath, "status", "GET", 1, 1,
        "\"status\": 503, \"headers\": {\"Retry-After\": \"2\"}"}},
      {"503 with Retry-After on the manifest",
       {"busy-manifest", package_.manifestPath, "status", "GET", 1, -1,
        "\"status\": 503, \"headers\": {\"Retry-After\": \"1\"}"}},
      {"connection reset in a part",
       {"reset-part", package_.assetPath, "reset", "GET", 1, 1, "\"bytes\": 1000"}},
      {"connection reset in the validation data",
       {"reset-validation", package_.validationPath, "reset", "GET", 1, -1, "\"bytes\": 10"}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cdn_.clearRules();
    cdn_.addRule(c.rule);
    cdn_.publish();
    const std::string folder = root_.path() + "/fault-" + std::to_string(run++);
    kpstest::makeFolders(folder);
    auto instance = startPackage(packageRecord(cdn_, package_, folder));
    std::uint32_t state =
        waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError);
    // A retryable failure the engine reports is the client's to resume.
    for (int resumes = 0; state == pdm::kPDMStatePausedByError && resumes < 3; ++resumes) {
      ASSERT_EQ(instance->resume(), pdm::kPDMSuccess);
      state = waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError);
    }
    ASSERT_EQ(state, pdm::kPDMStateComplete) << lastError(*instance).detail;
    EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(folder + "/bin/payload.bin"), payload_));
    bool answered = false;
    for (const auto& request : cdn_.requests()) answered |= request.rule == c.rule.id;
    EXPECT_TRUE(answered) << "the fault was never served";
  }
}

TEST_F(PackageDownloadTest, UnusableValidationDataIsRefusedBeforeTheAssetDownload) {
  const std::string good = kpstest::makeValidationXml(content_.asset, kSegment);
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string small = kpstest::makeValidationXml(content_.asset, 4096);
  const std::string huge = kpstest::makeValidationXml(content_.asset, 8u << 20);
  struct Case {
    const char* label;
    std::string validation;
    std::string manifest;  // empty: the computed one
  } cases[] = {
      {"segment size below the engine's range", small, ""},
      {"segment size above the engine's range", huge, ""},
      {"gap in the segment numbers", replace(good, "segmentNumber=\"3\"", "segmentNumber=\"7\""),
       ""},
      {"a segment number twice", replace(good, "segmentNumber=\"3\"", "segmentNumber=\"2\""), ""},
      {"segment without a number", replace(good, " segmentNumber=\"4\"", ""), ""},
      {"total one byte short of the asset", "", "short"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    content_.name = "bad" + std::to_string(run);
    content_.validationOverride = c.validation;
    content_.manifestOverride.clear();
    ASSERT_NO_FATAL_FAILURE(publish());
    if (!c.manifest.empty()) {
      content_.manifestOverride =
          replace(package_.manifestXml, "<asset_size>" + std::to_string(content_.asset.size()),
                  "<asset_size>" + std::to_string(content_.asset.size() + 1));
      ASSERT_NO_FATAL_FAILURE(publish());
    }
    const std::string folder = root_.path() + "/refused-" + std::to_string(run++);
    kpstest::makeFolders(folder);
    auto instance = startPackage(packageRecord(cdn_, package_, folder));
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateFailed);
    EXPECT_EQ(lastError(*instance).code, -3);
    EXPECT_EQ(lastError(*instance).detail, "P:-3");
    EXPECT_FALSE(lastError(*instance).retryable);
    EXPECT_TRUE(requestsFor(package_.assetPath).empty()) << "the asset was requested";
    EXPECT_EQ(requestsFor(package_.validationPath).size(), 1u);
  }
}

TEST_F(PackageDownloadTest, AssetLocationsThatNameNoFileOrAnotherSchemeAreRefused) {
  struct Case {
    const char* label;
    std::string element;
  } cases[] = {
      {"name climbing out of the download folder",
       "<asset_path>" + cdn_.url("/pkgs/x/..") + "</asset_path>"},
      {"name that is the folder itself", "<asset_path>" + cdn_.url("/pkgs/x/.") + "</asset_path>"},
      {"no name at all", "<asset_path>" + cdn_.url("/pkgs/x/") + "</asset_path>"},
      {"a local file", "<asset_path>file:///etc/passwd</asset_path>"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    content_.name = "odd" + std::to_string(run);
    content_.assetLocationElement = c.element;
    ASSERT_NO_FATAL_FAILURE(publish());
    const std::string folder = root_.path() + "/odd-" + std::to_string(run++);
    kpstest::makeFolders(folder);
    const std::size_t before = cdn_.requests().size();
    auto instance = startPackage(packageRecord(cdn_, package_, folder));
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateFailed);
    EXPECT_EQ(lastError(*instance).code, -3);
    const auto seen = cdn_.requests();
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].path == package_.manifestPath || seen[i].path == package_.validationPath)
          << "requested " << seen[i].path;
    }
  }
}

TEST_F(PackageDownloadTest, AssetCutShortAtASegmentBoundaryIsNotAccepted) {
  content_.assetType = "BINARY";
  content_.extractAction = false;
  ASSERT_NO_FATAL_FAILURE(publish());
  // The server's file ends after three whole segments: every segment it serves is valid.
  kpstest::writeFile(package_.assetSource, content_.asset.substr(0, 3 * kSegment));
  auto instance = startPackage();
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateFailed)
      << "a short asset was accepted";
  EXPECT_EQ(lastError(*instance).code, -3);
  EXPECT_FALSE(lastError(*instance).retryable);
  const std::string folder = instance->implForTesting()->temporaryFolder;
  EXPECT_TRUE(kpstest::readFile(folder + "/pkgA.bin").empty());
  EXPECT_FALSE(requestsFor(package_.assetPath).empty());
}

TEST_F(PackageDownloadTest, DiskImagePackageIsCopiedIntoItsFolder) {
  constexpr const char* kXorriso = "/usr/bin/xorriso";
  if (::access(kXorriso, X_OK) != 0) GTEST_SKIP() << "xorriso is not installed";
  const std::string volume = root_.path() + "/volume";
  kpstest::writeFile(volume + "/App/payload.bin", payload_);
  const std::string image = root_.path() + "/pkg.iso";
  std::int64_t exitStatus = -1;
  kps::platform::StartResult started;
  std::string output;
  ASSERT_TRUE(kps::platform::runProcess(
      kXorriso, {"-as", "mkisofs", "-quiet", "-R", "-V", "PKG", "-o", image, volume}, exitStatus,
      &output, started));
  ASSERT_EQ(exitStatus, 0) << output;
  content_.name = "pkgD";
  content_.assetType = "DMG";
  content_.asset = kpstest::readFile(image);
  ASSERT_NO_FATAL_FAILURE(publish());
  auto instance = startPackage();
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(destination_ + "/App/payload.bin"), payload_));
  const std::string mountPoint =
      dynamic_cast<pdm::DMGAsset*>(instance->implForTesting()->asset.get())->mountPoint();
  instance.reset();
  makeTreeWritable(destination_);
  struct stat info {};
  EXPECT_NE(::lstat(mountPoint.c_str(), &info), 0) << "mount point left behind";
  EXPECT_TRUE(temporaryFolders().empty());
}

TEST_F(PackageDownloadTest, ClientKeyGoesOnlyToTheClientsOrigin) {
  kpstest::CdnServer other(root_.path() + "/other-cdn");
  ASSERT_TRUE(other.start());
  ASSERT_NO_FATAL_FAILURE(publish());
  // The same files on another origin, named by absolute URLs in the manifest.
  other.addFile("/mirror/pkgA.zip", kpstest::CdnFile{package_.assetSource, content_.etag, {}});
  other.addFile("/mirror/validation.xml",
                kpstest::CdnFile{served_ + package_.validationPath, "\"v\"", {}});
  other.publish();
  content_.name = "pkgM";
  content_.assetLocationElement = "<asset_path>" + other.url("/mirror/pkgA.zip") + "</asset_path>";
  content_.validationLocationElement =
      "<validation_data>" + other.url("/mirror/validation.xml") + "</validation_data>";
  ASSERT_NO_FATAL_FAILURE(publish());
  pdm::PDMInitData data = packageRecord(cdn_, package_, destination_);
  data.preferences.proxyUserName = "proxy-user";
  data.preferences.proxyPassword = "proxy-secret";
  auto instance = startPackage(data);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  expectExtracted();
  const auto foreign = other.requests();
  ASSERT_FALSE(foreign.empty());
  for (const auto& request : foreign) {
    EXPECT_FALSE(request.hasHeader("x-api-key")) << request.method << " " << request.path;
    EXPECT_FALSE(request.hasHeader("Authorization")) << request.path;
  }
  const auto own = requestsFor(package_.manifestPath);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].header("x-api-key"), kClientKey);
  for (const std::string& line : logger_.allTexts()) {
    EXPECT_EQ(line.find("proxy-secret"), std::string::npos) << line;
  }

  // The client's own asset URL redirected to the other origin: the hop there drops the key too.
  content_.name = "pkgR";
  content_.assetLocationElement.clear();
  content_.validationLocationElement.clear();
  ASSERT_NO_FATAL_FAILURE(publish());
  cdn_.addRule({"moved", package_.assetPath, "redirect", "*", -1, -1,
                "\"status\": 302, \"location\": \"" + other.url("/mirror/pkgA.zip") + "\""});
  cdn_.publish();
  const std::size_t before = other.requests().size();
  const std::string folder = root_.path() + "/redirected";
  kpstest::makeFolders(folder);
  auto redirected = startPackage(packageRecord(cdn_, package_, folder));
  ASSERT_EQ(waitForState(*redirected, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*redirected).detail;
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(folder + "/bin/payload.bin"), payload_));
  const auto hops = other.requests();
  ASSERT_GT(hops.size(), before);
  for (std::size_t i = before; i < hops.size(); ++i) {
    EXPECT_FALSE(hops[i].hasHeader("x-api-key")) << hops[i].method << " " << hops[i].path;
  }
}

TEST_F(PackageDownloadTest, RelativeAssetPathsResolveInTheManifestFolder) {
  struct Case {
    const char* label;
    std::string asset;
    std::string validation;
  } cases[] = {
      {"names without a leading slash", "<asset_path>pkgA.zip</asset_path>",
       "<validation_data>validation.xml</validation_data>"},
      {"names with a leading slash", "<asset_path>/pkgA.zip</asset_path>",
       "<validation_data>/validation.xml</validation_data>"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    content_.name = "rel" + std::to_string(run);
    content_.assetFileName = "pkgA.zip";
    content_.assetLocationElement = c.asset;
    content_.validationLocationElement = c.validation;
    ASSERT_NO_FATAL_FAILURE(publish());
    const std::string folder = root_.path() + "/rel-" + std::to_string(run++);
    kpstest::makeFolders(folder);
    auto instance = startPackage(packageRecord(cdn_, package_, folder));
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
        << lastError(*instance).detail;
    EXPECT_FALSE(requestsFor(package_.assetPath).empty());
    EXPECT_EQ(requestsFor(package_.validationPath).size(), 1u);
  }
}

TEST_F(PackageDownloadTest, CancelOrDestroyRightAfterStartIsNeverLost) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // A long first wait keeps the thread from its first step while the client cancels.
  pdm::PdmTimings timings = fastPdmTimings();
  timings.managerFirstWaitMs = 300;
  pdm::setPdmTimingsForTesting(timings);
  {
    auto instance = startPackage();
    EXPECT_EQ(instance->cancel(), pdm::kPDMSuccess);
    EXPECT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateStopped);
    const std::string temporary = instance->implForTesting()->temporaryFolder;
    instance.reset();
    struct stat info {};
    EXPECT_NE(::lstat(temporary.c_str(), &info), 0);
  }
  {
    auto instance = startPackage();
    instance.reset();  // cancels and joins at once
  }
  EXPECT_TRUE(cdn_.requests().empty());
  EXPECT_FALSE(kpstest::readFile(destination_ + "/pkgA.kpsx").size());
  EXPECT_TRUE(temporaryFolders().empty());
}

TEST_F(PackageDownloadTest, RestartAfterAFailureContinuesInTheSameFolder) {
  content_.assetLocationElement =
      "<asset_rel_path>/pkgs/pkgA/1.0.0.0/pkgA.zip?sig=s3cr3t-t0ken</asset_rel_path>";
  content_.assetFileName = "pkgA.zip";
  ASSERT_NO_FATAL_FAILURE(publish());
  const std::string assetWithQuery = package_.assetPath + "?sig=s3cr3t-t0ken";
  cdn_.addRule({"gone", assetWithQuery, "status", "*", -1, -1, "\"status\": 404"});
  cdn_.publish();
  pdm::PDMInitData data = packageRecord(cdn_, package_, destination_);
  data.assetFileName = "pkgA.zip";
  auto instance = startPackage(data);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateFailed);
  // The failed URL is reported and logged without its query.
  EXPECT_EQ(lastError(*instance).url, cdn_.url(package_.assetPath));
  for (const std::string& line : logger_.allTexts()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  const std::string folder = instance->implForTesting()->temporaryFolder;
  EXPECT_EQ(temporaryFolders().size(), 1u);
  const std::size_t manifestFetches = requestsFor(package_.manifestPath).size();

  cdn_.clearRules();
  cdn_.publish();
  ASSERT_EQ(instance->start(), pdm::kPDMSuccess);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  expectExtracted();
  EXPECT_EQ(instance->implForTesting()->temporaryFolder, folder);
  EXPECT_EQ(temporaryFolders().size(), 1u);
  EXPECT_EQ(requestsFor(package_.manifestPath).size(), manifestFetches);  // not fetched again
  // A completed instance completes again at once.
  ASSERT_EQ(instance->start(), pdm::kPDMSuccess);
  EXPECT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete);
}

TEST_F(PackageDownloadTest, RestartAfterAFatalErrorInTheTransferDownloadsAfresh) {
  ASSERT_NO_FATAL_FAILURE(publish());
  // Size request and range probe answer; one part of the asset is gone.
  cdn_.addRule({"part-gone", package_.assetPath, "status", "GET", -1, 1,
                "\"status\": 404, \"offset\": " + std::to_string(kSegment + 10)});
  cdn_.publish();
  auto instance = startPackage();
  const std::uint32_t failed =
      waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError);
  ASSERT_TRUE(failed == pdm::kPDMStateFailed || failed == pdm::kPDMStatePausedByError) << failed;
  EXPECT_NE(lastError(*instance).code, 0);
  cdn_.clearRules();
  cdn_.publish();
  if (failed == pdm::kPDMStateFailed) {
    ASSERT_EQ(instance->start(), pdm::kPDMSuccess);
  } else {
    ASSERT_EQ(instance->resume(), pdm::kPDMSuccess);
  }
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
            pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  expectExtracted();
}

TEST_F(PackageDownloadTest, TemporaryFolderNameTakenBySomeoneElseIsNotUsed) {
  ASSERT_NO_FATAL_FAILURE(publish());
  const std::string elsewhere = root_.path() + "/elsewhere";
  kpstest::makeFolders(elsewhere);
  kpstest::makeFolders(root_.path() + "/tmp");
  ASSERT_EQ(::symlink(elsewhere.c_str(), (root_.path() + "/tmp/TAKEN-LINK").c_str()), 0);
  kpstest::makeFolders(root_.path() + "/tmp/TAKEN-FOLDER");
  std::vector<std::string> names = {"TAKEN-LINK", "TAKEN-FOLDER", "FRESH-NAME"};
  std::size_t next = 0;
  pdm::setUuidSourceForTesting([&](std::string& out) {
    out = next < names.size() ? names[next++] : "SPARE";
    return true;
  });
  auto instance = startPackage();
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  EXPECT_EQ(instance->implForTesting()->temporaryFolder, root_.path() + "/tmp/FRESH-NAME");
  instance.reset();
  EXPECT_TRUE(kpstest::readFile(elsewhere + "/manifest.xml").empty());
  struct stat info {};
  EXPECT_EQ(::lstat((root_.path() + "/tmp/TAKEN-LINK").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(::lstat((root_.path() + "/tmp/TAKEN-FOLDER").c_str(), &info), 0);

  // Every name taken: start refuses and starts nothing.
  names = {"TAKEN-FOLDER", "TAKEN-FOLDER", "TAKEN-FOLDER"};
  next = 0;
  pdm::PDMInstance refused;
  ASSERT_EQ(refused.init(packageRecord(cdn_, package_, destination_)), pdm::kPDMSuccess);
  EXPECT_EQ(refused.start(), pdm::kPDMNotAllowed);
  EXPECT_EQ(status(refused).state, pdm::kPDMStateStopped);
}

TEST_F(PackageDownloadTest, ResumeWithNewCredentialsKeepsKeyAndSingleStreamChoice) {
  ASSERT_NO_FATAL_FAILURE(publish());
  cdn_.addRule({"slow-manifest", package_.manifestPath, "throttle", "GET", 1, -1,
                "\"chunk\": 32, \"delay_ms\": 40"});
  cdn_.publish();
  pdm::PDMInitData data = packageRecord(cdn_, package_, destination_);
  data.preferences.isSingleStreamFileDownload = 1;
  auto instance = startPackage(data);
  ASSERT_TRUE(kpstest::waitFor([&] { return !requestsFor(package_.manifestPath).empty(); }));
  ASSERT_EQ(instance->pause(), pdm::kPDMSuccess);
  hfq::DownloadPreferences fresh;
  hfq::initDownloadPreferences(&fresh);
  fresh.proxyUserName = "user";
  fresh.proxyPassword = "secret";
  ASSERT_EQ(instance->setPreferences(fresh), pdm::kPDMSuccess);
  ASSERT_EQ(instance->resume(), pdm::kPDMSuccess);
  EXPECT_EQ(lastError(*instance).code, 0);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  expectExtracted();
  const pdm::PDMInitData& kept = instance->implForTesting()->initData;
  EXPECT_EQ(kept.preferences.customHeaders.at("x-api-key"), kClientKey);
  EXPECT_EQ(kept.preferences.threadCount, 2u);
  EXPECT_EQ(kept.preferences.proxyUserName, "user");
  for (const auto& request : cdn_.requests()) {
    EXPECT_EQ(request.header("x-api-key"), kClientKey) << request.path;
  }
  for (const auto& request : requestsFor(package_.assetPath)) {
    EXPECT_FALSE(request.hasHeader("Range")) << "the asset was fetched in ranges";
  }
}

// Records every notification's percent (progress) and code (errors).
class RecordingIntercept : public pdm::IPdmIntercept {
 public:
  std::int32_t notify(std::uint32_t* event, void* record, std::int32_t size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (*event == pdm::kPDMEventProgress) {
      percents_.push_back(static_cast<pdm::PDMStatus*>(record)->percent);
    } else if (*event == pdm::kPDMEventError) {
      errors_.push_back(static_cast<pdm::PDMErrorInfo*>(record)->code);
    }
    return 0;
  }
  std::vector<std::int32_t> percents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return percents_;
  }
  std::vector<std::int32_t> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::int32_t> percents_;
  std::vector<std::int32_t> errors_;
};

TEST_F(PackageDownloadTest, ProxyCredentialsGivenOnResumeKeepTheClientKey) {
  ASSERT_NO_FATAL_FAILURE(publish());
  kpstest::ProxyServer proxy(root_.path() + "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  setenv("http_proxy", proxy.address().c_str(), 1);
  auto instance = startPackage();  // the client knows no proxy credentials yet
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
            pdm::kPDMStatePausedByError);
  EXPECT_EQ(lastError(*instance).code, -8);
  EXPECT_TRUE(lastError(*instance).retryable);
  // The client asks its user, then hands fresh preferences that carry only the credentials.
  hfq::DownloadPreferences fresh;
  hfq::initDownloadPreferences(&fresh);
  fresh.proxyUserName = "puser";
  fresh.proxyPassword = "ppass";
  ASSERT_EQ(instance->setPreferences(fresh), pdm::kPDMSuccess);
  ASSERT_EQ(instance->resume(), pdm::kPDMSuccess);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
            pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  expectExtracted();
  unsetenv("http_proxy");
  const auto seen = cdn_.requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& request : seen) {
    EXPECT_EQ(request.header("x-api-key"), kClientKey) << request.method << " " << request.path;
  }
  EXPECT_FALSE(requestsFor(package_.assetPath).empty());
}

TEST_F(PackageDownloadTest, ProgressRisesThroughTheWeightsOfEachStep) {
  ASSERT_NO_FATAL_FAILURE(publish());
  RecordingIntercept intercept;
  pdm::PDMInitData data = packageRecord(cdn_, package_, destination_);
  data.intercept = &intercept;
  auto instance = startPackage(data);
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete);
  const std::vector<std::int32_t> percents = intercept.percents();
  ASSERT_FALSE(percents.empty());
  for (std::size_t i = 1; i < percents.size(); ++i) {
    EXPECT_GT(percents[i], percents[i - 1]) << "at notification " << i;
  }
  const std::set<std::int32_t> seen(percents.begin(), percents.end());
  for (const std::int32_t mark : {5, 10, 80, 100}) EXPECT_EQ(seen.count(mark), 1u) << mark;
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(intercept.errors().empty());
}

TEST_F(PackageDownloadTest, SingleFileMustCarryTheMakersCodeSignature) {
  const std::string program = served_ + "/tools/Helper";
  kpstest::writeFile(program, "a helper program");
  const std::string unsignedProgram = served_ + "/tools/Other";
  kpstest::writeFile(unsignedProgram, "another program");
  const std::string tool = kps::platform::resolveTool(ruxe::kCodesignToolPath);
  ASSERT_NE(tool, ruxe::kCodesignToolPath) << "the stand-in codesign tool was not built";
  std::int64_t exitStatus = -1;
  kps::platform::StartResult started;
  ASSERT_TRUE(kps::platform::runProcess(
      tool, {"-s", "Developer ID Application: Velmo Systems, Inc. (AB12CD34EF)", program},
      exitStatus, nullptr, started));
  ASSERT_EQ(exitStatus, 0);
  cdn_.addFile("/tools/Helper", kpstest::CdnFile{program, "\"h\"", {}});
  cdn_.addFile("/tools/Other", kpstest::CdnFile{unsignedProgram, "\"o\"", {}});
  cdn_.publish();
  struct Case {
    const char* label;
    std::string path;
    std::uint8_t verify;
    std::uint32_t state;
  } cases[] = {
      {"signed by the maker", "/tools/Helper", 1, pdm::kPDMStateComplete},
      {"unsigned", "/tools/Other", 1, pdm::kPDMStateFailed},
      {"unsigned, no check asked for", "/tools/Other", 0, pdm::kPDMStateComplete},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pdm::PDMInitData data;
    data.operationType = pdm::kPDMOperationSingleFile;
    data.initiatorUrl = cdn_.url(c.path);
    data.operationUrl = root_.path() + "/single-" + std::to_string(run++) + "/new-folder";
    data.verifyAssetSignature = c.verify;
    auto instance = startPackage(data);
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), c.state);
    const std::string file = data.operationUrl + c.path.substr(c.path.rfind('/'));
    EXPECT_FALSE(kpstest::readFile(file).empty());
    if (c.state == pdm::kPDMStateFailed) {
      EXPECT_EQ(lastError(*instance).code, -220);
      EXPECT_EQ(lastError(*instance).detail, "P:-220");
    } else {
      EXPECT_EQ(status(*instance).percent, 100);
    }
  }
}

// Resident memory of a process from /proc/self/status ("VmRSS" now, "VmHWM" its peak), in KiB.
std::uint64_t residentKiB(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return 0;
  char line[256];
  std::uint64_t value = 0;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
      value = std::strtoull(line + length + 1, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  return value;
}

TEST_F(PackageDownloadTest, SmallFilesPastTheirBoundFailAtOnceWithFlatMemory) {
  constexpr std::uint64_t kBound = 1u << 20;
  // A broken bound shows as the inflated bomb or the whole endless body (256 MiB) in memory;
  // the sanitizers' own bookkeeping stays well below this.
  constexpr std::uint64_t kGrowthLimitKiB = 128u << 10;
  pdm::PdmTimings timings = fastPdmTimings();
  timings.smallFileMaxBytes = kBound;
  pdm::setPdmTimingsForTesting(timings);
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Case {
    const char* label;
    bool manifest;  // else the validation data
    std::string action;
    std::string json;
  } cases[] = {
      {"endless manifest body", true, "endless", "\"limit\": 268435456"},
      {"endless validation body", false, "endless", "\"limit\": 268435456"},
      {"manifest gzip bomb", true, "gzip_bomb", "\"inflated\": 268435456"},
      {"validation gzip bomb", false, "gzip_bomb", "\"inflated\": 268435456"},
      {"manifest one byte past the bound", true, "gzip_bomb", "\"inflated\": 1048577"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cdn_.clearRules();
    cdn_.addRule({"hostile", c.manifest ? package_.manifestPath : package_.validationPath, c.action,
                  "GET", -1, -1, c.json});
    cdn_.publish();
    const std::string folder = root_.path() + "/bounded-" + std::to_string(run);
    const std::string report = root_.path() + "/bounded-" + std::to_string(run++) + ".txt";
    kpstest::makeFolders(folder);
    const pdm::PDMInitData data = packageRecord(cdn_, package_, folder);
    // In a child, whose peak resident size says what the download held at once.
    const int exit = kpstest::runInChild([&] {
      const std::uint64_t before = residentKiB("VmRSS");
      std::uint32_t state = 0;
      pdm::PDMErrorInfo error;
      {
        pdm::PDMInstance instance;
        if (instance.init(data) != pdm::kPDMSuccess || instance.start() != pdm::kPDMSuccess) {
          return 3;
        }
        state = waitForState(instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError);
        error = lastError(instance);
      }
      const std::uint64_t peak = residentKiB("VmHWM");
      kpstest::writeFile(report, std::to_string(state) + " " + std::to_string(error.code) + " " +
                                     (error.retryable ? "1" : "0") + " " +
                                     std::to_string(peak - std::min(peak, before)));
      return 0;
    });
    ASSERT_EQ(exit, 0);
    std::istringstream fields(kpstest::readFile(report));
    std::uint32_t state = 0;
    int code = 0;
    int retryable = 0;
    std::uint64_t growthKiB = 0;
    fields >> state >> code >> retryable >> growthKiB;
    EXPECT_EQ(state, pdm::kPDMStateFailed);
    EXPECT_EQ(code, -3);
    EXPECT_EQ(retryable, 0);
    EXPECT_LT(growthKiB, kGrowthLimitKiB) << "resident memory grew by " << growthKiB << " KiB";
    EXPECT_TRUE(requestsFor(package_.assetPath).empty()) << "the asset was requested";
  }
  // Within the bound the same small files are taken, gzip-encoded too.
  cdn_.clearRules();
  cdn_.publish();
  content_.name = "fits";
  content_.gzipManifest = true;
  content_.gzipValidation = true;
  ASSERT_NO_FATAL_FAILURE(publish());
  auto instance = startPackage();
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete)
      << lastError(*instance).detail;
  expectExtracted();
}

TEST_F(PackageDownloadTest, SmallFileThatTricklesOrStallsEndsAtItsDeadline) {
  pdm::PdmTimings timings = fastPdmTimings();
  timings.smallFileDeadlineMs = 1500;
  pdm::setPdmTimingsForTesting(timings);
  ASSERT_NO_FATAL_FAILURE(publish());
  struct Case {
    const char* label;
    bool manifest;
    std::string action;
    std::string json;
  } cases[] = {
      {"manifest trickles a byte at a time", true, "throttle", "\"chunk\": 1, \"delay_ms\": 200"},
      {"manifest stalls after its headers", true, "stall", "\"bytes\": 0"},
      {"validation data trickles", false, "throttle", "\"chunk\": 1, \"delay_ms\": 200"},
      {"validation data stalls after a few bytes", false, "stall", "\"bytes\": 10"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cdn_.clearRules();
    cdn_.addRule({"slow", c.manifest ? package_.manifestPath : package_.validationPath, c.action,
                  "GET", -1, -1, c.json});
    cdn_.publish();
    const std::string folder = root_.path() + "/deadline-" + std::to_string(run++);
    kpstest::makeFolders(folder);
    auto instance = startPackage(packageRecord(cdn_, package_, folder));
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
              pdm::kPDMStateFailed);
    EXPECT_EQ(lastError(*instance).code, -45);
    EXPECT_FALSE(lastError(*instance).retryable);
    EXPECT_EQ(lastError(*instance).url,
              cdn_.url(c.manifest ? package_.manifestPath : package_.validationPath));
    EXPECT_TRUE(requestsFor(package_.assetPath).empty());
  }
}

TEST_F(PackageDownloadTest, AssetSegmentsThatTrickleEndInAStatus) {
  hfq::DleTimings engine = hfqtest::fastTimings();
  engine.lowSpeedBytesPerSecond = 4096;
  engine.lowSpeedWindowMs = 200;
  hfq::setDleTimingsForTesting(engine);
  ASSERT_NO_FATAL_FAILURE(publish());
  // Every segment request sends a few bytes and then nothing.
  cdn_.addRule({"dribble", package_.assetPath, "stall", "GET", -1, 1, "\"bytes\": 100"});
  cdn_.publish();
  auto instance = startPackage();
  ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
            pdm::kPDMStatePausedByError);
  EXPECT_EQ(lastError(*instance).code, -45);
  EXPECT_TRUE(lastError(*instance).retryable);
  // Each stalled transfer was ended and asked for again, as a time-out is.
  EXPECT_GT(requestsFor(package_.assetPath).size(), 2u);
}

TEST_F(PackageDownloadTest, AssetSizeThatDisagreesWithItsValidationDataIsRefusedBeforeAnyByte) {
  ASSERT_NO_FATAL_FAILURE(publish());
  RecordingIntercept intercept;
  struct Case {
    const char* label;
    std::uint64_t size;
  } cases[] = {
      {"three times the asset", 3 * content_.asset.size()},
      {"one byte more", content_.asset.size() + 1},
      {"one byte less", content_.asset.size() - 1},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    cdn_.clearRules();
    cdn_.addRule({"liar", package_.assetPath, "lying_size", "*", -1, -1,
                  "\"size\": " + std::to_string(c.size)});
    cdn_.publish();
    const std::size_t before = requestsFor(package_.assetPath).size();
    const std::string folder = root_.path() + "/liar-" + std::to_string(run++);
    kpstest::makeFolders(folder);
    pdm::PDMInitData data = packageRecord(cdn_, package_, folder);
    data.intercept = &intercept;
    auto instance = startPackage(data);
    ASSERT_EQ(waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError),
              pdm::kPDMStateFailed);
    EXPECT_EQ(lastError(*instance).code, -3);
    EXPECT_FALSE(lastError(*instance).retryable);
    const auto asked = requestsFor(package_.assetPath);
    for (std::size_t i = before; i < asked.size(); ++i) {
      // The size request and its two-byte range probe only: no segment was fetched.
      const std::string range = asked[i].header("Range");
      unsigned long long first = 0;
      unsigned long long last = 0;
      const bool probe =
          std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) == 2 && last == first + 1;
      EXPECT_TRUE(asked[i].method == "HEAD" || probe) << asked[i].method << " " << range;
    }
  }
  for (const std::int32_t percent : intercept.percents()) {
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
  }
}

TEST_F(PackageDownloadTest, ProxyThatAsksForCredentialsServesAnAssetOnAnotherOrigin) {
  kpstest::CdnServer other(root_.path() + "/other-cdn");
  ASSERT_TRUE(other.start());
  ASSERT_NO_FATAL_FAILURE(publish());
  other.addFile("/mirror/pkgA.zip", kpstest::CdnFile{package_.assetSource, content_.etag, {}});
  other.addFile("/mirror/validation.xml",
                kpstest::CdnFile{served_ + package_.validationPath, "\"v\"", {}});
  other.publish();
  content_.name = "pkgP";
  content_.assetLocationElement = "<asset_path>" + other.url("/mirror/pkgA.zip") + "</asset_path>";
  content_.validationLocationElement =
      "<validation_data>" + other.url("/mirror/validation.xml") + "</validation_data>";
  ASSERT_NO_FATAL_FAILURE(publish());
  kpstest::ProxyServer proxy(root_.path() + "/proxy");
  ASSERT_TRUE(proxy.start("puser", "ppass"));
  setenv("http_proxy", proxy.address().c_str(), 1);
  pdm::PDMInitData data = packageRecord(cdn_, package_, destination_);
  data.preferences.proxyUserName = "puser";
  data.preferences.proxyPassword = "ppass";
  auto instance = startPackage(data);
  const std::uint32_t state =
      waitForState(*instance, pdm::kPDMStateEndMask | pdm::kPDMStatePausedByError);
  unsetenv("http_proxy");
  ASSERT_EQ(state, pdm::kPDMStateComplete) << lastError(*instance).detail;
  expectExtracted();
  // The other origin got everything through the proxy, without the client key.
  const auto foreign = other.requests();
  ASSERT_FALSE(foreign.empty());
  for (const auto& request : foreign) {
    EXPECT_FALSE(request.hasHeader("x-api-key")) << request.method << " " << request.path;
  }
  bool viaProxy = false;
  for (const auto& request : proxy.requests()) {
    viaProxy |= request.path.find(":" + std::to_string(other.port()) + "/mirror/pkgA.zip") !=
                std::string::npos;
  }
  EXPECT_TRUE(viaProxy) << "the asset did not go through the proxy";
}

}  // namespace
}  // namespace pdmtest
