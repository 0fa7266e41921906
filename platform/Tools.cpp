#include "platform/Tools.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Root.h"
#include "platform/SelfPath.h"

namespace kps::platform {
namespace {

// The build places stand-ins beside libkps.so; test programs sit one level above, in the build
// folder, with the stand-ins in its "lib" folder.
constexpr const char* kToolsSubfolder = "/lib";

bool isProgram(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

// The file this code was loaded from: libkps.so, or the program it is linked into.
std::string loadedFrom() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&standInFolder), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    return info.dli_fname;
  }
  std::string self;
  return selfExecutablePath(self) ? self : std::string();
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string standInFolder() {
  const std::string folder = folderOf(loadedFrom());
  if (folder.empty()) return std::string();
  return folder;
}

std::string resolveTool(const std::string& macToolPath) {
  if (macToolPath.empty() || macToolPath[0] != '/') return macToolPath;
  const std::string underRoot = hostPath(macToolPath);
  if (isProgram(underRoot)) return underRoot;
  const std::string name = lastComponent(macToolPath);
  std::string self;
  const std::string candidates[] = {
      standInFolder(),
      standInFolder() + kToolsSubfolder,
      selfExecutablePath(self) ? folderOf(self) : std::string(),
      selfExecutablePath(self) ? folderOf(self) + kToolsSubfolder : std::string(),
  };
  for (const std::string& folder : candidates) {
    if (folder.empty() || folder == kToolsSubfolder) continue;
    const std::string path = folder + "/" + name;
    if (isProgram(path)) return path;
  }
  return macToolPath;
}

}  // namespace kps::platform
