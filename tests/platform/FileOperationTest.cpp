/*
 * Drives an asynchronous copy that advances only while the caller gives it time slices. A
 * successful begin is followed by runFor calls, and the end is reported once through a callback
 * that receives the caller's context pointer. The tests hand over a Seen record as that context
 * and read from it how often, on which thread and with what outcome the callback ran. Cancelling
 * follows the same path, while a refused begin reports nothing.
 */
#include "platform/FileOperation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "tests/support/FaultyEnv.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

namespace fs = std::filesystem;

// The -1 defaults tell a callback that never came from one that reported error 0 or 0 bytes.
struct Seen {
  int calls = 0;
  int error = -1;
  double bytes = -1;
  std::thread::id thread;
  std::string item;
};

// The context must be the Seen passed to begin, and it has to outlive the operation. Any stage
// other than complete fails the test, so a progress callback would be noticed. Without a known
// total, bytes stays at -1.
void record(FileOperation*, const char* item, FileOperationStage stage, int error,
            const FileOperationStatus& status, void* context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  EXPECT_EQ(FileOperationStage::kComplete, stage);
  seen->error = error;
  seen->bytes = status.hasTotalBytes ? status.totalBytes : -1;
  seen->thread = std::this_thread::get_id();
  seen->item = item;
}

class FileOperationTest : public kpstest::RootTest {
 protected:
  // The limit of 100000 slices keeps a stuck operation from hanging the tests. Reaching it is not
  // reported here, so callers check the callback count afterwards.
  void runUntilIdle(FileOperation& operation) {
    for (int i = 0; i < 100000 && operation.running(); ++i) {
      operation.runFor(std::chrono::milliseconds(1));
    }
  }
  // Counts direct children only, hidden ones included, so a leftover shows up whatever its name.
  std::size_t entriesIn(const std::string& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }
};

TEST_F(FileOperationTest, OneCompleteCallbackOnTheCallingThread) {
  kpstest::writeFile(root_ / "/src/item/a", "1234");
  kpstest::makeFolders(root_ / "/dst");
  Seen seen;
  FileOperation operation;
  ASSERT_EQ(0, operation.begin(root_ / "/src/item", root_ / "/dst", &record, &seen));
  // A second begin during a copy is refused and leaves the first one undisturbed: one callback
  // still arrives.
  EXPECT_EQ(EBUSY, operation.begin(root_ / "/src/item", root_ / "/dst", &record, &seen));
  runUntilIdle(operation);
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ(0, seen.error);
  EXPECT_EQ(4, seen.bytes);
  EXPECT_EQ(std::this_thread::get_id(), seen.thread);
  EXPECT_EQ(root_ / "/src/item", seen.item);
  EXPECT_EQ("1234", kpstest::readFile(root_ / "/dst/item/a"));
  operation.runFor(std::chrono::milliseconds(1));
  EXPECT_EQ(1, seen.calls) << "nothing more after the end";
}

TEST_F(FileOperationTest, CancelEndsTheChildAndRemovesThePartialCopy) {
  // A copy tool that writes part of the copy and then hangs.
  kpstest::writeFile(root_ / "/usr/bin/ditto",
                     "#!/bin/sh\nmkdir -p \"$2\"\necho x > \"$2/part\"\nexec sleep 600\n");
  // The script ends with exec, so sleep takes over the shell's pid and a single kill ends the
  // tool.
  ASSERT_EQ(0, ::chmod((root_ / "/usr/bin/ditto").c_str(), 0755));
  kpstest::writeFile(root_ / "/src/item/a", "1234");
  // An item of the same name is already at the destination, and it must survive a copy that never
  // completes.
  kpstest::writeFile(root_ / "/dst/item/old", "old");
  Seen seen;
  kpstest::FaultyEnv env;
  FileOperation operation(env);
  ASSERT_EQ(0, operation.begin(root_ / "/src/item", root_ / "/dst", &record, &seen));
  operation.runFor(std::chrono::milliseconds(20));
  EXPECT_EQ(0, seen.calls);
  operation.cancel();
  EXPECT_EQ(0, seen.calls) << "the end comes from the next slice";
  operation.runFor(std::chrono::milliseconds(1));
  EXPECT_EQ(1, seen.calls);
  EXPECT_EQ(ECANCELED, seen.error);
  EXPECT_EQ(1, env.calls(kpstest::EnvCall::kKill));
  EXPECT_EQ("old", kpstest::readFile(root_ / "/dst/item/old"));
  EXPECT_EQ(1u, entriesIn(root_ / "/dst")) << "no partial copy left";
  // With no children left waitpid returns -1; a child still running would give 0.
  EXPECT_EQ(-1, ::waitpid(-1, nullptr, WNOHANG)) << "the child was reaped";
}

TEST_F(FileOperationTest, RefusedBeginsDeliverNothing) {
  kpstest::writeFile(root_ / "/src/item", "x");
  kpstest::makeFolders(root_ / "/dst");
  fs::create_symlink(root_ / "/dst", root_ / "/link");
  Seen seen;
  FileOperation operation;
  // Each refusal leaves the operation idle, so the same object can try again without getting
  // EBUSY.
  EXPECT_EQ(ELOOP, operation.begin(root_ / "/src/item", root_ / "/link", &record, &seen));
  EXPECT_EQ(ENOENT, operation.begin(root_ / "/src/none", root_ / "/dst", &record, &seen));
  EXPECT_EQ(ENOTDIR, operation.begin(root_ / "/src/item", root_ / "/src/item", &record, &seen));
  operation.runFor(std::chrono::milliseconds(1));
  EXPECT_EQ(0, seen.calls);
  EXPECT_FALSE(operation.running());
}

}  // namespace
}  // namespace kps::platform
