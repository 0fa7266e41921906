// The install workflow and the package uninstall killed with SIGKILL at each named step boundary,
// in a child process, on real kps.db files and packages made by the package builder. After every
// kill: the database passes its integrity check; once the next run's recovery has looked at the
// leftovers, each package folder holds exactly its old or exactly its new files and the rows say
// the same; a second run then completes and leaves the new state.

#include "install/CrashPoints.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "install/InstallRecovery.h"
#include "install/InstallWorkflow.h"
#include "install/PackageUninstall.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/CrashPointKill.h"
#include "tests/support/InstallStateCheck.h"
#include "tests/support/ZipBuilder.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::BuiltPackage;
using kpstest::copyFolder;
using kpstest::killedAt;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::PackageEntry;
using kpstest::SetUnderTest;

// Every step boundary of one package's installation, in order.
const char* const kInstallSteps[] = {
    kCrashAfterJournalRow,  kCrashAfterBegin,      kCrashAfterRows,
    kCrashDuringExtraction, kCrashDuringPlacement, kCrashAfterPlacement,
    kCrashAfterModifier,    kCrashAfterCommit,     kCrashAfterBackupDeleted};

class CrashPointsTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::logAtInfo();
    setCrashPointHook(nullptr);
  }
  void TearDown() override { setCrashPointHook(nullptr); }

  PackageDescription describe(const std::string& name, const std::string& version) {
    return kpstest::layeredPackage(name, version, root_ / "/modifier.log");
  }
  BuiltPackage build(const PackageDescription& d) {
    BuiltPackage built;
    EXPECT_TRUE(PackageBuilder::write(d, root_ / ("/pkgs/" + d.name + d.version), built));
    return built;
  }
  // The hidden names in folder (what recovery sets aside is hidden).
  static std::vector<std::string> hiddenNames(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      if (name[0] == '.') out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  static KPSStatus installInto(const std::string& folder, const std::vector<BuiltPackage>& pkgs) {
    SetUnderTest set(folder);
    for (const BuiltPackage& p : pkgs) set.add(p);
    return kpstest::install({&set});
  }
  // What a failed run needs to be told apart, kept in the test's output (the root may be gone by
  // the time anyone reads it): which package files are there, and the library log's last lines.
  std::string failureContext(const std::vector<BuiltPackage>& pkgs) const {
    std::string out;
    for (const BuiltPackage& p : pkgs) {
      std::vector<std::string> files = {p.kpsxPath};
      files.insert(files.end(), p.assetPaths.begin(), p.assetPaths.end());
      files.insert(files.end(), p.signaturePaths.begin(), p.signaturePaths.end());
      for (const std::string& file : files) {
        out += (fs::exists(file) ? "present: " : "MISSING: ") + file + "\n";
      }
    }
    const std::string log = kpstest::libraryLog(root_);
    std::size_t from = log.size();
    for (int lines = 0; lines <= 40 && from != 0 && from != std::string::npos; ++lines) {
      from = log.rfind('\n', from - 1);
    }
    return out + "log:\n" + log.substr(from == std::string::npos ? 0 : from);
  }
};

// An upgrade (Ant 1.0 to 2.0) and a new package (Bee 1.0) in one set, killed at every point of
// each package in turn.
TEST_F(CrashPointsTest, InstallWorkflowKilledAtEveryStep) {
  const BuiltPackage ant1 = build(describe("Ant", "1.0"));
  const BuiltPackage ant2 = build(describe("Ant", "2.0"));
  const BuiltPackage bee1 = build(describe("Bee", "1.0"));
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(pristine, {ant1}));
  const std::string expected = root_ / "/expected";
  copyFolder(pristine, expected);
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(expected, {ant2, bee1}));
  // The trees the clean runs placed; each holds the builder's payload.
  const auto oldAnt = kpstest::treeListing(pristine + "/Contents/Ant");
  const auto newAnt = kpstest::treeListing(expected + "/Contents/Ant");
  const auto newBee = kpstest::treeListing(expected + "/Contents/Bee");
  ASSERT_EQ(kpstest::readFile(pristine + "/Contents/Ant/payload.txt"), "Ant 1.0");
  ASSERT_EQ(kpstest::readFile(expected + "/Contents/Ant/payload.txt"), "Ant 2.0");
  ASSERT_EQ(kpstest::readFile(expected + "/Contents/Bee/payload.txt"), "Bee 1.0");
  ASSERT_NE(oldAnt, newAnt);

  struct Package {
    const char* name;
    std::vector<std::string> oldTree, newTree;
    const char* oldVersion;
    const char* newVersion;
  };
  const std::vector<Package> packages = {{"Ant", oldAnt, newAnt, "1.0", "2.0"},
                                         {"Bee", {}, newBee, "", "1.0"}};
  int run = 0;
  for (const char* point : kInstallSteps) {
    for (const Package& victim : packages) {
      SCOPED_TRACE(std::string(point) + " of " + victim.name);
      const std::string folder = root_ / ("/runs/" + std::to_string(run++));
      copyFolder(pristine, folder);
      ASSERT_TRUE(killedAt(point, victim.name, [&] { (void)installInto(folder, {ant2, bee1}); }));

      EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
      {
        SetUnderTest set(folder);
        set.add(ant2);
        set.add(bee1);
        EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedInstallations(set.ref()))
            << failureContext({ant2, bee1});
      }
      for (const Package& p : packages) {
        SCOPED_TRACE(p.name);
        const auto tree = kpstest::treeListing(folder + "/Contents/" + p.name);
        const std::string version = kpstest::rowVersion(folder, p.name);
        if (version == p.newVersion) {
          EXPECT_EQ(tree, p.newTree);
        } else {
          EXPECT_EQ(version, p.oldVersion);
          EXPECT_EQ(tree, p.oldTree);
        }
      }
      EXPECT_EQ(kpstest::dbColumn(folder,
                                  "SELECT count(*) FROM journal WHERE "
                                  "current_status = 'try'"),
                std::vector<std::string>{"0"});
      EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});

      ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant2, bee1}))
          << failureContext({ant2, bee1});
      EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
      for (const Package& p : packages) {
        EXPECT_EQ(kpstest::rowVersion(folder, p.name), p.newVersion) << p.name;
        EXPECT_EQ(kpstest::treeListing(folder + "/Contents/" + p.name), p.newTree) << p.name;
      }
      EXPECT_EQ(kpstest::dbColumn(folder,
                                  "SELECT count(*) FROM journal WHERE "
                                  "current_status NOT IN ('success', 'fail')"),
                std::vector<std::string>{"0"});
      EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});
      // What the recovery set aside is gone with the package in place, and so are the records.
      EXPECT_EQ(hiddenNames(folder + "/Contents"), std::vector<std::string>{});
      EXPECT_EQ(kpstest::dbColumn(folder, "SELECT count(*) FROM journal WHERE action = 'None'"),
                std::vector<std::string>{"0"});
      fs::remove_all(folder);
    }
  }
}

// One of two packages uninstalled, killed at every point of the uninstall.
TEST_F(CrashPointsTest, PackageUninstallKilledAtEveryStep) {
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(KPS_STATUS_SUCCESS,
            installInto(pristine, {build(describe("Ant", "1.0")), build(describe("Bee", "1.0"))}));
  const auto oldAnt = kpstest::treeListing(pristine + "/Contents/Ant");
  const auto oldBee = kpstest::treeListing(pristine + "/Contents/Bee");
  const std::string antId = kpstest::dbColumn(
      pristine, "SELECT packageid FROM package_installation_info WHERE name = 'Ant'")[0];
  ASSERT_FALSE(oldAnt.empty());

  struct Point {
    const char* name;
    bool perPackage;
  };
  const Point points[] = {
      {kCrashUninstallAfterBackupRoot, false},   {kCrashUninstallAfterBegin, false},
      {kCrashUninstallAfterBackup, true},        {kCrashUninstallAfterFolderRemoved, true},
      {kCrashUninstallAfterRowsDeleted, true},   {kCrashUninstallAfterCommit, false},
      {kCrashUninstallAfterBackupDeleted, false}};
  int run = 0;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name);
    const std::string folder = root_ / ("/runs/" + std::to_string(run++));
    copyFolder(pristine, folder);
    const auto uninstall = [&] {
      return kps_uninstallPackage(KPS_PATH_TYPE_CUSTOM, folder.c_str(), antId.c_str(), nullptr);
    };
    ASSERT_TRUE(killedAt(point.name, point.perPackage ? antId : "", [&] { (void)uninstall(); }));

    EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
    {
      KPSLibraryRef* ref = nullptr;
      ASSERT_EQ(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder.c_str(), false, ""));
      EXPECT_TRUE(restoreInterruptedUninstall(ref, ref->folder));
      (void)freeLibraryRef(&ref);
    }
    const bool antRow = kpstest::rowVersion(folder, "Ant") == "1.0";
    EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Ant"),
              antRow ? oldAnt : std::vector<std::string>{});
    EXPECT_EQ(kpstest::rowVersion(folder, "Bee"), "1.0");
    EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Bee"), oldBee);
    // Nothing of a package still installed is left in the backup root to be moved aside.
    if (antRow) {
      EXPECT_TRUE(!fs::exists(folder + "/kps_bkp") || fs::is_empty(folder + "/kps_bkp"));
    }

    EXPECT_EQ(antRow ? KPS_STATUS_SUCCESS : KPS_STATUS_PACKAGE_NOT_INSTALLED, uninstall());
    EXPECT_EQ(kpstest::integrityCheck(folder), std::vector<std::string>{"ok"});
    EXPECT_EQ(kpstest::rowVersion(folder, "Ant"), "");
    EXPECT_FALSE(fs::exists(folder + "/Contents/Ant"));
    EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Bee"), oldBee);
    EXPECT_FALSE(fs::exists(folder + "/kps_bkp.1") && antRow);
    fs::remove_all(folder);
  }
}

// A backup copy that the kill cut short never replaces the whole folder it was copied from, and
// a removal that the kill cut short is undone from the whole backup.
TEST_F(CrashPointsTest, InterruptedUninstallTellsAHalfCopyFromAHalfRemoval) {
  const std::string folder = root_ / "/set";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {build(describe("Ant", "1.0"))}));
  const std::string ant = folder + "/Contents/Ant";
  const std::string backup = folder + "/kps_bkp/Contents/Ant";
  const auto whole = kpstest::treeListing(ant);
  KPSLibraryRef* ref = nullptr;
  ASSERT_EQ(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder.c_str(), false, ""));

  // Half a copy: the backup lacks a file and holds another one cut short.
  copyFolder(ant, backup);
  fs::remove(backup + "/bin/tool");
  kpstest::writeFile(backup + "/payload.txt", "Ant");
  EXPECT_TRUE(restoreInterruptedUninstall(ref, ref->folder));
  EXPECT_EQ(kpstest::treeListing(ant), whole);
  EXPECT_FALSE(fs::exists(folder + "/kps_bkp"));

  // Half a removal: the folder lacks what the removal took already.
  copyFolder(ant, backup);
  fs::remove_all(ant + "/lib");
  fs::remove(ant + "/payload.txt");
  EXPECT_TRUE(restoreInterruptedUninstall(ref, ref->folder));
  EXPECT_EQ(kpstest::treeListing(ant), whole);
  EXPECT_FALSE(fs::exists(folder + "/kps_bkp"));
  (void)freeLibraryRef(&ref);
}

// Leftovers of a killed upgrade that the next run must not lose: the old version lives only in
// the backup; the next run puts it back before it backs up (and so deletes older backups) anew.
TEST_F(CrashPointsTest, BackupOfAKilledUpgradeIsRestoredBeforeTheNextRunBacksUpAgain) {
  const BuiltPackage ant1 = build(describe("Ant", "1.0"));
  const BuiltPackage ant2 = build(describe("Ant", "2.0"));
  const std::string folder = root_ / "/set";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant1}));
  const auto oldAnt = kpstest::treeListing(folder + "/Contents/Ant");
  ASSERT_TRUE(killedAt(kCrashAfterPlacement, "Ant", [&] { (void)installInto(folder, {ant2}); }));
  // As the kill left it: rows of 1.0 (rolled back), files of 2.0, 1.0 only in the backup.
  EXPECT_EQ(kpstest::rowVersion(folder, "Ant"), "1.0");
  EXPECT_EQ(kpstest::readFile(folder + "/Contents/Ant/payload.txt"), "Ant 2.0");
  EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{"Ant_bkp1"});

  // The next run, given a package it cannot place, ends with the old version in place.
  BuiltPackage ant3;
  ASSERT_TRUE(PackageBuilder::write(describe("Ant", "3.0"), root_ / "/pkgs/Ant3", ant3,
                                    kpstest::Signing::kNone));
  // A CRC error inside the archive, signed as the maker would: the signature is valid.
  ASSERT_TRUE(kpstest::ZipBuilder::corruptData(ant3.assetPaths[0], "Ant 3.0"));
  ASSERT_TRUE(PackageBuilder::sign(ant3.kpsxPath, ant3.assetPaths[0], ant3.signaturePaths[0],
                                   kpstest::Signing::kDevelopmentKey));
  EXPECT_NE(KPS_STATUS_SUCCESS, installInto(folder, {ant3}));
  EXPECT_EQ(kpstest::rowVersion(folder, "Ant"), "1.0");
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Ant"), oldAnt);
  EXPECT_EQ(kpstest::dbColumn(folder, "SELECT current_status FROM journal ORDER BY rowid"),
            (std::vector<std::string>{"success", "fail", "fail"}));
  EXPECT_NE(kpstest::libraryLog(root_).find("Recovering the interrupted installation of Ant 2.0"),
            std::string::npos);
}

// A recorded backup path is used only when it names a backup of the package's folder inside the
// set folder: a record altered to name a folder outside the set, or another folder of the set,
// moves and deletes nothing.
TEST_F(CrashPointsTest, RecordedBackupNamingAnotherFolderIsNotUsed) {
  const BuiltPackage ant1 = build(describe("Ant", "1.0"));
  const BuiltPackage ant2 = build(describe("Ant", "2.0"));
  const BuiltPackage bee1 = build(describe("Bee", "1.0"));
  const std::string outside = root_ / "/victim";
  kpstest::writeFile(outside + "/keep.txt", "keep");
  int n = 0;
  for (const std::string& forged : {outside, std::string("Contents/Bee"),
                                    std::string("Contents/Ant/../Bee"), std::string("")}) {
    SCOPED_TRACE(forged);
    const std::string folder = root_ / ("/set" + std::to_string(n++));
    ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant1, bee1}));
    const auto bee = kpstest::treeListing(folder + "/Contents/Bee");
    ASSERT_TRUE(killedAt(kCrashAfterPlacement, "Ant", [&] { (void)installInto(folder, {ant2}); }));
    ASSERT_EQ(kpstest::dbColumn(folder, "SELECT count(*) FROM journal WHERE pkg_type = 'backup'"),
              std::vector<std::string>{"1"});
    {
      const std::string path = forged.empty() || forged[0] == '/' ? forged : folder + "/" + forged;
      kpstest::RawDb raw(folder + "/kps.db");
      raw.mustExec("UPDATE journal SET info = '" + path + "' WHERE pkg_type = 'backup'");
    }
    {
      SetUnderTest set(folder);
      set.add(ant2);
      EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedInstallations(set.ref()));
    }
    EXPECT_EQ(kpstest::readFile(outside + "/keep.txt"), "keep");
    EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Bee"), bee);
    EXPECT_EQ(kpstest::readFile(folder + "/Contents/Ant_bkp1/payload.txt"), "Ant 1.0");
    // Not used, and kept: the run that made it is the only one that may act on it.
    EXPECT_EQ(kpstest::dbColumn(folder, "SELECT count(*) FROM journal WHERE pkg_type = 'backup'"),
              std::vector<std::string>{"1"});
  }
}

// A backup that cannot be moved back stops the next run before it backs anything up again; the
// run after that, with the fault gone, restores it.
TEST_F(CrashPointsTest, BackupThatCannotBeRestoredStopsTheRunAndStays) {
  const BuiltPackage ant1 = build(describe("Ant", "1.0"));
  const BuiltPackage ant2 = build(describe("Ant", "2.0"));
  const std::string folder = root_ / "/set";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant1}));
  const auto oldAnt = kpstest::treeListing(folder + "/Contents/Ant");
  ASSERT_TRUE(killedAt(kCrashAfterPlacement, "Ant", [&] { (void)installInto(folder, {ant2}); }));
  {
    kpstest::FaultyEnv env;
    env.failNth(kpstest::EnvCall::kRename, 1);
    SetUnderTest set(folder);
    set.add(ant2);
    std::vector<KPSLibraryRef*> refs = {set.ref(), nullptr};
    std::uint64_t counter = 0;
    EXPECT_EQ(KPS_STATUS_BACKUP_FAILED,
              installPackages(refs.data(), nullptr, &counter, nullptr, env));
  }
  EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{"Ant_bkp1"});
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Ant_bkp1"), oldAnt);
  {
    SetUnderTest set(folder);
    set.add(ant2);
    EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedInstallations(set.ref()));
  }
  EXPECT_EQ(kpstest::rowVersion(folder, "Ant"), "1.0");
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Ant"), oldAnt);
  EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});
}

// A killed new installation whose package the next run's set no longer lists: that run cannot
// locate the half-placed folder, so it leaves the folder and its "try" row alone; a later run
// whose set lists the package again recovers it as it would have at once.
TEST_F(CrashPointsTest, KilledNewInstallWaitsForARunThatLocatesItsFolder) {
  const BuiltPackage ant1 = build(describe("Ant", "1.0"));
  const BuiltPackage ant2 = build(describe("Ant", "2.0"));
  const BuiltPackage bee1 = build(describe("Bee", "1.0"));
  const std::string folder = root_ / "/set";
  const std::string bee = folder + "/Contents/Bee";
  const std::string beeRows =
      "SELECT current_status FROM journal WHERE pkg_name = 'Bee' "
      "ORDER BY current_status";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant1}));
  ASSERT_TRUE(killedAt(kCrashAfterPlacement, "Bee", [&] { (void)installInto(folder, {bee1}); }));
  const auto halfPlaced = kpstest::treeListing(bee);
  ASSERT_FALSE(halfPlaced.empty());
  ASSERT_EQ(kpstest::rowVersion(folder, "Bee"), "");
  ASSERT_EQ(kpstest::dbColumn(folder, beeRows), std::vector<std::string>{"try"});

  // A run of a set without Bee: its own work is done, Bee's leftovers are not touched.
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant2}));
  EXPECT_EQ(kpstest::rowVersion(folder, "Ant"), "2.0");
  EXPECT_EQ(kpstest::dbColumn(folder, beeRows), std::vector<std::string>{"try"});
  EXPECT_EQ(kpstest::treeListing(bee), halfPlaced);
  EXPECT_NE(
      kpstest::libraryLog(root_).find("interrupted installation of Bee 1.0 cannot be located"),
      std::string::npos);

  // A run of a set with Bee again: the half-placed folder is moved aside whole, Bee installed,
  // and what was set aside goes once Bee is in place.
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {bee1}));
  EXPECT_EQ(kpstest::dbColumn(folder, beeRows), (std::vector<std::string>{"fail", "success"}));
  EXPECT_EQ(kpstest::rowVersion(folder, "Bee"), "1.0");
  EXPECT_EQ(kpstest::readFile(bee + "/payload.txt"), "Bee 1.0");
  EXPECT_EQ(hiddenNames(folder + "/Contents"), std::vector<std::string>{});
  EXPECT_EQ(kpstest::rowVersion(folder, "Ant"), "2.0");
  EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});
}

// A new installation killed half-way through its extraction: the next run sets the half-extracted
// folder aside and installs the package; once it is in place the set-aside folder goes, and a
// further run finds nothing left over. A folder of the same hidden form that no recovery recorded
// is someone else's and stays.
TEST_F(CrashPointsTest, FolderSetAsideAfterAKilledExtractionGoesOnceThePackageIsInPlace) {
  const BuiltPackage ant1 = build(describe("Ant", "1.0"));
  const BuiltPackage bee1 = build(describe("Bee", "1.0"));
  const std::string folder = root_ / "/set";
  const std::string contents = folder + "/Contents";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant1}));
  kpstest::writeFile(contents + "/.Bee_interrupted7/mine.txt", "not the engine's");
  ASSERT_TRUE(killedAt(kCrashDuringExtraction, "Bee", [&] { (void)installInto(folder, {bee1}); }));
  const auto halfExtracted = kpstest::treeListing(contents + "/Bee");
  ASSERT_FALSE(halfExtracted.empty());
  const std::string expectedBee = root_ / "/expected";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(expectedBee, {bee1}));
  ASSERT_NE(halfExtracted, kpstest::treeListing(expectedBee + "/Contents/Bee"));

  // The recovery sets the half-extracted folder aside whole.
  {
    SetUnderTest set(folder);
    set.add(bee1);
    ASSERT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedInstallations(set.ref()));
  }
  EXPECT_EQ(kpstest::treeListing(contents + "/.Bee_interrupted1"), halfExtracted);
  EXPECT_FALSE(fs::exists(contents + "/Bee"));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {ant1, bee1}));
    EXPECT_EQ(kpstest::treeListing(contents + "/Bee"),
              kpstest::treeListing(expectedBee + "/Contents/Bee"));
    EXPECT_EQ(kpstest::rowVersion(folder, "Bee"), "1.0");
    EXPECT_EQ(hiddenNames(contents), std::vector<std::string>{".Bee_interrupted7"});
    EXPECT_EQ(kpstest::readFile(contents + "/.Bee_interrupted7/mine.txt"), "not the engine's");
    EXPECT_EQ(kpstest::dbColumn(folder,
                                "SELECT current_status FROM journal WHERE pkg_name = 'Bee' "
                                "ORDER BY current_status"),
              (std::vector<std::string>{"fail", "success"}));
  }
}

// Another package's folder, and a plain folder, named like numbered backups of a package beside
// it (as an older version let a package be placed): the package's upgrade, killed at each of its
// points, and the runs after it never delete them or take them for the old version.
TEST_F(CrashPointsTest, SiblingsNamedLikeBackupsSurviveAnUpgradeKilledAtEveryStep) {
  const BuiltPackage help1 = build(describe("Help", "1.0"));
  const BuiltPackage help2 = build(describe("Help", "2.0"));
  const BuiltPackage helpOld = build(describe("HelpOld", "1.0"));
  const std::string pristine = root_ / "/pristine";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(pristine, {help1, helpOld}));
  fs::rename(pristine + "/Contents/HelpOld", pristine + "/Contents/Help_bkp1");
  {
    kpstest::RawDb raw(pristine + "/kps.db");
    raw.mustExec(
        "UPDATE package_installation_info SET target_location = 'Contents/Help_bkp1' "
        "WHERE name = 'HelpOld'");
  }
  kpstest::writeFile(pristine + "/Contents/Help_bkp7/notes.txt", "someone's notes");
  const auto oldHelp = kpstest::treeListing(pristine + "/Contents/Help");
  const auto oldHelpOld = kpstest::treeListing(pristine + "/Contents/Help_bkp1");
  const auto notes = kpstest::treeListing(pristine + "/Contents/Help_bkp7");
  const std::string expected = root_ / "/expected";
  ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(expected, {help2}));
  const auto newHelp = kpstest::treeListing(expected + "/Contents/Help");

  int run = 0;
  for (const char* point : kInstallSteps) {
    SCOPED_TRACE(point);
    const std::string folder = root_ / ("/runs/" + std::to_string(run++));
    copyFolder(pristine, folder);
    const auto siblingsIntact = [&] {
      EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Help_bkp1"), oldHelpOld);
      EXPECT_EQ(kpstest::rowVersion(folder, "HelpOld"), "1.0");
      EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Help_bkp7"), notes);
    };
    ASSERT_TRUE(killedAt(point, "Help", [&] { (void)installInto(folder, {help2}); }));
    siblingsIntact();
    {
      SetUnderTest set(folder);
      set.add(help2);
      EXPECT_EQ(KPS_STATUS_SUCCESS, recoverInterruptedInstallations(set.ref()));
    }
    siblingsIntact();
    const auto tree = kpstest::treeListing(folder + "/Contents/Help");
    EXPECT_EQ(tree, kpstest::rowVersion(folder, "Help") == "2.0" ? newHelp : oldHelp);

    ASSERT_EQ(KPS_STATUS_SUCCESS, installInto(folder, {help2}));
    siblingsIntact();
    EXPECT_EQ(kpstest::rowVersion(folder, "Help"), "2.0");
    EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Help"), newHelp);
    EXPECT_EQ(kpstest::backupNames(folder + "/Contents"),
              (std::vector<std::string>{"Help_bkp1", "Help_bkp7"}));
    fs::remove_all(folder);
  }
}

}  // namespace
}  // namespace kps
