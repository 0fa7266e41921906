#include "install/PackagePaths.h"

#include "database/KpsLog.h"
#include "framework/util/FileUtils.h"

namespace kps {
namespace {

// A base that stands for any set folder in the insert-time check.
constexpr const char* kProbeSetFolder = "/kps-set";

}  // namespace

std::string joinPackageLocation(const std::string& setFolder, const std::string& location) {
  std::string joined = setFolder;
  if (location.empty() || location[0] != '/') joined += "/";
  joined += location;
  ruxe::FileUtils::normalizePath(joined);
  return joined;
}

bool packageFolderInSet(const std::string& setFolder, const std::string& location,
                        const char* operation, std::string& out) {
  std::string base = setFolder;
  ruxe::FileUtils::normalizePath(base);
  const std::string joined = joinPackageLocation(setFolder, location);
  const bool inside = !base.empty() && location.find('\0') == std::string::npos &&
                      joined.size() > base.size() + 1 &&
                      joined.compare(0, base.size(), base) == 0 &&
                      (base == "/" || joined[base.size()] == '/');
  if (!inside) {
    log::error("%s refused: package location '%s' does not lie inside the folder '%s'",
               operation, location.c_str(), setFolder.c_str());
    return false;
  }
  out = joined;
  return true;
}

bool isSafePackageLocation(const std::string& location) {
  std::string base = kProbeSetFolder;
  const std::string joined = joinPackageLocation(base, location);
  return location.find('\0') == std::string::npos && joined.size() > base.size() + 1 &&
         joined.compare(0, base.size(), base) == 0 && joined[base.size()] == '/';
}

bool isPlainPackageName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace kps
