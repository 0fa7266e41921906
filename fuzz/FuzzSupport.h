#pragma once
// Shared pieces of the fuzz targets: one private scratch folder per process, made at start-up and
// set as KPS_ROOT, so that nothing a target reads or writes touches the machine's own folders.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kpsfuzz {

// The scratch folder; made on first use.
inline const std::string& scratch() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kps-fuzz-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    ::setenv("KPS_ROOT", pattern.c_str(), 1);
    return pattern;
  }();
  return path;
}

// Removes path and everything below it without following links.
inline void removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);  // an entry may have made its folder unreadable
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        removeTree(path + "/" + name);
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// Writes data to path (replacing it); aborts on failure, which is the harness's fault.
inline void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || (size > 0 && std::fwrite(data, 1, size, file) != size) ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
}

inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace kpsfuzz

// KPS_ROOT is set before the first input, before any setting is read.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)kpsfuzz::scratch();
  return 0;
}
