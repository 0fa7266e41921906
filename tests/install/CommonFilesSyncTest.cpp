// The sync of the per-user package folder into the common-files folder in a temporary root:
// packages of the package builder installed into the per-user folder with their signed files
// beside them, one of them with a broken signature; as root through the export, with the
// installation lock and the ownership changes, and with privileged options as any user.

#include "install/CommonFilesSync.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "framework/util/FileUtils.h"
#include "framework/util/SharedSemaphore.h"
#include "install/FolderSync.h"
#include "install/InstallLocks.h"
#include "install/InstallMode.h"
#include "install/InstallTimings.h"
#include "install/ProcessControl.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"
#include "tests/install/LockHolder.h"

namespace kps {
namespace {

using kpstest::LockHolder;

using kpstest::BuiltPackage;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::PackageEntry;
using kpstest::SetUnderTest;

std::string folderOf(ruxe::FolderId id) {
  std::string folder;
  EXPECT_TRUE(ruxe::FileUtils::getFolderPath(id, folder));
  (void)ruxe::FileUtils::removeTrailingSlashes(folder);
  return folder;
}

class CommonFilesSyncTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    mrb_ = folderOf(ruxe::kConsoleUserTKAppFolder);
    sfz_ = folderOf(ruxe::kQuilletUtilitiesFolder);
    log_ = root_ / "/modifier.log";
  }
  // A package whose install modifier records the owner and mode of its own payload file and
  // whose payload holds a set-user-ID program.
  PackageDescription describe(const std::string& name) {
    PackageDescription d = kpstest::simplePackage(name, "1.0", name + " payload");
    d.files.push_back({PackageEntry::Kind::kFile, "bin/tool", "#!/bin/sh\n", 0104755});
    d.files.push_back({PackageEntry::Kind::kFile, "hooks/install.sh",
                       "#!/bin/sh\nd=\"$(dirname \"$0\")/..\"\necho \"" + name +
                           " $(stat -c '%u %a' \"$d/bin/tool\")\" >> '" + log_ + "'\n",
                       0100755});
    d.installModifier.executablePath = "hooks/install.sh";
    return d;
  }
  // Installs the packages into the per-user folder and leaves their signed files beside them;
  // a package named in broken gets an asset that no longer matches its signature.
  void fillPerUserFolder(const std::vector<std::string>& names,
                         const std::vector<std::string>& broken) {
    {
      SetUnderTest set(mrb_);
      for (const std::string& name : names) {
        BuiltPackage built;
        ASSERT_TRUE(PackageBuilder::write(describe(name), root_ / ("/pkgs/" + name), built));
        set.add(built);
      }
      ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    }
    for (const std::string& name : names) {
      BuiltPackage built;
      ASSERT_TRUE(PackageBuilder::write(describe(name), mrb_ + "/Contents/" + name, built));
      for (const std::string& b : broken) {
        if (b == name) {
          ASSERT_TRUE(PackageBuilder::flipByte(built.assetPaths[0], -30));
        }
      }
    }
    ::unlink(log_.c_str());
  }
  std::vector<std::string> sfzPackages() {
    struct stat info {};
    if (::stat((sfz_ + "/kps.db").c_str(), &info) != 0) return {};
    return kpstest::dbColumn(sfz_, "SELECT name FROM package_installation_info ORDER BY 1");
  }

  std::string mrb_, sfz_, log_;
};

TEST_F(CommonFilesSyncTest, BadlySignedPackageIsLeftOutOfAPrivilegedSync) {
  fillPerUserFolder({"Bad"}, {"Bad"});
  SyncOptions privileged;
  privileged.privileged = true;
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(mrb_.c_str(), sfz_.c_str(), privileged));
  EXPECT_TRUE(sfzPackages().empty());
  struct stat info {};
  EXPECT_NE(0, ::lstat((sfz_ + "/Contents/Bad").c_str(), &info));
  EXPECT_EQ(kpstest::readFile(log_), "");  // nothing of it ran
  EXPECT_NE(kpstest::libraryLog(root_).find("fails its signature check"), std::string::npos);
}

TEST_F(CommonFilesSyncTest, PerUserFolderIntoCommonFilesAsRoot) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the common-files folder is root's";
  fillPerUserFolder({"Ant", "Bad"}, {"Bad"});
  // A loose program beside the signed files is no part of the package.
  kpstest::writeFile(mrb_ + "/Contents/Ant/bin/loose", "#!/bin/sh\n");
  ASSERT_EQ(0, ::chmod((mrb_ + "/Contents/Ant/bin/loose").c_str(), 04755));
  // The per-user folder belongs to its user, as on a real system.
  ASSERT_EQ(0, ::system(("chown -R " + kpstest::otherUserName() + " '" + mrb_ + "'").c_str()));

  EXPECT_EQ(KPS_STATUS_SUCCESS, syncMRBToSFZ());

  EXPECT_EQ(sfzPackages(), std::vector<std::string>{"Ant"});
  EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Ant/payload.txt"), "Ant payload");
  struct stat info {};
  EXPECT_NE(0, ::lstat((sfz_ + "/Contents/Bad").c_str(), &info));
  // Root's and without its set-user-ID bit before its modifier ran.
  EXPECT_EQ(kpstest::readFile(log_), "Ant 0 755\n");
  ASSERT_EQ(0, ::lstat((sfz_ + "/Contents/Ant/bin/tool").c_str(), &info));
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_NE(0, ::lstat((sfz_ + "/Contents/Ant/bin/loose").c_str(), &info));
  ASSERT_EQ(0, ::lstat((sfz_ + "/Contents/Ant").c_str(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(CommonFilesSyncTest, AssetSwappedAfterItsCheckIsNotUsed) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "a privileged sync gives its copies to root";
  fillPerUserFolder({"Ant"}, {});
  // The user replaces the asset once it has been checked, just before it is extracted.
  const std::string asset = mrb_ + "/Contents/Ant/Ant.kpsa";
  kpstest::FaultyEnv env;
  bool swapped = false;
  env.beforeCall = [&](kpstest::EnvCall call, const std::string&) {
    if (swapped || call != kpstest::EnvCall::kChangeMode) return;
    swapped = true;
    EXPECT_TRUE(PackageBuilder::writeZipAsset(
        {{PackageEntry::Kind::kFile, "payload.txt", "evil", 0}}, asset));
  };
  SyncOptions privileged;
  privileged.privileged = true;
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(mrb_.c_str(), sfz_.c_str(), privileged, env));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Ant/payload.txt"), "Ant payload");
  for (const std::string& line : kpstest::treeListing(sfz_)) {
    EXPECT_EQ(line.find("kps_sync_verify"), std::string::npos) << line;
  }
}

TEST_F(CommonFilesSyncTest, HeldInstallationLockStopsTheSync) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the maker's shared folder is root's";
  fillPerUserFolder({"Ant"}, {});
  KPSStatus status = KPS_STATUS_SUCCESS;
  {
    LockHolder holder;
    ASSERT_TRUE(holder.held());
    status = syncFromPathToSFZ("");  // the per-user folder
    EXPECT_TRUE(isInstallationLockHeld());
  }
  EXPECT_EQ(KPS_STATUS_ANOTHER_INSTALLATION_RUNNING, status);
  EXPECT_TRUE(sfzPackages().empty());
  struct stat info {};
  EXPECT_EQ(0, ::stat(folderOf(ruxe::kLocalVelmoFolder).c_str(), &info));
  // Our entry was released: nobody holds the lock once the holder is gone.
  EXPECT_FALSE(isInstallationLockHeld());
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToSFZ(nullptr));
  EXPECT_EQ(sfzPackages(), std::vector<std::string>{"Ant"});
}

// A notifier of the installer application that keeps its slot and cannot be ended (it runs from
// outside the family's folders): the sync stops with 85, nothing reaches the common-files
// folder, and the lock is given back; once the notifier is gone the sync goes through.
TEST_F(CommonFilesSyncTest, NotifierThatKeepsRunningStopsTheSyncWith85) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the maker's shared folder is root's";
  InstallTimings fast;
  fast.notificationWaitMs = 20;
  fast.notificationSliceMs = 2;
  fast.notifierKillWaitMs = 20;
  setInstallTimingsForTesting(fast);
  fillPerUserFolder({"Ant"}, {});
  KPSStatus status = KPS_STATUS_SUCCESS;
  {
    LockHolder notifier([] {
      // Never freed: the child is killed holding its slot.
      auto* slot = new ruxe::SharedSemaphore(kNotifierWorkflowsProjectId, kFamilySemaphoreSlots,
                                             ruxe::kSharedSemaphoreLocationTmp, nullptr, false);
      return slot->tryAcquire();
    });
    ASSERT_TRUE(notifier.held());
    status = syncFromPathToSFZ(nullptr);
  }
  EXPECT_EQ(KPS_STATUS_NOTIFIERS_NOT_ENDED, status);
  EXPECT_TRUE(sfzPackages().empty());
  EXPECT_NE(kpstest::libraryLog(root_).find("Failed Terminating notification workflows"),
            std::string::npos);
  EXPECT_FALSE(isInstallationLockHeld());
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToSFZ(nullptr));
  EXPECT_EQ(sfzPackages(), std::vector<std::string>{"Ant"});
  setInstallTimingsForTesting(InstallTimings{});
  key_t key = 0;
  if (platform::semaphoreKeyForPath(platform::semaphoreKeyFolder(), kNotifierWorkflowsProjectId,
                                    key)) {
    const int set = ::semget(key, 0, 0);
    if (set != -1) ::semctl(set, 0, IPC_RMID);
  }
}

TEST_F(CommonFilesSyncTest, FolderWithoutDatabaseSyncsNothing) {
  kpstest::makeFolders(root_ / "/empty");
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToSFZ((root_ / "/empty").c_str()));
  struct stat info {};
  EXPECT_NE(0, ::stat(sfz_.c_str(), &info));
}

}  // namespace
}  // namespace kps
