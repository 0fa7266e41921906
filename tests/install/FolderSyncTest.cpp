// The sync between package-database folders in a temporary root: both folders made by the
// install workflow from packages of the package builder (real kps.db files, zip assets,
// signatures), modifier scripts run as child processes that record what they saw.

#include "install/FolderSync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "framework/util/FileUtils.h"
#include "install/Modifiers.h"
#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"

namespace kps {
namespace {

using kpstest::BuiltPackage;
using kpstest::PackageBuilder;
using kpstest::PackageDescription;
using kpstest::PackageEntry;
using kpstest::SetUnderTest;

// Runs syncFromPathToPath on two package folders under a temporary root and compares files,
// database rows, the journal and a modifier log with what they should be. Tests describe packages,
// install them into src_ or dst_, sometimes damage or edit a folder, then sync. Most take
// snapshots before the call, so a failed sync can be held to leaving the destination as it was.
// The modifiers append to one shared log_, which the tests that read it delete after the setup
// installs, so that only lines written by the sync remain.
class FolderSyncTest : public kpstest::RootTest {
 protected:
  // Only paths are formed here; neither src_ nor dst_ is created. Tests of a destination without a
  // database rely on that, and both being siblings under /sets lets one listing of /sets also show
  // leftovers beside the destination.
  void SetUp() override {
    kpstest::logAtInfo();
    pkgs_ = root_ / "/pkgs";
    log_ = root_ / "/modifier.log";
    src_ = root_ / "/sets/src";
    dst_ = root_ / "/sets/dst";
  }

  // A package whose modifiers record "<name><version> <kind> <payload they see>".
  PackageDescription describe(const std::string& name, const std::string& version,
                              bool withModifiers = true) {
    PackageDescription d = kpstest::simplePackage(name, version, name + " " + version);
    // A version other than 1.0 declares that it replaces 1.0 of the same name: "Bee" 2.0 gets the
    // old id "Bee-1.0-id". This also applies to versions below 1.0, which matters to tests that
    // use one.
    if (version != "1.0") d.oldPackageIds = {name + "-1.0-id"};
    if (!withModifiers) return d;
    for (const char* kind : {"install", "uninstall"}) {
      // The script finds payload.txt relative to its own location, so the logged text shows which
      // copy of the package it ran from. A run of Ant 1.0's install script beside its own payload
      // logs "Ant1.0 install Ant 1.0".
      d.files.push_back({PackageEntry::Kind::kFile, std::string("hooks/") + kind + ".sh",
                         "#!/bin/sh\necho \"" + name + version + " " + kind +
                             " $(cat \"$(dirname \"$0\")/../payload.txt\")\" >> '" + log_ + "'\n",
                         0100755});
    }
    d.installModifier.executablePath = "hooks/install.sh";
    d.uninstallModifier.executablePath = "hooks/uninstall.sh";
    return d;
  }
  // Works on its own copy of the description and gives it a single variant. The registration
  // carries the package's version, so the registration row left after a merge tells which package
  // it came from.
  PackageDescription withApplet(PackageDescription d, const std::string& applet) {
    kpstest::PackageVariant variant = kpstest::makeVariant(d.name);
    variant.registrations.push_back({applet, "plugin", d.version, "mod/" + applet, applet});
    d.variants = {variant};
    return d;
  }
  // The ASSERT macros return from this helper only, so after a fatal failure here the calling test
  // still goes on.
  void installInto(const std::string& folder, const std::vector<PackageDescription>& list) {
    SetUnderTest set(folder);
    for (const PackageDescription& d : list) {
      BuiltPackage built;
      // Cutting the root off the folder path keeps packages for different folders apart, such as
      // .../pkgs//sets/dst/Ant1.0 and .../pkgs//sets/src/Ant1.0. The folder must lie below the
      // root: substr throws if the path is shorter than the root's.
      ASSERT_TRUE(PackageBuilder::write(
          d, pkgs_ + "/" + folder.substr(root_.path().size()) + "/" + d.name + d.version, built));
      set.add(built);
    }
    ASSERT_EQ(KPS_STATUS_SUCCESS, kpstest::install({&set}));
  }
  std::vector<std::string> column(const std::string& folder, const std::string& sql) {
    return kpstest::dbColumn(folder, sql);
  }
  // Every row of the package tables, for "as it was" comparisons.
  std::vector<std::string> rows(const std::string& folder) {
    // The journal table is left out because a failed sync adds a row there even when the package
    // tables return to their old state. Sorting each query makes the result independent of the
    // order in which rows were inserted.
    std::vector<std::string> out;
    for (const char* sql :
         {"SELECT packageid||name||version||target_location FROM package_installation_info",
          "SELECT packageid||old_packageid FROM package_upgrade_info",
          "SELECT name||type||version||packageid FROM applet_registration_info",
          "SELECT name||packageid FROM applet_relationship_info"}) {
      for (const std::string& row : column(folder, std::string(sql) + " ORDER BY 1")) {
        out.push_back(row);
      }
    }
    return out;
  }
  // Each row becomes "action|status|info". The info text is "{ ", then each package followed by a
  // space, then " }", which is why expected values have two spaces before the closing brace and an
  // empty sync gives "{  }".
  std::vector<std::string> journal(const std::string& folder) {
    return column(
        folder, "SELECT action||'|'||current_status||'|'||info FROM journal WHERE pkg_name='sync'");
  }

  std::string pkgs_, log_, src_, dst_;
};

TEST_F(FolderSyncTest, MergeReplacesUpgradesAndSkipsReplacedPackages) {
  PackageDescription replacer = describe("Dee", "1.0", false);
  // Dee names Cee's id as one it replaces, so Cee 1.0 in the source counts as already superseded
  // in the destination and must not come back.
  replacer.oldPackageIds = {"Cee-1.0-id"};
  installInto(dst_, {withApplet(describe("Bee", "1.0"), "BeeApplet"), replacer});
  installInto(src_, {describe("Ant", "1.0", false), withApplet(describe("Bee", "2.0"), "BeeApplet"),
                     describe("Cee", "1.0", false)});
  ::unlink(log_.c_str());

  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));

  EXPECT_EQ(column(dst_, "SELECT name||' '||version FROM package_installation_info ORDER BY 1"),
            (std::vector<std::string>{"Ant 1.0", "Bee 2.0", "Dee 1.0"}));
  EXPECT_EQ(column(dst_, "SELECT name||' '||version||' '||packageid FROM applet_registration_info"),
            std::vector<std::string>{"BeeApplet 2.0 Bee-2.0-id"});
  EXPECT_EQ(kpstest::readFile(dst_ + "/Contents/Bee/payload.txt"), "Bee 2.0");
  EXPECT_EQ(kpstest::readFile(dst_ + "/Contents/Ant/payload.txt"), "Ant 1.0");
  EXPECT_FALSE(kpstest::readFile(dst_ + "/Contents/Dee/payload.txt").empty());
  struct stat info {};
  EXPECT_NE(0, ::lstat((dst_ + "/Contents/Cee").c_str(), &info));
  // Backups of replaced folders carry "_bkp" in their names; none may outlive a successful sync.
  for (const std::string& line : kpstest::treeListing(dst_)) {
    EXPECT_EQ(line.find("_bkp"), std::string::npos) << line;
  }
  // Only merged packages are listed, so the skipped Cee is missing from the info text.
  EXPECT_EQ(journal(dst_), std::vector<std::string>{
                               "Sync|success|{ (Ant, 1.0, Ant-1.0-id) (Bee, 2.0, Bee-2.0-id)  }"});
  // Old copy's uninstall modifier on the old files, then the copy, then the new install modifier.
  EXPECT_EQ(kpstest::readFile(log_), "Bee1.0 uninstall Bee 1.0\nBee2.0 install Bee 2.0\n");
}

TEST_F(FolderSyncTest, FailedSecondCopyPutsEverythingBack) {
  // Ant is merged before Bee fails, so the roll-back has a finished replacement to undo: new
  // files, new rows and modifiers that already ran.
  installInto(dst_, {describe("Ant", "1.0")});
  installInto(src_, {describe("Ant", "2.0"), describe("Bee", "1.0", false)});
  // The second package's copy fails: its folder is not a folder any more.
  ASSERT_EQ(
      0,
      ::system(
          ("rm -rf '" + src_ + "/Contents/Bee' && echo x > '" + src_ + "/Contents/Bee'").c_str()));
  const std::vector<std::string> before = kpstest::treeListing(dst_);
  const std::vector<std::string> rowsBefore = rows(dst_);
  ::unlink(log_.c_str());

  EXPECT_EQ(KPS_STATUS_COPY_FAILED, syncFromPathToPath(src_.c_str(), dst_.c_str()));

  std::vector<std::string> after = kpstest::treeListing(dst_);
  // kps.db itself changed (its journal row); everything else is byte for byte as before.
  auto withoutDb = [](std::vector<std::string> list) {
    // rfind with position 0 is a starts-with test, so it drops the database and also side files
    // whose names begin with it, such as kps.db-journal.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::string& l) { return l.rfind("/kps.db", 0) == 0; }),
               list.end());
    return list;
  };
  EXPECT_EQ(withoutDb(before), withoutDb(after));
  EXPECT_EQ(rowsBefore, rows(dst_));
  // The fail row survives although the package changes were undone, and it names Bee too, whose
  // copy never succeeded.
  EXPECT_EQ(journal(dst_), std::vector<std::string>{
                               "Sync|fail|{ (Ant, 2.0, Ant-2.0-id) (Bee, 1.0, Bee-1.0-id)  }"});
  // The restored package is registered again after its uninstall modifier ran.
  EXPECT_EQ(kpstest::readFile(log_),
            "Ant1.0 uninstall Ant 1.0\nAnt2.0 install Ant 2.0\nAnt1.0 install Ant 1.0\n");
}

// The folders a sync removes (the backups after its commit, the new folders of a roll-back) are
// removed from the destination down: its Contents folder swapped for a link (to another place
// holding the same names) during a removal keeps the removal from passing the link.
TEST_F(FolderSyncTest, RemovalsNeverFollowALinkSwappedIntoThePath) {
  // Performs the swap at the moment the sync asks for a removal, then puts the real Contents
  // folder back so the rest of the sync works on the true destination.
  class SwapDuringRemoval : public kpstest::FaultyEnv {
   public:
    SwapDuringRemoval(std::string contents, std::string outside, std::string name)
        : contents_(std::move(contents)), outside_(std::move(outside)), name_(std::move(name)) {}
    int removeTreeBelow(const std::string& base, const std::string& path) override {
      // Matching by prefix lets ".Ant_bkp" also catch numbered names such as ".Ant_bkp1". The swap
      // happens once; later removals go straight to the base class.
      if (swapped_ || path.rfind(contents_ + "/" + name_, 0) != 0) {
        return kpstest::FaultyEnv::removeTreeBelow(base, path);
      }
      swapped_ = true;
      // The real folder is moved aside first because the link needs its name. From here until the
      // swap is undone, the requested path leads through the link into the outside folder.
      std::filesystem::rename(contents_, contents_ + ".real");
      std::filesystem::create_directory_symlink(outside_, contents_);
      const int result = kpstest::FaultyEnv::removeTreeBelow(base, path);
      // std::filesystem::remove deletes the link itself and not its target, which frees the name
      // for the real folder.
      std::filesystem::remove(contents_);
      std::filesystem::rename(contents_ + ".real", contents_);
      return result;
    }
    bool swapped_ = false;

   private:
    const std::string contents_;
    const std::string outside_;
    const std::string name_;
  };
  struct Case {
    const char* name;
    bool failSecondCopy;  // the roll-back removes the new folder Contents/Ant
    const char* removed;  // the name below Contents whose removal gets the link
    KPSStatus status;
  };
  for (const Case& c : {Case{"backup after the commit", false, ".Ant_bkp", KPS_STATUS_SUCCESS},
                        Case{"new folder in a roll-back", true, "Ant", KPS_STATUS_COPY_FAILED}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own source, destination and outside folders, such as /sets/dst-commit and
    // /sets/dst-rollback, so the first run leaves nothing behind for the second.
    const std::string run = c.failSecondCopy ? "rollback" : "commit";
    src_ = root_ / ("/sets/src-" + run);
    dst_ = root_ / ("/sets/dst-" + run);
    installInto(dst_, {describe("Ant", "1.0", false)});
    installInto(src_, {describe("Ant", "2.0", false), describe("Bee", "1.0", false)});
    if (c.failSecondCopy) {
      // With a plain file where Bee's folder should be, the second copy fails and the roll-back
      // has to remove the new Contents/Ant.
      std::filesystem::remove_all(src_ + "/Contents/Bee");
      kpstest::writeFile(src_ + "/Contents/Bee", "x");
    }
    const std::string outside = root_ / ("/outside-" + run + "/Contents");
    // These are the names a removal may ask for below Contents. If it passed the link, it would
    // find a folder of that name here and delete it, and the listing below would differ.
    for (const char* name : {"Ant", ".Ant_bkp", ".Ant_bkp1", ".Ant_bkp2"}) {
      kpstest::writeFile(outside + "/" + name + "/payload.txt", "someone else's");
    }
    const std::vector<std::string> outsideBefore = kpstest::treeListing(outside);
    SwapDuringRemoval env(dst_ + "/Contents", outside, c.removed);
    EXPECT_EQ(c.status, syncFromPathToPath(src_.c_str(), dst_.c_str(), SyncOptions(), env));
    // Without this check the case could pass merely because no removal matched and the link was
    // never planted.
    EXPECT_TRUE(env.swapped_);
    EXPECT_EQ(kpstest::treeListing(outside), outsideBefore);
    EXPECT_EQ(kpstest::readFile(outside + "/Ant/payload.txt"), "someone else's");
  }
}

TEST_F(FolderSyncTest, ArgumentsAndBranches) {
  installInto(src_, {describe("Ant", "1.0", false)});
  kpstest::makeFolders(root_ / "/sets/empty");
  // The link lies beside the source and not in it, so it does not show up in the source listing
  // taken next.
  ASSERT_EQ(0, ::symlink(src_.c_str(), (root_ / "/sets/link").c_str()));
  const std::vector<std::string> srcBefore = kpstest::treeListing(src_);
  struct Case {
    const char* what;
    const char* source;
    // Held as std::string because several destinations are built on the spot; the source stays a
    // plain pointer so that null can be a case.
    std::string destination;
    KPSStatus expected;
  };
  // The table keeps raw pointers into this string and the next one, so both must outlive the loop.
  const std::string s = src_;
  const std::string empty = root_ / "/sets/empty";
  const std::vector<Case> cases = {
      {"null source", nullptr, dst_, KPS_STATUS_INVALID_ARGUMENTS},
      {"same text", s.c_str(), s, KPS_STATUS_INVALID_ARGUMENTS},
      {"trailing separator", s.c_str(), s + "/", KPS_STATUS_INVALID_ARGUMENTS},
      {"through a link", s.c_str(), root_ / "/sets/link", KPS_STATUS_INVALID_ARGUMENTS},
      {"dot forms", s.c_str(), root_ / "/sets/./src/../src/.", KPS_STATUS_INVALID_ARGUMENTS},
      {"nested inside the source", s.c_str(), s + "/Contents/inner", KPS_STATUS_INVALID_ARGUMENTS},
      {"source inside the destination", s.c_str(), root_ / "/sets", KPS_STATUS_INVALID_ARGUMENTS},
      {"no source database", empty.c_str(), dst_, KPS_STATUS_REQUIRED_FILE_MISSING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.expected, syncFromPathToPath(c.source, c.destination.c_str()));
    EXPECT_EQ(srcBefore, kpstest::treeListing(src_));
  }
  // A null destination is tested apart from the table, whose std::string member cannot be built
  // from a null pointer.
  EXPECT_EQ(KPS_STATUS_INVALID_ARGUMENTS, syncFromPathToPath(s.c_str(), nullptr));
  struct stat info {};
  // None of the refused calls may have created a database at the destination, not even the ones
  // whose only flaw was the source.
  EXPECT_NE(0, ::stat((dst_ + "/kps.db").c_str(), &info));
}

// A source with no packages is a success and not an error, and it still leaves a journal row.
TEST_F(FolderSyncTest, EmptySourceCommitsAnEmptyInfo) {
  installInto(dst_, {describe("Ant", "1.0", false)});
  SetUnderTest empty(src_);  // an empty kps.db
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));
  EXPECT_EQ(journal(dst_), std::vector<std::string>{"Sync|success|{  }"});
}

TEST_F(FolderSyncTest, DestinationWithoutDatabaseGetsTheWholeFolderAndItsOwnModifiers) {
  installInto(src_, {describe("Ant", "1.0")});
  // The common-files folder holds a package of its own, whose modifier must not run.
  std::string sfz;
  ASSERT_TRUE(ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, sfz));
  // Zed has modifiers as well, so if the sync ran those of the common-files folder, the exact log
  // comparison below would show an extra line.
  installInto(sfz, {describe("Zed", "1.0")});
  ::unlink(log_.c_str());
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));
  EXPECT_EQ(column(dst_, "SELECT name FROM package_installation_info"),
            std::vector<std::string>{"Ant"});
  EXPECT_EQ(kpstest::readFile(dst_ + "/Contents/Ant/payload.txt"), "Ant 1.0");
  // Copying a whole folder leaves no "sync" row, unlike a merge into an existing database.
  EXPECT_TRUE(journal(dst_).empty());
  // The install modifier ran for the destination's copy.
  EXPECT_EQ(kpstest::readFile(log_), "Ant1.0 install Ant 1.0\n");
  // The copy is staged beside the destination under names containing "kps_sync"; these must be
  // gone once it ends.
  for (const std::string& line : kpstest::treeListing(root_ / "/sets")) {
    EXPECT_EQ(line.find("kps_sync"), std::string::npos) << line;
  }
}

// Links planted at the staging names beside the destination are removed, never followed.
TEST_F(FolderSyncTest, WholeFolderCopyNeverFollowsLinksAtItsStagingNames) {
  installInto(src_, {describe("Ant", "1.0", false)});
  const std::string outside = root_ / "/outside";
  kpstest::writeFile(outside + "/folder/payload.txt", "someone else's");
  kpstest::writeFile(outside + "/kps.db", "someone else's database");
  const std::vector<std::string> before = kpstest::treeListing(outside);
  const std::string parent = root_ / "/sets";
  // The staging names come from the destination's last path part: for "dst" they are
  // ".dst.kps_sync" for the folder and ".dst.kps_sync.db" for the database. Writing through either
  // link would change the outside files checked below.
  ASSERT_EQ(0, ::symlink((outside + "/folder").c_str(), (parent + "/.dst.kps_sync").c_str()));
  ASSERT_EQ(0, ::symlink((outside + "/kps.db").c_str(), (parent + "/.dst.kps_sync.db").c_str()));
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));
  EXPECT_EQ(kpstest::readFile(dst_ + "/Contents/Ant/payload.txt"), "Ant 1.0");
  EXPECT_EQ(kpstest::treeListing(outside), before);
  EXPECT_EQ(kpstest::readFile(outside + "/folder/payload.txt"), "someone else's");
  EXPECT_EQ(kpstest::readFile(outside + "/kps.db"), "someone else's database");
  for (const std::string& line : kpstest::treeListing(parent)) {
    EXPECT_EQ(line.find("kps_sync"), std::string::npos) << line;
  }
}

// Fails the nth call of each kind in turn, for n = 1, 2, 3 and so on. If a sync makes three
// renames, rounds 1 to 3 each fail one, and round 4 injects nothing, must succeed and ends that
// kind.
TEST_F(FolderSyncTest, InterruptedWholeFolderCopyNeverLooksComplete) {
  installInto(src_, {describe("Ant", "1.0", false), describe("Bee", "1.0", false)});
  static const kpstest::EnvCall kKinds[] = {
      kpstest::EnvCall::kCopyTree, kpstest::EnvCall::kStartProcess, kpstest::EnvCall::kRename};
  int failures = 0;
  for (kpstest::EnvCall kind : kKinds) {
    for (int nth = 1; nth < 20; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      // Each round needs a destination without kps.db; one left from the round before would turn
      // the sync into a merge.
      ASSERT_EQ(0, ::system(("rm -rf '" + dst_ + "'").c_str()));
      kpstest::FaultyEnv env;
      env.failNth(kind, nth);
      const KPSStatus status = syncFromPathToPath(src_.c_str(), dst_.c_str(), SyncOptions(), env);
      struct stat info {};
      // Looked up before the retry below, which creates the database itself.
      const bool hasDb = ::stat((dst_ + "/kps.db").c_str(), &info) == 0;
      if (env.injected() == 0) {
        EXPECT_EQ(KPS_STATUS_SUCCESS, status);
        break;
      }
      if (status != KPS_STATUS_SUCCESS) {
        ++failures;
        // Without kps.db the next sync copies the whole folder again.
        EXPECT_FALSE(hasDb);
        // The retry runs without the faulty environment and must complete from whatever the
        // interrupted copy left behind.
        EXPECT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));
      }
      // Checked for every injected failure: a sync that reports success despite the fault must be
      // as complete as one that needed the retry.
      EXPECT_EQ(kpstest::readFile(dst_ + "/Contents/Bee/payload.txt"), "Bee 1.0");
      EXPECT_EQ(column(dst_, "SELECT name FROM package_installation_info ORDER BY 1"),
                (std::vector<std::string>{"Ant", "Bee"}));
      for (const std::string& line : kpstest::treeListing(root_ / "/sets")) {
        EXPECT_EQ(line.find("kps_sync"), std::string::npos) << line;
      }
    }
  }
  // Guards against a loop that injects faults but never sees one reach the caller.
  EXPECT_GE(failures, 3);
}

TEST_F(FolderSyncTest, RefusedSourceRowsTouchNothing) {
  installInto(dst_, {describe("Ant", "1.0", false)});
  // From /sets/dst, both "../x" and "Contents/../../x" lead to /sets/x, outside the destination.
  // An empty location or "/" appended to the folder would name the whole folder instead of a
  // package in it.
  for (const char* location : {"../x", "", "/", "Contents/../../x"}) {
    SCOPED_TRACE(location);
    ::system(("rm -rf '" + src_ + "'").c_str());
    installInto(src_, {describe("Bee", "1.0", false)});
    {
      kpstest::RawDb raw(src_ + "/kps.db");
      raw.mustExec(std::string("UPDATE package_installation_info SET target_location='") +
                   location + "'");
    }
    // A real folder at the place the escaping locations point to, so a copy, backup or removal
    // there would show in the listing.
    kpstest::makeFolders(root_ / "/sets/x");
    kpstest::writeFile(root_ / "/sets/x/keep.txt", "keep");
    const std::vector<std::string> before = kpstest::treeListing(root_ / "/sets/dst");
    const std::vector<std::string> outside = kpstest::treeListing(root_ / "/sets/x");
    EXPECT_EQ(KPS_STATUS_ERROR, syncFromPathToPath(src_.c_str(), dst_.c_str()));
    // This listing covers the whole folder, kps.db included, and no journal row exists either: the
    // rows are refused before anything is written.
    EXPECT_EQ(before, kpstest::treeListing(dst_));
    EXPECT_EQ(outside, kpstest::treeListing(root_ / "/sets/x"));
    EXPECT_TRUE(journal(dst_).empty());
  }
}

// Both sides hold the same id and version, and the package is still replaced rather than skipped.
TEST_F(FolderSyncTest, InstalledCopyIsDescribedByTheDestinationRow) {
  installInto(dst_, {describe("Ant", "1.0")});
  installInto(src_, {describe("Ant", "1.0")});
  // The destination's copy lives elsewhere than the source says.
  ASSERT_EQ(0, ::rename((dst_ + "/Contents").c_str(), (dst_ + "/Legacy").c_str()));
  {
    kpstest::RawDb raw(dst_ + "/kps.db");
    raw.mustExec("UPDATE package_installation_info SET target_location='Legacy/Ant'");
  }
  ::unlink(log_.c_str());
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));
  // The uninstall line proves that the old script was found under Legacy/Ant, the destination's
  // own location, since the rename left no Contents folder there.
  EXPECT_EQ(kpstest::readFile(log_), "Ant1.0 uninstall Ant 1.0\nAnt1.0 install Ant 1.0\n");
  EXPECT_EQ(column(dst_, "SELECT target_location FROM package_installation_info"),
            std::vector<std::string>{"Contents/Ant"});
  struct stat info {};
  EXPECT_NE(0, ::lstat((dst_ + "/Legacy/Ant").c_str(), &info));
}

TEST_F(FolderSyncTest, UpdateFlagIsClearedForTheSync) {
  installInto(src_, {describe("Ant", "1.0")});
  installInto(dst_, {describe("Bee", "1.0", false)});
  ::unlink(log_.c_str());
  // The flag lives outside the fixture, so the test sets it back to false before it ends.
  updateInProgress = true;
  ASSERT_EQ(KPS_STATUS_SUCCESS, syncFromPathToPath(src_.c_str(), dst_.c_str()));
  EXPECT_TRUE(updateInProgress);  // put back afterwards
  updateInProgress = false;
  EXPECT_EQ(kpstest::readFile(log_), "Ant1.0 install Ant 1.0\n");  // no "--update=true"
}

TEST_F(FolderSyncTest, MarkerCountsOnlyWhenRootAloneOwnsIt) {
  const std::string marker = root_ / "/tmp/zquap.txt";
  EXPECT_FALSE(isTrustedZQUMarkerPresent());
  kpstest::writeFile(marker, "");
  // Set explicitly because the mode of a newly written file depends on the umask.
  ASSERT_EQ(0, ::chmod(marker.c_str(), 0644));
  // The file belongs to whoever runs the test, so the marker counts only in a run as root. In
  // other runs the later checks are false through ownership already; only as root do they exercise
  // the group-write, world-write and link rules.
  EXPECT_EQ(kpstest::runningAsRoot(), isTrustedZQUMarkerPresent());
  ASSERT_EQ(0, ::chmod(marker.c_str(), 0666));
  EXPECT_FALSE(isTrustedZQUMarkerPresent());
  ASSERT_EQ(0, ::chmod(marker.c_str(), 0664));
  EXPECT_FALSE(isTrustedZQUMarkerPresent());
  ::unlink(marker.c_str());
  // The link's target exists and normally belongs to root, so a check that followed the link could
  // accept it.
  ASSERT_EQ(0, ::symlink("/etc/passwd", marker.c_str()));
  EXPECT_FALSE(isTrustedZQUMarkerPresent());
}

// Keeps a read transaction open on a kps.db in a child process until released, so that no
// commit into it can get its exclusive lock.
class ReaderProcess {
 public:
  // Returns only once the child reports through ready_ that its transaction is open. A caller can
  // therefore start a sync right away, knowing the lock is held.
  explicit ReaderProcess(const std::string& database) {
    EXPECT_EQ(::pipe(ready_), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      sqlite3* db = nullptr;
      char ok = 'n';
      // A plain BEGIN takes no lock in SQLite; the SELECT is what acquires the shared lock, and
      // the open transaction keeps it after the query ends.
      if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
          sqlite3_exec(db, "BEGIN; SELECT count(*) FROM package_installation_info;", nullptr,
                       nullptr, nullptr) == SQLITE_OK) {
        ok = 'y';
      }
      (void)!::write(ready_[1], &ok, 1);
      char done = 0;
      (void)!::read(release_[0], &done, 1);
      ::_exit(0);
    }
    char ok = 0;
    EXPECT_EQ(::read(ready_[0], &ok, 1), 1);
    EXPECT_EQ(ok, 'y');
  }
  // The byte is what wakes the child. Closing the pipe would not, because the child holds its own
  // copy of the write end and would never see end of file. Waiting for its exit ensures the lock
  // is gone before the test reads the database again.
  ~ReaderProcess() {
    const char done = 'x';
    (void)!::write(release_[1], &done, 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(FolderSyncTest, RefusedCommitIsAFailureAndPutsTheFoldersBack) {
  const kpstest::ShortSqliteWaits fast;
  installInto(dst_, {describe("Ant", "1.0", false)});
  installInto(src_, {describe("Ant", "2.0", false)});
  const std::vector<std::string> before = kpstest::treeListing(dst_ + "/Contents");
  // Declared outside the block so the result outlives the reader, which must be gone before the
  // checks query the database.
  KPSStatus status = KPS_STATUS_SUCCESS;
  {
    const ReaderProcess reader(dst_ + "/kps.db");
    status = syncFromPathToPath(src_.c_str(), dst_.c_str());
  }
  EXPECT_EQ(KPS_STATUS_ERROR, status);
  EXPECT_EQ(before, kpstest::treeListing(dst_ + "/Contents"));
  EXPECT_EQ(column(dst_, "SELECT version FROM package_installation_info"),
            std::vector<std::string>{"1.0"});
}

TEST_F(FolderSyncTest, EveryFailedOperationLeavesTheDestinationWholeOrMerged) {
  // The same merge with each copy-tool run, rename, folder creation and tree removal failed in
  // turn: the destination holds either every new package or exactly what it held.
  static const kpstest::EnvCall kKinds[] = {
      kpstest::EnvCall::kStartProcess, kpstest::EnvCall::kRename,
      kpstest::EnvCall::kRenameNoReplace, kpstest::EnvCall::kMakeFolder};
  // Installed once and copied to dst_ for each round, which keeps every round's start identical.
  // cp -a preserves modes and times, so listings of the copy can be compared with those of the
  // original.
  const std::string pristineDst = root_ / "/pristine/dst";
  installInto(pristineDst, {describe("Ant", "1.0", false), describe("Bee", "1.0", false)});
  installInto(src_, {describe("Ant", "2.0", false), describe("Bee", "2.0", false),
                     describe("Cee", "1.0", false)});
  const std::vector<std::string> before = kpstest::treeListing(pristineDst + "/Contents");
  const std::vector<std::string> rowsBefore = rows(pristineDst);
  int failures = 0;
  for (kpstest::EnvCall kind : kKinds) {
    for (int nth = 1; nth < 40; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      ASSERT_EQ(
          0, ::system(
                 ("rm -rf '" + dst_ + "' && cp -a '" + pristineDst + "' '" + dst_ + "'").c_str()));
      kpstest::FaultyEnv env;
      env.failNth(kind, nth);
      const KPSStatus status = syncFromPathToPath(src_.c_str(), dst_.c_str(), SyncOptions(), env);
      if (env.injected() == 0) {
        EXPECT_EQ(KPS_STATUS_SUCCESS, status);
        break;
      }
      // An injected fault need not fail the sync. If it reports success, all three packages must
      // be there; a partial merge is not accepted under either status.
      if (status == KPS_STATUS_SUCCESS) {
        EXPECT_EQ(column(dst_, "SELECT name||version FROM package_installation_info ORDER BY 1"),
                  (std::vector<std::string>{"Ant2.0", "Bee2.0", "Cee1.0"}));
        EXPECT_EQ(kpstest::readFile(dst_ + "/Contents/Cee/payload.txt"), "Cee 1.0");
      } else {
        ++failures;
        EXPECT_EQ(before, kpstest::treeListing(dst_ + "/Contents"));
        EXPECT_EQ(rowsBefore, rows(dst_));
      }
    }
  }
  EXPECT_GT(failures, 3);
}

TEST_F(FolderSyncTest, PackageAndItsReplacementInOneFolderRollBackInReverse) {
  // The source holds Ant 1.0 and Ant 2.0 in the same folder, Ant 2.0 replacing Ant 1.0; both are
  // merged in one sync (the older first), then a third package fails.
  installInto(dst_, {describe("Ant", "0.5", false)});
  {
    kpstest::RawDb raw(dst_ + "/kps.db");
    // describe() makes Ant 0.5 claim to replace "Ant-1.0-id", as it does for every version but
    // 1.0. With that row left in, Ant 1.0 would be skipped as already replaced, as Cee is in the
    // merge test.
    raw.mustExec("DELETE FROM package_upgrade_info");
  }
  installInto(src_, {describe("Ant", "2.0", false), describe("Bee", "1.0", false)});
  {
    kpstest::RawDb raw(src_ + "/kps.db");
    // Rows in processing order: Ant 1.0, Ant 2.0, Bee 1.0.
    raw.mustExec("DELETE FROM package_installation_info");
    // Both Ant rows point at Contents/Ant, so the second merge backs up what the first one just
    // put there. Undoing must start with 2.0 and then 1.0; the other way round, the 1.0 copy would
    // end up over the restored 0.5.
    raw.mustExec(
        "INSERT INTO package_installation_info (packageid,version,name,target_location) "
        "VALUES ('Ant-1.0-id','1.0','Ant','Contents/Ant'),"
        "('Ant-2.0-id','2.0','Ant','Contents/Ant'),"
        "('Bee-1.0-id','1.0','Bee','Contents/Bee')");
    // Completes the chain: 1.0 replaces 0.5 through this row, and 2.0 replaces 1.0 through the row
    // its own install made.
    raw.mustExec("INSERT INTO package_upgrade_info VALUES ('Ant-1.0-id','Ant-0.5-id')");
  }
  ASSERT_EQ(
      0,
      ::system(
          ("rm -rf '" + src_ + "/Contents/Bee' && echo x > '" + src_ + "/Contents/Bee'").c_str()));
  const std::vector<std::string> before = kpstest::treeListing(dst_);
  const std::vector<std::string> rowsBefore = rows(dst_);
  EXPECT_EQ(KPS_STATUS_COPY_FAILED, syncFromPathToPath(src_.c_str(), dst_.c_str()));
  std::vector<std::string> after = kpstest::treeListing(dst_);
  auto withoutDb = [](std::vector<std::string> list) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const std::string& l) { return l.rfind("/kps.db", 0) == 0; }),
               list.end());
    return list;
  };
  EXPECT_EQ(withoutDb(before), withoutDb(after));
  EXPECT_EQ(rowsBefore, rows(dst_));
  EXPECT_EQ(journal(dst_),
            std::vector<std::string>{"Sync|fail|{ (Ant, 1.0, Ant-1.0-id) (Ant, 2.0, Ant-2.0-id) "
                                     "(Bee, 1.0, Bee-1.0-id)  }"});
}

}  // namespace
}  // namespace kps
