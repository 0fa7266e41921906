/*
 * Splits paths into components with one helper, then checks or rebuilds them as text without
 * touching the file system.
 */
#include "platform/PathSyntax.h"

#include <vector>

namespace kps::platform {
namespace {

constexpr const char* kCurrentComponent = ".";
constexpr const char* kParentComponent = "..";

// The components of path between separators, empty ones included.
std::vector<std::string> splitComponents(const std::string& path) {
  // A separator at either end yields an empty part: "/a/" gives "", "a", "", and an empty path
  // gives one empty part.
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (isPathSeparator(c)) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

}  // namespace

bool isPlainPathComponent(const std::string& text) {
  if (text.empty() || text == kCurrentComponent || text == kParentComponent) return false;
  for (char c : text) {
    if (isPathSeparator(c) || c == '\0') return false;
  }
  return true;
}

bool hasNoParentComponent(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  for (const std::string& part : splitComponents(path)) {
    // Whole parts are compared, so "a..b" passes while "a\..\b" does not.
    if (part == kParentComponent) return false;
  }
  return true;
}

std::string resolveAbsolutePath(const std::string& path) {
  if (path.empty() || !isPathSeparator(path[0])) return path;
  // Serves as a stack: "/a/./b\..//c" pushes a and b, pops b at "..", pushes c and gives "/a/c".
  std::vector<std::string> kept;
  for (const std::string& part : splitComponents(path)) {
    if (part.empty() || part == kCurrentComponent) continue;
    if (part == kParentComponent) {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const std::string& part : kept) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace kps::platform
