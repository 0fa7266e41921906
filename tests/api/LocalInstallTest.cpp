// The local install (mode 1) through the loaded library: the packages folder beside the running
// program (KPS_PROGRAM_PATH) holds the description and packages made by the package builder.
// It installs, finds nothing to do the second time, installs again a package whose folder was
// removed, and refuses a missing description and an installation file path that climbs out of
// the packages folder. With another installer holding the installation lock (a real child
// process on the same semaphore set) it fails with the lock's status and leaves the installed
// version, its rows and its journal as they were.

#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "install/InstallLocks.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/api/KpsLibrary.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/install/LockHolder.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;

class LocalInstallTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    static void* const pinned = dlopen(KPS_LIBKPS_PATH, RTLD_NOW | RTLD_NODELETE);
    ASSERT_NE(pinned, nullptr);
    ASSERT_TRUE(lib_.loaded());
    kpstest::makeFolders(root_ / "/tmp");
    ::setenv("KPS_PROGRAM_PATH", "/Volumes/Installer/Install.app/Contents/MacOS/Install", 1);
    packages_ = root_ / "/Volumes/Installer/packages";  // beside the bundle
  }
  void TearDown() override {
    ::unsetenv("KPS_PROGRAM_PATH");
    // The lock sets this test's processes opened.
    for (std::uint32_t id : {kps::kVQLInstallationLockId, kps::kVCAInstallationLockId}) {
      key_t key = 0;
      if (kps::platform::semaphoreKeyForPath(kps::platform::semaphoreKeyFolder(), int(id), key)) {
        const int set = ::semget(key, 0, 0);
        if (set != -1) (void)::semctl(set, 0, IPC_RMID);
      }
    }
  }

  void writeDescription(const std::string& kpsxPath, const std::string& version = "1.0.0.0",
                        const std::string& set = "VCA") {
    kpstest::writeFile(
        packages_ + "/ApplicationInfo.xml",
        "<?xml version=\"1.0\"?><application><name>Cirrova</name><platform>mac</platform>"
        "<version>5.0.0</version><packageSets><packageSet><name>" +
            set +
            "</name><sequenceNumber>1</sequenceNumber><packages><package><name>Core</name>"
            "<version>" +
            version + "</version><kpsxPath>" + kpsxPath +
            "</kpsxPath></package></packages></packageSet></packageSets></application>");
  }

  int run() {
    InstallationInfo info{};
    info.installationMode = 1;
    std::uint64_t bytes = 0;
    return lib_.startWorkflow(&info, &bytes);
  }

  std::string payload() const {
    return kpstest::readFile(desktopFolder() + "/Contents/Core/payload.txt");
  }

  // The desktop application's folder, which an ordinary user may install into as well.
  std::string desktopFolder() const { return root_ / "/Applications/Utilities/Velmo Cirrova"; }

  kpstest::KpsLibrary lib_;
  std::string packages_;
};

TEST_F(LocalInstallTest, InstallsFromThePackagesFolderBesideTheProgram) {
  EXPECT_EQ(41, run()) << "no packages folder";
  kpstest::BuiltPackage built;
  ASSERT_TRUE(kpstest::PackageBuilder::write(kpstest::simplePackage("Core", "1.0.0.0", "local"),
                                             packages_ + "/Core", built));
  writeDescription("Core/Core.kpsx");
  ASSERT_EQ(0, run());
  EXPECT_EQ(payload(), "local");
  // Nothing newer and the folder there: nothing happens.
  ASSERT_EQ(0, run());
  // The package's folder went missing: installed again at the same version.
  fs::remove_all(desktopFolder() + "/Contents/Core");
  ASSERT_EQ(0, run());
  EXPECT_EQ(payload(), "local");
}

TEST_F(LocalInstallTest, InstallationFilePathsThatLeaveThePackagesFolderAreRefused) {
  kpstest::BuiltPackage built;
  ASSERT_TRUE(kpstest::PackageBuilder::write(kpstest::simplePackage("Core", "1.0.0.0", "outside"),
                                             root_ / "/Volumes/Installer/Core", built));
  for (const std::string& path :
       {std::string("../Core/Core.kpsx"), std::string("Core/../../Core/Core.kpsx"),
        root_ / "/Volumes/Installer/Core/Core.kpsx"}) {
    SCOPED_TRACE(path);
    writeDescription(path);
    EXPECT_EQ(3, run());
    EXPECT_TRUE(payload().empty());
  }
}

TEST_F(LocalInstallTest, AnotherInstallerHoldingTheLockChangesNothing) {
  kpstest::BuiltPackage built;
  ASSERT_TRUE(kpstest::PackageBuilder::write(kpstest::simplePackage("Core", "1.0.0.0", "one"),
                                             packages_ + "/Core1", built));
  writeDescription("Core1/Core.kpsx");
  ASSERT_EQ(0, run());
  ASSERT_EQ(payload(), "one");
  const std::string db = desktopFolder() + "/kps.db";
  const auto journal = [&] {
    kpstest::RawDb raw(db, SQLITE_OPEN_READONLY);
    return raw.column("SELECT pkg_name || ' ' || action || ' ' || current_status FROM journal");
  };
  const auto versions = [&] {
    kpstest::RawDb raw(db, SQLITE_OPEN_READONLY);
    return raw.column("SELECT name || ' ' || version FROM package_installation_info");
  };
  const std::vector<std::string> journalBefore = journal();
  ASSERT_EQ(versions(), std::vector<std::string>{"Core 1.0.0.0"});

  ASSERT_TRUE(kpstest::PackageBuilder::write(kpstest::simplePackage("Core", "2.0.0.0", "two"),
                                             packages_ + "/Core2", built));
  writeDescription("Core2/Core.kpsx", "2.0.0.0");
  {
    kpstest::LockHolder other(kps::kVCAInstallationLockId, kps::kInstallationLockSlots);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(81, run());
    EXPECT_EQ(payload(), "one");
    EXPECT_EQ(versions(), std::vector<std::string>{"Core 1.0.0.0"});
    EXPECT_EQ(journal(), journalBefore);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(desktopFolder() + "/Contents", ec)) {
      EXPECT_EQ(entry.path().filename(), "Core") << "nothing beside the package's folder";
    }
  }
  // The other installer is gone: the upgrade goes through.
  EXPECT_EQ(0, run());
  EXPECT_EQ(payload(), "two");
  EXPECT_EQ(versions(), std::vector<std::string>{"Core 2.0.0.0"});
}

}  // namespace
