// A staged package set with a merge location, installed by the install workflow in a temporary
// root: one package taken over unchanged, one upgraded from its asset, one that only the merge
// location still holds; the space totals in bytes; failures of a copy.

#include "install/MergeLocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "install/DiskSpaceUtils.h"
#include "install/InstallMode.h"
#include "install/InstallWorkflow.h"
#include "model/PackageSetInstallationInfo.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"

namespace kps {
namespace {

using kpstest::BuiltPackage;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::SetUnderTest;

class MergeLocationTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    live_ = root_ / "/sets/live";
    staged_ = root_ / "/sets/staged";
    installLive({pkg("Ant", "1.0"), pkg("Bee", "1.0"), pkg("Cee", "1.0")});
  }
  void TearDown() override { ::unsetenv("KPS_FREE_BYTES"); }

  PackageDescription pkg(const std::string& name, const std::string& version) {
    PackageDescription d = kpstest::simplePackage(name, version, name + " " + version);
    d.files.push_back(
        {kpstest::PackageEntry::Kind::kFile, "more/data.bin", std::string(1000, 'x'), 0});
    return d;
  }
  BuiltPackage build(const PackageDescription& d) {
    BuiltPackage built;
    EXPECT_TRUE(PackageBuilder::write(d, root_ / ("/pkgs/" + d.name + d.version), built));
    return built;
  }
  void installLive(const std::vector<PackageDescription>& list) {
    SetUnderTest live(live_);
    for (const PackageDescription& d : list) live.add(build(d));
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&live}));
  }
  // The staged set: Ant not downloaded (taken over), Bee 2.0 downloaded; Cee only live.
  void stage(SetUnderTest& staged) {
    staged.set().stagedTargetPath = live_;
    auto ant = std::make_unique<PackageInstallationInfo>();
    ant->name = "Ant";
    staged.addRaw(std::move(ant));
    staged.add(build(pkg("Bee", "2.0")));
  }
  std::uint64_t folderBytes(const std::string& folder) {
    std::uint64_t size = 0;
    getInstalledPackageSize(folder, size);
    return size;
  }
  std::vector<std::string> column(const std::string& folder, const std::string& sql) {
    return kpstest::dbColumn(folder, sql);
  }

  std::string live_, staged_;
};

TEST_F(MergeLocationTest, StagedSetTakesOverUnchangedAndExtraPackages) {
  const std::vector<std::string> liveBefore = kpstest::treeListing(live_);
  SetUnderTest staged(staged_);
  stage(staged);

  // Ant's and Cee's folders are copied, Bee comes from its asset. The new folder does not hold
  // Bee yet, so Bee counts with its asset and once more with its folder in the merge location;
  // it is still installed from its asset, not copied.
  std::uint64_t beeAsset = 0;
  ASSERT_TRUE(
      utilStringToUInt64(dynamic_cast<PackageInstallationInfo*>(staged.set().packages[1].get())
                             ->kpsaInfos.begin()
                             ->second.assetsSize,
                         beeAsset));
  const std::uint64_t counted = folderBytes(live_ + "/Contents/Ant") + beeAsset +
                                folderBytes(live_ + "/Contents/Bee") +
                                folderBytes(live_ + "/Contents/Cee");
  std::uint64_t required = 0;
  ASSERT_EQ(KPS_STATUS_SUCCESS, _kpsCheckDiskSpaceforMRB(staged.ref(), &required));
  // The progress total leaves out Bee's extra count, which no copy writes, so a staged
  // installation still ends at 100 %.
  EXPECT_EQ(staged.set().totalBytes, counted - folderBytes(live_ + "/Contents/Bee"));
  EXPECT_EQ(required, static_cast<std::uint64_t>(static_cast<double>(counted) * 1.1));
  ::setenv("KPS_FREE_BYTES", std::to_string(required - 1).c_str(), 1);
  EXPECT_EQ(KPS_STATUS_NOT_ENOUGH_DISK_SPACE, _kpsCheckDiskSpaceforMRB(staged.ref(), nullptr));
  ::unsetenv("KPS_FREE_BYTES");

  std::uint64_t total = 0;
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&staged}, nullptr, &total));
  EXPECT_EQ(total, required);
  EXPECT_EQ(column(staged_, "SELECT name||' '||version FROM package_installation_info ORDER BY 1"),
            (std::vector<std::string>{"Ant 1.0", "Bee 2.0", "Cee 1.0"}));
  EXPECT_EQ(kpstest::readFile(staged_ + "/Contents/Ant/payload.txt"), "Ant 1.0");
  EXPECT_EQ(kpstest::readFile(staged_ + "/Contents/Bee/payload.txt"), "Bee 2.0");
  EXPECT_EQ(kpstest::readFile(staged_ + "/Contents/Cee/payload.txt"), "Cee 1.0");
  EXPECT_EQ(kpstest::readFile(staged_ + "/Contents/Cee/more/data.bin"), std::string(1000, 'x'));
  // The set's size: Bee's asset, and each folder copied from the merge location.
  EXPECT_EQ(staged.set().processedAssetBytes, beeAsset + folderBytes(staged_ + "/Contents/Ant") +
                                                  folderBytes(staged_ + "/Contents/Cee"));
  // The live installation was only read.
  EXPECT_EQ(liveBefore, kpstest::treeListing(live_));
}

TEST_F(MergeLocationTest, FailedCopiesKeepTheStagedFolderAndFailTheSet) {
  SetUnderTest staged(staged_);
  stage(staged);
  ASSERT_EQ(KPS_STATUS_SUCCESS, _kpsCheckDiskSpaceforMRB(staged.ref(), nullptr));
  // What the staged folder holds for Cee already, and a copy that fails on its first item.
  kpstest::writeFile(staged_ + "/Contents/Cee/old.txt", "old");
  kpstest::FaultyEnv env;
  env.failNth(kpstest::EnvCall::kCopyTree, 1);
  env.failNth(kpstest::EnvCall::kStartProcess, 1);
  const std::vector<std::string> before = kpstest::treeListing(staged_ + "/Contents");
  const KPSStatus status = syncAllPackagesFromIBlendLocation(staged.ref(), env);
  EXPECT_NE(KPS_STATUS_SUCCESS, status);
  EXPECT_GT(env.injected(), 0);
  EXPECT_EQ(before, kpstest::treeListing(staged_ + "/Contents"));
  EXPECT_TRUE(column(staged_, "SELECT name FROM package_installation_info").empty());
}

TEST_F(MergeLocationTest, RefusedCommitFailsTheCopyAndPutsTheFolderBack) {
  const kpstest::ShortSqliteWaits fast;
  SetUnderTest staged(staged_);
  stage(staged);
  ASSERT_EQ(KPS_STATUS_SUCCESS, _kpsCheckDiskSpaceforMRB(staged.ref(), nullptr));
  kpstest::writeFile(staged_ + "/Contents/Cee/old.txt", "old");
  ASSERT_TRUE(staged.ref()->db.insertRecordWithMapIntoTable({{"key", "k"}, {"value", "v"}},
                                                            "kps_meta"));  // the file stays
  const std::vector<std::string> before = kpstest::treeListing(staged_ + "/Contents");
  // Another process keeps a read transaction open, so the commit cannot take its lock.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    sqlite3* db = nullptr;
    char ok = 'n';
    if (sqlite3_open_v2((staged_ + "/kps.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(db, "BEGIN; SELECT count(*) FROM package_installation_info;", nullptr, nullptr,
                     nullptr) == SQLITE_OK) {
      ok = 'y';
    }
    (void)!::write(ready[1], &ok, 1);
    char done = 0;
    (void)!::read(release[0], &done, 1);
    ::_exit(0);
  }
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const KPSStatus status = syncPackageFromIBlendLocation(staged.ref(), "Cee");
  const char done = 'x';
  (void)!::write(release[1], &done, 1);
  int exitStatus = 0;
  ::waitpid(reader, &exitStatus, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_EQ(KPS_STATUS_ERROR, status);
  EXPECT_EQ(before, kpstest::treeListing(staged_ + "/Contents"));
  EXPECT_TRUE(column(staged_, "SELECT name FROM package_installation_info").empty());
}

TEST_F(MergeLocationTest, CopyIntoASetThatHoldsTheIdIsRefused) {
  SetUnderTest staged(staged_);
  stage(staged);
  ASSERT_EQ(KPS_STATUS_SUCCESS, _kpsCheckDiskSpaceforMRB(staged.ref(), nullptr));
  ASSERT_TRUE(staged.ref()->db.insertRecordWithMapIntoTable({{"packageid", "Cee-1.0-id"},
                                                             {"name", "Cee"},
                                                             {"version", "1.0"},
                                                             {"target_location", "Contents/Cee"}},
                                                            "package_installation_info"));
  EXPECT_EQ(KPS_STATUS_ERROR, syncPackageFromIBlendLocation(staged.ref(), "Cee"));
  struct stat info {};
  EXPECT_NE(0, ::stat((staged_ + "/Contents/Cee").c_str(), &info));
  EXPECT_FALSE(isPackageInIBlendMap(&staged.set(), PackageInstallationInfo()));
}

TEST_F(MergeLocationTest, RowsLeavingTheirFolderAreRefused) {
  {
    kpstest::RawDb raw(live_ + "/kps.db");
    raw.mustExec(
        "UPDATE package_installation_info SET target_location='../../outside' "
        "WHERE name='Cee'");
  }
  kpstest::writeFile(root_ / "/outside/keep.txt", "keep");
  SetUnderTest staged(staged_);
  stage(staged);
  ASSERT_EQ(KPS_STATUS_SUCCESS, _kpsCheckDiskSpaceforMRB(staged.ref(), nullptr));
  EXPECT_EQ(KPS_STATUS_ERROR, syncPackageFromIBlendLocation(staged.ref(), "Cee"));
  EXPECT_EQ(kpstest::readFile(root_ / "/outside/keep.txt"), "keep");
}

TEST_F(MergeLocationTest, MergeLocationWithoutDatabaseCopiesNothing) {
  SetUnderTest staged(staged_);
  staged.set().stagedTargetPath = root_ / "/sets/none";
  staged.add(build(pkg("Bee", "2.0")));
  ASSERT_EQ(KPS_STATUS_SUCCESS, _kpsCheckDiskSpaceforMRB(staged.ref(), nullptr));
  EXPECT_EQ(staged.set().mergeLocation, nullptr);
  EXPECT_FALSE(isPackageInIBlendMap(
      &staged.set(), *dynamic_cast<PackageInstallationInfo*>(staged.set().packages[0].get())));
}

}  // namespace
}  // namespace kps
