// Package uninstall on packages that the install workflow placed in a temporary root: rows in a
// real kps.db, folders backed up through the copy tool, every file operation and tool start failed
// in turn, leftover backups of an interrupted run, rows whose locations lead out of the folder,
// and temporary references.

#include "install/PackageUninstall.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::EnvCall;

class PackageUninstallTest : public kpstest::RootTest {
 protected:
  void SetUp() override { kpstest::logAtInfo(); }

  // Installs A and B into a new set folder and returns it.
  std::string installTwo(const std::string& name) {
    const std::string folder = root_ / ("/sets/" + name);
    kpstest::SetUnderTest set(folder);
    for (const char* package : {"A", "B"}) {
      kpstest::PackageDescription d = kpstest::simplePackage(package, "1.0", package);
      d.files.push_back({kpstest::PackageEntry::Kind::kFile, "lib/deep/file", "data", 0100644});
      kpstest::BuiltPackage built;
      EXPECT_TRUE(kpstest::PackageBuilder::write(d, root_ / ("/pkgs/" + name + package), built));
      set.add(built);
    }
    EXPECT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    return folder;
  }
  std::vector<std::string> ids(const std::string& folder) {
    return kpstest::dbColumn(folder,
                             "SELECT packageid FROM package_installation_info ORDER BY packageid");
  }
  void insertRow(const std::string& folder, const std::string& id, const std::string& location) {
    kpstest::RawDb raw(folder + "/kps.db", SQLITE_OPEN_READWRITE);
    raw.mustExec(
        "INSERT INTO package_installation_info (packageid, name, version, "
        "target_location) VALUES ('" +
        id + "', 'Bad" + id + "', '1', '" + location + "')");
  }
};

// Whatever step fails, the uninstall either removes both packages or leaves both as they were.
TEST_F(PackageUninstallTest, EveryFailedStepRestoresFoldersAndRows) {
  int run = 0;
  for (EnvCall kind : {EnvCall::kStartProcess, EnvCall::kRemoveTree, EnvCall::kMakeFolder}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      const std::string folder = installTwo("run" + std::to_string(++run));
      const std::vector<std::string> before = kpstest::treeListing(folder + "/Contents");
      ASSERT_EQ(ids(folder), (std::vector<std::string>{"A-1.0-id", "B-1.0-id"}));
      kpstest::FaultyEnv env;
      env.failNth(kind, nth);
      KPSStatus status = KPS_STATUS_SUCCESS;
      {
        kpstest::SetUnderTest set(folder);
        status = _kps_uninstall_mapped_packages(set.ref(), {}, env);
      }
      if (env.injected() == 0) {
        EXPECT_EQ(KPS_STATUS_SUCCESS, status);
        EXPECT_TRUE(ids(folder).empty());
        EXPECT_FALSE(fs::exists(folder + "/Contents/A"));
        EXPECT_FALSE(fs::exists(folder + "/kps_bkp"));
        break;
      }
      if (status == KPS_STATUS_LIBRARY_REF_NOT_FREED) {
        // Only the backup root's own removal failed: the packages are gone all the same.
        EXPECT_TRUE(ids(folder).empty());
        continue;
      }
      EXPECT_NE(KPS_STATUS_SUCCESS, status);
      EXPECT_EQ(ids(folder), (std::vector<std::string>{"A-1.0-id", "B-1.0-id"}));
      EXPECT_EQ(kpstest::treeListing(folder + "/Contents"), before);
      if (kind == EnvCall::kStartProcess && nth == 2) {
        // The second backup failed: the first package's folder came back from its backup.
        EXPECT_EQ(KPS_STATUS_BACKUP_FAILED, status);
        EXPECT_NE(kpstest::libraryLog(root_).find("Failed to back up the folders"),
                  std::string::npos);
      }
      ASSERT_LT(nth, 20);
    }
  }
}

TEST_F(PackageUninstallTest, MissingFolderStillRemovesTheRowsAndUnknownIdGives5) {
  const std::string folder = installTwo("main");
  fs::remove_all(folder + "/Contents/A");
  kpstest::SetUnderTest set(folder);
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, nullptr, "A-1.0-id", set.ref()));
  EXPECT_EQ(ids(folder), std::vector<std::string>{"B-1.0-id"});
  EXPECT_NE(kpstest::libraryLog(root_).find("_kps_uninstall_package: Folder path - " + folder +
                                            "/Contents/A doesn't exist"),
            std::string::npos);
  EXPECT_EQ(KPS_STATUS_PACKAGE_NOT_INSTALLED,
            kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, nullptr, "nope", set.ref()));
  EXPECT_TRUE(fs::is_directory(folder + "/kps_bkp"));
  EXPECT_TRUE(fs::is_empty(folder + "/kps_bkp"));
  EXPECT_EQ(KPS_STATUS_INVALID_ARGUMENTS,
            kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, nullptr, nullptr, set.ref()));
  EXPECT_TRUE(fs::exists(folder + "/Contents/B/payload.txt"));
}

// An interrupted run can leave the only copy of a deleted package in kps_bkp.
TEST_F(PackageUninstallTest, LeftoverBackupOfAnInterruptedRunIsKept) {
  const std::string folder = installTwo("main");
  kpstest::writeFile(folder + "/kps_bkp/Contents/Old/only-copy.txt", "precious");
  kpstest::writeFile(folder + "/kps_bkp.1/other", "also kept");
  kpstest::SetUnderTest set(folder);
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, nullptr, "A-1.0-id", set.ref()));
  EXPECT_EQ(kpstest::readFile(folder + "/kps_bkp.2/Contents/Old/only-copy.txt"), "precious");
  EXPECT_EQ(kpstest::readFile(folder + "/kps_bkp.1/other"), "also kept");
  EXPECT_FALSE(fs::exists(folder + "/kps_bkp"));
  // A link planted at the backup root's name is removed, never followed.
  kpstest::writeFile(root_ / "/victim/file", "untouched");
  fs::create_directory_symlink(root_ / "/victim", folder + "/kps_bkp");
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, nullptr, "B-1.0-id", set.ref()));
  EXPECT_EQ(kpstest::readFile(root_ / "/victim/file"), "untouched");
}

// A row's location is outside input: nothing outside the package's own folder is deleted.
TEST_F(PackageUninstallTest, LocationsLeadingOutOfTheFolderAreRefused) {
  const std::string folder = installTwo("main");
  kpstest::writeFile(root_ / "/sets/outside/keep.txt", "keep");
  const std::vector<std::string> before = kpstest::treeListing(root_ / "/sets");
  int n = 0;
  // Rows an older version stored: the uninstall's own backup root (which it would copy into
  // itself) and the sync's step file are refused as well.
  for (const char* location : {"", "/", "/..", "../outside", "Contents/../..", ".", "kps_bkp",
                               "KPS_BKP/x", ".kps_sync_steps"}) {
    SCOPED_TRACE(location);
    const std::string id = "bad" + std::to_string(++n);
    insertRow(folder, id, location);
    kpstest::SetUnderTest set(folder);
    EXPECT_EQ(KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED,
              kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, nullptr, id.c_str(), set.ref()));
    EXPECT_EQ(ids(folder).size(), static_cast<std::size_t>(2 + n));
  }
  std::vector<std::string> after = kpstest::treeListing(root_ / "/sets");
  // kps.db changed (the rows above); everything else is as it was.
  auto withoutDb = [](std::vector<std::string> list) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::string& l) {
                                return l.find("kps.db") != std::string::npos ||
                                       l.find("kps_bkp") != std::string::npos;
                              }),
               list.end());
    return list;
  };
  EXPECT_EQ(withoutDb(after), withoutDb(before));
}

// A package folder is removed from the set folder down: a folder on the way swapped for a link
// (to another place holding the same names) during the removal keeps it from passing the link;
// the other place is untouched and the uninstall puts everything back.
TEST_F(PackageUninstallTest, RemovalNeverFollowsALinkSwappedIntoThePath) {
  class SwapDuringRemoval : public kpstest::FaultyEnv {
   public:
    SwapDuringRemoval(std::string contents, std::string outside)
        : contents_(std::move(contents)), outside_(std::move(outside)) {}
    int removeTreeBelow(const std::string& base, const std::string& path) override {
      if (swapped_ || path != contents_ + "/A")
        return kpstest::FaultyEnv::removeTreeBelow(base, path);
      swapped_ = true;
      fs::rename(contents_, contents_ + ".real");
      fs::create_directory_symlink(outside_, contents_);
      const int result = kpstest::FaultyEnv::removeTreeBelow(base, path);
      fs::remove(contents_);
      fs::rename(contents_ + ".real", contents_);
      return result;
    }
    bool swapped_ = false;

   private:
    const std::string contents_;
    const std::string outside_;
  };
  const std::string folder = installTwo("main");
  const std::string outside = root_ / "/outside/Contents";
  kpstest::writeFile(outside + "/A/payload.txt", "someone else's");
  const std::vector<std::string> before = kpstest::treeListing(folder + "/Contents");
  SwapDuringRemoval env(folder + "/Contents", outside);
  {
    kpstest::SetUnderTest set(folder);
    EXPECT_EQ(KPS_STATUS_PACKAGE_FOLDER_NOT_DELETED,
              _kps_uninstall_mapped_packages(set.ref(), {}, env));
  }
  EXPECT_TRUE(env.swapped_);
  EXPECT_EQ(kpstest::readFile(outside + "/A/payload.txt"), "someone else's");
  EXPECT_EQ(ids(folder), (std::vector<std::string>{"A-1.0-id", "B-1.0-id"}));
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents"), before);
}

TEST_F(PackageUninstallTest, TemporaryReferenceUsesItsOwnFolder) {
  const std::string folder = installTwo("main");
  EXPECT_EQ(KPS_STATUS_SUCCESS,
            kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, folder.c_str(), "B-1.0-id", nullptr));
  EXPECT_EQ(ids(folder), std::vector<std::string>{"A-1.0-id"});
  EXPECT_FALSE(fs::exists(folder + "/Contents/B"));
  EXPECT_FALSE(fs::exists(folder + "/kps_bkp"));
  EXPECT_TRUE(fs::exists(folder + "/Contents/A/payload.txt"));
}

}  // namespace
}  // namespace kps
