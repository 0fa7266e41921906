// Zip extraction of outside archives. After each run nothing may exist beside the destination and
// no link inside it may point out of it (absolute, or climbing above it).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/unzip/UnzipHandler.h"
#include "fuzz/FuzzSupport.h"

namespace {

[[noreturn]] void escape(const std::string& what) {
  std::fprintf(stderr, "extraction escaped its destination: %s\n", what.c_str());
  std::abort();
}

// True when `target`, read from a link in the folder `depth` levels below the destination,
// stays inside it.
bool staysInside(const std::string& target, int depth) {
  if (target.empty() || target[0] == '/') return false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string::npos) slash = target.size();
    const std::string part = target.substr(start, slash - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = slash + 1;
  }
  return true;
}

void checkTree(const std::string& path, int depth) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
      const ssize_t n = ::readlink(child.c_str(), target.data(), target.size() - 1);
      if (n < 0 || !staysInside(std::string(target.data(), static_cast<std::size_t>(n)), depth)) {
        escape("link " + child);
      }
    } else if (S_ISDIR(st.st_mode)) {
      ::chmod(child.c_str(), 0700);
      checkTree(child, depth + 1);
    }
  }
  ::closedir(dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string base = kpsfuzz::scratch();
  const std::string archive = base + "/input.zip";
  const std::string sandbox = base + "/sandbox";
  const std::string dest = sandbox + "/dest";
  kpsfuzz::removeTree(sandbox);
  if (::mkdir(sandbox.c_str(), 0700) != 0 || ::mkdir(dest.c_str(), 0700) != 0) {
    std::perror("mkdir");
    std::abort();
  }
  kpsfuzz::writeFile(archive, data, size);
  {
    ruxe::UnzipHandler handler;
    (void)handler.extract(archive.c_str(), dest.c_str(), (size & 1) != 0, -1);
  }
  // Only the destination is in the sandbox; beside it only the archive and the root's temporary
  // folder, which the extraction of AppleDouble members uses and must leave empty.
  for (const std::string& folder : {sandbox, base, base + "/tmp"}) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      if (folder == base + "/tmp") continue;
      escape("cannot list " + folder);
    }
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const bool expected = folder == sandbox ? name == "dest"
                            : folder == base
                                ? name == "input.zip" || name == "sandbox" || name == "tmp"
                                : false;
      if (!expected) escape(folder + "/" + name);
    }
    ::closedir(dir);
  }
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) escape("destination replaced");
  checkTree(dest, 0);
  kpsfuzz::removeTree(sandbox);
  return 0;
}
