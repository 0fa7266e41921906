// Relocation of the installer application's old folder in a temporary root: the table of starting
// states, a failed link mended by the second call, a failed move that puts the new place's former
// content back, and every file operation failed in turn with nothing lost and a clean second call.

#include "install/ManagerRelocation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/install/InstallTestSupport.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

using kpstest::EnvCall;
using kpstest::FaultyEnv;

class ManagerRelocationTest : public kpstest::RootTest {
 public:
  void SetUp() override { kpstest::logAtInfo(); }

  std::string oldPlace() const { return root_ / "/Library/Application Support/Velmo/RUXE/TKApp"; }
  std::string newPlace() const { return root_ / "/Applications/Utilities/Velmo Quillet"; }
  std::string ruxe() const { return root_ / "/Library/Application Support/Velmo/RUXE"; }
  std::string backup() const { return root_ / "/Applications/Utilities/.Velmo Quillet_bkp"; }
  std::string marker() const { return ruxe() + "/.TKApp.relocating"; }

  void makeOld() { kpstest::writeFile(oldPlace() + "/core/app", "application"); }
  void makeNew() { kpstest::writeFile(newPlace() + "/leftover.txt", "earlier files"); }

  bool isLinkToNewPlace(const std::string& path) const {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return false;
    std::error_code ec;
    return std::filesystem::equivalent(path, newPlace(), ec);
  }
  // Every item of the two places' trees (the log elsewhere in the root is left out).
  std::vector<std::string> places() const {
    std::vector<std::string> out = kpstest::treeListing(root_ / "/Library");
    for (const std::string& line : kpstest::treeListing(root_ / "/Applications")) {
      out.push_back("A" + line);
    }
    return out;
  }
  std::string logSince(std::size_t from) const { return kpstest::libraryLog(root_).substr(from); }
};

TEST_F(ManagerRelocationTest, TableOfStartingStates) {
  struct Case {
    const char* label;
    std::function<void(ManagerRelocationTest&)> make;
    int result;
    // Afterwards:
    bool oldIsLink;
    std::string newContent;     // "" when the new place must not exist
    std::string backupContent;  // "" when no backup must be left
    bool warned;
  };
  const Case cases[] = {
      {"nothing anywhere: nothing made", [](ManagerRelocationTest&) {}, 0, false, "", "", false},
      {"old place already a link",
       [](ManagerRelocationTest& t) {
         kpstest::writeFile(t.newPlace() + "/core/app", "application");
         kpstest::makeFolders(t.ruxe());
         ASSERT_EQ(::symlink(t.newPlace().c_str(), t.oldPlace().c_str()), 0);
       },
       0, true, "application", "", false},
      {"new place missing: moved and linked", [](ManagerRelocationTest& t) { t.makeOld(); }, 0,
       true, "application", "", false},
      {"new place empty: its empty backup goes",
       [](ManagerRelocationTest& t) {
         t.makeOld();
         kpstest::makeFolders(t.newPlace());
       },
       0, true, "application", "", false},
      {"new place with files: they stay in the backup, warned",
       [](ManagerRelocationTest& t) {
         t.makeOld();
         t.makeNew();
       },
       0, true, "application", "earlier files", true},
      {"fresh system, application only at the new place: nothing made",
       [](ManagerRelocationTest& t) {
         kpstest::writeFile(t.newPlace() + "/core/app", "application");
       },
       0, false, "application", "", false},
      {"fresh system beside the framework's files: nothing made",
       [](ManagerRelocationTest& t) {
         kpstest::writeFile(t.newPlace() + "/core/app", "application");
         kpstest::writeFile(t.ruxe() + "/framework.txt", "framework");
       },
       0, false, "application", "", false},
      {"an earlier call moved the application and left its marker: linked",
       [](ManagerRelocationTest& t) {
         kpstest::writeFile(t.newPlace() + "/core/app", "application");
         kpstest::writeFile(t.marker(), "");
       },
       0, true, "application", "", false},
      {"a folder at the marker's name is no marker: nothing made",
       [](ManagerRelocationTest& t) {
         kpstest::writeFile(t.newPlace() + "/core/app", "application");
         kpstest::makeFolders(t.marker());
       },
       0, false, "application", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    std::filesystem::remove_all(root_ / "/Library", ec);
    std::filesystem::remove_all(root_ / "/Applications", ec);
    // The system's standard folders, there on every system.
    kpstest::makeFolders(root_ / "/Library/Application Support");
    kpstest::makeFolders(root_ / "/Applications/Utilities");
    c.make(*this);
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t logStart = kpstest::libraryLog(root_).size();
    const std::vector<std::string> start = places();
    EXPECT_EQ(moveVQLFromOldLocationToAppUtilitiesIfRequired(), c.result);
    EXPECT_EQ(isLinkToNewPlace(oldPlace()), c.oldIsLink);
    // Without an old folder and without a marker of an earlier call nothing is made or moved.
    if (c.oldIsLink) {
      EXPECT_FALSE(std::filesystem::exists(marker()));
    } else {
      EXPECT_EQ(places(), start);
      EXPECT_FALSE(std::filesystem::exists(oldPlace()));
    }
    if (c.newContent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(newPlace()));
    } else {
      EXPECT_EQ(kpstest::readFile(newPlace() + "/core/app"), c.newContent);
    }
    if (c.backupContent.empty()) {
      EXPECT_FALSE(std::filesystem::exists(backup()));
    } else {
      EXPECT_EQ(kpstest::readFile(backup() + "/leftover.txt"), c.backupContent);
    }
    EXPECT_EQ(logSince(logStart).find("Failed to remove backedup path") != std::string::npos,
              c.warned);
    // A second call changes nothing.
    const std::vector<std::string> before = places();
    EXPECT_EQ(moveVQLFromOldLocationToAppUtilitiesIfRequired(), 0);
    EXPECT_EQ(places(), before);
  }
}

TEST_F(ManagerRelocationTest, FailedLinkIsMendedByTheSecondCall) {
  makeOld();
  FaultyEnv env;
  env.failNth(EnvCall::kSymlink, 1);
  EXPECT_EQ(moveVQLFromOldLocationToAppUtilitiesIfRequired(env), 1);
  EXPECT_EQ(kpstest::readFile(newPlace() + "/core/app"), "application");
  EXPECT_FALSE(std::filesystem::exists(oldPlace()));
  EXPECT_EQ(moveVQLFromOldLocationToAppUtilitiesIfRequired(), 0);
  EXPECT_TRUE(isLinkToNewPlace(oldPlace()));
  EXPECT_EQ(kpstest::readFile(oldPlace() + "/core/app"), "application");
}

TEST_F(ManagerRelocationTest, FailedMovePutsTheNewPlacesContentBack) {
  makeOld();
  makeNew();
  const std::vector<std::string> before = places();
  FaultyEnv env;
  env.failNth(EnvCall::kRenameNoReplace, 1, EACCES);
  EXPECT_EQ(moveVQLFromOldLocationToAppUtilitiesIfRequired(env), 1);
  EXPECT_EQ(places(), before);
  EXPECT_FALSE(std::filesystem::exists(backup()));
}

// Every file operation of a relocation failed in turn: each run either finishes or reports 1,
// the application and the new place's former files are never lost, and a later clean call ends
// in the relocated, linked state.
TEST_F(ManagerRelocationTest, EveryOperationFailedInTurn) {
  const EnvCall kinds[] = {
      EnvCall::kStat,    EnvCall::kMakeFolder,   EnvCall::kRename,      EnvCall::kRenameNoReplace,
      EnvCall::kRemove,  EnvCall::kRemoveTree,   EnvCall::kCopyTree,    EnvCall::kWriteFile,
      EnvCall::kSymlink, EnvCall::kOpenNoFollow, EnvCall::kChangeOwner, EnvCall::kChangeMode};
  for (EnvCall kind : kinds) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      std::error_code ec;
      std::filesystem::remove_all(root_ / "/Library", ec);
      std::filesystem::remove_all(root_ / "/Applications", ec);
      makeOld();
      makeNew();
      FaultyEnv env;
      env.failNth(kind, nth);
      const int result = moveVQLFromOldLocationToAppUtilitiesIfRequired(env);
      const bool injected = env.injected() > 0;
      EXPECT_TRUE(result == 0 || (result == 1 && injected)) << result;
      // Nothing lost: the application is at one of its places, the former files at theirs.
      const bool appKept = kpstest::readFile(newPlace() + "/core/app") == "application" ||
                           kpstest::readFile(oldPlace() + "/core/app") == "application";
      EXPECT_TRUE(appKept);
      EXPECT_TRUE(kpstest::readFile(newPlace() + "/leftover.txt") == "earlier files" ||
                  kpstest::readFile(backup() + "/leftover.txt") == "earlier files");
      EXPECT_EQ(moveVQLFromOldLocationToAppUtilitiesIfRequired(), 0);
      EXPECT_TRUE(isLinkToNewPlace(oldPlace()));
      EXPECT_EQ(kpstest::readFile(newPlace() + "/core/app"), "application");
      EXPECT_FALSE(std::filesystem::exists(marker()));
      if (!injected || ::testing::Test::HasFailure()) break;
    }
  }
}

}  // namespace
}  // namespace kps
