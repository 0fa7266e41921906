#pragma once
// What a privileged sync reads from a folder that somebody else may change: whether that folder
// is its owner's alone, and copies of its files taken into a private folder of this process's own,
// so that what is checked is exactly what is used afterwards.
//
// Copies are read through one descriptor on the source folder: no link is followed on the way or
// at the end, only regular files are read (opened without blocking, so a FIFO cannot hang the
// reader), at most a given number of bytes and never more than the file held when it was opened.
// The private folder is made fresh (mkdtemp, mode 0700) in a folder that only its owner, or root,
// can change, and is removed with the object. The caller's thread; no locks.

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/Env.h"
#include "platform/UniqueFd.h"

namespace kps {

// True when every folder on the way to folder (a resolved path) belongs to owner or root and
// none of them is writable by group or others without the sticky bit, folder itself not writable
// by group or others at all.
[[nodiscard]] bool isPathOwnersAlone(const std::string& folder, uid_t owner);

// isPathOwnersAlone, and every item below folder (links themselves included) belongs to owner
// and no file or folder below it is writable by group or others. Links are not followed.
[[nodiscard]] bool isTreeOwnersAlone(const std::string& folder, uid_t owner);

class SourceSnapshot {
 public:
  // A private folder's name begins with this, followed by mkdtemp's six characters.
  static constexpr const char* kPrefix = ".kps_sync_verify.";

  explicit SourceSnapshot(platform::Env& env) : env_(env) {}
  ~SourceSnapshot();
  SourceSnapshot(const SourceSnapshot&) = delete;
  SourceSnapshot& operator=(const SourceSnapshot&) = delete;

  // Opens source (a resolved folder path) and makes the private folder inside parent, which must
  // be this process's user's (or root's) alone. False (logged) on any failure.
  [[nodiscard]] bool open(const std::string& source, const std::string& parent);

  // A new empty folder inside the private folder, mode 0700; empty on failure.
  [[nodiscard]] std::string newFolder();

  // Copies the regular file relPath below the source folder to destination (a new name inside
  // the private folder, mode 0644). 0, or the errno of the failure: ELOOP a link on the way or at
  // the end, EXDEV a path that leaves the source folder, EINVAL not a regular file, EFBIG more
  // than maxBytes.
  [[nodiscard]] int copy(const std::string& relPath, const std::string& destination,
                         std::uint64_t maxBytes);

  const std::string& folder() const { return path_; }

 private:
  platform::Env& env_;
  platform::UniqueFd source_;
  std::string path_;
  int count_ = 0;
};

}  // namespace kps
