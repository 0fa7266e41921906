/*
 * Works out where the installation file of an installed package lies: the path built from the
 * package's name comes first, and the folder is searched only when nothing lies there.
 */
#include "install/InstalledKpsx.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "install/PackagePaths.h"

namespace kps {
namespace {

// The text must be longer than the ending, so a file called just ".kpsx" does not count.
bool endsWith(const std::string& text, const std::string& end) {
  return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The regular ".kpsx" files directly in folder, opened without following a link.
std::vector<std::string> kpsxFilesIn(const std::string& folder) {
  std::vector<std::string> out;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* dir = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns the descriptor and closedir closes it; only on failure
  // must it be closed here.
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!endsWith(name, kKpsxExtension)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(dir), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      out.push_back(name);
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::string installedKpsxPath(const std::string& packageFolder, const std::string& name) {
  if (packageFolder.empty() || !isPlainPackageName(name)) return std::string();
  return packageFolder + "/" + name + kKpsxExtension;
}

std::string findInstalledKpsx(const std::string& packageFolder, const std::string& name) {
  const std::string path = installedKpsxPath(packageFolder, name);
  if (path.empty()) return path;
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return path;
  const std::vector<std::string> found = kpsxFilesIn(packageFolder);
  // With two candidates nothing tells which one belongs to the package, so the derived path is
  // returned although nothing is there, as with none.
  return found.size() == 1 ? packageFolder + "/" + found.front() : path;
}

}  // namespace kps
