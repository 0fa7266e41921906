/*
 * Checks the free-space decision, the folder measuring, the two number readers and the volume
 * lookup against small tables and a real temporary folder. QuotaEnv stands in for the system: a
 * test sets its identity, quota and free bytes, passes it to utilHaveEnoughDiskSpace, and
 * afterwards reads how often the quota was asked for. The other tests use real files and compare
 * results with lstat or with the volume of the test root. Output variables often start at an odd
 * value, so that a result which was written can be told from one left alone.
 */
#include "install/DiskSpaceUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using platform::QuotaFigures;
using platform::QuotaQuery;

// Answers a fixed quota and free space, and a chosen identity.
class QuotaEnv : public kpstest::FaultyEnv {
 public:
  QuotaQuery query = QuotaQuery::kOff;
  QuotaFigures figures;
  std::uint64_t free = 0;
  int quotaReads = 0;

  // Counts each call, so a case can prove that the quota was not consulted at all. The figures are
  // handed out only for kOn; for the other answers the caller's own values stay as they were.
  QuotaQuery queryUserQuota(const std::string&, uid_t, QuotaFigures& out) override {
    ++quotaReads;
    if (query == QuotaQuery::kOn) out = figures;
    return query;
  }
  bool freeBytes(const std::string&, std::uint64_t& out) override {
    out = free;
    return true;
  }
};

class DiskSpaceUtilsTest : public kpstest::RootTest {};

TEST_F(DiskSpaceUtilsTest, QuotaAndFreeSpaceTable) {
  struct Case {
    const char* label;
    uid_t euid;
    uid_t ruid;
    QuotaQuery query;
    std::uint64_t soft, hard, used, free, required;
    bool enough;
    bool quotaRead;
  };
  // The two bounds differ at equality. Free space may equal the need: 100 free for 100 passes and
  // 99 fails. Quota must exceed it: limit 200 with 100 used leaves 100, which is refused for 100,
  // while limit 201 leaves 101 and passes. With a soft limit of 0 the hard one is taken, so 300 -
  // 100 = 200 covers 150.
  const Case kCases[] = {
      {"no quota, free == required is enough", 501, 501, QuotaQuery::kOff, 0, 0, 0, 100, 100, true,
       true},
      {"no quota, free one short", 501, 501, QuotaQuery::kOff, 0, 0, 0, 99, 100, false, true},
      {"available quota == required is refused", 501, 501, QuotaQuery::kOn, 200, 0, 100, 1000, 100,
       false, true},
      {"available quota one above required", 501, 501, QuotaQuery::kOn, 201, 0, 100, 1000, 100,
       true, true},
      {"soft limit 0: the hard limit counts", 501, 501, QuotaQuery::kOn, 0, 300, 100, 1000, 150,
       true, true},
      {"at the limit even 0 bytes are refused", 501, 501, QuotaQuery::kOn, 100, 0, 100, 1000, 0,
       false, true},
      {"above the limit", 501, 501, QuotaQuery::kOn, 100, 0, 500, 1000, 0, false, true},
      {"both limits 0: no quota", 501, 501, QuotaQuery::kOn, 0, 0, 100, 1000, 500, true, true},
      {"quota unreadable", 501, 501, QuotaQuery::kStatusError, 0, 0, 0, 1000, 1, false, true},
      {"quota record unreadable", 501, 501, QuotaQuery::kReadError, 0, 0, 0, 1000, 1, false, true},
      {"effective root: no quota read", 0, 501, QuotaQuery::kStatusError, 0, 0, 0, 10, 10, true,
       false},
      {"real root: no quota read", 501, 0, QuotaQuery::kStatusError, 0, 0, 0, 10, 11, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A new environment for each case starts quotaReads at 0, so a read made for an earlier row
    // cannot count for this one.
    QuotaEnv env;
    env.fakeEffectiveUid = c.euid;
    env.fakeRealUid = c.ruid;
    env.query = c.query;
    env.figures = QuotaFigures{c.soft, c.hard, c.used};
    env.free = c.free;
    EXPECT_EQ(c.enough, utilHaveEnoughDiskSpace(root_.path(), c.required, env));
    // For root the quota answer is set to an error, so a pass in the effective-root row also shows
    // that the error had no influence.
    EXPECT_EQ(c.quotaRead, env.quotaReads > 0);
  }
}

TEST_F(DiskSpaceUtilsTest, RealFreeSpaceWithTheOverride) {
  ::setenv("KPS_FREE_BYTES", "5000", 1);
  // The folder does not exist yet, but the question must still be answerable, since a package
  // folder is made only later.
  EXPECT_TRUE(utilHaveEnoughDiskSpace(root_ / "/not/made/yet", 5000));
  EXPECT_FALSE(utilHaveEnoughDiskSpace(root_.path(), 5001));
  ::unsetenv("KPS_FREE_BYTES");
  kpstest::FaultyEnv env;
  // As root the quota step is skipped, which leaves the failing free-space read as the only thing
  // that decides.
  env.fakeEffectiveUid = 0;
  env.failAll(kpstest::EnvCall::kFreeBytes);
  EXPECT_FALSE(utilHaveEnoughDiskSpace(root_.path(), 1, env)) << "unreadable free space is none";
  EXPECT_TRUE(utilHaveEnoughDiskSpace(root_.path(), 0, env));
}

TEST_F(DiskSpaceUtilsTest, FolderSizeCountsEveryItemWithoutFollowingLinks) {
  const std::string folder = root_ / "/pkg";
  kpstest::makeFolders(folder);
  // A stale value that must be replaced: if the size were added to what the caller passed in, the
  // result would be 7 too large.
  std::uint64_t size = 7;
  ASSERT_TRUE(utilGetFolderSize(folder, size));
  struct stat info {};
  ASSERT_EQ(0, ::lstat(folder.c_str(), &info));
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), size) << "an empty folder: its own size";

  kpstest::writeFile(folder + "/a", std::string(1000, 'a'));
  kpstest::writeFile(folder + "/sub/b", std::string(300, 'b'));
  kpstest::writeFile(root_ / "/big", std::string(100000, 'x'));
  // Following this link would add 100000 bytes, and following the next one would lead back to a
  // folder that contains this one. Only the links' own lstat sizes may count.
  fs::create_symlink(root_ / "/big", folder + "/link");
  fs::create_symlink(root_.path(), folder + "/rootlink");
  std::uint64_t expected = 0;
  for (const std::string& path : {folder, folder + "/a", folder + "/sub", folder + "/sub/b",
                                  folder + "/link", folder + "/rootlink"}) {
    ASSERT_EQ(0, ::lstat(path.c_str(), &info));
    expected += static_cast<std::uint64_t>(info.st_size);
  }
  ASSERT_TRUE(utilGetFolderSize(folder, size));
  EXPECT_EQ(expected, size);

  // Given a file instead of a folder, the measuring fails and sets the output to 0, unlike
  // getInstalledPackageSize below, which keeps the caller's 42 when the folder is missing.
  size = 7;
  EXPECT_FALSE(utilGetFolderSize(folder + "/a", size));
  EXPECT_EQ(0u, size);
  std::uint64_t kept = 42;
  getInstalledPackageSize(root_ / "/missing", kept);
  EXPECT_EQ(42u, kept) << "a missing package folder leaves the caller's value";
  getInstalledPackageSize(folder, kept);
  EXPECT_EQ(expected, kept);
}

// The size reader counts the leading digits; the backup-number reader takes only a whole
// number of digits (so "_bkp1x" is no numbered backup).
TEST_F(DiskSpaceUtilsTest, SizeTextsAndWholeNumbers) {
  struct Case {
    const char* text;
    bool sizeOk;
    std::uint64_t size;
    bool wholeOk;
    std::uint64_t whole;
  };
  // UINT64_MAX is what the size reader gives on overflow, so it reports that very number as a
  // failure too, although it fits; the largest size it accepts is one less. The whole-number
  // reader accepts it and fails from one above. Text without leading digits, even a sign or a
  // space before the 5, is a successful 0 for the size reader.
  const Case kCases[] = {
      {"0", true, 0, true, 0},
      {"12345", true, 12345, true, 12345},
      {"18446744073709551614", true, UINT64_MAX - 1, true, UINT64_MAX - 1},
      {"18446744073709551615", false, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", false, UINT64_MAX, false, 0},
      {"99999999999999999999999", false, UINT64_MAX, false, 0},
      {"12abc", true, 12, false, 0},
      {"007x9", true, 7, false, 0},
      {"abc", true, 0, false, 0},
      {"-5", true, 0, false, 0},
      {"+5", true, 0, false, 0},
      {" 5", true, 0, false, 0},
      {"5 ", true, 5, false, 0},
      {"", true, 0, false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    // No row expects 99, so both readers are shown to write their output on failure as well.
    std::uint64_t value = 99;
    EXPECT_EQ(c.sizeOk, utilStringToUInt64(c.text, value));
    EXPECT_EQ(c.size, value);
    value = 99;
    EXPECT_EQ(c.wholeOk, utilDigitsToUInt64(c.text, value));
    EXPECT_EQ(c.whole, value);
  }
}

TEST_F(DiskSpaceUtilsTest, VolumeOfAPathAndOfItsFutureFolders) {
  std::string expected;
  ASSERT_TRUE(util_getVolumePath(root_.path(), expected));
  EXPECT_FALSE(expected.empty());
  struct Case {
    const char* label;
    std::string path;
    bool ok;
  };
  const Case kCases[] = {
      {"deep, not made yet", root_ / "/a/b/c/d/e", true},
      {"through a file (ENOTDIR)", root_ / "/file/below", false},
      {"relative", "rel/x", false},
      {"empty", "", false},
  };
  // Must exist before the loop runs: without this file, the path below it would be just another
  // folder not made yet and would be resolved.
  kpstest::writeFile(root_ / "/file", "x");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A refused path must leave the output alone, and the marker makes that visible.
    std::string volume = "untouched";
    const bool ok = util_getVolumePath(c.path, volume);
    EXPECT_EQ(c.ok, ok);
    EXPECT_EQ(c.ok ? expected : std::string("untouched"), volume);
  }
  std::string proc;
  ASSERT_TRUE(utilGetVolumePath("/proc/self/status", proc));
  EXPECT_EQ("/proc", proc) << "a mounted volume's mount point, found by the device walk";
  std::string applications;
  ASSERT_TRUE(utilGetApplicationsVolumePath(applications));
  EXPECT_EQ(expected, applications);
}

}  // namespace
}  // namespace kps
