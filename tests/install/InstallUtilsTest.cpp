#include "install/InstallUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class InstallUtilsTest : public kpstest::RootTest {
 protected:
  void SetUp() override { previousMask_ = ::umask(022); }
  void TearDown() override { ::umask(previousMask_); }
  mode_t previousMask_ = 0;
};

TEST_F(InstallUtilsTest, DirectoryExistsOnlyForFolders) {
  const std::string folder = root_ / "/folder";
  kpstest::makeFolders(folder);
  kpstest::writeFile(root_ / "/file", "x");
  fs::create_symlink(folder, root_ / "/link");
  struct Case {
    const char* label;
    std::string path;
    bool exists;
  };
  const Case kCases[] = {
      {"folder", folder, true},        {"file", root_ / "/file", false},
      {"missing", root_ / "/none", false}, {"link to a folder", root_ / "/link", true},
      {"empty", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.exists, utilDirectoryExists(c.path));
  }
}

TEST_F(InstallUtilsTest, MakeDirectoryPathCreatesParentsWithTheMode) {
  EXPECT_FALSE(makeDirectoryPath(nullptr, kKeepOwnerOrGroup, kKeepOwnerOrGroup, 0775));
  const std::string deep = root_ / "/a/b/c";
  ASSERT_TRUE(makeDirectoryPath(deep.c_str(), kKeepOwnerOrGroup, kKeepOwnerOrGroup, 0775));
  for (const std::string& folder : {root_ / "/a", root_ / "/a/b", deep}) {
    SCOPED_TRACE(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(0755u, modeOf(folder)) << "the umask applies to mkdir";
  }
  // An existing path counts as made; with owner or group left alone nothing else changes.
  ASSERT_EQ(0, ::chmod(deep.c_str(), 0700));
  EXPECT_TRUE(makeDirectoryPath(deep.c_str(), kKeepOwnerOrGroup, 0, 0775));
  EXPECT_EQ(0700u, modeOf(deep));
  kpstest::writeFile(root_ / "/file", "x");
  EXPECT_FALSE(makeDirectoryPath((root_ / "/file/sub").c_str(), kKeepOwnerOrGroup,
                                 kKeepOwnerOrGroup, 0775));
}

TEST_F(InstallUtilsTest, MakeDirectoryPathSetsOwnerGroupAndMode) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "changing the owner to root needs root";
  }
  const std::string existing = root_ / "/existing";
  kpstest::makeFolders(existing);
  ASSERT_EQ(0, ::chmod(existing.c_str(), 0700));
  ASSERT_TRUE(makeDirectoryPath(existing.c_str(), kCommonFolderOwner, kCommonFolderGroup,
                                kCommonFolderMode));
  struct stat info {};
  ASSERT_EQ(0, ::stat(existing.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(kCommonFolderGroup, info.st_gid);
  EXPECT_EQ(0775u, info.st_mode & 07777);
}

TEST_F(InstallUtilsTest, DefaultFolderPermissions) {
  const std::string installer = root_ / "/Applications/Utilities/Velmo Quillet";
  const std::string ruxe = root_ / "/Library/Application Support/Velmo/RUXE";
  const std::string tkapp = ruxe + "/TKApp";
  // The last folder is missing: its failure decides the result, the others are still done.
  for (const std::string& folder : {installer, ruxe}) {
    kpstest::makeFolders(folder);
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
  }
  EXPECT_FALSE(utilSetDefaultFolderPermissions());
  EXPECT_EQ(0755u, modeOf(installer));
  EXPECT_EQ(0755u, modeOf(ruxe));
  kpstest::makeFolders(tkapp);
  ASSERT_EQ(0, ::chmod(tkapp.c_str(), 0700));
  EXPECT_TRUE(utilSetDefaultFolderPermissions());
  EXPECT_EQ(0755u, modeOf(tkapp));
}

}  // namespace
}  // namespace kps
