/*
 * Finds a path's mount point by climbing from its resolved form for as long as the parent folder
 * has the same device number.
 */
#include "platform/Volumes.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace kps::platform {
namespace {

std::string parentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

}  // namespace

int volumeMountPoint(const std::string& path, std::string& out) {
  if (path.empty()) return ENOENT;
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  // With links resolved first, cutting off the last component gives the real parent folder.
  // realpath allocates the result, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return errno != 0 ? errno : ENOENT;
  std::string current = real.get();
  struct stat info {};
  if (::stat(current.c_str(), &info) != 0) return errno;
  const dev_t device = info.st_dev;
  while (current != "/") {
    const std::string parent = parentOf(current);
    struct stat above {};
    // If /mnt/usb is its own device, /mnt/usb/a climbs once and stops, as /mnt differs.
    if (::stat(parent.c_str(), &above) != 0 || above.st_dev != device) break;
    current = parent;
  }
  out = current;
  return 0;
}

}  // namespace kps::platform
