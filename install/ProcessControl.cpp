/*
 * Ends, starts and follows processes for the installation engine through the Env it is given,
 * which supplies the process table, the clock and the sleeps. Closing goes from asking to forcing:
 * a notification is posted, the semaphore slots are watched, and for notifiers a kill follows.
 * Kills go through endMatching and checks through countMatching; both take a Matcher built on the
 * family's folders, so a name alone never selects a process. Starting fills a StartRequest, and
 * the pid it yields is followed with pollExit where the end matters. Limits and pauses come from
 * installTimings().
 */
#include "install/ProcessControl.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <functional>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "framework/util/PathText.h"
#include "framework/util/ProcessUtils.h"
#include "framework/util/SharedSemaphore.h"
#include "framework/util/StringUtils.h"
#include "install/InstallTimings.h"
#include "platform/FileOps.h"
#include "platform/Notifications.h"
#include "platform/RunningApplications.h"
#include "platform/TrustedProgram.h"
#include "platform/Users.h"

namespace kps {
namespace {

using platform::Env;
using ruxe::pathtext::dirName;
using ruxe::pathtext::withoutTrailingSlashes;
using std::chrono::milliseconds;

// Used by the kSiblings table and again by the wait loop of utilKillSiblingProcesses, so both look
// for the same executable name.
constexpr const char* kCirrova = "Cirrova";
constexpr const char* kHearthService = "Velmo Hearth Service";
// Kept out of kSiblings because it is matched below the desktop application's folder alone, by
// namedUnder, and not in the whole family.
constexpr const char* kNode = "node";
// Reported as the console user while nobody is logged in at the screen; runModifierProcess treats
// it as no user.
constexpr const char* kLoginWindowUser = "loginwindow";
constexpr const char* kVqlDetectPlugin = "npVelmoVQLDetect";
constexpr const char* kAppSuffix = ".app";
constexpr const char* kBundleExecutableFolder = "/Contents/MacOS/";

// The sibling processes ended by name, in this order, with their final check's message and level.
struct Sibling {
  // Compared with the last component of the executable's path, case included.
  const char* name;
  const char* stillRunning;
  bool error;  // logged at ERROR, else INFO
};
// Walked twice by utilKillSiblingProcesses, once to end and once to check, so a new row gets both.
// A survivor makes the result false at either level; the flag picks the log level and nothing
// else.
constexpr Sibling kSiblings[] = {
    {"VelmoIPCBroker", "Unable to kill the running instance of IPC process", false},
    {kCirrova, "Unable to kill the running instance of Cirrova process", true},
    {kHearthService, "Unable to kill the running instance of Velmo Hearth Service process", true},
    {"Tidewell", "Unable to kill the running instance of Tidewell process", false},
    {"CRXLibrary", "Unable to kill the running instance of CRXLibrary process", false},
    {"QVXProcess", "Unable to kill the running instance of QVX process", false},
};
constexpr const char* kNodeStillRunning = "Unable to kill the running instance of Node process";

// "/a/b/node" gives "node". A path without a slash, or one ending in a slash, gives an empty
// string, which equals no sibling's name.
std::string lastComponentOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(slash + 1);
}

// Whole path components: "/a/b" holds "/a/b/x", never "/a/bc".
bool lies(const std::string& executable, const std::string& folder) {
  // The length must exceed the folder's by at least two, the slash and one character: for "/a/b"
  // (4), "/a/b/x" (6) passes and "/a/b/" (5) does not. This also keeps the index in range. An
  // empty folder must be refused first, since otherwise an unresolved folder would hold each
  // absolute path.
  return !folder.empty() && executable.size() > folder.size() + 1 &&
         executable.compare(0, folder.size(), folder) == 0 && executable[folder.size()] == '/';
}

// The family's folders: the desktop application's, the shared components' and the installer
// application's. Unresolved ones are left out.
struct FamilyFolders {
  // Stored without a trailing slash, as lies() expects; empty when the folder could not be
  // resolved.
  std::string cirrova;
  std::string hearth;
  std::string quillet;
  // The order here is also the order in which utilKillSiblingProcesses sweeps the folders.
  std::vector<std::string> all() const {
    std::vector<std::string> folders;
    for (const std::string* f : {&cirrova, &hearth, &quillet}) {
      if (!f->empty()) folders.push_back(*f);
    }
    return folders;
  }
  bool holds(const std::string& executable) const {
    for (const std::string& folder : all()) {
      if (lies(executable, folder)) return true;
    }
    return false;
  }
};

FamilyFolders familyFolders() {
  FamilyFolders folders;
  std::string path;
  if (ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, path)) {
    folders.cirrova = withoutTrailingSlashes(path);
  }
  // Cleared so that the next lookup starts with nothing of the previous folder in the string.
  path.clear();
  if (ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, path)) {
    folders.hearth = withoutTrailingSlashes(path);
  }
  path.clear();
  if (ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, path)) {
    folders.quillet = withoutTrailingSlashes(path);
  }
  return folders;
}

using Matcher = std::function<bool(const std::string& executable)>;

// Ends every other process whose executable matches, reading the executable again just before
// the kill. The number ended, or -1 when the table cannot be read or a kill failed (lastFailed
// then names that process's executable).
int endMatching(Env& env, const Matcher& match, std::string* lastFailed) {
  std::vector<platform::ProcessRecord> processes;
  if (!env.listProcesses(processes)) return -1;
  // Should this process itself run from a family folder, it would match too; it must not end
  // itself.
  const pid_t self = ::getpid();
  int ended = 0;
  // A failure does not stop the pass. The remaining matches are still tried, and the result is
  // then -1 whatever was achieved: three ended and one refused gives -1, not 3.
  bool failed = false;
  for (const platform::ProcessRecord& process : processes) {
    if (process.pid == self) continue;
    std::string executable;
    // A process whose executable cannot be read is left running, since nothing shows that it
    // belongs to the family.
    if (!env.processExecutablePath(process.pid, executable) || !match(executable)) continue;
    // The pid may have been taken by another program since the table was read.
    std::string again;
    // A path that differs or can no longer be read spares the pid.
    if (!env.processExecutablePath(process.pid, again) || again != executable) continue;
    const int error = env.killProcess(process.pid);
    if (error == 0) {
      ++ended;
    } else if (error != ESRCH) {  // ESRCH: it ended by itself
      failed = true;
      // Overwritten by each failure, so the last one in table order is the one reported.
      if (lastFailed != nullptr) *lastFailed = lastComponentOf(executable);
    }
  }
  return failed ? -1 : ended;
}

// The number of other processes that match at this moment. An unreadable process table gives 0
// here, where endMatching gives -1.
int countMatching(Env& env, const Matcher& match) {
  std::vector<platform::ProcessRecord> processes;
  if (!env.listProcesses(processes)) return 0;
  int count = 0;
  for (const platform::ProcessRecord& process : processes) {
    std::string executable;
    if (process.pid != ::getpid() && env.processExecutablePath(process.pid, executable) &&
        match(executable)) {
      ++count;
    }
  }
  return count;
}

// Holds copies of its arguments, so the matcher can be kept, as utilKillSiblingProcesses does
// across its wait loop. The name is compared first, so the folder list is built only for
// executables of that name.
Matcher namedInFamily(const FamilyFolders& folders, const std::string& name) {
  return [folders, name](const std::string& executable) {
    return lastComponentOf(executable) == name && folders.holds(executable);
  };
}

// With an unresolved, empty folder it matches nothing, by the rule in lies().
Matcher namedUnder(const std::string& folder, const std::string& name) {
  return [folder, name](const std::string& executable) {
    return lastComponentOf(executable) == name && lies(executable, folder);
  };
}

// Waits while the family's set is busy, up to limit, in slices. True when it became free.
bool waitForFreeSlots(ruxe::SharedSemaphore& set, Env& env, milliseconds limit,
                      milliseconds slice) {
  // A deadline on the Env's clock rather than a count of slices, so the time spent in the checks
  // counts as well.
  const auto deadline = env.now() + limit;
  // The set is looked at before the clock, so slots freed during the last sleep still count, and a
  // limit of 0 gets one check. The sleep is not cut to the time left: a limit of 1000 ms with
  // slices of 300 checks at 0, 300, 600, 900 and 1200 ms, an overrun of less than one slice.
  while (set.isLocked()) {
    if (env.now() >= deadline) return false;
    env.sleepFor(slice);
  }
  return true;
}

// The executable that runs for a program path: an ".app" bundle runs "Contents/MacOS/<name>".
std::string executableOf(const std::string& path) {
  // Trailing slashes go first so that they do not hide the bundle ending: "/x/Tool.app/" becomes
  // "/x/Tool.app/Contents/MacOS/Tool". Anything that is not a bundle is returned trimmed.
  const std::string trimmed = withoutTrailingSlashes(path);
  if (!ruxe::ProcessUtils::isAppBundleName(trimmed)) return trimmed;
  // Also right without a slash: npos + 1 wraps to 0 and the whole text is the name.
  std::string name = trimmed.substr(trimmed.find_last_of('/') + 1);
  // Cut by length alone, which relies on isAppBundleName having confirmed the ending above.
  name.erase(name.size() - std::char_traits<char>::length(kAppSuffix));
  return trimmed + kBundleExecutableFolder + name;
}

}  // namespace

// Takes no slot itself; it only watches whether others hold one.
bool utilCloseNonDeploymentWorkflows(Env& env) {
  ruxe::SharedSemaphore set(kNonDeploymentWorkflowsProjectId, kFamilySemaphoreSlots,
                            ruxe::kSharedSemaphoreLocationTmp, nullptr, false);
  if (!set.isLocked()) return true;
  // A failed post does not end the attempt: the workflows may still finish by themselves, and the
  // slots decide the result.
  if (const int error = platform::postNotification(kCloseAllNotification, kCloseAllObject)) {
    log::warn("Posting %s failed: %s", kCloseAllNotification, platform::errorText(error).c_str());
  }
  const InstallTimings timings = installTimings();
  if (!waitForFreeSlots(set, env, milliseconds(timings.notificationWaitMs),
                        milliseconds(timings.notificationSliceMs))) {
    log::fatal("Error Failed to close all Non Deployment Workflows ...");
    return false;
  }
  return true;
}

// Two stages on the same semaphore set: ask and wait notificationWaitMs, then kill and wait
// notifierKillWaitMs. A caller may therefore be blocked for both limits together, plus up to a
// slice for each.
bool utilTerminateVQLNotifierWorkflows(Env& env) {
  ruxe::SharedSemaphore set(kNotifierWorkflowsProjectId, kFamilySemaphoreSlots,
                            ruxe::kSharedSemaphoreLocationTmp, nullptr, false);
  if (!set.isLocked()) return true;
  if (const int error =
          platform::postNotification(kTerminateNotifierNotification, kTerminateNotifierObject)) {
    log::warn("Posting %s failed: %s", kTerminateNotifierNotification,
              platform::errorText(error).c_str());
  }
  const InstallTimings timings = installTimings();
  const milliseconds slice(timings.notificationSliceMs);
  if (waitForFreeSlots(set, env, milliseconds(timings.notificationWaitMs), slice)) return true;
  log::warn("Error Failed to close Notification Workflows. Trying to kill update notifier.");
  const FamilyFolders folders = familyFolders();
  (void)endMatching(  // the wait below tells whether it worked
      env,
      [&folders](const std::string& executable) {
        // The mark may stand anywhere in the path, so a bundle's folder name counts as well as the
        // executable's. The folder test keeps out programs elsewhere that have the same words in
        // their path.
        return executable.find(kNotifierPathMark) != std::string::npos && folders.holds(executable);
      },
      nullptr);
  if (!waitForFreeSlots(set, env, milliseconds(timings.notifierKillWaitMs), slice)) {
    log::warn("Error Failed to kill update notifier.");
    return false;
  }
  return true;
}

// Goes from named kills to a sweep of whole folders, a bounded wait and a final check by name.
// Results of the named kills are not evaluated: a process that resisted lies in a family folder,
// so the sweep or the final check meets it again.
bool utilKillSiblingProcesses(InstallResultParams* params, Env& env) {
  const FamilyFolders folders = familyFolders();
  for (const Sibling& sibling : kSiblings) {
    (void)endMatching(env, namedInFamily(folders, sibling.name), nullptr);  // checked below
  }
  (void)endMatching(env, namedUnder(folders.cirrova, kNode), nullptr);
  // Once lowered it is not raised again, and the function still runs to its end, so that each
  // remaining problem gets its own log line.
  bool ok = true;
  for (const std::string& folder : folders.all()) {
    // Fresh for each folder. It stays empty when the process table could not be read, and params
    // then receives an empty name.
    std::string lastFailed;
    const int count = endMatching(
        env, [&folder](const std::string& executable) { return lies(executable, folder); },
        &lastFailed);
    log::info("%d processes killed from %s", count, folder.c_str());
    if (count == -1) {
      ok = false;
      if (params != nullptr) params->setParam(kResultLockedProcesses, lastFailed.c_str());
    }
  }
  const InstallTimings timings = installTimings();
  const Matcher cirrova = namedInFamily(folders, kCirrova);
  const Matcher hearth = namedInFamily(folders, kHearthService);
  // Only the two names whose survival is logged as ERROR are waited for. A killed process can stay
  // in the table for a moment, and without this pause the check below could report one that is
  // already going.
  for (int wait = 0; wait < timings.siblingEndChecks; ++wait) {
    if (countMatching(env, cirrova) == 0 && countMatching(env, hearth) == 0) break;
    env.sleepFor(milliseconds(timings.siblingEndCheckMs));
  }
  // Counted anew for each name, because the loop above may have stopped at its limit with
  // something still running.
  for (const Sibling& sibling : kSiblings) {
    if (countMatching(env, namedInFamily(folders, sibling.name)) == 0) continue;
    ok = false;
    if (sibling.error) {
      log::error("%s", sibling.stillRunning);
    } else {
      log::info("%s", sibling.stillRunning);
    }
  }
  if (countMatching(env, namedUnder(folders.cirrova, kNode)) != 0) {
    ok = false;
    log::info("%s", kNodeStillRunning);
  }
  return ok;
}

bool utilForceKillVQLRelatedProcesses() { return true; }

// Both identifiers are looked up even when the first one is found, so that the log shows the state
// of each.
bool utilIsVCARunning(Env& env) {
  const bool cirrova = platform::countRunningApplications(kCirrovaBundleId, env) > 0;
  if (cirrova) {
    log::info("utilIsVCARunning : Velmo Cirrova is running.Bundle ID checked = %s",
              kCirrovaBundleId);
  } else {
    log::trace("utilIsVCARunning : Velmo Cirrova is not running. Bundle ID checked = %s",
               kCirrovaBundleId);
  }
  const bool hearth = platform::countRunningApplications(kHearthServiceBundleId, env) > 0;
  if (hearth) {
    log::info("utilIsVCARunning : Velmo Hearth Service is running.Bundle ID checked = %s",
              kHearthServiceBundleId);
  } else {
    log::trace("utilIsVCARunning : Velmo Hearth Service is not running.Bundle ID checked = %s",
               kHearthServiceBundleId);
  }
  return cirrova || hearth;
}

// exitCode is written once the program has ended or was started without a wait; on earlier
// failures it keeps the caller's value. processStatus is written only without a wait.
bool utilLaunchProcess(const std::string& path, const std::vector<std::string>& args,
                       std::int64_t& processStatus, bool wait, std::int64_t& exitCode, Env& env) {
  if (path.empty()) {
    log::error("CreateProcess failed. PathToProcess does not exist.");
    return false;
  }
  struct stat info {};
  // Tests the path as given. A bundle folder passes here, but unlike in runModifierProcess nothing
  // turns it into the executable inside.
  if (env.statPath(path, info) != 0) {
    log::error("File doesnot exists at: '%s'", path.c_str());
    return false;
  }
  log::debug("Launch Process at path %s", path.c_str());
  for (std::size_t i = 0; i < args.size(); ++i) {
    log::debug("Launch Process With Arg %d : %s", static_cast<int>(i), args[i].c_str());
  }
  log::info("Launch Process With Task ");
  platform::StartRequest request;
  request.path = path;
  request.args = args;
  request.workingFolder = dirName(path);
  request.nullOutput = true;
  request.detach = !wait;  // not waited for: reaped by the system, never a zombie
  platform::StartResult started;
  if (!env.startProcess(request, started)) {
    log::error("Launch Process With Task ");
    log::error("Could not start %s: %s", path.c_str(), platform::errorText(started.error).c_str());
    return false;
  }
  if (wait) {
    bool ended = false;
    std::int64_t status = 0;
    // Asked to wait (true), with no limit set here; runModifierProcess passes false and keeps its
    // own deadline.
    const int error = env.pollExit(started.pid, true, ended, status);
    if (error != 0 || !ended) {
      log::error("Could not wait for %s: %s", path.c_str(), platform::errorText(error).c_str());
      return false;
    }
    exitCode = status;
  } else {
    exitCode = 0;
    processStatus = 0;
  }
  // Without a wait exitCode was just set to 0, so this branch is met only by programs that were
  // waited for.
  if (exitCode != 0) {
    log::error("Launch process returned with exit code %d", static_cast<int>(exitCode));
    return false;
  }
  log::info("Launch process returned with exit code %d", static_cast<int>(exitCode));
  return true;
}

std::vector<std::string> modifierEnvironment(const platform::UserInfo& user) {
  std::vector<std::string> out = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  // USER, LOGNAME and HOME depend on the name and are left out together without one.
  if (!user.name.empty()) {
    out.push_back("USER=" + user.name);
    out.push_back("LOGNAME=" + user.name);
    out.push_back("HOME=" + platform::userHome(user.name));
  }
  // The one variable carried over from the caller. An empty value is passed on too; only an unset
  // one is skipped.
  const char* root = std::getenv("KPS_ROOT");
  if (root != nullptr) out.push_back(std::string("KPS_ROOT=") + root);
  return out;
}

// Starts the modifier, polls it until the deadline, then ends its group. The wait flag does not
// shorten the call; it only decides whether exitCode is filled. processStatus is written on the
// forced path alone, so callers should initialise both.
bool runModifierProcess(const std::string& path, const std::vector<std::string>& args,
                        std::int64_t& processStatus, bool wait, std::int64_t& exitCode, Env& env) {
  platform::UserInfo user;
  const bool haveUser = platform::consoleUser(user) && user.name != kLoginWindowUser;
  platform::StartResult started;
  bool launched = false;
  if (haveUser && !path.empty()) {
    platform::StartRequest request;
    // The working folder below follows from the resolved executable: for "/x/Tool.app" it is
    // "/x/Tool.app/Contents/MacOS".
    request.path = executableOf(path);
    request.args = args;
    request.workingFolder = dirName(request.path);
    request.nullOutput = true;
    // The group's id is then the child's own pid, which is why killProcessGroup can be given
    // started.pid later.
    request.newProcessGroup = true;
    request.replaceEnvironment = true;
    request.environment = modifierEnvironment(user);
    // All of the child's ids and groups become the console user's before the exec.
    request.identity.drop = true;
    request.identity.name = user.name;
    request.identity.uid = user.uid;
    request.identity.gid = user.gid;
    launched = env.startProcess(request, started);
    if (!launched) {
      log::error("Could not start the modifier %s as %s: %s", path.c_str(), user.name.c_str(),
                 platform::errorText(started.error).c_str());
    }
  }
  log::info("Sucessfully launched and executed process... ");
  if (!launched) return false;

  const InstallTimings timings = installTimings();
  const auto deadline = env.now() + milliseconds(timings.modifierRunLimitMs);
  bool logged = false;
  // The exit is asked for before the clock is read, so a modifier that ended during the last sleep
  // still counts as ended by itself.
  for (;;) {
    bool ended = false;
    std::int64_t status = 0;
    const int error = env.pollExit(started.pid, false, ended, status);
    if (error == 0 && ended) {
      if (wait) exitCode = status;
      // True whatever the exit status was; a caller that cares must pass wait and read exitCode.
      return true;
    }
    // A failed poll leads to the forced end as well, so a child whose state cannot be learned is
    // not simply left running.
    if (error != 0 || env.now() >= deadline) break;
    if (!logged) {
      log::info("Modifier still running hence waiting for end");
      logged = true;
    }
    env.sleepFor(milliseconds(timings.modifierPollMs));
  }
  log::info("Modifier still running hence force Killing");
  // Each round kills first and polls after, as the poll is what confirms the end. The poll may
  // come too early to see it; the next round, modifierKillRetryMs later, then does. ESRCH is not
  // logged, because it means there was nothing left to kill.
  for (int attempt = 0; attempt < timings.modifierKillAttempts; ++attempt) {
    // The whole group: what the modifier started must not outlive it.
    const int killError = env.killProcessGroup(started.pid);
    bool ended = false;
    std::int64_t status = 0;
    if (env.pollExit(started.pid, false, ended, status) == 0 && ended) {
      // A forced end counts as success, and exitCode keeps the caller's value.
      processStatus = 0;
      return true;
    }
    if (killError != 0 && killError != ESRCH) {
      log::warn("Ending the modifier %s (pid %d) failed: %s", path.c_str(),
                static_cast<int>(started.pid), platform::errorText(killError).c_str());
    }
    env.sleepFor(milliseconds(timings.modifierKillRetryMs));
  }
  log::error("The modifier %s (pid %d) could not be ended", path.c_str(),
             static_cast<int>(started.pid));
  processStatus = -1;
  return false;
}

// A missing tool is answered with false and no log line, while a failed trust check or start is
// logged as an error.
bool utilLaunchRemoveVQL(const std::string& toolPath, Env& env) {
  struct stat info {};
  if (toolPath.empty() || env.statPath(toolPath, info) != 0) return false;
  if (const int trust = platform::checkTrustedProgram(toolPath)) {
    log::error(
        "Not starting the removal tool %s: %s (it and its folder must belong to root and "
        "be writable by nobody else)",
        toolPath.c_str(), platform::errorText(trust).c_str());
    return false;
  }
  platform::StartRequest request;
  request.path = toolPath;
  request.args = {kRemoveVQLArgument};
  request.detach = true;
  request.nullOutput = true;
  platform::StartResult started;
  if (!env.startProcess(request, started)) {
    log::error("Could not start %s: %s", toolPath.c_str(),
               platform::errorText(started.error).c_str());
    return false;
  }
  return true;
}

// Each process is followed by " , ", the last one too, and " | " stands between files. For the
// name "A", "/f1" held by "/x/p" and "/y/q", and "/f2" held by "/z/r", the text is "A : /f1 : p ,
// q ,  | /f2 : r , ".
std::string reportLockedFilesWithProcesses(const std::string& name, const LockedFilesMap& files,
                                           InstallResultParams* params) {
  if (files.empty()) return std::string();
  std::string report = name + " : ";
  bool first = true;
  const std::string plugin = ruxe::StringUtils::toLower(kVqlDetectPlugin);
  for (const auto& [file, processes] : files) {
    if (!first) report += " | ";
    first = false;
    report += file + " : ";
    for (const std::string& process : processes) report += lastComponentOf(process) + " , ";
    if (file.find(plugin) != std::string::npos) {
      log::info("VQL Detect plugin could not be deleted as the browser must be using it: '%s'.\n",
                file.c_str());
    }
  }
  log::info("LockedFilesWithProcesses: '%s'.\n", report.c_str());
  if (params != nullptr) params->setParam(kResultLockedFilesWithProcesses, report.c_str());
  return report;
}

// The first step fills out, so when the right is refused the caller still holds an authorization,
// but one without the right. Judge by the status, not by whether out is set.
platform::OSStatus getAuthorizationRef(platform::AuthorizationRef& out) {
  log::info("Inside getAuthorizationRef");
  platform::OSStatus status = platform::createAuthorization(out);
  if (status == platform::kAuthorizationSuccess) {
    status = platform::copyAuthorizationRight(*out, kAdminRight, kAdminRightFlags);
  }
  log::info("Inside getAuthorizationRef. Return Status: %ld", static_cast<long>(status));
  return status;
}

// A null authorization skips the blessing through the short-circuit below and is logged as "no
// authorization".
bool blessCRXHelperTool(const platform::Authorization* authorization, Env& env) {
  log::info("Inside blessCRXHelperTool");
  std::string error;
  if (authorization != nullptr &&
      platform::blessHelperTool(kHelperToolLabel, *authorization, kAdminRight, error, env)) {
    log::info("Inside blessCRXHelperTool | CRXHelperTool blessed successfully");
    return true;
  }
  log::error("Inside blessCRXHelperTool | Error in blessing CRXHelperTool");
  if (authorization == nullptr) error = "no authorization";
  log::error("Error: %s", error.c_str());
  return false;
}

// The caller owns the token and gives it back once, through utilReleaseAutoreleasePool.
AutoreleasePool* utilCreateAutoreleasePool() { return new AutoreleasePool(); }

// Null is accepted, since deleting a null pointer does nothing.
void utilReleaseAutoreleasePool(AutoreleasePool* pool) { delete pool; }

// Both texts must be non-null; the result is negative, 0 or positive as for strcmp.
int utilCompareNoCase(const char* a, const char* b) { return ::strcasecmp(a, b); }

}  // namespace kps
