/*
 * Starts programs and searches the process table, with the operating system work left to the
 * platform layer. Both public launch functions go through one internal launch, which opens an
 * application bundle detached or runs a plain executable and optionally waits for it. The
 * console-user variant adds an identity to drop to and reads the returned StartResult to explain a
 * failure. Killing and counting take a fresh table on each call, resolve a path for the records
 * they examine, and then filter by name, path and owner.
 */
#include "framework/util/ProcessUtils.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/logging/AbstractLogger.h"
#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/ProcessList.h"
#include "platform/Users.h"

namespace ruxe {
namespace ProcessUtils {
namespace {

using kps::platform::ChildIdentity;
using kps::platform::StartRequest;
using kps::platform::StartResult;
using kps::platform::StartStage;

constexpr const char* kAppSuffix = ".app";
constexpr const char* kLoginWindowUser = "loginwindow";
constexpr const char* kBundleExecutableFolder = "Contents/MacOS";
constexpr const char* kBundleExecutableKey = "CFBundleExecutable";

void log(AbstractLogger* logger, int level, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
void log(AbstractLogger* logger, int level, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->vlog(level, "", kLogDetailProcessUtils, format, args);
  va_end(args);
}

const char* stageName(StartStage stage) {
  switch (stage) {
    case StartStage::kSetUp: return "set-up";
    case StartStage::kDrop: return "privilege drop";
    case StartStage::kExec: return "exec";
    default: return "none";
  }
}

bool isFolder(const std::string& path) {
  bool folder = false;
  return FileUtils::existsWithType(path, &folder) && folder;
}

// The executable of an application bundle: "Contents/MacOS/" + CFBundleExecutable of its
// Info.plist, or + the bundle's name without ".app".
std::string bundleExecutable(const std::string& bundle) {
  std::string trimmed = bundle;
  (void)FileUtils::removeTrailingSlashes(trimmed);
  std::string name;
  (void)FileUtils::getLastPathComponent("/" + trimmed, name);
  // The strict size comparison keeps a folder named just ".app" from ending up with an empty
  // executable name; "Foo.app" becomes "Foo".
  if (name.size() > std::strlen(kAppSuffix) && isAppBundleName(name)) {
    name.erase(name.size() - std::strlen(kAppSuffix));
  }
  std::string declared;
  // The declared name wins over the folder name, but only as a single component: a value with a
  // "/" in it is ignored and the folder name stands.
  if (FileUtils::getBundleInfoString(trimmed, kBundleExecutableKey, &declared) &&
      !declared.empty() && declared.find('/') == std::string::npos) {
    name = declared;
  }
  std::string executable = trimmed;
  if (!FileUtils::appendPathComponent(executable, kBundleExecutableFolder) ||
      !FileUtils::appendPathComponent(executable, name)) {
    return std::string();
  }
  return executable;
}

bool launch(const std::string& path, const std::vector<std::string>& args, bool wait,
            std::int64_t* exitStatus, bool asApplication, const ChildIdentity& identity,
            StartResult& result, AbstractLogger* logger) {
  // Reset before the first return, because launchProcessAsConsoleUser reads stage and error after
  // a failure, even when nothing was started.
  result = StartResult{};
  if (path.empty() || !FileUtils::exists(path)) return false;
  log(logger, kLogLevelDebug, "Launch Process at path %s", path.c_str());
  for (std::size_t i = 0; i < args.size(); ++i) {
    log(logger, kLogLevelDebug, "Launch Process With Arg %d : %s", static_cast<int>(i),
        args[i].c_str());
  }

  // Only a folder takes this route. With asApplication and a plain executable file, control falls
  // through to the task route below, where wait and exitStatus do apply.
  if (asApplication && isFolder(path)) {
    // An application bundle: opened as a new instance, asynchronously; nobody waits for it.
    StartRequest request;
    request.path = bundleExecutable(path);
    request.args = args;
    request.detach = true;
    request.identity = identity;
    if (!kps::platform::startProcess(request, result)) {
      const std::string reason = kps::platform::errorText(result.error);
      log(logger, kLogLevelWarn, "Failed in LSOpenApplication. ErrorString (%s:%s), For file %s",
          stageName(result.stage), reason.c_str(), path.c_str());
      return false;
    }
    return true;
  }

  log(logger, kLogLevelInfo, "%s", "Launch Process With Task");
  StartRequest request;
  request.path = path;
  request.args = args;
  request.detach = !wait;
  request.identity = identity;
  if (!kps::platform::startProcess(request, result)) return false;
  if (asApplication) log(logger, kLogLevelInfo, "Launching process .... %d", result.pid);
  if (!wait) return true;
  std::int64_t status = 0;
  // A failed wait still counts as a successful launch, and *exitStatus keeps the caller's old
  // value, so a caller that needs the code should preset a value it can recognise.
  if (!kps::platform::waitForExit(result.pid, status)) return true;  // started; status unknown
  if (exitStatus != nullptr) *exitStatus = status;
  return true;
}

// A path prefix matches whole components: "/a/b" and "/a/b/" both match "/a/b/x" and "/a/b",
// never "/a/bc".
bool underPrefix(const std::string& path, const std::string& prefix) {
  std::string folder = prefix;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The root needs its own case: the boundary test below would look at path[1] and reject "/usr".
  if (folder == "/") return !path.empty() && path[0] == '/';
  if (path.compare(0, folder.size(), folder) != 0) return false;
  // With the prefix "/a/b" the character at index 4 decides: "/a/b/x" has a "/" there and matches,
  // "/a/bc" has a "c" and does not.
  return path.size() == folder.size() || path[folder.size()] == '/';
}

std::string ownerName(uid_t uid) {
  kps::platform::UserInfo user;
  return kps::platform::lookupUserById(uid, user) ? user.name : std::string();
}

std::string lastComponent(const std::string& path) {
  std::string name;
  (void)FileUtils::getLastPathComponent(path, name);
  return name;
}

}  // namespace

bool launchProcess(const std::string& path, const std::vector<std::string>& args, void* unused,
                   bool wait, std::int64_t* exitStatus, bool asApplication, int* unused2,
                   AbstractLogger* logger) {
  StartResult result;
  return launch(path, args, wait, exitStatus, asApplication, ChildIdentity{}, result, logger);
}

bool launchProcessAsConsoleUser(const std::string& path, const std::vector<std::string>& args,
                                void* unused, bool wait, std::int64_t* exitStatus,
                                bool asApplication, AbstractLogger* logger) {
  log(logger, kLogLevelInfo, "Launching process in de elevated mode %s", path.c_str());
  kps::platform::UserInfo user;
  if (!kps::platform::consoleUser(user) || user.name == kLoginWindowUser) return false;
  ChildIdentity identity;
  identity.drop = true;
  identity.name = user.name;
  identity.uid = user.uid;
  identity.gid = user.gid;
  StartResult result;
  // A missing path ends up below as well, so the error line covers each failed launch, while the
  // warning about the user ID comes before it only when the privilege change was the cause.
  if (launch(path, args, wait, exitStatus, asApplication, identity, result, logger)) return true;
  // The child never runs with more rights than the console user's: no drop, no start.
  if (result.stage == StartStage::kDrop ||
      (result.stage == StartStage::kSetUp && result.error == EPERM)) {
    log(logger, kLogLevelWarn, "%s", "Can not change the effective user ID of process.");
  }
  log(logger, kLogLevelError, "%s", "Launching the Process failed.");
  return false;
}

bool getProcessPath(pid_t pid, std::string& out) {
  out.clear();
  return kps::platform::processExecutablePath(pid, out);
}

bool getLockedFilesWithProcesses(const std::string& path, LockedFilesMap& out) {
  out.clear();
  return true;
}

bool isAppBundleName(const std::string& name) {
  const std::size_t length = std::strlen(kAppSuffix);
  return name.size() >= length && name.compare(name.size() - length, length, kAppSuffix) == 0;
}

int killProcesses(const std::string& name, std::string* lastFailed, const std::string& pathPrefix,
                  bool byPathOnly, const std::string& userName, AbstractLogger* logger) {
  // Without a name test and without a prefix nothing would narrow the search by program, and each
  // process of the given user, or of all users, would be a target.
  if (byPathOnly && pathPrefix.empty()) return 0;
  std::vector<kps::platform::ProcessRecord> table;
  // An empty table is treated as a failed read, since at least the calling process ought to be in
  // it.
  if (!kps::platform::listProcesses(table) || table.empty()) return -1;
  const pid_t self = kps::platform::currentProcessId();
  bool failed = false;
  int matched = 0;
  for (const kps::platform::ProcessRecord& record : table) {
    if (record.pid == self) continue;  // never end the process that asked
    std::string path;
    // A process whose path cannot be read, for instance because it ended after the table was
    // taken, is skipped and not counted as a failure.
    if (!getProcessPath(record.pid, path)) continue;
    const std::string processName = lastComponent(path);
    if (!byPathOnly && processName != name) continue;
    if (!pathPrefix.empty() && !underPrefix(path, pathPrefix)) continue;
    if (!userName.empty() && ownerName(record.euid) != userName) continue;
    int error = 0;
    if (!kps::platform::killProcess(record.pid, error)) {
      // The loop goes on after a failure, so the remaining matches are still tried; the -1
      // returned at the end then hides how many were ended.
      failed = true;
      if (lastFailed != nullptr) *lastFailed = processName;
    }
    ++matched;
  }
  return failed ? -1 : matched;
}

int killMatchingProcesses(const std::string& name, const std::string& pathPrefix, bool byPathOnly,
                          const std::string& userName, AbstractLogger* logger) {
  std::string lastFailed;
  return killProcesses(name, &lastFailed, pathPrefix, byPathOnly, userName, logger);
}

int countRunningProcesses(const std::string& nameOrPattern, bool asPattern,
                          const std::string& userName, AbstractLogger* logger) {
  std::vector<kps::platform::ProcessRecord> table;
  if (!kps::platform::listProcesses(table) || table.empty()) return 0;
  int count = 0;
  // Unlike in killProcesses, the calling process is not left out here, so a caller that looks for
  // its own executable name counts itself.
  for (const kps::platform::ProcessRecord& record : table) {
    std::string path;
    if (!getProcessPath(record.pid, path)) continue;
    if (!userName.empty() && ownerName(record.euid) != userName) continue;
    const std::string processName = lastComponent(path);
    if (asPattern) {
      if (StringUtils::regexSearch(nameOrPattern, processName, false)) ++count;
      continue;
    }
    // The name test ignores case, while the bundle test is a case-sensitive search of the whole
    // path, so "Foo.app" also counts helpers running from inside that bundle. The else keeps a
    // process that passes both tests from being counted twice.
    if (::strcasecmp(processName.c_str(), nameOrPattern.c_str()) == 0) {
      ++count;
    } else if (isAppBundleName(nameOrPattern) && path.find(nameOrPattern) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

}  // namespace ProcessUtils
}  // namespace ruxe
