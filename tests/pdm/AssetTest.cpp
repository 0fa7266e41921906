// Asset and action descriptions read by the factories, zip assets extracted through the safe
// extraction (hostile entries included), and disk-image assets (ISO images made with xorriso)
// attached through the stand-in tool, copied and detached, with their mount points removed.

#include <sys/stat.h>

#include <memory>

#include "pdm/Asset.h"
#include "platform/Process.h"
#include "tests/pdm/PdmTestFixture.h"
#include "tests/support/ZipBuilder.h"

namespace pdmtest {
namespace {

// Builds asset descriptions as XML, has the factory turn them into asset objects, and runs their
// actions on real archives and images below the test's root. Zip and image assets follow one
// order: create, set the extraction paths, execute the actions, then compare the outcome and the
// files on disk. Cases in a loop share the fixture's root, so each extraction gets its own
// numbered destination, and the loops that inspect the log clear it for each case. The image test
// also destroys the asset before its last checks, because the mount point is expected to be gone
// only then.
constexpr const char* kXorriso = "/usr/bin/xorriso";

std::string assetXml(const std::string& body) { return "<asset>" + body + "</asset>"; }

const std::string kLocations =
    "<asset_rel_path>/p/a.zip</asset_rel_path><validation_data_rel_url>/p/v.xml"
    "</validation_data_rel_url>";
const std::string kExtract =
    "<actions><action><name>extract</name><type>1</type><sequence_no>1</sequence_no></action>"
    "</actions>";

class AssetTest : public PdmTest {
 protected:
  // Takes ownership of the raw pointer the factory returns. A refused description gives null,
  // which becomes an empty unique_ptr that callers can test.
  std::unique_ptr<pdm::AssetBase> create(const std::string& xml) {
    return std::unique_ptr<pdm::AssetBase>(factory_.createAsset(xml, "http://cdn:8080"));
  }
  // An ISO image of folder, made with xorriso.
  std::string makeIso(const std::string& folder, const std::string& image) {
    // Starts at -1 so that a process that never ran is not mistaken for one that exited with 0.
    std::int64_t status = -1;
    kps::platform::StartResult result;
    std::string output;
    // Failures are recorded with EXPECT because the ASSERT macros return without a value and
    // cannot be used in a function that returns a string. The path is therefore returned even when
    // no image was made.
    EXPECT_TRUE(kps::platform::runProcess(
        kXorriso, {"-as", "mkisofs", "-quiet", "-R", "-V", "PKG", "-o", image, folder}, status,
        &output, result));
    EXPECT_EQ(status, 0) << output;
    return image;
  }
  pdm::AssetFactory factory_;
};

TEST_F(AssetTest, FactoryReadsDescriptionsAndRefusesBadOnes) {
  struct Case {
    const char* label;
    std::string xml;
    bool created;
    // Compared only when created is true; rows for refused descriptions carry a filler value.
    pdm::AssetType type;
    const char* logged;  // a WARN or ERROR line, "" for none
  } cases[] = {
      {"zip with an extract action",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>1</sequence_no><asset_size>10"
                "</asset_size>" +
                kLocations + kExtract),
       true, pdm::kAssetTypeZip, ""},
      {"disk image",
       assetXml("<asset_type>DMG</asset_type><sequence_no>2</sequence_no>"
                "<asset_size>10</asset_size>" +
                kLocations),
       true, pdm::kAssetTypeDiskImage, ""},
      {"binary",
       assetXml("<asset_type>BINARY</asset_type><sequence_no>7abc</sequence_no>"
                "<asset_size>10</asset_size>" +
                kLocations),
       true, pdm::kAssetTypeBinary, ""},
      {"no type", assetXml("<sequence_no>1</sequence_no><asset_size>10</asset_size>" + kLocations),
       false, pdm::kAssetTypeZip, ""},
      {"type in lower case",
       assetXml("<asset_type>zip</asset_type><sequence_no>1</sequence_no><asset_size>10"
                "</asset_size>" +
                kLocations),
       false, pdm::kAssetTypeZip, "The type zip does not correspond to any asset type"},
      {"sequence number 0",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>0</sequence_no>"
                "<asset_size>10</asset_size>" +
                kLocations),
       false, pdm::kAssetTypeZip, "Sequence number (0) is invalid"},
      {"sequence number without digits",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>x1</sequence_no><asset_size>10"
                "</asset_size>" +
                kLocations),
       false, pdm::kAssetTypeZip, "Sequence number (x1) is invalid"},
      {"size 0",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>1</sequence_no>"
                "<asset_size>0</asset_size>" +
                kLocations),
       false, pdm::kAssetTypeZip, "Specified asset size (0) is invalid"},
      {"negative size",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>1</sequence_no>"
                "<asset_size>-5</asset_size>" +
                kLocations),
       false, pdm::kAssetTypeZip, "Specified asset size (-5) is invalid"},
      {"no validation data",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>1</sequence_no>"
                "<asset_size>1</asset_size><asset_path>x</asset_path>"),
       false, pdm::kAssetTypeZip,
       "Neither relative nor absolute Validation data not found for asset."},
      {"unknown action",
       assetXml("<asset_type>ZIP</asset_type><sequence_no>1</sequence_no>"
                "<asset_size>1</asset_size>" +
                kLocations +
                "<actions><action><name>copy</name><sequence_no>1"
                "</sequence_no></action></actions>"),
       false, pdm::kAssetTypeZip, "The action name copy does not correspond to any action type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, a line left by an earlier case could satisfy the check of a later one.
    logger_.clear();
    auto asset = create(c.xml);
    EXPECT_EQ(asset != nullptr, c.created);
    // These values are fixed for all accepted rows, so a new accepted row has to use kLocations
    // and a size of 10. The rows with other sizes are refused before this point.
    if (asset) {
      EXPECT_EQ(asset->getType(), c.type);
      EXPECT_EQ(asset->getAssetPath(), "http://cdn:8080/p/a.zip");
      EXPECT_EQ(asset->getValidationDataPath(), "http://cdn:8080/p/v.xml");
      EXPECT_EQ(asset->getAssetSize(), 10u);
    }
    // The text must never be null, as its first character is read here. An empty text has two
    // meanings: a refused description must log nothing at all, as with the missing type, while for
    // a created asset the log is not examined.
    if (*c.logged) {
      EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelWarn, c.logged) ||
                  logger_.hasLine(ruxe::kLogLevelError, c.logged));
    } else if (!c.created) {
      EXPECT_TRUE(logger_.allTexts().empty());
    }
  }
  // Row 2 is the binary asset with number 7abc: the leading digits count and the rest is dropped,
  // giving 7, whereas x1 is refused. The index depends on the row order of the table.
  auto seven = create(cases[2].xml);
  ASSERT_TRUE(seven);
  EXPECT_EQ(seven->getSequenceNumber(), 7u);

  // Both validation forms: the relative one wins; equal action numbers: the later one stays.
  auto both = create(assetXml(
      "<asset_type>ZIP</asset_type><sequence_no>1</sequence_no><asset_size>3</asset_size>"
      "<asset_path>http://x/a.zip</asset_path><validation_data>http://x/abs.xml</validation_data>"
      "<validation_data_rel_url>/rel.xml</validation_data_rel_url><actions>"
      "<action><name>extract</name><sequence_no>4</sequence_no><action_data><data><key>k</key>"
      "<value>first</value></data></action_data></action>"
      "<action><name>extract</name><sequence_no>4</sequence_no><action_data><data><key>k</key>"
      "<value>second</value></data><data><value>no key</value></data></action_data></action>"
      "</actions>"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->getValidationDataPath(), "http://cdn:8080/rel.xml");
  // An absolute asset path is kept as it is, without the base address in front.
  EXPECT_EQ(both->getAssetPath(), "http://x/a.zip");
  // Both actions carry number 4 and the count is 1, not 2, so the sequence number acts as the key.
  // The data entry without a key does not make the description fail.
  EXPECT_EQ(both->actionCount(), 1u);

  // No actions: done at once. An extract action on a binary asset fails.
  auto binary = create(cases[2].xml);
  std::uint32_t type = 99;
  std::uint64_t value = 99;
  EXPECT_EQ(binary->executeActions(&type, &value), pdm::kActionDone);
  auto binaryExtract =
      create(assetXml("<asset_type>BINARY</asset_type><sequence_no>1"
                      "</sequence_no><asset_size>10</asset_size>" +
                      kLocations + kExtract));
  ASSERT_TRUE(binaryExtract);
  // The asset itself is created without complaint; the unsuitable action shows up only when it is
  // executed. The type output then names the action that failed.
  EXPECT_EQ(binaryExtract->executeActions(&type, &value), pdm::kActionFailed);
  EXPECT_EQ(type, pdm::kActionTypeExtract);
}

TEST_F(AssetTest, ZipExtractionKeepsModesDropsSetUserIdAndRefusesEscapes) {
  const std::string xml = assetXml(
      "<asset_type>ZIP</asset_type><sequence_no>1</sequence_no>"
      "<asset_size>10</asset_size>" +
      kLocations + kExtract);
  struct Case {
    const char* label;
    kpstest::ZipBuilder zip;
    bool extracted;
  };
  std::vector<Case> cases;
  {
    kpstest::ZipBuilder zip;
    // The leading 0100000 in these modes marks a regular file. The first entry adds 04000, the
    // set-user-ID bit, to 0755, and the second has plain 0640.
    zip.file("tool", "#!/bin/sh\n", 0104755).file("data/readme.txt", "hello", 0100640);
    cases.push_back({"set-user-ID entry", zip, true});
  }
  {
    kpstest::ZipBuilder zip;
    // An ordinary file comes first, so the refusal must come from the link that follows it.
    zip.file("a.txt", "a").link("out", "/etc/passwd");
    cases.push_back({"absolute link", zip, false});
  }
  {
    kpstest::ZipBuilder zip;
    // Seen from the inner folder, the target resolves to out-N/inner/../../outside, which is a
    // path directly below the root and outside the destination.
    zip.file("a.txt", "a").link("up", "../../outside");
    cases.push_back({"link climbing out", zip, false});
  }
  {
    kpstest::ZipBuilder zip;
    zip.file("../escape.txt", "x");
    cases.push_back({"entry climbing out", zip, false});
  }
  int run = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    logger_.clear();
    const std::string archive = root_.path() + "/zip-" + std::to_string(run) + ".zip";
    // The extra inner level gives an escaping entry a known place to land: ../escape.txt would
    // become out-N/escape.txt, still below the test's root. The archive name uses run before it is
    // raised here, so both names share one number.
    const std::string destination = root_.path() + "/out-" + std::to_string(run++) + "/inner";
    kpstest::makeFolders(destination);
    ASSERT_TRUE(c.zip.write(archive));
    auto asset = create(xml);
    ASSERT_TRUE(asset);
    asset->setExtractionPaths(archive, destination);
    std::uint32_t type = 0;
    std::uint64_t value = 0;
    const std::uint32_t outcome = asset->executeActions(&type, &value);
    EXPECT_EQ(outcome, c.extracted ? pdm::kActionDone : pdm::kActionFailed);
    EXPECT_EQ(type, pdm::kActionTypeExtract);
    struct stat info {};
    // run has already been raised, hence run - 1 for the current case. A non-zero result from
    // lstat means that nothing exists under that name.
    EXPECT_NE(
        ::lstat((root_.path() + "/out-" + std::to_string(run - 1) + "/escape.txt").c_str(), &info),
        0);
    if (c.extracted) {
      ASSERT_EQ(::stat((destination + "/tool").c_str(), &info), 0);
      // The mask 07777 removes the file type but keeps the set-user-ID, set-group-ID and sticky
      // bits, so a surviving 04000 would give 04755 and fail. The stored 0104755 has to arrive as
      // 0755.
      EXPECT_EQ(info.st_mode & 07777, 0755u);
      ASSERT_EQ(::stat((destination + "/data/readme.txt").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0640u);
    } else {
      // A refused archive is reported only after three attempts, under the context ZIPAsset.
      EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelWarn,
                                  "Error in unZip even after 3 attempts. Source Package to unzip"));
      EXPECT_EQ(logger_.contextOf(ruxe::kLogLevelWarn, "Error in unZip"), "ZIPAsset");
      // lstat looks at the link itself. stat would follow it, and for a link to a missing target
      // such as ../../outside it would fail even though the link had been created.
      EXPECT_NE(::lstat((destination + "/out").c_str(), &info), 0);
      EXPECT_NE(::lstat((destination + "/up").c_str(), &info), 0);
    }
  }
}

TEST_F(AssetTest, DiskImageIsCopiedDetachedAndItsMountPointRemoved) {
  // The image is built by an external tool, so a machine without it skips the test instead of
  // failing.
  if (::access(kXorriso, X_OK) != 0) GTEST_SKIP() << "xorriso is not installed";
  const std::string volume = root_.path() + "/volume";
  kpstest::writeFile(volume + "/App/readme.txt", "from the image");
  const std::string image = makeIso(volume, root_.path() + "/pkg.dmg");
  const std::string xml = assetXml(
      "<asset_type>DMG</asset_type><sequence_no>1</sequence_no>"
      "<asset_size>10</asset_size>" +
      kLocations + kExtract);
  struct Case {
    const char* label;
    std::string source;
    bool destinationHoldsFiles;
    std::uint32_t outcome;
    // Tells whether the image is attached once the actions have run, which is separate from the
    // outcome: with files already in the destination the copy fails, yet the image is attached. A
    // text file in place of an image never gets that far.
    bool attached;
  } cases[] = {
      {"copied into an empty destination", image, false, pdm::kActionDone, true},
      {"destination holds files", image, true, pdm::kActionFailed, true},
      {"not an image", root_.path() + "/volume/App/readme.txt", false, pdm::kActionFailed, false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string destination = root_.path() + "/dmg-out-" + std::to_string(run++);
    kpstest::makeFolders(destination);
    if (c.destinationHoldsFiles) kpstest::writeFile(destination + "/keep.txt", "mine");
    auto asset = create(xml);
    ASSERT_TRUE(asset);
    asset->setExtractionPaths(c.source, destination);
    std::uint32_t type = 0;
    std::uint64_t value = 0;
    EXPECT_EQ(asset->executeActions(&type, &value), c.outcome);
    // Confirms that the DMG type produced a disk-image asset and gives access to the mount state.
    // The pointer only borrows from asset, and its name hides the image path declared outside the
    // loop.
    auto* image = dynamic_cast<pdm::DMGAsset*>(asset.get());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->isMounted(), c.attached);
    // Copied into a string of its own because the asset, and the borrowed pointer with it, is gone
    // by the time the path is checked.
    const std::string mountPoint = image->mountPoint();
    if (c.outcome == pdm::kActionDone) {
      EXPECT_EQ(kpstest::readFile(destination + "/App/readme.txt"), "from the image");
    }
    // A refused destination must stay as it was: the existing file unchanged and nothing from the
    // image beside it.
    if (c.destinationHoldsFiles) {
      EXPECT_EQ(kpstest::readFile(destination + "/keep.txt"), "mine");
      EXPECT_TRUE(kpstest::readFile(destination + "/App/readme.txt").empty());
    }
    // Destroying the asset ends the attachment that isMounted reported above, so the check of the
    // mount point has to come after this line.
    asset.reset();
    // On a POSIX system the contents of a directory without write permission cannot be deleted by
    // an ordinary user, and copied trees may bring such permissions along.
    makeTreeWritable(destination);
    if (c.attached) {
      // An empty path would make lstat fail as well, and the check below would then pass without
      // proving anything.
      ASSERT_FALSE(mountPoint.empty());
      struct stat info {};
      EXPECT_NE(::lstat(mountPoint.c_str(), &info), 0) << "mount point left behind";
    }
  }
}

}  // namespace
}  // namespace pdmtest
