// The install workflow end to end in a temporary root: packages built and signed by the
// package builder, real kps.db files, real zip archives and disk images, modifier scripts run
// as child processes. Each case checks the rows, the journal, the files and the install result.

#include "install/InstallWorkflow.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "install/CrashPoints.h"
#include "install/InstallTimings.h"
#include "install/Modifiers.h"
#include "platform/Process.h"
#include "platform/Tools.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/ZipBuilder.h"
#include "libref/KPSInstallResult.h"

namespace kps {
namespace {

using kpstest::BuiltPackage;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::PackageEntry;
using kpstest::SetUnderTest;

// What the client callback saw.
struct Seen {
  int reports = 0;
  float maxPercent = 0;
  float maxItemPercent = 0;
  // Holds the first snapshot that had at least two rows. Later extraction reports leave it alone,
  // so it shows the journal as it was when the watched set's package began to be placed.
  std::vector<std::string> journalDuringExtraction;  // journal statuses of the watched folder
  // One entry for each extraction report, holding how many references were in the installed list
  // at that moment. Its size therefore doubles as the number of extraction reports, which the
  // cancel test relies on.
  std::vector<std::size_t> installedRefsDuringExtraction;
  int answer = 0;  // what the callback answers to extraction reports
};
// The progress callback is a plain function that is given only the progress info, so what it sees
// and what it should answer travel through this global. SetUp resets it, and a test that installs
// twice resets it again in between.
Seen gSeen;
// The set folder whose kps.db the callback reads during extraction. Empty means the journal is not
// looked at.
std::string gWatchedFolder;

int watch(KPSProgressInfo* info) {
  ++gSeen.reports;
  gSeen.maxPercent = std::max(gSeen.maxPercent, info->percent);
  gSeen.maxItemPercent = std::max(gSeen.maxItemPercent, info->itemPercent);
  if (info->phase == static_cast<std::uint32_t>(ProgressPhase::Extraction)) {
    // The snapshot is taken from inside the callback, through the test's own query on the same
    // kps.db that the running install works on. It can therefore see only rows that are readable
    // from outside the workflow at that moment.
    if (!gWatchedFolder.empty() && gSeen.journalDuringExtraction.empty()) {
      const std::vector<std::string> rows = kpstest::dbColumn(
          gWatchedFolder, "SELECT action || ' ' || current_status FROM journal ORDER BY rowid");
      // A preinstalled package already accounts for one row. In the two-set test the first set's
      // extraction finds only Bee's "NewInstall success" in the watched folder and is passed over;
      // the snapshot waits until the upgrade has added rows of its own.
      if (rows.size() >= 2) gSeen.journalDuringExtraction = rows;
    }
    gSeen.installedRefsDuringExtraction.push_back(
        KPSInstallResult::getInstance().installedRefs().size());
    return gSeen.answer;
  }
  return 0;
}

class InstallWorkflowTest : public kpstest::RootTest {
 protected:
  // The globals outlive a test case, so a leftover cancel answer or watched folder would change
  // the next one. Several cases search the library log for messages, which is why logging is set
  // up here as well.
  void SetUp() override {
    kpstest::logAtInfo();
    gSeen = Seen();
    gWatchedFolder.clear();
    pkgs_ = root_ / "/pkgs";
    modifierLog_ = root_ / "/modifier.log";
  }
  // These checks run after each case, including those that expect a failed install: whatever the
  // outcome, the process-wide result object must not keep references to sets that the test has
  // already destroyed. The environment variable is cleared because it would limit the disk space
  // of the cases that follow.
  void TearDown() override {
    // A roll-back is only ever tried on an open transaction.
    EXPECT_EQ(kpstest::libraryLog(root_).find("Faild to rolebackTransaction"), std::string::npos);
    EXPECT_TRUE(KPSInstallResult::getInstance().installingRefs().empty());
    EXPECT_TRUE(KPSInstallResult::getInstance().installedRefs().empty());
    ::unsetenv("KPS_FREE_BYTES");
  }

  // A package with payload.txt and, optionally, recording modifiers in its payload.
  PackageDescription describe(const std::string& name, const std::string& version,
                              bool withModifiers = false) {
    // The payload text is the name, a space and the version, which lets a test tell from
    // payload.txt alone which version is in place. The sizes are used too: "Ant 1.0" is 7 bytes
    // and the script in bin/tool is 10, hence the 17 bytes that several cases expect.
    PackageDescription d = kpstest::simplePackage(name, version, name + " " + version);
    d.files.push_back({PackageEntry::Kind::kFile, "bin/tool", "#!/bin/sh\n", 0100755});
    // Each script writes its label and its arguments to the shared modifier log, so the order of
    // lines there is the order in which the modifiers ran, across both versions of a package.
    if (withModifiers) {
      d.files.push_back(
          kpstest::recordingScript("hooks/install.sh", modifierLog_, name + version + " install"));
      d.files.push_back(kpstest::recordingScript("hooks/uninstall.sh", modifierLog_,
                                                 name + version + " uninstall"));
      d.installModifier.executablePath = "hooks/install.sh";
      d.uninstallModifier.executablePath = "hooks/uninstall.sh";
    }
    return d;
  }
  // The path is made of name, version and tag, so "Pkg", "2.0" and "-pre" give Pkg2.0-pre. Use a
  // different tag when the same name and version is built again while an earlier build is still
  // needed, or both will be written to the same place.
  BuiltPackage build(const PackageDescription& d, const std::string& tag = "") {
    BuiltPackage built;
    EXPECT_TRUE(PackageBuilder::write(d, pkgs_ + "/" + d.name + d.version + tag, built));
    return built;
  }
  std::vector<std::string> column(const std::string& folder, const std::string& sql) {
    return kpstest::dbColumn(folder, sql);
  }
  // Installs one package into the folder of type in a set of its own.
  void preinstall(kps::KPSPathType type, const PackageDescription& d) {
    // The set lives only as long as this call, so the test's own set for the same folder starts
    // from what is on disk. A failed ASSERT here ends only this helper; the calling test goes on
    // and fails at its later checks.
    SetUnderTest set(type);
    set.add(build(d, "-pre"));
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  // The same for a set at a folder of the test's choosing, for cases that use several independent
  // sets or compare the whole folder before and after.
  void preinstall(const std::string& folder, const PackageDescription& d) {
    SetUnderTest set(folder);
    set.add(build(d, "-pre"));
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  // Must be called after the install whose result is wanted, since it renders the shared result
  // object as it stands at that moment.
  std::string installStatusXml() {
    std::string xml;
    EXPECT_TRUE(KPSInstallResult::getInstance().toXML(xml));
    return xml;
  }

  std::string pkgs_;
  std::string modifierLog_;
};

TEST_F(InstallWorkflowTest, NewPackageAndUpgradeInTwoSets) {
  // This run leaves the first modifier line and the first journal row, which the later
  // expectations include. The modifier is started without an argument for a new install, in
  // contrast to the "--update=true" seen during the upgrade.
  preinstall(KPS_PATH_TYPE_VCA, describe("Bee", "1.0", true));
  ASSERT_EQ(kpstest::readFile(modifierLog_), "Bee1.0 install \n");

  // The order in the install call matters: the fresh set goes first, so that it is already
  // finished when the upgrade's extraction reports arrive.
  SetUnderTest fresh(root_ / "/sets/fresh");
  SetUnderTest upgrade(KPS_PATH_TYPE_VCA);
  fresh.add(build(describe("Ant", "1.0")));
  upgrade.add(build(describe("Bee", "2.0", true)));
  gWatchedFolder = upgrade.folder();
  std::uint64_t required = 0;
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&fresh, &upgrade}, watch, &required));

  // Rows, journal (one row per package with its uid, "try" while it was placed) and modes.
  EXPECT_EQ(column(fresh.folder(), "SELECT name || ' ' || version FROM package_installation_info"),
            std::vector<std::string>{"Ant 1.0"});
  EXPECT_EQ(column(upgrade.folder(), "SELECT version FROM package_installation_info"),
            std::vector<std::string>{"2.0"});
  EXPECT_EQ(column(fresh.folder(), "SELECT action || ' ' || current_status FROM journal"),
            std::vector<std::string>{"NewInstall success"});
  // Ordering by rowid gives the order in which the rows were written. The row of the first install
  // stays as history and keeps version 1.0 in its info; the upgrade adds a row and does not
  // rewrite the old one.
  EXPECT_EQ(column(upgrade.folder(),
                   "SELECT action || ' ' || current_status || ' ' || info FROM journal "
                   "ORDER BY rowid"),
            (std::vector<std::string>{"NewInstall success 1.0", "Upgrade success 2.0"}));
  EXPECT_EQ(column(upgrade.folder(), "SELECT count(DISTINCT uid) FROM journal"),
            std::vector<std::string>{"2"});
  // While the upgrade was placed, its backup's name was on record beside its "try" row.
  EXPECT_EQ(gSeen.journalDuringExtraction,
            (std::vector<std::string>{"NewInstall success", "Upgrade try", "None try"}));
  // The first set was in the installed list while the second was placed.
  ASSERT_FALSE(gSeen.installedRefsDuringExtraction.empty());
  // The last report comes from the second set, when the first set alone was complete. A count of 2
  // here would mean that a set is listed as installed before its packages are in place.
  EXPECT_EQ(gSeen.installedRefsDuringExtraction.back(), 1u);

  // Files, modes, the installation file beside them, no backup left.
  const std::string bee = upgrade.folder() + "/Contents/Bee";
  EXPECT_EQ(kpstest::readFile(bee + "/payload.txt"), "Bee 2.0");
  EXPECT_EQ(kpstest::readFile(fresh.folder() + "/Contents/Ant/payload.txt"), "Ant 1.0");
  EXPECT_NE(kpstest::readFile(bee + "/Bee.kpsx").find("<version>2.0</version>"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat((bee + "/bin/tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  // With a backup left over, this folder would hold a second entry beside Bee, so checking that
  // each entry's name is Bee also proves that the backup was deleted.
  for (const auto& entry : std::filesystem::directory_iterator(upgrade.folder() + "/Contents")) {
    EXPECT_EQ(entry.path().filename().string(), "Bee");
  }
  // The old uninstall modifier and the new install modifier were told of the upgrade.
  EXPECT_EQ(kpstest::readFile(modifierLog_),
            "Bee1.0 install \nBee1.0 uninstall --update=true\nBee2.0 install --update=true\n");
  // Bytes: Ant's 17 new bytes, and for Bee (whose installed folder is larger than its new
  // assets, so it does not grow) its assets as the largest; each set's sum and a tenth.
  const std::uint64_t beeBytes = upgrade.set().totalBytes;
  EXPECT_GT(beeBytes, 17u);
  // Each set's tenth is added and cut to whole bytes before the sets are summed. Ant gives 17 +
  // 1.7 = 18.7, counted as 18; Bee's part is worked out here with the same double arithmetic so
  // that rounding cannot make the two sides differ.
  EXPECT_EQ(required, 18u + static_cast<std::uint64_t>(static_cast<double>(beeBytes) +
                                                       static_cast<double>(beeBytes) * 0.1));
  EXPECT_EQ(fresh.set().totalBytes, 7u + 10u);
  EXPECT_EQ(fresh.set().processedAssetBytes, 17u);
  EXPECT_LE(gSeen.maxPercent, 100.0f);
}

// Each journal row records the selected variant's type; a variant without one leaves it empty.
TEST_F(InstallWorkflowTest, JournalRowsRecordTheVariantsType) {
  // Both packages have a variant named like the package; only the type differs, so the difference
  // between the two rows can come from nothing else.
  SetUnderTest set(root_ / "/sets/typed");
  PackageDescription typed = describe("Ant", "1.0");
  typed.variants.push_back({});
  typed.variants.back().name = "Ant";
  typed.variants.back().type = "application";
  PackageDescription plain = describe("Bee", "1.0");
  plain.variants.push_back({});
  plain.variants.back().name = "Bee";
  set.add(build(typed));
  set.add(build(plain));
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  // The separators make an empty type visible as "Bee||success". In SQL, joining a NULL with ||
  // gives NULL for the whole text, so this also checks that the missing type is stored as an empty
  // string and not as NULL.
  EXPECT_EQ(column(set.folder(),
                   "SELECT pkg_name || '|' || pkg_type || '|' || current_status "
                   "FROM journal ORDER BY pkg_name"),
            (std::vector<std::string>{"Ant|application|success", "Bee||success"}));
}

TEST_F(InstallWorkflowTest, SkippedPackages) {
  struct Case {
    const char* label;
    const char* installed;  // version installed first
    const char* offered;
    bool removeFolder;
    bool emptyKpsxPath;
    // One word for each journal row, including the row of the first install. A single "NewInstall"
    // therefore means that the run under test wrote no row at all.
    const char* journal;  // expected journal actions after the run, space-joined
  };
  static const Case kCases[] = {
      {"same version with folder", "2.0", "2.0", false, false, "NewInstall"},
      {"same version without folder", "2.0", "2.0", true, false, "NewInstall NewInstall"},
      {"older offered", "2.0", "1.5", false, false, "NewInstall"},
      {"no installation file", "2.0", "3.0", false, true, "NewInstall"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = root_ / ("/sets/" + std::to_string(n++));
    preinstall(folder, describe("Pkg", c.installed));
    // The row in kps.db still says 2.0 after this, but the files are gone. The same version then
    // has to be installed again, and it is journalled as a new install and not as an upgrade.
    if (c.removeFolder) std::filesystem::remove_all(folder + "/Contents/Pkg");
    // The log gathers everything in the test's root, including the preinstall and the earlier
    // cases. Remembering its length lets the check below look only at what this run added.
    const std::size_t logBefore = kpstest::libraryLog(root_).size();
    SetUnderTest set(folder);
    // n was already advanced when the folder was named, so the first case uses folder 0 and build
    // tag 1. The tag keeps the offered package apart from the "-pre" build of the same version.
    PackageInstallationInfo* p = set.add(build(describe("Pkg", c.offered), std::to_string(n)));
    if (c.emptyKpsxPath) p->kpsxPath.clear();
    // Skipping is not an error: the install succeeds although nothing was placed.
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    std::string actions;
    for (const std::string& a : column(folder, "SELECT action FROM journal ORDER BY rowid")) {
      actions += (actions.empty() ? "" : " ") + a;
    }
    EXPECT_EQ(actions, c.journal);
    // The offered version is expected only where the folder was removed. In the other cases the
    // row keeps the installed one, so offering 1.5 does not downgrade 2.0, and 3.0 without an
    // installation file does not replace it.
    EXPECT_EQ(column(folder, "SELECT version FROM package_installation_info"),
              std::vector<std::string>{c.removeFolder ? c.offered : c.installed});
    const std::string log = kpstest::libraryLog(root_).substr(logBefore);
    if (c.emptyKpsxPath) {
      EXPECT_EQ(log.find("Pkg"), std::string::npos) << log;  // neither verified nor mentioned
    }
  }
}

TEST_F(InstallWorkflowTest, SecondPackageWithCorruptZipLeavesTheFirstAndTheOldFiles) {
  preinstall(KPS_PATH_TYPE_VCA, describe("Bee", "1.0", true));
  SetUnderTest set(KPS_PATH_TYPE_VCA);
  const std::string folder = set.folder();
  // Taken before the failing upgrade so that the restored folder can be compared with it entry by
  // entry.
  const std::vector<std::string> before = kpstest::treeListing(folder + "/Contents/Bee");
  ASSERT_FALSE(before.empty());

  set.add(build(describe("Ant", "1.0")));
  PackageDescription bee = describe("Bee", "2.0", true);
  BuiltPackage built;
  // Written unsigned first, because the archive is changed next and a signature made now would no
  // longer match. The failure has to come from the extraction and not from the signature check
  // that precedes it.
  ASSERT_TRUE(PackageBuilder::write(bee, pkgs_ + "/Bee2", built, kpstest::Signing::kNone));
  // A CRC error inside the archive, then signed as the maker would: the signature is valid.
  ASSERT_TRUE(kpstest::ZipBuilder::corruptData(built.assetPaths[0], "Bee 2.0"));
  ASSERT_TRUE(PackageBuilder::sign(built.kpsxPath, built.assetPaths[0], built.signaturePaths[0],
                                   kpstest::Signing::kDevelopmentKey));
  set.add(built);
  ASSERT_EQ(KPS_STATUS_ASSETS_NOT_EXTRACTED, kpstest::install({&set}));

  // Each package stands on its own: Ant was placed and recorded before Bee failed, and Bee's
  // failure does not take it back. Bee's row still gives the version whose files were restored.
  EXPECT_EQ(column(folder,
                   "SELECT name || ' ' || version FROM package_installation_info "
                   "ORDER BY name"),
            (std::vector<std::string>{"Ant 1.0", "Bee 1.0"}));
  EXPECT_EQ(column(folder, "SELECT pkg_name || ' ' || current_status FROM journal ORDER BY rowid"),
            (std::vector<std::string>{"Bee success", "Ant success", "Bee fail"}));
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Bee"), before);
  EXPECT_EQ(kpstest::readFile(folder + "/Contents/Ant/payload.txt"), "Ant 1.0");
  const std::string xml = installStatusXml();
  // The result names the package that failed, by its installation file, so that a client can tell
  // it from Ant, which belongs to the same set and went in.
  EXPECT_NE(xml.find("<param name=\"SUB_ERROR_COMPONENT\">Bee.kpsx</param>"), std::string::npos)
      << xml;
  EXPECT_NE(xml.find("<param name=\"SUB_ERROR_CODE\">46</param>"), std::string::npos) << xml;
  // The old version was taken down for the upgrade and brought back up after the failure.
  EXPECT_EQ(kpstest::readFile(modifierLog_),
            "Bee1.0 install \nBee1.0 uninstall --update=true\nBee1.0 install --update=true\n");
}

TEST_F(InstallWorkflowTest, ChangedSignedByteStopsEverythingFirst) {
  const std::string folder = root_ / "/sets/main";
  SetUnderTest set(folder);
  set.add(build(describe("Ant", "1.0")));
  const BuiltPackage bee = build(describe("Bee", "1.0"));
  // The byte is changed after the package was signed, so the signature no longer fits the asset.
  // Ant, which comes first in the set, is left intact on purpose for the checks below.
  ASSERT_TRUE(PackageBuilder::flipByte(bee.assetPaths[0], 30));
  set.add(bee);
  // Listed after the set has been created and filled, so that kps.db and whatever else the setup
  // puts into the folder do not show up as a change.
  const std::vector<std::string> before = kpstest::treeListing(folder);
  EXPECT_EQ(KPS_STATUS_SIGNATURE_VALIDATION_FAILED, kpstest::install({&set}));
  EXPECT_EQ(kpstest::treeListing(folder), before);
  // Not even Ant has a journal row: the signatures of the whole set are checked before the first
  // package is started, unlike an extraction error, which stops only after the earlier packages
  // are in.
  EXPECT_EQ(column(folder, "SELECT count(*) FROM journal"), std::vector<std::string>{"0"});
  EXPECT_NE(kpstest::libraryLog(root_).find("Velmo Pristine Validation FAILED for package: '" +
                                            bee.kpsxPath + "'"),
            std::string::npos);
}

// A journal write that fails (a nearly full disk, here a trigger of the database refusing it):
// without its "try" row, or without the record of the backup it is about to make, a package
// stops before anything of it or of the installed version is touched; the next run installs it.
TEST_F(InstallWorkflowTest, PackageWhoseJournalRowsCannotBeWrittenChangesNothing) {
  struct Case {
    const char* label;
    // SQL text that is pasted into the trigger's WHEN clause. NEW is the row about to be inserted,
    // so each case refuses exactly one kind of row and lets the other journal writes through.
    const char* refused;  // the rows the trigger refuses
    bool upgrade;
  };
  static const Case kCases[] = {
      {"the try row of a new package", "NEW.current_status = 'try' AND NEW.action = 'NewInstall'",
       false},
      {"the try row of an upgrade", "NEW.current_status = 'try' AND NEW.action = 'Upgrade'", true},
      {"the record of the upgrade's backup", "NEW.pkg_type = 'backup'", true},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string folder = root_ / ("/sets/journal" + std::to_string(n++));
    // A new package needs something else installed beforehand, so that the Contents folder and the
    // journal exist and there is something that must stay unchanged.
    if (c.upgrade) {
      preinstall(folder, describe("Pkg", "1.0"));
    } else {
      preinstall(folder, describe("Other", "1.0"));
    }
    const std::vector<std::string> before = kpstest::treeListing(folder + "/Contents");
    const std::vector<std::string> journalBefore =
        column(folder, "SELECT current_status FROM journal ORDER BY rowid");
    {
      kpstest::RawDb raw(folder + "/kps.db");
      // RAISE(FAIL) makes the INSERT end with an error, as a full disk would. The trigger covers
      // inserts only, so updating a row that is already there still works, and a "try" row written
      // before the refused one can be given its final status.
      raw.mustExec(std::string("CREATE TRIGGER full_disk BEFORE INSERT ON journal WHEN ") +
                   c.refused + " BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
    }
    const BuiltPackage pkg2 = build(describe("Pkg", "2.0"), std::to_string(n));
    {
      // The block ends this set's life before the folder is examined and before the trigger is
      // dropped for the second attempt.
      SetUnderTest set(folder);
      set.add(pkg2);
      EXPECT_EQ(KPS_STATUS_ERROR, kpstest::install({&set}));
    }
    EXPECT_EQ(kpstest::treeListing(folder + "/Contents"), before);
    EXPECT_EQ(kpstest::rowVersion(folder, "Pkg"), c.upgrade ? "1.0" : "");
    EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});
    const std::vector<std::string> journal =
        column(folder, "SELECT current_status FROM journal ORDER BY rowid");
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "try"), 0);
    // In the backup case the "try" row itself gets in and only the next insert is refused, so one
    // more row than before is allowed. It must have been closed, though, which is why no "try" may
    // remain.
    EXPECT_LE(journal.size(), journalBefore.size() + 1);

    {
      kpstest::RawDb raw(folder + "/kps.db");
      raw.mustExec("DROP TRIGGER full_disk");
    }
    // The very same built package is offered again, which shows that the refused attempt left
    // nothing behind that would get in the way of the next run.
    SetUnderTest set(folder);
    set.add(pkg2);
    EXPECT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    EXPECT_EQ(kpstest::readFile(folder + "/Contents/Pkg/payload.txt"), "Pkg 2.0");
    EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});
  }
}

// The backup of an upgrade is deleted from the set's folder down: a folder on the way swapped for
// a link (to another place holding the same names) just before the deletion keeps the deletion
// from passing it; the installation itself is done and the other place untouched.
TEST_F(InstallWorkflowTest, BackupDeletionNeverFollowsALinkSwappedIntoThePath) {
  class SwapBeforeRemoval : public kpstest::FaultyEnv {
   public:
    SwapBeforeRemoval(std::string contents, std::string outside)
        : contents_(std::move(contents)), outside_(std::move(outside)) {}
    // The workflow deletes the backup through this call, which makes it the last moment at which
    // the path can still be changed. Afterwards the real deletion runs with the arguments it was
    // given, so the result shows how it deals with the swapped folder.
    int removeTreeBelow(const std::string& base, const std::string& path) override {
      // Only the first deletion of a backup triggers the swap. A second one would rename the link
      // itself instead of the real folder.
      if (!swapped_ && path.find("_bkp") != std::string::npos) {
        swapped_ = true;
        std::filesystem::rename(contents_, contents_ + ".real");
        std::filesystem::create_directory_symlink(outside_, contents_);
      }
      return kpstest::FaultyEnv::removeTreeBelow(base, path);
    }
    bool swapped_ = false;

   private:
    const std::string contents_;
    const std::string outside_;
  };
  const std::string folder = root_ / "/sets/main";
  const std::string outside = root_ / "/outside/Contents";
  preinstall(folder, describe("Pkg", "1.0"));
  // The other place must hold the name that the backup will get, Pkg_bkp1. If the names differed,
  // a deletion that followed the link would find nothing to delete and the test would pass for the
  // wrong reason.
  kpstest::writeFile(outside + "/Pkg_bkp1/payload.txt", "someone else's");
  SwapBeforeRemoval env(folder + "/Contents", outside);
  SetUnderTest set(folder);
  set.add(build(describe("Pkg", "2.0")));
  std::vector<KPSLibraryRef*> refs = {set.ref(), nullptr};
  std::uint64_t counter = 0;
  // The workflow is called directly here so that the test can pass its own environment. The list
  // of references ends with a null pointer.
  EXPECT_EQ(KPS_STATUS_SUCCESS, installPackages(refs.data(), nullptr, &counter, nullptr, env));
  // Without this check the test would also pass if the deletion no longer went through
  // removeTreeBelow and the swap never took place.
  EXPECT_TRUE(env.swapped_);
  EXPECT_EQ(kpstest::readFile(outside + "/Pkg_bkp1/payload.txt"), "someone else's");
  // The real folder now has the name Contents.real. It holds the new version and also the old one
  // in its backup, because the deletion could not reach it; a leftover backup does not turn a
  // finished install into a failure.
  EXPECT_EQ(kpstest::readFile(folder + "/Contents.real/Pkg/payload.txt"), "Pkg 2.0");
  EXPECT_EQ(kpstest::readFile(folder + "/Contents.real/Pkg_bkp1/payload.txt"), "Pkg 1.0");
}

TEST_F(InstallWorkflowTest, TooLittleSpaceInstallsNothing) {
  SetUnderTest first(root_ / "/sets/first");
  SetUnderTest second(root_ / "/sets/second");
  PackageDescription big = describe("Big", "1.0");
  big.variants = {kpstest::makeVariant("Big")};
  // The size declared by the variant is what counts, not the few bytes that the package really
  // holds, so a large need can be set up with a small payload.
  big.variants[0].assetsSize = "2047";
  first.add(build(describe("Ant", "1.0")));
  second.add(build(big));
  // Enough for the first set, too little for the second.
  ::setenv("KPS_FREE_BYTES", "100", 1);
  std::uint64_t required = 0;
  EXPECT_EQ(KPS_STATUS_NOT_ENOUGH_DISK_SPACE,
            kpstest::install({&first, &second}, nullptr, &required));
  // Ant: 10 + 7 bytes, 1.1 times, is already counted.
  EXPECT_EQ(required, 18u);
  // The second set's need is worked out and stored in the set, but is not added to the required
  // total, which still shows only the first set's share.
  EXPECT_EQ(second.set().totalBytes, 2047u);
  // The first set would have fitted into the 100 free bytes. Nothing of it is placed all the same,
  // because the space for all sets is checked before the first one is started.
  EXPECT_FALSE(std::filesystem::exists(first.folder() + "/Contents"));
  EXPECT_EQ(column(first.folder(), "SELECT count(*) FROM journal"), std::vector<std::string>{"0"});
  ::setenv("KPS_FREE_BYTES", "2251", 1);
  // Free space that equals the need is enough: 2047 + 204.7 gives 2251.7, cut to 2251, which is
  // exactly what the variable above offers.
  std::uint64_t alone = 0;
  EXPECT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&second}, nullptr, &alone));
  EXPECT_EQ(alone, 2251u);  // 2047 bytes and a tenth, truncated
}

TEST_F(InstallWorkflowTest, FailingInstallModifierLeavesNothingRecordedAndTheOldContentBack) {
  const std::string folder = root_ / "/sets/main";
  // A folder that was there before, with no package recorded in it.
  kpstest::writeFile(folder + "/Contents/Pkg/notes.txt", "kept");
  const std::vector<std::string> before = kpstest::treeListing(folder + "/Contents/Pkg");
  // Described without the recording modifiers, since the failing script below takes the same path
  // hooks/install.sh and the payload should hold that path only once.
  PackageDescription d = describe("Pkg", "1.0");
  d.files.push_back(kpstest::recordingScript("hooks/install.sh", modifierLog_, "install", 3));
  d.installModifier.executablePath = "hooks/install.sh";
  SetUnderTest set(folder);
  set.add(build(d));
  EXPECT_EQ(KPS_STATUS_ERROR, kpstest::install({&set}));
  // A failed modifier run with the caller's rights is started once more before it counts.
  EXPECT_EQ(kpstest::readFile(modifierLog_), "install \ninstall \n");
  EXPECT_EQ(column(folder, "SELECT count(*) FROM package_installation_info"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(column(folder, "SELECT current_status FROM journal"), std::vector<std::string>{"fail"});
  // The folder belonged to no recorded package, yet its content is put back like that of an
  // installed version. Placing the payload must therefore move an existing folder aside whether or
  // not a row refers to it.
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Pkg"), before);
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/Contents")) {
    EXPECT_EQ(entry.path().filename().string(), "Pkg");  // no backup left behind
  }
}

TEST_F(InstallWorkflowTest, MissingInstallationFileBesideThePayloadFailsThePackage) {
  const std::string folder = root_ / "/sets/main";
  PackageDescription d = describe("Pkg", "1.0");
  // The payload holds a folder where the installation file's copy must go.
  d.files.push_back({PackageEntry::Kind::kFile, "Pkg.kpsx/inside.txt", "x", 0});
  SetUnderTest set(folder);
  set.add(build(d));
  // By this time the payload has already been unpacked. The error in this late step has to take
  // the whole package folder out again and leave no row for it.
  EXPECT_EQ(KPS_STATUS_COPY_FAILED, kpstest::install({&set}));
  EXPECT_FALSE(std::filesystem::exists(folder + "/Contents/Pkg"));
  EXPECT_EQ(column(folder, "SELECT count(*) FROM package_installation_info"),
            std::vector<std::string>{"0"});
}

TEST_F(InstallWorkflowTest, CancelDuringExtractionIsNotRetriedAndProgressStaysWithinBounds) {
  const std::string folder = root_ / "/sets/main";
  SetUnderTest set(folder);
  PackageDescription d = describe("Pkg", "1.0");
  // The large entry makes the extraction long enough to matter, and the cancel is given at its
  // first report, well before the package could be complete.
  d.files.push_back({PackageEntry::Kind::kFile, "big.bin", std::string(200000, 'b'), 0});
  set.add(build(d));
  gSeen.answer = KPS_PROGRESS_ANSWER_CANCEL;
  EXPECT_EQ(KPS_STATUS_CANCELLED, kpstest::install({&set}, watch));
  EXPECT_EQ(gSeen.installedRefsDuringExtraction.size(), 1u);  // asked once, not per attempt
  EXPECT_EQ(kpstest::libraryLog(root_).find("Unzip Failed even after Max retry"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(folder + "/Contents/Pkg"));

  // A damaged archive is tried three times; the progress restarts with each attempt.
  SetUnderTest again(root_ / "/sets/again");
  PackageDescription bad = describe("Bad", "1.0");
  bad.files.push_back({PackageEntry::Kind::kFile, "big.bin", std::string(200000, 'c'), 0});
  // The damaged entry comes last, so that each attempt first works through the large file and
  // reports progress for it. If the bytes of the three attempts were simply added up, the
  // percentages would pass 100.
  bad.files.push_back({PackageEntry::Kind::kFile, "last.txt", "the last entry", 0});
  BuiltPackage built;
  ASSERT_TRUE(PackageBuilder::write(bad, pkgs_ + "/bad", built, kpstest::Signing::kNone));
  ASSERT_TRUE(kpstest::ZipBuilder::corruptData(built.assetPaths[0], "the last entry"));
  ASSERT_TRUE(PackageBuilder::sign(built.kpsxPath, built.assetPaths[0], built.signaturePaths[0],
                                   kpstest::Signing::kDevelopmentKey));
  again.add(built);
  // This also sets the answer back to 0. With the cancel still in place the second install would
  // stop at its first report and never get to the retries.
  gSeen = Seen();
  EXPECT_EQ(KPS_STATUS_ASSETS_NOT_EXTRACTED, kpstest::install({&again}, watch));
  EXPECT_LE(gSeen.maxPercent, 100.0f);
  EXPECT_LE(gSeen.maxItemPercent, 100.0f);
  EXPECT_NE(kpstest::libraryLog(root_).find("Unzip Failed even after Max retry attempt 3"),
            std::string::npos);
}

TEST_F(InstallWorkflowTest, LocationsOutsideTheSetAreRefusedWithNothingOutsideTouched) {
  const std::string folder = root_ / "/sets/main";
  kpstest::writeFile(root_ / "/sets/x/victim.txt", "victim");
  kpstest::writeFile(root_ / "/sets/victim2/data.txt", "data");
  // Covers the two victim files and is taken before any of the set folders below exist.
  const std::vector<std::string> outside = kpstest::treeListing(root_ / "/sets");
  struct Case {
    const char* label;
    const char* location;
    const char* installedLocation;  // a kps.db row of an installed older version, or null
  };
  static const Case kCases[] = {
      {"empty", "", nullptr},
      {"root of the set", "/", nullptr},
      {"parent", "../x", nullptr},
      {"the set's database", "kps.db", nullptr},
      {"row of the installed version", "Contents/Pkg", "../victim2"},
      // The engine's own names, in any case and on any component.
      {"the uninstall's backup root", "kps_bkp", nullptr},
      {"the sync's step file", ".kps_sync_steps", nullptr},
      {"the database in capitals", "KPS.db", nullptr},
      {"the database's write-ahead log", "kps.db-wal", nullptr},
      {"a numbered backup", "Contents/Help_bkp1", nullptr},
      {"a hidden backup on the way", "Contents/.Pkg_BKP2/Pkg", nullptr},
      {"a writer lock", "Contents/.kps-lock", nullptr},
      {"a folder recovery set aside", "Contents/.Pkg_interrupted1", nullptr},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string setFolder = folder + std::to_string(n++);
    // Here the offered location is harmless and the stored row is the one that leads out. Creating
    // the set first provides the kps.db into which the row is inserted. From /sets/main4 the
    // location "../victim2" resolves to /sets/victim2, whose data must survive the upgrade's
    // handling of the old version.
    if (c.installedLocation != nullptr) {
      SetUnderTest seed(setFolder);
      kpstest::RawDb raw(setFolder + "/kps.db");
      raw.mustExec(std::string("INSERT INTO package_installation_info (packageid, name, version, "
                               "target_location) VALUES ('old-id', 'Pkg', '0.5', '") +
                   c.installedLocation + "')");
      kpstest::makeFolders(setFolder + "/Contents/Pkg");
    }
    SetUnderTest set(setFolder);
    PackageInstallationInfo* p = set.add(build(describe("Pkg", "1.0"), std::to_string(n)));
    p->targetLocation = c.location;  // as a reader that checks nothing would leave it
    const std::vector<std::string> inside = kpstest::treeListing(setFolder);
    const std::size_t logBefore = kpstest::libraryLog(root_).size();
    EXPECT_NE(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    const std::string log = kpstest::libraryLog(root_).substr(logBefore);
    // An install can fail for many reasons. Asking for this word in the part of the log written by
    // this run makes sure that it was turned down because of the location.
    EXPECT_TRUE(log.find("refused") != std::string::npos) << log;
    EXPECT_EQ(kpstest::treeListing(setFolder).size(), inside.size());
    EXPECT_TRUE(std::filesystem::exists(setFolder + "/kps.db"));
    EXPECT_EQ(column(setFolder,
                     "SELECT count(*) FROM package_installation_info WHERE "
                     "version = '1.0'"),
              std::vector<std::string>{"0"});
  }
  // The loop above has added its own set folders beside the victims, so the listings cannot be
  // equal. Instead, each line from before must still be present.
  for (const std::string& line : outside) {
    const auto now = kpstest::treeListing(root_ / "/sets");
    EXPECT_NE(std::find(now.begin(), now.end(), line), now.end()) << line;
  }
}

TEST_F(InstallWorkflowTest, DiskImageAssetInstallsThroughTheImageTool) {
  // Building the image needs an external tool. Where it is missing the case is skipped and not
  // failed.
  if (!PackageBuilder::canMakeDiskImages()) GTEST_SKIP() << "xorriso is not installed";
  const std::string folder = root_ / "/sets/main";
  SetUnderTest set(folder);
  PackageDescription d = describe("Img", "1.0");
  d.variants = {kpstest::makeVariant("Img", "", "", "dmg")};
  set.add(build(d));
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  EXPECT_EQ(kpstest::readFile(folder + "/Contents/Img/payload.txt"), "Img 1.0");
  EXPECT_TRUE(std::filesystem::exists(folder + "/Contents/Img/Img.kpsx"));
  // The private mount point is gone again.
  std::error_code ec;
  // With an error code argument, is_empty returns false if the folder cannot be read. The check
  // therefore demands that the folder exists and has no entries, not merely that no mount point is
  // found.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "/tmp/kps-mounts", ec));

  // A client's cancel during the copy is reported as a cancel.
  SetUnderTest again(root_ / "/sets/again");
  PackageDescription other = describe("Other", "1.0");
  other.variants = {kpstest::makeVariant("Other", "", "", "dmg")};
  again.add(build(other));
  gSeen = Seen();
  gSeen.answer = KPS_PROGRESS_ANSWER_CANCEL;
  EXPECT_EQ(KPS_STATUS_CANCELLED, kpstest::install({&again}, watch));
  EXPECT_FALSE(std::filesystem::exists(again.folder() + "/Contents/Other"));
  // The cancelled copy has to detach the image and remove its mount point just as the finished one
  // did.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "/tmp/kps-mounts", ec));
}

// A zip archive and a disk image follow one rule: set-id bits are dropped (a root-owned 4755
// program would hand root to anyone), and a link to an absolute path or out of the package fails
// the package with nothing left of it.
TEST_F(InstallWorkflowTest, AssetsOfEitherKindDropSetIdBitsAndRefuseLinksLeavingThePackage) {
  struct Case {
    const char* label;
    // The one entry added to the ordinary payload. For a file the last field is the full mode, as
    // in 0104755: a regular file with the set-user-ID bit and 0755. For a link the third field is
    // its target.
    PackageEntry extra;
    KPSStatus status;
  } cases[] = {
      {"set-user-ID program",
       {PackageEntry::Kind::kFile, "bin/su", "#!/bin/sh\n", 0104755},
       KPS_STATUS_SUCCESS},
      {"set-group-ID program",
       {PackageEntry::Kind::kFile, "bin/sg", "#!/bin/sh\n", 0102755},
       KPS_STATUS_SUCCESS},
      {"link inside the package",
       {PackageEntry::Kind::kLink, "bin/up", "../payload.txt", 0},
       KPS_STATUS_SUCCESS},
      {"link to an absolute path",
       {PackageEntry::Kind::kLink, "bin/passwd", "/etc/passwd", 0},
       KPS_STATUS_ASSETS_NOT_EXTRACTED},
      {"link climbing out",
       {PackageEntry::Kind::kLink, "bin/out", "../../../../outside", 0},
       KPS_STATUS_ASSETS_NOT_EXTRACTED},
  };
  int n = 0;
  for (const char* type : {"zip", "dmg"}) {
    // A missing tool is reported as a failure here and not as a skip, since a skip would hide that
    // half of the rule went unchecked. The zip cases have run by then.
    if (std::string(type) == "dmg" && !PackageBuilder::canMakeDiskImages()) {
      ADD_FAILURE() << "xorriso is not installed: disk images are not checked";
      continue;
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + ": " + c.label);
      const std::string folder = root_ / ("/sets/" + std::to_string(n++));
      SetUnderTest set(folder);
      PackageDescription d = describe("Asset", "1.0");
      d.variants = {kpstest::makeVariant("Asset", "", "", type)};
      d.files.push_back(c.extra);
      set.add(build(d, "-" + std::to_string(n)));
      EXPECT_EQ(c.status, kpstest::install({&set}));
      // The climbing link shows why the depth matters: from Contents/Asset/bin, four steps up pass
      // Asset, Contents and the set's folder and end in the folder that holds the sets.
      // "../payload.txt" goes up only one step and stays inside.
      const std::string placed = folder + "/Contents/Asset/" + c.extra.path;
      if (c.status != KPS_STATUS_SUCCESS) {
        EXPECT_FALSE(std::filesystem::exists(folder + "/Contents/Asset"));
        continue;
      }
      EXPECT_EQ(kpstest::readFile(folder + "/Contents/Asset/payload.txt"), "Asset 1.0");
      struct stat info {};
      // lstat looks at the entry itself. stat would follow the link and describe payload.txt
      // instead.
      ASSERT_EQ(0, ::lstat(placed.c_str(), &info));
      if (c.extra.kind == PackageEntry::Kind::kLink) {
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_EQ(std::filesystem::read_symlink(placed).string(), c.extra.data);
      } else {
        // For 0104755 the mask picks out 04000 before the install and must give 0 after it. The
        // next check makes sure that only these bits went and the execute bits stayed.
        EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << std::oct << info.st_mode;
        EXPECT_EQ(info.st_mode & 0111, 0111u) << "the program stays runnable";
      }
      struct stat top {};
      ASSERT_EQ(0, ::lstat((folder + "/Contents/Asset").c_str(), &top));
      // The package folder itself is checked as well: its mode must come out as 0755 for both
      // kinds of asset, whatever the archive or the image carries for its top folder.
      EXPECT_EQ(top.st_mode & 0777, 0755u) << std::oct << top.st_mode;
    }
  }
}

TEST_F(InstallWorkflowTest, ImageAttachedElsewhereOrAPlantedMountFolderIsNotUsed) {
  if (!PackageBuilder::canMakeDiskImages()) GTEST_SKIP() << "xorriso is not installed";
  PackageDescription d = describe("Img", "1.0");
  d.variants = {kpstest::makeVariant("Img", "", "", "dmg")};
  const BuiltPackage built = build(d);
  // Someone attached the very image at a place of their own.
  const std::string foreign = root_ / "/Volumes/foreign";
  std::int64_t status = -1;
  platform::StartResult started;
  // The return value says whether the tool could be run, while status holds its exit code. Both
  // are checked, because without a real foreign mount the refusal below would prove nothing.
  ASSERT_TRUE(platform::runProcess(platform::resolveTool("/usr/bin/hdiutil"),
                                   {"attach", built.assetPaths[0], "-mountpoint", foreign}, status,
                                   nullptr, started));
  ASSERT_EQ(status, 0);
  {
    SetUnderTest set(root_ / "/sets/one");
    set.add(built);
    // An image that is already attached must not be read from where it is mounted, since the
    // content there is not under the workflow's control. The package fails instead.
    EXPECT_EQ(KPS_STATUS_ASSETS_NOT_EXTRACTED, kpstest::install({&set}));
    EXPECT_FALSE(std::filesystem::exists(set.folder() + "/Contents/Img"));
    EXPECT_NE(kpstest::libraryLog(root_).find("Error Failed to mount the package dmg."),
              std::string::npos);
  }
  // Detached first, so that the second part can fail only because of the mount folder and not
  // because the image is still in use.
  ASSERT_TRUE(platform::runProcess(platform::resolveTool("/usr/bin/hdiutil"), {"detach", foreign},
                                   status, nullptr, started));
  // A mount-point folder that others may write is refused.
  std::filesystem::remove_all(root_ / "/tmp/kps-mounts");
  // The mode is set with chmod after the folder has been made, because the umask does not affect
  // chmod. Write permission for others is then certain to be there.
  kpstest::makeFolders(root_ / "/tmp/kps-mounts");
  ::chmod((root_ / "/tmp/kps-mounts").c_str(), 0777);
  SetUnderTest set(root_ / "/sets/two");
  set.add(built);
  EXPECT_EQ(KPS_STATUS_ASSETS_NOT_EXTRACTED, kpstest::install({&set}));
  EXPECT_NE(kpstest::libraryLog(root_).find("is not a private folder of this process"),
            std::string::npos);
}

// The pipes of the reader below: the workflow tells it to start once its rows are written (the
// journal's "try" row is in by then: a reader from the start would refuse that write instead).
int gReaderGo[2] = {-1, -1};
// The reader writes one byte to the second end when its transaction is open, or when opening
// failed, and the hook waits for it at the first end.
int gReaderReady[2] = {-1, -1};
bool gReaderStarted = false;
// Called at the workflow's crash points. It acts only at the one after the rows are written, and
// blocks there until the reader has answered, so the workflow cannot go on to its commit before
// the read lock is held.
void startReaderAfterRows(const char* point, const std::string&) {
  // The point may be passed more than once; the reader waits for just one byte, so a second round
  // would wait for an answer that does not come.
  if (std::strcmp(point, kCrashAfterRows) != 0 || gReaderStarted) return;
  gReaderStarted = true;
  const char go = 'g';
  (void)!::write(gReaderGo[1], &go, 1);
  char ok = 0;
  (void)!::read(gReaderReady[0], &ok, 1);
}

TEST_F(InstallWorkflowTest, CommitRefusedByAReaderInAnotherProcessPutsTheOldFilesBack) {
  const kpstest::ShortSqliteWaits fast;
  const std::string folder = root_ / "/sets/main";
  preinstall(folder, describe("Pkg", "1.0"));
  const std::vector<std::string> before = kpstest::treeListing(folder + "/Contents/Pkg");
  // A second process keeps a read transaction open on the set's kps.db, so the commit cannot
  // get its exclusive lock.
  int release[2];
  // The pipes must exist before the fork, so that both processes hold the same ones.
  ASSERT_EQ(::pipe(gReaderGo), 0);
  ASSERT_EQ(::pipe(gReaderReady), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t reader = ::fork();
  if (reader == 0) {
    char go = 0;
    (void)!::read(gReaderGo[0], &go, 1);
    sqlite3* db = nullptr;
    // The answer is sent even if the database could not be opened, so that the hook does not wait
    // for ever.
    char ok = 'n';
    // BEGIN alone takes no lock in SQLite; the SELECT after it takes the shared lock, and because
    // the transaction is left open the lock stays until the process ends.
    if (sqlite3_open_v2((folder + "/kps.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK &&
        sqlite3_exec(db, "BEGIN; SELECT count(*) FROM package_installation_info;", nullptr, nullptr,
                     nullptr) == SQLITE_OK) {
      ok = 'y';
    }
    (void)!::write(gReaderReady[1], &ok, 1);
    // Keeps the transaction open until the install has returned. The child then leaves through
    // _exit, so that it does not run the exit handlers and flush the buffers it inherited from the
    // test program.
    char done = 0;
    (void)!::read(release[0], &done, 1);
    ::_exit(0);
  }
  SetUnderTest set(folder);
  set.add(build(describe("Pkg", "2.0")));
  gReaderStarted = false;
  setCrashPointHook(startReaderAfterRows);
  const KPSStatus status = kpstest::install({&set});
  // The hook is global. It is removed right after the install so that no later install calls into
  // pipes that are closed by then.
  setCrashPointHook(nullptr);
  const char done = 'x';
  (void)!::write(release[1], &done, 1);
  ::close(gReaderGo[1]);  // a reader never started ends at once
  int exitStatus = 0;
  ::waitpid(reader, &exitStatus, 0);
  // Shows that the commit was really attempted against an open reader. Without it, an install that
  // failed earlier would satisfy the checks that follow.
  EXPECT_TRUE(gReaderStarted);
  for (int fd : {gReaderGo[0], gReaderReady[0], gReaderReady[1], release[0], release[1]}) {
    ::close(fd);
  }
  gReaderGo[0] = gReaderGo[1] = gReaderReady[0] = gReaderReady[1] = -1;
  EXPECT_EQ(KPS_STATUS_ERROR, status);
  EXPECT_EQ(column(folder, "SELECT version FROM package_installation_info"),
            std::vector<std::string>{"1.0"});
  // The new files were already in place when the commit was refused. With the row back at 1.0 the
  // files have to go back too, and the backup is used up in doing so.
  EXPECT_EQ(kpstest::treeListing(folder + "/Contents/Pkg"), before);
  EXPECT_NE(kpstest::libraryLog(root_).find("ERROR in Committing transaction InsertRecord."),
            std::string::npos);
  EXPECT_EQ(kpstest::backupNames(folder + "/Contents"), std::vector<std::string>{});
}

TEST_F(InstallWorkflowTest, EveryFailedOperationLeavesRowsAndFilesInAgreement) {
  // The same upgrade and new install, with each file, process and disk-space operation failed in
  // turn: a package's rows say the new version exactly when its new files are in place.
  const std::string pristine = root_ / "/pristine";
  preinstall(pristine, describe("Ant", "1.0"));
  const BuiltPackage ant = build(describe("Ant", "2.0"));
  const BuiltPackage bee = build(describe("Bee", "1.0"));
  static const kpstest::EnvCall kKinds[] = {
      kpstest::EnvCall::kStat,         kpstest::EnvCall::kMakeFolder,
      kpstest::EnvCall::kRename,       kpstest::EnvCall::kRenameNoReplace,
      kpstest::EnvCall::kRemove,       kpstest::EnvCall::kRemoveTree,
      kpstest::EnvCall::kOpenNoFollow, kpstest::EnvCall::kChangeMode,
      kpstest::EnvCall::kStartProcess, kpstest::EnvCall::kPollExit,
      kpstest::EnvCall::kFreeBytes};
  int failedRuns = 0;
  int run = 0;
  for (kpstest::EnvCall kind : kKinds) {
    // The first run fails the first call of this kind, the second run the second call, and so on.
    // The loop normally ends at the check at the bottom; 59 is only the upper limit.
    for (int nth = 1; nth < 60; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      // Each run starts from its own copy of the pristine set with Ant 1.0, so that the damage of
      // one run cannot influence the next.
      const std::string folder = root_ / ("/runs/" + std::to_string(run++));
      std::filesystem::create_directories(folder);
      std::filesystem::copy(pristine, folder, std::filesystem::copy_options::recursive);
      kpstest::FaultyEnv env;
      env.failNth(kind, nth);
      KPSStatus status = KPS_STATUS_ERROR;
      {
        SetUnderTest set(folder);
        set.add(ant);
        set.add(bee);
        std::vector<KPSLibraryRef*> refs = {set.ref(), nullptr};
        std::uint64_t counter = 0;
        status = installPackages(refs.data(), nullptr, &counter, nullptr, env);
      }
      // An empty string stands for "no row", which keeps it apart from any real version.
      const auto version = [&](const char* name) {
        const auto rows = column(folder, std::string("SELECT version FROM "
                                                     "package_installation_info WHERE name = '") +
                                             name + "'");
        return rows.empty() ? std::string() : rows[0];
      };
      const std::string antFiles = kpstest::readFile(folder + "/Contents/Ant/payload.txt");
      bool antBackedUp = false;
      for (const auto& e : std::filesystem::directory_iterator(folder + "/Contents")) {
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the name begins with Ant_bkp. The content is checked too, since a backup without the old
        // payload would be no way back.
        if (e.path().filename().string().rfind("Ant_bkp", 0) == 0 &&
            kpstest::readFile(e.path().string() + "/payload.txt") == "Ant 1.0") {
          antBackedUp = true;
        }
      }
      // If the row still says 1.0, the old files must be in place or at least whole in a backup.
      // The second form is needed because the failed operation may be the very rename that would
      // have brought them back.
      if (version("Ant") == "2.0") {
        EXPECT_EQ(antFiles, "Ant 2.0");
      } else {
        EXPECT_EQ(version("Ant"), "1.0");
        EXPECT_TRUE(antFiles == "Ant 1.0" || antBackedUp) << antFiles;
      }
      const bool beeRow = version("Bee") == "1.0";
      const bool beeFiles = kpstest::readFile(folder + "/Contents/Bee/payload.txt") == "Bee 1.0";
      if (beeRow) {
        EXPECT_TRUE(beeFiles);
      } else if (std::filesystem::exists(folder + "/Contents/Bee")) {
        // Only when taking the half-placed folder out failed as well, which is logged.
        EXPECT_NE(kpstest::libraryLog(root_).find("Error Failed to remove the Package copied"),
                  std::string::npos);
      }
      for (const std::string& journal : column(folder, "SELECT current_status FROM journal")) {
        // Whatever failed, the row must have been closed with a final status. A remaining "try"
        // would mark the run as interrupted.
        EXPECT_NE(journal, "try");
      }
      // A run can succeed although an operation failed in it, when that operation was not
      // essential. Success then has to mean that both packages are recorded in their new versions.
      if (status == KPS_STATUS_SUCCESS) {
        EXPECT_EQ(version("Ant"), "2.0");
        EXPECT_TRUE(beeRow);
      } else {
        ++failedRuns;
      }
      std::filesystem::remove_all(folder);
      // No failure was injected, so the workflow makes fewer than nth calls of this kind. That run
      // was an undisturbed one, and higher numbers would only repeat it.
      if (env.injected() == 0) break;
    }
  }
  // Guards the test itself: if the injected failures stopped reaching the workflow, each run would
  // succeed and the checks above would say little.
  EXPECT_GE(failedRuns, 5);
}

TEST_F(InstallWorkflowTest, ProcessesAreEndedOnlyForPackagesThatAreInstalled) {
  const std::string folder = root_ / "/sets/main";
  preinstall(folder, describe("Pkg", "2.0"));
  // A program of the installed package runs from its folder.
  const std::string program = folder + "/Contents/Pkg/Viewer";
  // A real program started from inside the package folder, so that the workflow can find the
  // process by its executable and its name, Viewer. It would run for 30 seconds if left alone.
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t viewer = ::fork();
  if (viewer == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string exe;
  // Between fork and exec the child still shows the test program as its executable. Installing in
  // that window could miss the process, so the loop waits up to 2000 times one millisecond until
  // the link names Viewer.
  for (int i = 0; i < 2000 && exe != program; ++i) {
    char buffer[4096] = {};
    // readlink does not end the text with a zero byte, so the returned length is used, and a
    // failure counts as an empty path.
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(viewer) + "/exe").c_str(), buffer, sizeof buffer - 1);
    exe = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
    if (exe != program) ::usleep(1000);
  }
  ASSERT_EQ(exe, program);
  // The order is essential: the skipped 1.5 must come first, while the process is still there to
  // be spared, because 3.0 ends it.
  for (const char* version : {"1.5", "3.0"}) {
    SCOPED_TRACE(version);
    PackageDescription d = describe("Pkg", version);
    d.variants = {kpstest::makeVariant("Pkg")};
    d.variants[0].appsToBeTerminated = {"Viewer"};
    SetUnderTest set(folder);
    set.add(build(d));
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
    int status = 0;
    if (std::string(version) == "1.5") {
      // An older package is skipped: nothing of it counts, nothing is ended.
      EXPECT_EQ(set.set().processedAssetBytes, 0u);
      // With WNOHANG a result of 0 means that the child exists and has not ended.
      EXPECT_EQ(::waitpid(viewer, &status, WNOHANG), 0);
    } else {
      // "Pkg 3.0" has 7 bytes and bin/tool has 10. The wait that follows may block, as the process
      // is expected to have been killed, and it also reaps the child.
      EXPECT_EQ(set.set().processedAssetBytes, 17u);
      ASSERT_EQ(::waitpid(viewer, &status, 0), viewer);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
  }
  EXPECT_NE(kpstest::libraryLog(root_).find("Process Viewer killed"), std::string::npos);
}

int gIpcReports = 0;
// Counts only the announcement phase and answers 0, so the install carries on as it would without
// a callback.
int countIpcReports(KPSProgressInfo* info) {
  if (info->phase == static_cast<std::uint32_t>(ProgressPhase::BeforeIpcPackage)) ++gIpcReports;
  return 0;
}

TEST_F(InstallWorkflowTest, IpcPackageIsAnnouncedOnceBeforeItIsPlaced) {
  SetUnderTest set(root_ / "/sets/main");
  // The name is what singles this package out. The second one goes through the same install
  // without an announcement, so two packages give a count of 1.
  set.add(build(describe("IPC", "1.0")));
  set.add(build(describe("Other", "1.0")));
  gIpcReports = 0;
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}, countIpcReports));
  EXPECT_EQ(gIpcReports, 1);
}

TEST_F(InstallWorkflowTest, LocksOfEachSetAreReleasedAfterIt) {
  SetUnderTest set(KPS_PATH_TYPE_VCA);
  set.add(build(describe("Pkg", "1.0")));
  // Two different locks are taken, so that the test can tell releasing the set's own lock from
  // releasing the whole list.
  std::vector<InstallLockEntry> locks(2);
  ASSERT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&locks[0], kLockTypeVQL, nullptr, false));
  ASSERT_EQ(KPS_STATUS_SUCCESS, acquireInstallationLock(&locks[1], kLockTypeVCA, nullptr, false));
  // The set's reference is the desktop application's: its lock goes, the other stays.
  ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}, nullptr, nullptr, &locks));
  EXPECT_NE(locks[0].lock, nullptr);
  EXPECT_EQ(locks[1].lock, nullptr);
  // The install left this lock to its owner, so the test has to release it itself.
  releaseInstallationLockEntry(&locks[0]);
  // Nothing to install in an empty list; the counter stays as it was.
  std::vector<KPSLibraryRef*> none = {nullptr};
  std::uint64_t counter = 7;
  EXPECT_EQ(KPS_STATUS_SUCCESS, installPackages(none.data(), nullptr, &counter, nullptr));
  EXPECT_EQ(counter, 7u);
  // The missing counter is an error even though there is nothing to install.
  EXPECT_EQ(KPS_STATUS_INVALID_ARGUMENTS, installPackages(none.data(), nullptr, nullptr, nullptr));
  // A reference that was never created is refused first, even without a counter.
  KPSLibraryRef stray;
  // The stray reference stands after a valid one, so the whole list has to be looked through
  // before anything is done with the first.
  std::vector<KPSLibraryRef*> strays = {set.ref(), &stray, nullptr};
  EXPECT_EQ(KPS_STATUS_INVALID_LIBRARY_REF,
            installPackages(strays.data(), nullptr, nullptr, nullptr));
}

}  // namespace
}  // namespace kps
