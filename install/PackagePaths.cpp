#include "install/PackagePaths.h"

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "platform/PathSyntax.h"

namespace kps {
namespace {

// A base that stands for any set folder in the insert-time check.
constexpr const char* kProbeSetFolder = "/kps-set";
// The set's own database files, which no package may claim as its folder.
constexpr const char* kDatabaseFilePrefix = "kps.db";

// True when joined lies strictly below base and is not the set's database or one of its
// journals.
bool strictlyBelow(const std::string& base, const std::string& joined) {
  if (joined.size() <= base.size() + 1 || joined.compare(0, base.size(), base) != 0) return false;
  const std::size_t start = base == "/" ? 1 : base.size() + 1;
  if (base != "/" && joined[base.size()] != '/') return false;
  const std::string first = joined.substr(start, joined.find('/', start) - start);
  return first.compare(0, std::string(kDatabaseFilePrefix).size(), kDatabaseFilePrefix) != 0;
}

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
  const bool inside =
      !base.empty() && location.find('\0') == std::string::npos && strictlyBelow(base, joined);
  if (!inside) {
    log::error("%s refused: package location '%s' does not lie inside the folder '%s'", operation,
               location.c_str(), setFolder.c_str());
    return false;
  }
  out = joined;
  return true;
}

bool isSafePackageLocation(const std::string& location) {
  std::string base = kProbeSetFolder;
  const std::string joined = joinPackageLocation(base, location);
  return location.find('\0') == std::string::npos && strictlyBelow(base, joined);
}

bool isPlainPackageName(const std::string& name) { return platform::isPlainPathComponent(name); }

}  // namespace kps
