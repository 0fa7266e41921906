// The privileged sync against a user who attacks it: a per-user folder filled by the install
// workflow, then links and files swapped between the check and the use (through the Env hook and
// by a racing child process of the other user), edited rows of the user's database, FIFOs at the
// database and its journal, and root syncing from a folder that another user can change. And the
// private copies and ownership checks the sync relies on, as any user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "install/CommonFilesSync.h"
#include "install/FolderSync.h"
#include "install/InstallMode.h"
#include "install/InstalledKpsx.h"
#include "install/PackageSignatureValidation.h"
#include "install/SourceSnapshot.h"
#include "tests/install/PerUserFolderFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/InstallStateCheck.h"
#include "tests/support/StatusAssertions.h"

namespace kps {
namespace {

using kpstest::EnvCall;
using kpstest::PackageBuilder;

constexpr uid_t kNobody = 65534;

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class PrivilegedSyncTest : public kpstest::PerUserFolderTest {
 protected:
  // A genuine copy of Ant's asset and an attacker's archive, outside the per-user folder.
  void prepareAssets() {
    genuine_ = root_ / "/Users/attacker/genuine.kpsa";
    evil_ = root_ / "/Users/attacker/evil.kpsa";
    kpstest::makeFolders(root_ / "/Users/attacker");
    ASSERT_EQ(0, ::system(("cp '" + keptAsset("Ant") + "' '" + genuine_ + "'").c_str()));
    ASSERT_TRUE(PackageBuilder::writeZipAsset(evilFiles(), evil_));
  }
  // Nothing of the attacker in the common-files folder or the modifiers' log.
  void expectNothingOfTheAttacker() {
    const std::string ran = kpstest::readFile(log_);
    EXPECT_EQ(ran.find("EVIL"), std::string::npos) << ran;
    EXPECT_EQ(ran.find("EDITED"), std::string::npos) << ran;
    if (present(sfz_)) {
      for (const std::string& line : kpstest::treeListing(sfz_)) {
        EXPECT_EQ(line.find("evil"), std::string::npos) << line;
        EXPECT_EQ(line.find("kps_sync_verify"), std::string::npos) << line;
      }
    }
    EXPECT_FALSE(isInstallationLockHeld());
  }
  KPSStatus privilegedSync(platform::Env& env) {
    SyncOptions privileged;
    privileged.privileged = true;
    return syncFromPathToPath(mrb_.c_str(), sfz_.c_str(), privileged, env);
  }

  std::string genuine_, evil_;
};

// Links at the user's files, or files swapped at the moment they are read or after their check:
// either the check sees the attacker's bytes and fails, or the placed package is the genuine one.
TEST_F(PrivilegedSyncTest, SwappedLinksAndFilesNeverReachTheCommonFilesFolder) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "a privileged sync gives its copies to root";
  struct Case {
    const char* name;
    bool assetIsLinkToGenuine;   // before the sync
    bool folderIsLinkToGenuine;  // the package folder, before the sync
    EnvCall when;                // the call before which the swap happens
    const char* whenPath;        // ... whose path ends so ("" any)
    bool swapToLink;             // the swap puts a link to the evil archive, else its bytes
    KPSStatus expected;
  };
  const Case cases[] = {
      {"link flipped after the check", true, false, EnvCall::kChangeMode, "", true,
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"folder is a link", false, true, EnvCall::kChangeMode, "", true,
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"link put in at the asset's open", false, false, EnvCall::kOpenBeneath, "Ant.kpsa", true,
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"bytes swapped at the asset's open", false, false, EnvCall::kOpenBeneath, "Ant.kpsa", false,
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"bytes swapped after the check", false, false, EnvCall::kChangeMode, "", false,
       KPS_STATUS_SUCCESS},
  };
  fillPerUserFolder({"Ant"});
  prepareAssets();
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(0, ::system(("cp -a '" + packageFolder("Ant") + "' '" + pristine + "'").c_str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::system(("rm -rf '" + packageFolder("Ant") + "' '" + sfz_ + "' '" + log_ +
                           "' && cp -a '" + pristine + "' '" + packageFolder("Ant") + "'")
                              .c_str()));
    const std::string asset = keptAsset("Ant");
    if (c.assetIsLinkToGenuine) {
      ASSERT_EQ(0, ::unlink(asset.c_str()));
      ASSERT_EQ(0, ::symlink(genuine_.c_str(), asset.c_str()));
    }
    if (c.folderIsLinkToGenuine) {
      const std::string moved = root_ / "/Users/attacker/Ant";
      ASSERT_EQ(0, ::system(("rm -rf '" + moved + "'").c_str()));
      ASSERT_EQ(0, ::rename(packageFolder("Ant").c_str(), moved.c_str()));
      ASSERT_EQ(0, ::symlink(moved.c_str(), packageFolder("Ant").c_str()));
    }
    kpstest::FaultyEnv env;
    bool swapped = false;
    env.beforeCall = [&](EnvCall call, const std::string& path) {
      if (swapped || call != c.when || !endsWith(path, c.whenPath)) return;
      swapped = true;
      const std::string target =
          c.folderIsLinkToGenuine ? root_ / "/Users/attacker/Ant/Ant.kpsa" : asset;
      ASSERT_EQ(0, ::unlink(target.c_str()));
      if (c.swapToLink) {
        ASSERT_EQ(0, ::symlink(evil_.c_str(), target.c_str()));
      } else {
        ASSERT_EQ(0, ::system(("cp '" + evil_ + "' '" + target + "'").c_str()));
      }
    };
    EXPECT_STATUS(c.expected, privilegedSync(env));
    if (c.expected == KPS_STATUS_SUCCESS) {
      EXPECT_TRUE(swapped);
      EXPECT_EQ(sfzPackages(), std::vector<std::string>{"Ant"});
      EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Ant/payload.txt"), "Ant payload");
      EXPECT_EQ(kpstest::readFile(log_), "Ant 0 755\n");
    } else {
      EXPECT_TRUE(sfzPackages().empty());
      EXPECT_FALSE(present(sfz_ + "/Contents/Ant"));
      EXPECT_EQ(kpstest::readFile(log_), "");
    }
    expectNothingOfTheAttacker();
  }
}

// The other user flips the asset between the genuine and the attacker's bytes (as files, and as
// links) as fast as it can while root syncs: each run either fails the check or places the
// genuine package; the attacker's archive is never placed and its modifier never runs.
TEST_F(PrivilegedSyncTest, RacingUserFlippingTheAssetNeverGetsItsArchivePlaced) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the racing user is another user";
  fillPerUserFolder({"Ant"});
  prepareAssets();
  giveToOtherUser();
  ASSERT_EQ(0, ::system(("chown -R nobody '" + root_ / "/Users/attacker" + "'").c_str()));
  // The other user reaches its folders through the test's root.
  const std::string top = root_ / "";
  for (std::string folder = packageFolder("Ant"); folder.size() >= top.size();
       folder = folder.substr(0, folder.find_last_of('/'))) {
    ASSERT_EQ(0, ::system(("chmod o+x '" + folder + "'").c_str())) << folder;
  }
  const std::string asset = keptAsset("Ant");
  for (const bool links : {false, true}) {
    SCOPED_TRACE(links ? "links" : "files");
    const pid_t racer = kpstest::forkChild([&]() {
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 3;
      const std::string next = packageFolder("Ant") + "/.next";
      for (bool evil = false;; evil = !evil) {
        const std::string& from = evil ? evil_ : genuine_;
        (void)::unlink(next.c_str());
        const int made =
            links ? ::symlink(from.c_str(), next.c_str()) : ::link(from.c_str(), next.c_str());
        if (made == 0) (void)::rename(next.c_str(), asset.c_str());
      }
    });
    ASSERT_GT(racer, 0);
    int placed = 0;
    for (int run = 0; run < 6; ++run) {
      const KPSStatus status = syncMRBToSFZ();
      if (status == KPS_STATUS_SUCCESS) {
        ++placed;
        EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Ant/payload.txt"), "Ant payload");
      } else {
        EXPECT_STATUS(KPS_STATUS_SIGNATURE_VALIDATION_FAILED, status);
      }
      expectNothingOfTheAttacker();
    }
    ::kill(racer, SIGKILL);
    (void)kpstest::waitChild(racer);
    if (links) {
      EXPECT_EQ(placed, 0);  // a link is never read, whatever it points to
    }
  }
}

// The user's database only names the packages: an edited version, an applet registration and an
// upgrade row of the user's choice are not recorded, and the package they name stays.
TEST_F(PrivilegedSyncTest, EditedRowsOfTheUsersDatabaseAreNotRecorded) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the common-files folder is root's";
  fillPerUserFolder({"Ant", "Keep"});
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncMRBToSFZ());
  ASSERT_EQ(sfzPackages(), (std::vector<std::string>{"Ant", "Keep"}));
  {
    kpstest::RawDb user(mrb_ + "/kps.db");
    user.mustExec("UPDATE package_installation_info SET version = '99.0' WHERE name = 'Ant'");
    user.mustExec(
        "INSERT INTO applet_registration_info (name, type, version, display_name, module_path, "
        "packageid) VALUES ('Evil', 'plugin', '1.0', 'Evil', '/tmp/evil.so', 'Ant-1.0-id')");
    user.mustExec(
        "INSERT INTO package_upgrade_info (packageid, old_packageid) VALUES ('Ant-1.0-id', "
        "'Keep-1.0-id')");
    user.mustExec("DELETE FROM package_installation_info WHERE name = 'Keep'");
  }
  giveToOtherUser();
  ::unlink(log_.c_str());

  EXPECT_EQ(KPS_STATUS_SUCCESS, syncMRBToSFZ());

  EXPECT_EQ(kpstest::dbColumn(sfz_,
                              "SELECT name || ' ' || version FROM package_installation_info "
                              "ORDER BY 1"),
            (std::vector<std::string>{"Ant 1.0", "Keep 1.0"}));
  EXPECT_TRUE(kpstest::dbColumn(sfz_, "SELECT module_path FROM applet_registration_info").empty());
  EXPECT_TRUE(kpstest::dbColumn(sfz_, "SELECT old_packageid FROM package_upgrade_info").empty());
  EXPECT_EQ(kpstest::readFile(sfz_ + "/Contents/Keep/payload.txt"), "Keep payload");
  EXPECT_EQ(kpstest::readFile(log_), "Ant 0 755\n");
  expectNothingOfTheAttacker();
}

// A FIFO at the user's database or its journal: the sync never blocks on it (and so never keeps
// the installation lock); the database is refused, the journal is never looked at.
TEST_F(PrivilegedSyncTest, FifoAtTheUsersDatabaseOrJournalNeverHangsTheSync) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "the common-files folder is root's";
  struct Case {
    const char* file;
    KPSStatus expected;
  };
  fillPerUserFolder({"Ant"});
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(0, ::system(("cp -a '" + mrb_ + "' '" + pristine + "'").c_str()));
  for (const Case& c :
       {Case{"kps.db", KPS_STATUS_DATABASE_UNUSABLE}, Case{"kps.db-journal", KPS_STATUS_SUCCESS}}) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(0, ::system(("rm -rf '" + mrb_ + "' '" + sfz_ + "' && cp -a '" + pristine + "' '" +
                           mrb_ + "'")
                              .c_str()));
    const std::string fifo = mrb_ + "/" + c.file;
    (void)::unlink(fifo.c_str());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    giveToOtherUser();
    const int status = kpstest::runInChildWithin([]() { return syncMRBToSFZ(); },
                                                 std::chrono::milliseconds(120000));
    EXPECT_EQ(status, c.expected);
    if (c.expected == KPS_STATUS_SUCCESS) {
      EXPECT_EQ(sfzPackages(), std::vector<std::string>{"Ant"});
    } else {
      EXPECT_TRUE(sfzPackages().empty());
      EXPECT_FALSE(present(sfz_ + "/Contents/Ant"));
    }
    expectNothingOfTheAttacker();
  }
}

// Root syncing from a folder another user can change, through the plain folder sync: the edited
// modifier of that user never runs; a package that cannot be verified fails the sync.
TEST_F(PrivilegedSyncTest, RootSyncFromAFolderOthersCanChangeRunsNoEditedModifier) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "root's sync from another user's folder";
  struct Case {
    const char* name;
    const char* change;  // shell command on the package folder "$p"
    bool unsigned_;      // the kept signature removed
    KPSStatus expected;
  };
  const Case cases[] = {
      {"another user's folder", "chown -R nobody \"$p/../..\"", false, KPS_STATUS_SUCCESS},
      {"a folder anybody may write", "chmod 0777 \"$p\"", false, KPS_STATUS_SUCCESS},
      {"another user's folder, unsigned", "chown -R nobody \"$p/../..\"", true,
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
  };
  fillPerUserFolder({"Ant"});
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(0, ::system(("cp -a '" + mrb_ + "' '" + pristine + "'").c_str()));
  const std::string destination = root_ / "/dest";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::system(("rm -rf '" + mrb_ + "' '" + destination + "' '" + log_ + "' && cp -a '" +
                           pristine + "' '" + mrb_ + "'")
                              .c_str()));
    const std::string p = packageFolder("Ant");
    kpstest::writeFile(p + "/hooks/install.sh",
                       "#!/bin/sh\necho \"EDITED $(id -u)\" >> '" + log_ + "'\n");
    ASSERT_EQ(0, ::chmod((p + "/hooks/install.sh").c_str(), 0755));
    if (c.unsigned_) {
      ASSERT_EQ(0, ::unlink((p + "/Ant.sig").c_str()));
    }
    ASSERT_EQ(0, ::system(("p='" + p + "'; " + c.change).c_str()));

    EXPECT_STATUS(c.expected, syncFromPathToPath(mrb_.c_str(), destination.c_str()));

    if (c.expected == KPS_STATUS_SUCCESS) {
      EXPECT_EQ(kpstest::readFile(log_), "Ant 0 755\n");
      EXPECT_EQ(kpstest::readFile(destination + "/Contents/Ant/hooks/install.sh").find("EDITED"),
                std::string::npos);
    } else {
      EXPECT_EQ(kpstest::readFile(log_), "");
      EXPECT_FALSE(present(destination + "/Contents/Ant"));
    }
    const std::string ran = kpstest::readFile(log_);
    EXPECT_EQ(ran.find("EDITED"), std::string::npos) << ran;
  }
}

// A package whose installation file was built and signed as "Core-1.0.kpsx": the install keeps
// it as "Core.kpsx" beside its signature, which still names "Core-1.0.kpsx". Root's syncs of the
// user's folder (into the common-files folder, and from a path to a path) verify it under the
// signed name and place it whole: rows, payload, its modifier run on root's copy, and an
// installation file that verifies against the signature placed beside it.
TEST_F(PrivilegedSyncTest, PackageWhoseInstallationFileIsNamedOtherwiseIsVerifiedAndPlaced) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "a privileged sync gives its copies to root";
  fillPerUserFolder({"Core"}, {{"Core", "Core-1.0.kpsx"}});
  const std::string kept = packageFolder("Core") + "/Core.kpsx";
  ASSERT_TRUE(present(kept));
  ASSERT_FALSE(present(packageFolder("Core") + "/Core-1.0.kpsx"));
  std::string signedName;
  ASSERT_TRUE(signedKpsxFileName(packageFolder("Core") + "/Core.sig", signedName));
  ASSERT_EQ(signedName, "Core-1.0.kpsx");
  giveToOtherUser();
  const std::string destination = root_ / "/dest";
  struct Case {
    const char* name;
    std::string into;
    std::function<KPSStatus()> sync;
  };
  const Case cases[] = {
      {"into the common-files folder", sfz_, [] { return syncMRBToSFZ(); }},
      {"from a path to a path", destination,
       [&] { return syncFromPathToPath(mrb_.c_str(), destination.c_str()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(log_.c_str());
    EXPECT_STATUS(KPS_STATUS_SUCCESS, c.sync());
    EXPECT_EQ(kpstest::dbColumn(c.into,
                                "SELECT name || ' ' || version FROM "
                                "package_installation_info"),
              std::vector<std::string>{"Core 1.0"});
    EXPECT_EQ(kpstest::readFile(c.into + "/Contents/Core/payload.txt"), "Core payload");
    EXPECT_EQ(kpstest::readFile(log_), "Core 0 755\n");
    const std::string placed = findInstalledKpsx(c.into + "/Contents/Core", "Core");
    ASSERT_TRUE(present(placed));
    EXPECT_EQ(kpstest::readFile(placed), kpstest::readFile(kept));
    PackageInstallationInfo package;
    package.kpsxPath = placed;
    ASSERT_EQ(KPS_STATUS_SUCCESS, package.parseKpsxFile());
    EXPECT_TRUE(validatePackageSignature(package));
    expectNothingOfTheAttacker();
  }
}

// The same package tampered with in the user's folder: its installation file edited, its asset
// replaced, or the kept file taken away for an edited one under the signed name. Each privileged
// sync refuses it and places nothing of it; an edited file beside the genuine one is never read.
TEST_F(PrivilegedSyncTest, TamperedPackageWhoseInstallationFileIsNamedOtherwiseIsRefused) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "a privileged sync gives its copies to root";
  fillPerUserFolder({"Core"}, {{"Core", "Core-1.0.kpsx"}});
  const std::string evil = root_ / "/Users/attacker/evil.kpsa";
  kpstest::makeFolders(root_ / "/Users/attacker");
  ASSERT_TRUE(PackageBuilder::writeZipAsset(evilFiles(), evil));
  const std::string folder = packageFolder("Core");
  const std::string kept = folder + "/Core.kpsx";
  const std::string genuineKpsx = kpstest::readFile(kept);
  const std::string edited = genuineKpsx + "<!-- EDITED -->\n";
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(0, ::system(("cp -a '" + mrb_ + "' '" + pristine + "'").c_str()));
  const std::string destination = root_ / "/dest";
  struct Case {
    const char* name;
    std::function<void()> tamper;
    KPSStatus expected;
  };
  const Case cases[] = {
      {"installation file edited", [&] { kpstest::writeFile(kept, edited); },
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"asset replaced",
       [&] { ASSERT_EQ(0, ::system(("cp '" + evil + "' '" + folder + "/Core.kpsa'").c_str())); },
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"an edited file under the signed name instead",
       [&] {
         ASSERT_EQ(0, ::unlink(kept.c_str()));
         kpstest::writeFile(folder + "/Core-1.0.kpsx", edited);
       },
       KPS_STATUS_SIGNATURE_VALIDATION_FAILED},
      {"an edited file under the signed name beside the genuine one",
       [&] { kpstest::writeFile(folder + "/Core-1.0.kpsx", edited); }, KPS_STATUS_SUCCESS},
  };
  for (const bool common : {true, false}) {
    const std::string into = common ? sfz_ : destination;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (common ? ", into the common-files folder" : ", to a path"));
      ASSERT_EQ(0, ::system(("rm -rf '" + mrb_ + "' '" + into + "' '" + log_ + "' && cp -a '" +
                             pristine + "' '" + mrb_ + "'")
                                .c_str()));
      c.tamper();
      giveToOtherUser();
      const KPSStatus status =
          common ? syncMRBToSFZ() : syncFromPathToPath(mrb_.c_str(), destination.c_str());
      EXPECT_STATUS(c.expected, status);
      if (c.expected == KPS_STATUS_SUCCESS) {
        const std::string placed = findInstalledKpsx(into + "/Contents/Core", "Core");
        EXPECT_EQ(kpstest::readFile(placed), genuineKpsx);
        EXPECT_EQ(kpstest::readFile(log_), "Core 0 755\n");
      } else {
        EXPECT_FALSE(present(into + "/Contents/Core"));
        EXPECT_EQ(kpstest::readFile(log_), "");
        if (present(into + "/kps.db")) {
          EXPECT_TRUE(
              kpstest::dbColumn(into, "SELECT name FROM package_installation_info").empty());
        }
      }
      if (present(into)) {
        for (const std::string& line : kpstest::treeListing(into)) {
          EXPECT_EQ(line.find("EDITED"), std::string::npos) << line;
          EXPECT_EQ(line.find("evil"), std::string::npos) << line;
        }
      }
      expectNothingOfTheAttacker();
    }
  }
}

// An asset grown (sparse) far past the size its signature gives is refused before any of it is
// copied.
TEST_F(PrivilegedSyncTest, AssetPastItsSignedSizeIsNotCopied) {
  fillPerUserFolder({"Ant"});
  ASSERT_EQ(0, ::truncate(keptAsset("Ant").c_str(), 8ll << 30));
  kpstest::FaultyEnv env;
  std::uint64_t written = 0;
  env.beforeCall = [&](EnvCall call, const std::string&) {
    if (call == EnvCall::kWriteAll) ++written;
  };
  EXPECT_STATUS(KPS_STATUS_SIGNATURE_VALIDATION_FAILED, privilegedSync(env));
  // The database, the installation and the signature file only: 8 GiB would take 131072 writes.
  EXPECT_LT(written, 1000u);
  EXPECT_TRUE(sfzPackages().empty());
  expectNothingOfTheAttacker();
}

// The install keeps the asset and the signature file beside a package of the per-user folder, and
// only there.
TEST_F(PrivilegedSyncTest, InstallKeepsSignedFilesOnlyInThePerUserFolder) {
  fillPerUserFolder({"Ant"});
  EXPECT_TRUE(present(keptAsset("Ant")));
  EXPECT_TRUE(present(packageFolder("Ant") + "/Ant.sig"));
  const std::string other = root_ / "/other";
  {
    kpstest::SetUnderTest set(other);
    kpstest::BuiltPackage built;
    ASSERT_TRUE(PackageBuilder::write(describe("Bee"), root_ / "/pkgs/Bee", built));
    set.add(built);
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  EXPECT_TRUE(present(other + "/Contents/Bee/Bee.kpsx"));
  EXPECT_FALSE(present(other + "/Contents/Bee/Bee.kpsa"));
  EXPECT_FALSE(present(other + "/Contents/Bee/Bee.sig"));
}

// What "its owner's alone" means, on folders of this test's own user.
TEST_F(PrivilegedSyncTest, OwnersAloneTreeRefusesWhatOthersMayChange) {
  struct Case {
    const char* name;
    const char* change;  // shell command on the folder "$f"
    bool alone;
  };
  const Case cases[] = {
      {"plain folder", "true", true},
      {"a folder group may write", "chmod 0775 \"$f/a\"", false},
      {"a file anybody may write", "chmod 0666 \"$f/a/file\"", false},
      {"the folder itself world-writable and sticky", "chmod 1777 \"$f\"", false},
      {"a link inside", "ln -s /etc/passwd \"$f/a/link\"", true},
      {"the folder's writer lock shared with its group",
       "touch \"$f/.kps_folder.lock\" && chmod 0660 \"$f/.kps_folder.lock\"", true},
      {"a file under the lock's name deeper down",
       "touch \"$f/a/.kps_folder.lock\" && chmod 0660 \"$f/a/.kps_folder.lock\"", false},
  };
  const std::string f = root_ / "/tree";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, ::system(("rm -rf '" + f + "' && mkdir -p '" + f + "/a' && echo x > '" + f +
                           "/a/file' && chmod -R go-w '" + f + "' && f='" + f + "'; " + c.change)
                              .c_str()));
    EXPECT_EQ(isTreeOwnersAlone(f, ::geteuid()), c.alone);
  }
  // A sticky world-writable folder on the way is no harm: /tmp holds the test roots.
  ASSERT_EQ(0, ::system(("rm -rf '" + f + "' && mkdir -p '" + f + "/sticky/inner' && chmod 1777 '" +
                         f + "/sticky' && chmod 0755 '" + f + "/sticky/inner'")
                            .c_str()));
  EXPECT_TRUE(isPathOwnersAlone(f + "/sticky/inner", ::geteuid()));
  ASSERT_EQ(0, ::chmod((f + "/sticky").c_str(), 0777));
  EXPECT_FALSE(isPathOwnersAlone(f + "/sticky/inner", ::geteuid()));
  if (kpstest::runningAsRoot()) {
    ASSERT_EQ(
        0, ::system(
               ("chmod 0755 '" + f + "/sticky' && chown nobody '" + f + "/sticky/inner'").c_str()));
    EXPECT_FALSE(isTreeOwnersAlone(f + "/sticky", 0));
    EXPECT_FALSE(isPathOwnersAlone(f + "/sticky/inner", 0));
  }
}

// The private copies: only regular files reached without links and inside the source, bounded,
// and a FIFO refused without blocking.
TEST_F(PrivilegedSyncTest, SnapshotCopiesOnlyRegularFilesReachedWithoutLinks) {
  const std::string source = root_ / "/source";
  const std::string parent = root_ / "/private";
  kpstest::makeFolders(source + "/sub");
  kpstest::makeFolders(parent);
  ASSERT_EQ(0, ::chmod(parent.c_str(), 0755));
  kpstest::writeFile(source + "/sub/file", "genuine");
  kpstest::writeFile(root_ / "/outside", "outside");
  ASSERT_EQ(0, ::symlink((root_ / "/outside").c_str(), (source + "/link").c_str()));
  ASSERT_EQ(0, ::symlink((source + "/sub").c_str(), (source + "/sublink").c_str()));
  ASSERT_EQ(0, ::mkfifo((source + "/fifo").c_str(), 0644));
  std::string made;
  {
    SourceSnapshot snapshot(platform::defaultEnv());
    ASSERT_TRUE(snapshot.open(source, parent));
    made = snapshot.folder();
    struct stat info {};
    ASSERT_EQ(0, ::lstat(snapshot.folder().c_str(), &info));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const std::string into = snapshot.newFolder();
    ASSERT_FALSE(into.empty());
    struct Case {
      const char* path;
      std::uint64_t limit;
      int error;
    };
    const Case cases[] = {{"sub/file", 100, 0},         {"link", 100, ELOOP},
                          {"sublink/file", 100, ELOOP}, {"../outside", 100, EXDEV},
                          {"fifo", 100, EINVAL},        {"sub", 100, EINVAL},
                          {"sub/file", 3, EFBIG}};
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const std::string copy = into + "/" + std::to_string(++n);
      EXPECT_EQ(snapshot.copy(c.path, copy, c.limit), c.error);
      if (c.error == 0) {
        EXPECT_EQ(kpstest::readFile(copy), "genuine");
        ASSERT_EQ(0, ::lstat(copy.c_str(), &info));
        EXPECT_TRUE(S_ISREG(info.st_mode));
      }
    }
  }
  EXPECT_FALSE(present(made));  // removed with the object
  SourceSnapshot refused(platform::defaultEnv());
  ASSERT_EQ(0, ::chmod(parent.c_str(), 0777));
  EXPECT_FALSE(refused.open(source, parent));  // others could rename what is made there
}

}  // namespace
}  // namespace kps
