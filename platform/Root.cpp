#include "platform/Root.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/PathSyntax.h"
#include "platform/Settings.h"

namespace kps::platform {

std::string root() {
  std::string value = rootSetting();
  while (value.size() > 1 && value.back() == '/') value.pop_back();
  if (value.empty() || value[0] != '/') return "/";
  return value;
}

std::string hostPath(const std::string& path) {
  if (path.empty() || !isPathSeparator(path[0])) return path;
  const std::string base = root();
  if (base == "/") return path;
  // Resolved before the root goes in front: ".." never climbs out of the root, and nothing is
  // left that a later normalization could turn into a way out ("\..").
  std::string resolved = resolveAbsolutePath(path);
  if (resolved != "/" && isPathSeparator(path.back())) resolved += '/';
  return base + resolved;
}

std::string macPath(const std::string& realPath) {
  const std::string base = root();
  if (base == "/") return realPath;
  if (realPath == base) return "/";
  if (realPath.size() > base.size() && realPath.compare(0, base.size(), base) == 0 &&
      realPath[base.size()] == '/') {
    return realPath.substr(base.size());
  }
  return realPath;
}

std::string semaphoreKeyFolder() {
  if (root() == "/") return "/tmp";
  const std::string folder = hostPath("/tmp");
  if (::mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) return std::string();
  return folder;
}

}  // namespace kps::platform
