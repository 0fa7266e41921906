// The sync of the per-user package folder into the common-files folder in a temporary root:
// packages of the package builder installed into the per-user folder by the install workflow,
// which keeps their signed files beside them; as root through the export, with the installation
// lock and the ownership changes, and with privileged options as any user.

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
#include "tests/install/PerUserFolderFixture.h"
#include "tests/support/FaultyEnv.h"
#include "tests/install/LockHolder.h"

namespace kps {
namespace {

using kpstest::LockHolder;

using kpstest::BuiltPackage;
using kpstest::folderOf;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::PackageEntry;

using kpstest::SetUnderTest;

class CommonFilesSyncTest : public kpstest::PerUserFolderTest {};

TEST_F(CommonFilesSyncTest, BadlySignedPackageFailsAPrivilegedSync) {
  fillPerUserFolder({"Ant", "Bad"});
  ASSERT_TRUE(PackageBuilder::flipByte(keptAsset("Bad"), -30));
  SyncOptions privileged;
  privileged.privileged = true;
  EXPECT_EQ(KPS_STATUS_SIGNATURE_VALIDATION_FAILED,
            syncFromPathToPath(mrb_.c_str(), sfz_.c_str(), privileged));
  EXPECT_TRUE(sfzPackages().empty());
  struct stat info {};
  for (const char* name : {"Ant", "Bad"}) {
    EXPECT_NE(0, ::lstat((sfz_ + "/Contents/" + name).c_str(), &info)) << name;
  }
  EXPECT_EQ(kpstest::readFile(log_), "");  // nothing of either ran
  EXPECT_NE(kpstest::libraryLog(root_).find("fails its signature check"), std::string::npos);
}

TEST_F(CommonFilesSyncTest, PerUserFolderIntoCommonFilesAsRoot) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the common-files folder is root's";
  fillPerUserFolder({"Ant", "Bee"});
  // A loose program beside the signed files is no part of the package.
  kpstest::writeFile(mrb_ + "/Contents/Ant/bin/loose", "#!/bin/sh\n");
  ASSERT_EQ(0, ::chmod((mrb_ + "/Contents/Ant/bin/loose").c_str(), 04755));
  giveToOtherUser();

  EXPECT_EQ(KPS_STATUS_SUCCESS, syncMRBToSFZ());

  EXPECT_EQ(sfzPackages(), (std::vector<std::string>{"Ant", "Bee"}));
  EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Ant/payload.txt"), "Ant payload");
  EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Bee/payload.txt"), "Bee payload");
  // Root's and without its set-user-ID bit before its modifier ran.
  const std::string ran = kpstest::readFile(log_);
  EXPECT_NE(ran.find("Ant 0 755\n"), std::string::npos) << ran;
  EXPECT_NE(ran.find("Bee 0 755\n"), std::string::npos) << ran;
  struct stat info {};
  ASSERT_EQ(0, ::lstat((sfz_ + "/Contents/Ant/bin/tool").c_str(), &info));
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_NE(0, ::lstat((sfz_ + "/Contents/Ant/bin/loose").c_str(), &info));
  ASSERT_EQ(0, ::lstat((sfz_ + "/Contents/Ant").c_str(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  // Its installation file stays readable by the users that query the folder.
  ASSERT_EQ(0, ::lstat((sfz_ + "/Contents/Ant/Ant.kpsx").c_str(), &info));
  EXPECT_EQ(info.st_mode & 0444, 0444u);
  EXPECT_FALSE(isInstallationLockHeld());
}

TEST_F(CommonFilesSyncTest, AssetSwappedAfterItsCheckIsNotUsed) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "a privileged sync gives its copies to root";
  fillPerUserFolder({"Ant"});
  // The user replaces the asset once it has been checked, just before it is extracted.
  const std::string asset = mrb_ + "/Contents/Ant/Ant.kpsa";
  kpstest::FaultyEnv env;
  bool swapped = false;
  env.beforeCall = [&](kpstest::EnvCall call, const std::string&) {
    if (swapped || call != kpstest::EnvCall::kChangeMode) return;
    swapped = true;
    EXPECT_TRUE(PackageBuilder::writeZipAsset(evilFiles(), asset));
  };
  SyncOptions privileged;
  privileged.privileged = true;
  EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(mrb_.c_str(), sfz_.c_str(), privileged, env));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Ant/payload.txt"), "Ant payload");
  EXPECT_EQ(kpstest::readFile(log_).find("EVIL"), std::string::npos);
  for (const std::string& line : kpstest::treeListing(sfz_)) {
    EXPECT_EQ(line.find("kps_sync_verify"), std::string::npos) << line;
  }
}

TEST_F(CommonFilesSyncTest, HeldInstallationLockStopsTheSync) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the maker's shared folder is root's";
  fillPerUserFolder({"Ant"});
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
  fillPerUserFolder({"Ant"});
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
