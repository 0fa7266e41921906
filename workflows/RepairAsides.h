#pragma once
// The products' folders that a repair replaces. Instead of deleting them before the update, the
// repair moves each one aside to a hidden sibling ".<name>.kps_repair" and holds an exclusive
// flock on it for the whole run. When the update fails or is cancelled each folder comes back
// (whatever the update left at its place goes first), when the update succeeded they go. What
// is to go is first renamed to ".<name>.kps_repair_discard", so a delete cut short is never
// mistaken for a folder to bring back.
//
// A repair killed part-way leaves its asides behind, unlocked: recoverInterruptedRepair, run at
// the start of every workflow, brings each one back (and runs the install modifiers of a
// product's packages again, as the repair had run their uninstall modifiers) and removes what
// was left to go. An aside whose flock another process holds belongs to a live repair and is left
// alone.
//
// Thread rule: a RepairAsides belongs to the workflow's thread.

#include <string>
#include <vector>

namespace kps {

inline constexpr const char* kRepairAsideSuffix = ".kps_repair";
inline constexpr const char* kRepairDiscardSuffix = ".kps_repair_discard";

// "<parent>/.<name><suffix>" for "<parent>/<name>".
std::string repairSibling(const std::string& path, const char* suffix);

class RepairAsides {
 public:
  RepairAsides() = default;
  // Gives up the flocks; the folders stay where they are (aside, for the next run's recovery).
  ~RepairAsides();
  RepairAsides(const RepairAsides&) = delete;
  RepairAsides& operator=(const RepairAsides&) = delete;

  // Moves the folder at path aside, locked. pathType names whose install modifiers run when it
  // comes back (-1: none). True when it was moved; false (logged) leaves it in place.
  bool moveAside(const std::string& path, int pathType);
  // The update did not put the products back: every folder moved aside returns to its place.
  void restore();
  // The update put the new products in place: every folder moved aside goes.
  void discard();

 private:
  struct Entry {
    std::string path;
    int pathType = -1;
    int fd = -1;  // the aside folder, flocked
  };
  void close(Entry& entry);
  std::vector<Entry> entries_;
};

// The folders of the products a repair moves aside, with their path types (-1: none), in the
// order the repair handles them.
struct RepairFolder {
  std::string path;
  int pathType;
};
std::vector<RepairFolder> repairFolders();

// Brings back or removes what a killed repair left beside each of repairFolders().
void recoverInterruptedRepair();

}  // namespace kps
