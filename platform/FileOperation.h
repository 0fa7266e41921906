#pragma once
// Asynchronous copy of one file-system item, standing in for the platform's file operations that
// report to a run loop: the copy runs in a child process (the copy tool, "/usr/bin/ditto"
// resolved as platform/Tools.h says), and its status callback is delivered only from runFor, on
// the thread that calls it, so the caller's flags need no lock.
//
// The item (a file, a link copied as a link, or a folder tree, never followed) is copied to a
// temporary name inside the destination folder and then put in place under its own name,
// replacing an existing item of that name (a folder is replaced, not merged). Exactly one
// kComplete callback ends every begun copy: with error 0 and the copied byte count, or with the
// errno of the failure (ECANCELED after cancel); the partial copy is then removed.
//
// Thread rule: one thread owns an object and makes every call on it. The destructor cancels a
// copy still running and reaps its child.

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Env.h"

namespace kps::platform {

enum class FileOperationStage : int {
  kRunning = 1,
  kComplete = 2,
};

// What the status callback is told besides stage and error.
struct FileOperationStatus {
  bool hasTotalBytes = false;
  double totalBytes = 0;  // bytes of the copied item (files and links), when known
};

class FileOperation;

// The callback: the operation, the item's source path, the stage, 0 or an errno, the status and
// the context given to begin.
using FileOperationCallback = void (*)(FileOperation* operation, const char* currentItem,
                                       FileOperationStage stage, int error,
                                       const FileOperationStatus& status, void* context);

class FileOperation {
 public:
  explicit FileOperation(Env& env = defaultEnv());
  ~FileOperation();
  FileOperation(const FileOperation&) = delete;
  FileOperation& operator=(const FileOperation&) = delete;

  // Starts copying source into destinationFolder (which must be an existing folder, not a link)
  // under its last component. 0 when the copy runs; else the errno (EBUSY when a copy of this
  // object still runs), and no callback follows.
  [[nodiscard]] int begin(const std::string& source, const std::string& destinationFolder,
                          FileOperationCallback callback, void* context);

  // Waits up to slice for the copy (one check before and after one sleep) and delivers the
  // kComplete callback when it ended. Returns at once when nothing runs.
  void runFor(std::chrono::milliseconds slice);

  // Ends a running copy: its child is killed and reaped and the partial copy removed; the
  // kComplete callback with ECANCELED comes from the next runFor. Nothing happens when no copy
  // runs, or when its end was delivered already.
  void cancel();

  // True from begin until the kComplete callback was delivered.
  bool running() const { return state_ != State::kIdle; }

 private:
  enum class State : int { kIdle, kCopying, kEnded };

  // Puts the finished temporary copy in place; 0 or the errno.
  int finish();
  void deliver(int error);
  void discardTemporary();

  Env& env_;
  State state_ = State::kIdle;
  pid_t child_ = -1;  // the copy tool while kCopying
  int endError_ = 0;  // the result to deliver while kEnded
  std::string source_;
  std::string temporary_;  // "<destination>/.<name>.kpscopy-<pid>-<n>"
  std::string target_;     // "<destination>/<name>"
  FileOperationCallback callback_ = nullptr;
  void* context_ = nullptr;
};

// The copy tool's macOS path.
inline constexpr const char* kCopyToolPath = "/usr/bin/ditto";

}  // namespace kps::platform
