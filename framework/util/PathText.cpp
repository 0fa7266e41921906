/*
 * Takes POSIX-style paths apart and rebuilds them as text, without checking that anything exists.
 * standardize first replaces a leading "~" with a home folder, then walks the result component by
 * component into a list and joins that list again. The functions keep no state and do not call
 * each other.
 */
#include "framework/util/PathText.h"

#include <vector>

#include "platform/Users.h"

namespace ruxe::pathtext {

std::string dirName(const std::string& path) {
  if (path.empty()) return ".";
  // Trailing slashes are skipped first, so for "/a/b/" end is 3, slash is 2 and parentEnd is 1,
  // which leaves "/a".
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "/";
  const std::size_t slash = path.find_last_of('/', end);
  if (slash == std::string::npos) return ".";
  const std::size_t parentEnd = path.find_last_not_of('/', slash);
  if (parentEnd == std::string::npos) return "/";
  return path.substr(0, parentEnd + 1);
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string standardize(const std::string& input) {
  std::string path = input;
  if (!path.empty() && path[0] == '~') {
    const std::size_t slash = path.find('/');
    const std::string user =
        path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string home =
        user.empty() ? kps::platform::processHome() : kps::platform::userHome(user);
    // An unresolved home leaves the "~name" text in place, and it is then treated as an ordinary
    // relative component.
    if (!home.empty()) {
      path = home + (slash == std::string::npos ? std::string() : path.substr(slash));
    }
  }
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::size_t position = 0;
  while (position <= path.size()) {
    std::size_t slash = path.find('/', position);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(position, slash - position);
    position = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." && absolute) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    // "a/../../b" becomes "../b": the first ".." cancels "a", the second has nothing left to
    // cancel and is kept.
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty() && !path.empty()) out = ".";
  return out;
}

}  // namespace ruxe::pathtext
