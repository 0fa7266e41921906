/*
 * Finds out which executable is running and with which arguments, from /proc/self and, for the
 * program path, from a setting that takes precedence over the real link.
 */
#include "platform/SelfPath.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/ProcessList.h"
#include "platform/Root.h"
#include "platform/Settings.h"

namespace kps::platform {
namespace {

constexpr const char* kSelfExeLink = "/proc/self/exe";
constexpr const char* kSelfCmdline = "/proc/self/cmdline";

}  // namespace

bool selfExecutablePath(std::string& out) { return executableLinkTarget(kSelfExeLink, out); }

bool programExecutablePath(std::string& out) {
  const std::string setting = programPathSetting();
  // A setting that is not an absolute path is ignored, and the real executable is used instead.
  if (!setting.empty() && setting[0] == '/') {
    out = hostPath(setting);
    return true;
  }
  return selfExecutablePath(out);
}

bool selfArguments(std::vector<std::string>& out) {
  std::ifstream in(kSelfCmdline, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  std::vector<std::string> args;
  // Each argument ends with a NUL byte.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    args.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  out = std::move(args);
  return true;
}

}  // namespace kps::platform
