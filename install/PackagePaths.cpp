/*
 * Builds a package's folder path from a set folder and a location, and decides whether that path
 * may be used. joinPackageLocation concatenates and normalises first; strictlyBelow then compares
 * the finished text with the base and checks the components below it one by one against the
 * reserved names. packageFolderInSet does this for a real set folder, isSafePackageLocation for a
 * fixed probe folder when no set folder is at hand.
 */
#include "install/PackagePaths.h"

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "platform/PathSyntax.h"

namespace kps {
namespace {

// A base that stands for any set folder in the insert-time check.
constexpr const char* kProbeSetFolder = "/kps-set";

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// text begins with prefix (prefix given in lower case), letters compared without their case.
bool startsWithNoCase(const std::string& text, std::size_t at, const char* prefix) {
  for (const char* p = prefix; *p != '\0'; ++p, ++at) {
    if (at >= text.size() || lowered(text[at]) != *p) return false;
  }
  return true;
}

bool matchesReserved(const std::string& name, const ReservedName& reserved) {
  const std::string text = reserved.text;
  switch (reserved.form) {
    case ReservedName::Form::kPrefix: return startsWithNoCase(name, 0, reserved.text);
    case ReservedName::Form::kSuffixAndDigits: {
      // Strips trailing digits, then compares the text that ends there: "foo_bkp12" gives end 7
      // and a match at 3. The size test comes first because end - text.size() would wrap around
      // for a shorter name.
      std::size_t end = name.size();
      while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
      return end >= text.size() && startsWithNoCase(name, end - text.size(), reserved.text);
    }
  }
  return false;
}

// True when joined lies strictly below base and no component below base takes a reserved name.
bool strictlyBelow(const std::string& base, const std::string& joined) {
  if (joined.size() <= base.size() + 1 || joined.compare(0, base.size(), base) != 0) return false;
  const std::size_t start = base == "/" ? 1 : base.size() + 1;
  // A shared prefix is not enough: "/kps-set2/x" begins with "/kps-set", but the next character is
  // "2", not a separator.
  if (base != "/" && joined[base.size()] != '/') return false;
  for (std::size_t at = start; at <= joined.size();) {
    std::size_t slash = joined.find('/', at);
    if (slash == std::string::npos) slash = joined.size();
    if (isReservedName(joined.substr(at, slash - at))) return false;
    at = slash + 1;
  }
  return true;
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
  // An empty base is refused on its own, since it is a prefix of every path and "/x" would pass. A
  // NUL is refused because C file calls stop at it and would act on a shorter path than the one
  // checked.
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

std::string normalFolder(const std::string& folder) {
  std::string normal = folder;
  (void)ruxe::FileUtils::normalizePath(normal);  // always true
  return normal;
}

bool isSafePackageLocation(const std::string& location) {
  std::string base = kProbeSetFolder;
  const std::string joined = joinPackageLocation(base, location);
  return location.find('\0') == std::string::npos && strictlyBelow(base, joined);
}

bool isPlainPackageName(const std::string& name) { return platform::isPlainPathComponent(name); }

bool isReservedName(const std::string& component) {
  for (const ReservedName& reserved : kReservedNames) {
    if (matchesReserved(component, reserved)) return true;
  }
  return false;
}

}  // namespace kps
