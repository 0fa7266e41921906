// Asset placement under failure: every file operation of an upgrade failed in turn (the way a
// failing disk would), a backup that fails twice with a process running from the folder, and a
// new install into a folder that was already there.

#include "install/AssetPlacement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

using kpstest::EnvCall;
using kpstest::FaultyEnv;

class AssetPlacementTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    setFolder_ = root_ / "/set";
    set_.installPath = setFolder_;
    kpstest::PackageDescription d = kpstest::simplePackage("Pkg", "2.0", "new payload");
    d.files.push_back({kpstest::PackageEntry::Kind::kFile, "deep/er/file.bin", "new bytes", 0});
    ASSERT_TRUE(kpstest::PackageBuilder::write(d, root_ / "/pkgs", built_));
    package_.kpsxPath = built_.kpsxPath;
    ASSERT_EQ(KPS_STATUS_SUCCESS, package_.parseKpsxFile());
  }
  // The installed version: its folder with a few files.
  void writeOld() {
    std::filesystem::remove_all(setFolder_);
    kpstest::writeFile(oldFolder() + "/payload.txt", "old payload");
    kpstest::writeFile(oldFolder() + "/sub/old.txt", "old");
    kpstest::writeFile(oldFolder() + "/Pkg.kpsx", "<old/>");
  }
  std::string oldFolder() const { return setFolder_ + "/Contents/Pkg"; }

  std::string setFolder_;
  PackageSetInstallationInfo set_;
  PackageInstallationInfo package_;
  kpstest::BuiltPackage built_;
};

TEST_F(AssetPlacementTest, EveryFailedFileOperationLeavesTheOldVersionRecoverable) {
  static const EnvCall kKinds[] = {
      EnvCall::kStat,       EnvCall::kMakeFolder,   EnvCall::kRename,   EnvCall::kRenameNoReplace,
      EnvCall::kRemove,     EnvCall::kRemoveTree,   EnvCall::kCopyTree, EnvCall::kOpenNoFollow,
      EnvCall::kChangeMode, EnvCall::kStartProcess, EnvCall::kPollExit};
  writeOld();
  const std::vector<std::string> before = kpstest::treeListing(oldFolder());
  int failures = 0;
  int injectedRuns = 0;
  for (EnvCall kind : kKinds) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      writeOld();
      FaultyEnv env;
      env.failNth(kind, nth);
      std::string backup;
      const KPSStatus status =
          copyAssetsToDestination(&set_, &package_, "Contents/Pkg", &backup, env);
      if (env.injected() == 0) {
        EXPECT_EQ(KPS_STATUS_SUCCESS, status);
        break;
      }
      ++injectedRuns;
      if (status == KPS_STATUS_SUCCESS) {
        // A tolerated failure (an older backup not deleted, say): the new version is in place.
        EXPECT_EQ(kpstest::readFile(oldFolder() + "/payload.txt"), "new payload");
        continue;
      }
      ++failures;
      // The old files are back, or, when putting them back failed too, whole in the backup.
      const bool back = kpstest::treeListing(oldFolder()) == before;
      const bool kept = !backup.empty() && kpstest::treeListing(backup) == before;
      EXPECT_TRUE(back || kept) << statusName(status) << " backup '" << backup << "'";
      if (back) {
        for (const auto& e : std::filesystem::directory_iterator(setFolder_ + "/Contents")) {
          EXPECT_EQ(e.path().filename().string(), "Pkg");  // nothing half-placed beside it
        }
      }
      if (nth > 50) break;  // every kind is reached far fewer times
    }
  }
  FaultyEnv counter;
  writeOld();
  std::string backup;
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            copyAssetsToDestination(&set_, &package_, "Contents/Pkg", &backup, counter));
  int reached = 0;
  for (EnvCall kind : kKinds) reached += counter.calls(kind);
  // Every operation the placement makes through the seam was failed once.
  EXPECT_EQ(reached, injectedRuns);
  EXPECT_GE(failures, 3);
}

TEST_F(AssetPlacementTest, BackupFailingTwiceEndsOnlyTheFoldersOwnProcesses) {
  writeOld();
  // A program running from the package's folder, and one from a folder whose name merely
  // starts with the same text.
  const std::string inside = oldFolder() + "/sleeper";
  const std::string sibling = setFolder_ + "/Contents/PkgHelper/sleeper";
  kpstest::makeFolders(setFolder_ + "/Contents/PkgHelper");
  std::filesystem::copy_file("/bin/sleep", inside);
  std::filesystem::copy_file("/bin/sleep", sibling);
  auto start = [](const std::string& program) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  };
  const pid_t victim = start(inside);
  const pid_t bystander = start(sibling);
  // Wait until both run their own executable.
  for (pid_t pid : {victim, bystander}) {
    std::string exe;
    for (int i = 0; i < 2000 && exe.find("sleeper") == std::string::npos; ++i) {
      char buffer[4096] = {};
      const ssize_t n =
          ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buffer, sizeof buffer - 1);
      exe = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
      if (exe.find("sleeper") == std::string::npos) ::usleep(1000);
    }
    ASSERT_NE(exe.find("sleeper"), std::string::npos);
  }
  const std::vector<std::string> before = kpstest::treeListing(oldFolder());
  FaultyEnv env;
  env.failAll(EnvCall::kRename);
  env.failAll(EnvCall::kRenameNoReplace);
  env.failAll(EnvCall::kCopyTree);
  std::string backup;
  EXPECT_EQ(KPS_STATUS_BACKUP_FAILED,
            copyAssetsToDestination(&set_, &package_, "Contents/Pkg", &backup, env));
  EXPECT_TRUE(backup.empty());
  EXPECT_EQ(kpstest::treeListing(oldFolder()), before);
  const auto params = KPSInstallResult::getInstance().params();
  EXPECT_EQ(params.at(kParamLockedFilesEmptyList), "API_FAILURE");
  EXPECT_EQ(params.at(kParamLockedFolder), oldFolder());
  int status = 0;
  ASSERT_EQ(::waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(::waitpid(bystander, &status, WNOHANG), 0);  // still running
  ::kill(bystander, SIGKILL);
  ::waitpid(bystander, &status, 0);
}

TEST_F(AssetPlacementTest, NewInstallIntoAnExistingFolderGetsItsContentBackOnFailure) {
  writeOld();
  const std::vector<std::string> before = kpstest::treeListing(oldFolder());
  set_.unzipRetryCount = 0;  // no extraction attempt: the placement fails after the backup
  std::string backup;
  EXPECT_EQ(KPS_STATUS_ASSETS_NOT_EXTRACTED,
            copyAssetsToDestination(&set_, &package_, "", &backup));
  EXPECT_FALSE(backup.empty());
  EXPECT_EQ(kpstest::treeListing(oldFolder()), before);
  EXPECT_FALSE(std::filesystem::exists(backup));
  // A missing asset changes nothing at all.
  std::filesystem::remove(built_.assetPaths[0]);
  EXPECT_EQ(KPS_STATUS_REQUIRED_FILE_MISSING,
            copyAssetsToDestination(&set_, &package_, "", &backup));
  EXPECT_EQ(kpstest::treeListing(oldFolder()), before);
}

TEST_F(AssetPlacementTest, MoveIntoAFolderThatExistsIsRefusedBeforeAnyChange) {
  writeOld();
  kpstest::writeFile(setFolder_ + "/Elsewhere/keep.txt", "not the package's");
  const std::vector<std::string> before = kpstest::treeListing(setFolder_);
  package_.targetLocation = "Elsewhere";
  std::string backup;
  EXPECT_EQ(KPS_STATUS_FOLDER_NOT_CREATED,
            copyAssetsToDestination(&set_, &package_, "Contents/Pkg", &backup));
  EXPECT_EQ(kpstest::treeListing(setFolder_), before);
  // The old folder inside the new one would be the same loss.
  package_.targetLocation = "Contents";
  EXPECT_EQ(KPS_STATUS_FOLDER_NOT_CREATED,
            copyAssetsToDestination(&set_, &package_, "Contents/Pkg", &backup));
  EXPECT_EQ(kpstest::treeListing(setFolder_), before);
}

}  // namespace
}  // namespace kps
