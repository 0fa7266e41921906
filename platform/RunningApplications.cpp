#include "platform/RunningApplications.h"

#include <cstring>
#include <map>

#include "platform/PropertyList.h"
#include "platform/Root.h"

namespace kps::platform {
namespace {

constexpr const char* kInfoPlist = "/Contents/Info.plist";
constexpr const char* kIdentifierKey = "CFBundleIdentifier";
constexpr std::size_t kAppSuffixLength = 4;  // ".app"

std::string identifierOf(const std::string& bundle) {
  PlistValue plist;
  if (!readPropertyListFile(bundle + kInfoPlist, plist)) return std::string();
  const PlistValue* value = plist.find(kIdentifierKey);
  return value != nullptr && value->isString() ? value->text : std::string();
}

}  // namespace

std::string bundleOfExecutable(const std::string& executable) {
  const std::size_t mark = executable.rfind(kBundleExecutableMark);
  if (mark == std::string::npos || mark == 0) return std::string();
  const std::string rest = executable.substr(mark + std::strlen(kBundleExecutableMark));
  // Only the executable folder itself, not a folder below it.
  if (rest.empty() || rest.find('/') != std::string::npos) return std::string();
  return executable.substr(0, mark + kAppSuffixLength);
}

int countRunningApplications(const std::string& bundleIdentifier, Env& env) {
  if (bundleIdentifier.empty()) return 0;
  std::vector<ProcessRecord> processes;
  if (!env.listProcesses(processes)) return 0;
  std::map<std::string, std::string> identifiers;  // bundle -> identifier, read once per call
  // The simulated machine is its root: an application running from another root (another test,
  // another simulated machine) is not one of ours.
  const std::string machine = root();
  const std::string inside = machine == "/" ? machine : machine + "/";
  int count = 0;
  for (const ProcessRecord& process : processes) {
    std::string executable;
    if (!env.processExecutablePath(process.pid, executable)) continue;
    if (executable.compare(0, inside.size(), inside) != 0) continue;
    const std::string bundle = bundleOfExecutable(executable);
    if (bundle.empty()) continue;
    auto found = identifiers.find(bundle);
    if (found == identifiers.end()) found = identifiers.emplace(bundle, identifierOf(bundle)).first;
    if (found->second == bundleIdentifier) ++count;
  }
  return count;
}

}  // namespace kps::platform
