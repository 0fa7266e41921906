#pragma once
// Ownership of a private folder in the shared temporary folder, so that what a killed process
// left there can be told from what a running one uses: the owner keeps an exclusive flock on a
// marker file inside its folder while it lives; the kernel drops the lock when the process ends,
// however it ends. removeAbandonedTempFolders deletes the folders below a parent whose marker
// nobody holds. A folder without the marker (made by someone else, or by an older release) is
// never touched.
//
// The marker is made under another name, locked, and only then renamed to its own name, so a
// sweeper never finds an unlocked marker in a folder whose owner is still starting.
//
// Thread rule: one thread uses an owner object at a time.

#include <string>

namespace ruxe {

inline constexpr const char* kTempFolderOwnerMarker = ".kps-owner";

class TempFolderOwner {
 public:
  TempFolderOwner() = default;
  ~TempFolderOwner() { release(); }
  TempFolderOwner(const TempFolderOwner&) = delete;
  TempFolderOwner& operator=(const TempFolderOwner&) = delete;

  // Puts the locked marker into folder (a folder this process just made). False when it cannot;
  // the folder is then simply not swept by others.
  bool claim(const std::string& folder);
  // Drops the lock (the marker goes with the folder, which the owner deletes first).
  void release();
  bool claimed() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Deletes every folder directly below parent that is a real folder of this process's user
// holding a marker that is a regular file nobody has locked; the number deleted.
int removeAbandonedTempFolders(const std::string& parent);

}  // namespace ruxe
