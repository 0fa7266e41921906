// The asynchronous folder copy and the copy through the copy tool, with real child processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "install/InstallTimings.h"
#include "install/InstallUtils.h"
#include "model/PackageSetInstallationInfo.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::EnvCall;
using kpstest::FaultyEnv;

// What the progress callback saw; its answer comes from answers (0 once they run out).
struct Progress {
  std::vector<std::uint64_t> doneBytes;
  std::vector<std::uint32_t> phases;
  // Indexed by report: {0, 1} lets the first report pass and answers 1 to the second.
  std::vector<int> answers;
};
// The callback gets only the set and the phase, so it reaches the running test's record through
// this pointer. SetUp points it at the fixture and TearDown clears it.
Progress* gProgress = nullptr;

// The report is stored before its answer is looked up, so the index is the new size less one, and
// the first report takes answers[0].
int recordProgress(PackageSetInstallationInfo* set, std::uint32_t phase) {
  gProgress->doneBytes.push_back(set->doneBytes);
  gProgress->phases.push_back(phase);
  const std::size_t i = gProgress->phases.size() - 1;
  return i < gProgress->answers.size() ? gProgress->answers[i] : 0;
}

// The source has three top-level items, "a", "b" and ".hidden", and the tests count on that
// number. The target already holds a different "b" and an unrelated "keep", which tells replacing
// from merging.
class FolderCopyTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    InstallTimings timings;
    timings.copySliceMs = 5;
    setInstallTimingsForTesting(timings);
    gProgress = &progress_;
    set_.progressCallback = &recordProgress;
    kpstest::writeFile(src_ + "/a", "12345");
    kpstest::writeFile(src_ + "/b/inner", "123");
    fs::create_symlink("inner", src_ + "/b/link");
    kpstest::writeFile(src_ + "/.hidden", "1234567");
    kpstest::writeFile(dst_ + "/b/stale", "old");
    kpstest::writeFile(dst_ + "/keep", "keep");
  }
  void TearDown() override {
    // The timings outlive the fixture, so the defaults are put back for whatever test runs next.
    setInstallTimingsForTesting(InstallTimings{});
    gProgress = nullptr;
  }
  // Names of partial copies still lying directly in the target folder. Deeper levels are not
  // searched.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dst_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".kpscopy-") != std::string::npos) names.push_back(name);
    }
    return names;
  }

  std::string src_ = root_ / "/src";
  std::string dst_ = root_ / "/dst";
  Progress progress_;
  PackageSetInstallationInfo set_;
};

TEST_F(FolderCopyTest, CopiesEachItemWithProgressReplacingWhatWasThere) {
  ASSERT_TRUE(utilCopyFolderAsync(src_, dst_, &set_));
  EXPECT_EQ("12345", kpstest::readFile(dst_ + "/a"));
  EXPECT_EQ("123", kpstest::readFile(dst_ + "/b/inner"));
  EXPECT_EQ("1234567", kpstest::readFile(dst_ + "/.hidden"));
  EXPECT_TRUE(fs::is_symlink(dst_ + "/b/link"));
  EXPECT_FALSE(fs::exists(dst_ + "/b/stale")) << "a folder is replaced, not merged";
  EXPECT_EQ("keep", kpstest::readFile(dst_ + "/keep"));
  // One report per top-level item, phase 4, bytes growing by each item's files and links.
  ASSERT_EQ(3u, progress_.phases.size());
  for (const std::uint32_t phase : progress_.phases) EXPECT_EQ(kCopyProgressPhase, phase);
  EXPECT_EQ(5u + 3u + 5u /* the link's text "inner" */ + 7u, set_.doneBytes);
  EXPECT_FALSE(set_.copyInProgress);
  EXPECT_FALSE(set_.copyFailed);
  EXPECT_TRUE(leftovers().empty());

  const std::string empty = root_ / "/empty";
  kpstest::makeFolders(empty);
  // The three reports of the first copy are dropped, so the next check sees only what the empty
  // folder caused, which is a success without a report.
  progress_.phases.clear();
  EXPECT_TRUE(utilCopyFolderAsync(empty, dst_, &set_));
  EXPECT_TRUE(progress_.phases.empty());
}

TEST_F(FolderCopyTest, ANonZeroProgressAnswerStopsTheCopy) {
  // The first item is accepted and the second report asks to stop, so the third item is never
  // reported. The copy then counts as failed although no item went wrong.
  progress_.answers = {0, 1};
  EXPECT_FALSE(utilCopyFolderAsync(src_, dst_, &set_));
  EXPECT_EQ(2u, progress_.phases.size()) << "no item after the stop";
  EXPECT_TRUE(set_.copyFailed);
  EXPECT_FALSE(set_.copyInProgress);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FolderCopyTest, AFailingItemEndsTheWait) {
  // A pipe at a file's name: the copy tool refuses it without opening it (which would hang).
  ASSERT_EQ(0, ::mkfifo((src_ + "/b/pipe").c_str(), 0644));
  // The pipe lies inside "b", so that whole item fails. The old "b" survives because it is
  // replaced only after its copy has finished.
  EXPECT_FALSE(utilCopyFolderAsync(src_, dst_, &set_));
  EXPECT_TRUE(set_.copyFailed);
  EXPECT_EQ("old", kpstest::readFile(dst_ + "/b/stale")) << "a failed item leaves the old one";
  EXPECT_TRUE(leftovers().empty()) << "the partial copy is removed";
}

TEST_F(FolderCopyTest, InjectedFailuresReachTheCaller) {
  struct Case {
    EnvCall kind;
    int nth;
  };
  // The number counts calls of one kind within a case. The target is not reset between cases; the
  // removal case still finds a "b" there, either the one from SetUp or one copied by an earlier
  // case.
  const Case kCases[] = {
      {EnvCall::kStartProcess, 2},  // the copy child of the second item cannot be forked
      {EnvCall::kPollExit, 1},      // the wait for the first copy fails
      {EnvCall::kRemoveTree, 1},    // the old "b" cannot be removed
      {EnvCall::kRename, 1},        // the finished copy cannot be put in place
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(kpstest::envCallName(c.kind)) + " #" + std::to_string(c.nth));
    FaultyEnv env;
    env.failNth(c.kind, c.nth, EIO);
    PackageSetInstallationInfo set;
    EXPECT_FALSE(utilCopyFolderAsync(src_, dst_, &set, env));
    // Proves that the planned fault was really reached, so the failure did not come from somewhere
    // else.
    EXPECT_EQ(1, env.injected());
    EXPECT_TRUE(set.copyFailed);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(FolderCopyTest, ACopyThatNeverEndsIsCancelledAtTheBound) {
  // A copy tool that hangs, placed under the root where the tool lookup prefers it.
  kpstest::writeFile(root_ / "/usr/bin/ditto", "#!/bin/sh\nexec sleep 600\n");
  // Without the execute bit the script could not run as the tool. Its exec turns the shell itself
  // into the sleep, so ending that one child leaves no second process behind.
  ASSERT_EQ(0, ::chmod((root_ / "/usr/bin/ditto").c_str(), 0755));
  InstallTimings timings;
  timings.copySliceMs = 5;
  // 50 ms for an item against a sleep of 600 s: the copy can end in time only by being cancelled.
  timings.copyItemLimitMs = 50;
  setInstallTimingsForTesting(timings);
  EXPECT_FALSE(utilCopyFolderAsync(src_, dst_, &set_));
  EXPECT_TRUE(set_.copyFailed);
}

TEST_F(FolderCopyTest, WithTheSetOfALibraryReference) {
  struct Reference {
    PackageSetInstallationInfo* packageSet = nullptr;
  } reference;
  reference.packageSet = &set_;
  ASSERT_TRUE(utilCopyFolderAsyncWithPaths(src_, dst_, &reference));
  EXPECT_EQ(3u, progress_.phases.size());
  // A null reference is refused, whereas a null set passed directly to utilCopyFolderAsync is
  // accepted.
  EXPECT_FALSE(utilCopyFolderAsyncWithPaths(src_, dst_, static_cast<Reference*>(nullptr)));
}

TEST_F(FolderCopyTest, BadFolders) {
  EXPECT_FALSE(utilCopyFolderAsync(root_ / "/missing", dst_, &set_));
  EXPECT_FALSE(utilCopyFolderAsync(src_, root_ / "/missing", &set_));
  // The link leads to the same folder that takes a copy without trouble below, so the refusal is
  // due to the link alone.
  fs::create_symlink(dst_, root_ / "/dstlink");
  EXPECT_FALSE(utilCopyFolderAsync(src_, root_ / "/dstlink", &set_))
      << "never into a folder through a link";
  EXPECT_TRUE(utilCopyFolderAsync(src_, dst_, nullptr)) << "a set is optional";
}

TEST_F(FolderCopyTest, CopyThroughTheCopyTool) {
  ASSERT_TRUE(utilCopySrcFolderToDstFolder(src_, dst_));
  EXPECT_EQ("old", kpstest::readFile(dst_ + "/b/stale")) << "the copy tool merges";
  EXPECT_EQ("123", kpstest::readFile(dst_ + "/b/inner"));
  // Neither "/new" nor "/new/folder" exists, so the missing levels are made on the way. The
  // asynchronous copy refuses a missing target instead.
  ASSERT_TRUE(utilCopySrcFolderToDstFolder(src_, root_ / "/new/folder"));
  EXPECT_EQ("12345", kpstest::readFile(root_ / "/new/folder/a"));
  EXPECT_FALSE(utilCopySrcFolderToDstFolder(root_ / "/missing", dst_));
  // The same missing source as in the line above, but this variant does not pass the tool's
  // failure on.
  EXPECT_TRUE(utilCopySrcFolderToDstFolderNoStatus(root_ / "/missing", dst_));
  FaultyEnv env;
  env.failNth(EnvCall::kStartProcess, 1, EAGAIN);
  EXPECT_FALSE(utilCopySrcFolderToDstFolder(src_, dst_, env));
  // From here on the lookup finds this stub, which does nothing but exit with 1, so the checks
  // that need a working tool have to come before it. A nonzero exit must be reported as a failed
  // copy.
  kpstest::writeFile(root_ / "/usr/bin/ditto", "#!/bin/sh\nexit 1\n");
  ASSERT_EQ(0, ::chmod((root_ / "/usr/bin/ditto").c_str(), 0755));
  EXPECT_FALSE(utilCopySrcFolderToDstFolder(src_, dst_));
}

}  // namespace
}  // namespace kps
