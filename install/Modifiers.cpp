/*
 * Runs the helper program that an installation XML file names for install or uninstall, and turns
 * its outcome into a KPSStatus. executeModifier loads the file, narrows it to the variant for the
 * running macOS when there are several, expands path tokens, and checks where the program lies and
 * who may change it. The launch then goes either through runModifierProcess without elevation, or
 * through runElevated, which alone gets a second try. Failures leave their details in the shared
 * KPSInstallResult, and some are deliberately reported as success.
 */
#include "install/Modifiers.h"

#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/util/CommandLineParser.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "framework/util/SystemUtils.h"
#include "install/InstallTimings.h"
#include "install/ProcessControl.h"
#include "platform/ProcessArguments.h"
#include "platform/Users.h"
#include "libref/KPSInstallResult.h"

namespace kps {

// Shared switch that executeModifier reads while it builds the argument list, so it has to be set
// before that call. It has an effect only when the call also passes fromWorkflow.
bool updateInProgress = false;

namespace {

using std::chrono::milliseconds;

constexpr const char* kVersionQuery = "//package_installation_info/@version";
constexpr const char* kMultiVariantVersion = "2.0";
constexpr const char* kMinVersionQuery = "//checks/os_version/macos_minversion";
constexpr const char* kMaxVersionQuery = "//checks/os_version/macos_maxversion";
constexpr const char* kLowestVersion = "0.0.0";
// Stands in for a missing or empty maximum, as 0.0.0 does for the minimum, so a variant that
// states only one bound is open on the other side.
constexpr const char* kHighestVersion = "100.100.100";
constexpr const char* kDeElevated = "false";
constexpr const char* kRedirectionArgument = "-u";
constexpr const char* kQrtWorkflowKey = "qrtWorkFlow";
// This mark and the next three are matched as case-sensitive substrings of the whole expanded
// path. A folder name on the way to the program therefore counts as much as the program's own
// name.
constexpr const char* kFenwickSetupMark = "Fenwick/Setup.app/Contents/MacOS/Setup";
constexpr const char* kTidewellMark = "Tidewell";
constexpr const char* kRedirectionMark = "Redirection";
constexpr const char* kRuntimeMark = "Runtime";
constexpr std::int64_t kFenwickToleratedExit = 33;
constexpr int kHostArgumentRoom = 256;
// The exit status a de-elevated run leaves unset when the launcher had to end the modifier.
constexpr std::int64_t kNotEnded = INT64_MIN;

// The XPath queries for one direction. Both directions use the same three fields, so
// executeModifier picks a set once and needs no further branching to read the XML.
struct ModifierQueries {
  const char* executable;
  const char* arguments;
  const char* elevation;
};
constexpr ModifierQueries kInstallQueries = {"//modifiers/install_modifier/executable_path",
                                             "//modifiers/install_modifier/arguments/argument",
                                             "//modifiers/install_modifier/elevation"};
constexpr ModifierQueries kUninstallQueries = {"//modifiers/uninstall_modifier/executable_path",
                                               "//modifiers/uninstall_modifier/arguments/argument",
                                               "//modifiers/uninstall_modifier/elevation"};

struct PathToken {
  const char* token;
  ruxe::FolderId folder;
};
// Searched in this order, and the search ends at the first token found: a text holding two
// different tokens gets only one of them replaced.
constexpr PathToken kPathTokens[] = {{"[VCACPATH]", ruxe::kCirrovaUtilitiesFolder},
                                     {"[VQLPATH]", ruxe::kQuilletUtilitiesFolder},
                                     {"[VHTPATH]", ruxe::kHearthFolder}};

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// realpath(3); false when the path does not resolve.
bool resolved(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates the result, which must be freed here. out is written
  // only on success and only after path has been read, so a caller may pass the same string for
  // both, as acceptedPath does.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  out = real;
  std::free(real);
  return true;
}

// Whole path components: "/a/b" holds "/a/b/x", never "/a/bc" or "/a/b" itself.
bool strictlyInside(const std::string& path, const std::string& folder) {
  // The root folder needs its own case because it already ends in a slash: the general test would
  // look for a second slash at index 1 and reject "/x".
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

// Root's alone: owned by root, writable by neither group nor others.
bool rootsAlone(const struct stat& info) {
  // Mode 0755 owned by uid 0 passes; 0775 fails on the group write bit, and so does 0755 owned by
  // uid 501.
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// As root: the resolved item and every folder from its own up to boundary (both resolved,
// the item strictly inside) must be root's alone; nobody else may swap it. Without root
// nothing is checked here: the program then runs with no more rights than the caller's.
bool guardedForRoot(const std::string& item, const std::string& boundary, platform::Env& env) {
  if (env.effectiveUserId() != 0) return true;
  struct stat info {};
  if (env.statPath(item, info) != 0 || !rootsAlone(info)) return false;
  std::string folder = item;
  // Climbs one folder per round and ends at the boundary, which is itself checked. For item
  // /a/b/c/tool and boundary /a/b the stat calls cover tool, /a/b/c and /a/b. The comparison with
  // "/" and the length test end the climb even if the boundary is never met exactly.
  while (true) {
    const std::size_t slash = folder.find_last_of('/');
    folder = slash == 0 ? std::string("/") : folder.substr(0, slash);
    if (env.statPath(folder, info) != 0 || !S_ISDIR(info.st_mode) || !rootsAlone(info)) {
      return false;
    }
    if (folder == boundary || folder == "/" || folder.size() < boundary.size()) return true;
  }
}

// The program a path names: an application bundle runs its executable.
std::string programOf(const std::string& path) {
  if (!ruxe::ProcessUtils::isAppBundleName(path)) return path;
  std::string name = path.substr(path.find_last_of('/') + 1);
  // Drops the four characters of ".app", so /x/Foo.app becomes /x/Foo.app/Contents/MacOS/Foo. The
  // executable's name is derived from the bundle's name alone; the bundle's own property list is
  // not read.
  name.erase(name.size() - 4);
  return path + "/Contents/MacOS/" + name;
}

// The checks of the header: resolved inside its boundary, and root's alone when we are root.
// real := the resolved path; *runnable := the resolved program it runs (a bundle's executable).
bool acceptedPath(const char* what, const std::string& path, const std::string& boundary,
                  platform::Env& env, std::string& real, std::string* runnable = nullptr) {
  std::string realBoundary;
  // Both sides are resolved before they are compared, since a link in either one would make a
  // plain prefix test meaningless. real may already be filled when a later check refuses the path,
  // so callers must use it only after true.
  if (!resolved(boundary, realBoundary) || !resolved(path, real)) {
    log::error("The modifier's %s %s cannot be resolved below %s", what, path.c_str(),
               boundary.c_str());
    return false;
  }
  if (!strictlyInside(real, realBoundary)) {
    log::error("The modifier's %s %s (%s) lies outside %s: refused", what, path.c_str(),
               real.c_str(), realBoundary.c_str());
    return false;
  }
  std::string checked = programOf(real);
  // The executable inside a bundle can itself be a link, so it is resolved and tested against the
  // boundary again. Clearing the string sends a failed resolution into the same refusal as the
  // other checks.
  if (checked != real && !resolved(checked, checked)) checked.clear();
  if (checked.empty() || !strictlyInside(checked, realBoundary) ||
      !guardedForRoot(checked, realBoundary, env)) {
    log::error("The modifier's %s %s may be changed by another user than root: refused", what,
               real.c_str());
    return false;
  }
  if (runnable != nullptr) *runnable = checked;
  return true;
}

// The marker counts only when root owns it and its folder, and nobody else may write either.
bool yozMarkerPresent(platform::Env& env) {
  std::string documents;
  // Starts from the console user's Documents folder and takes its parent to reach the home folder:
  // /Users/x/Documents leads to /Users/x/Library/Logs.
  if (!ruxe::FileUtils::getFolderPath(ruxe::kConsoleUserDocumentsFolder, documents)) return false;
  (void)ruxe::FileUtils::normalizePath(documents);
  (void)ruxe::FileUtils::getParentPath(documents);
  const std::string folder = documents + "/Library/Logs";
  const std::string marker = folder + "/" + kYozMarkerName;
  struct stat info {};
  if (env.statPath(marker, info) != 0) return false;
  struct stat above {};
  if (!S_ISREG(info.st_mode) || !rootsAlone(info) || env.statPath(folder, above) != 0 ||
      !S_ISDIR(above.st_mode) || !rootsAlone(above)) {
    log::warn("The marker %s is not root's alone: ignored", marker.c_str());
    return false;
  }
  return true;
}

// The host's "--qrtWorkFlow" value, "-1" when it gives none.
std::string qrtWorkflowValue() {
  char* argv[kHostArgumentRoom] = {};
  int argc = 0;
  utilGetProcessArguments(argc, argv, kHostArgumentRoom);
  // Preset so that a failed parse also yields "-1". The value is held in a std::string of its own,
  // so it outlives the release of the argument array below.
  std::string value = "-1";
  ruxe::CommandLineParser parser;
  if (parser.parse(argc, const_cast<const char**>(argv))) {
    parser.getArgumentValue(kQrtWorkflowKey, value);
  }
  utilFreeProcessArguments(argc, argv);
  return value;
}

// True when nothing is at the program's path (or at the executable of a bundle there): it cannot
// be started. Something that is there but leads elsewhere (a dangling link) is not absent.
bool programAbsent(const std::string& path) {
  struct stat info {};
  // lstat does not follow a final link, which is why a dangling link counts as present. Errors
  // other than ENOENT and ENOTDIR, such as a denied search, also count as present and leave the
  // decision to acceptedPath.
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT || errno == ENOTDIR;
  const std::string program = programOf(path);
  if (program == path) return false;
  return ::lstat(program.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// kEnded means the time limit passed or polling failed and the end was then confirmed; kNotEnded
// means the kill attempts ran out without that confirmation. runElevated writes exitStatus only
// for kExited, so callers must not read it for the other results.
enum class Run { kExited, kNotStarted, kEnded, kNotEnded };

// Runs the program with the caller's rights in a process group of its own, bounded by the
// modifier time limit; at the limit the whole group is ended.
Run runElevated(const std::string& program, const std::vector<std::string>& arguments,
                std::int64_t& exitStatus, platform::Env& env) {
  platform::StartRequest request;
  request.path = program;
  request.args = arguments;
  // /a/b/tool runs in /a/b. For /tool the cut leaves an empty string, which the next line turns
  // into "/".
  request.workingFolder = program.substr(0, program.find_last_of('/'));
  if (request.workingFolder.empty()) request.workingFolder = "/";
  request.nullOutput = true;
  // The kill loop below addresses a group by the child's pid, which works only if the child leads
  // a group of its own. It also reaches helpers the program started, as long as they stay in that
  // group.
  request.newProcessGroup = true;
  request.replaceEnvironment = true;
  platform::UserInfo user;
  // If the lookup fails, the environment is built from an empty UserInfo and the run goes on.
  if (!platform::lookupUserById(env.effectiveUserId(), user)) user = platform::UserInfo{};
  request.environment = modifierEnvironment(user);
  platform::StartResult started;
  if (!env.startProcess(request, started)) {
    log::error("Could not start the modifier %s (errno %d)", program.c_str(), started.error);
    return Run::kNotStarted;
  }
  const InstallTimings timings = installTimings();
  const auto deadline = env.now() + milliseconds(timings.modifierRunLimitMs);
  // Polls before looking at the clock, so a program that has already finished is reported as
  // exited even when the deadline has passed. A failing poll leaves the loop just like a timeout,
  // because the child's state is then unknown.
  for (;;) {
    bool ended = false;
    std::int64_t status = 0;
    const int error = env.pollExit(started.pid, false, ended, status);
    if (error == 0 && ended) {
      exitStatus = status;
      return Run::kExited;
    }
    if (error != 0 || env.now() >= deadline) break;
    env.sleepFor(milliseconds(timings.modifierPollMs));
  }
  log::error("The modifier %s (pid %d) did not end within %d ms: ending it", program.c_str(),
             static_cast<int>(started.pid), timings.modifierRunLimitMs);
  // Bounded on purpose: a process that cannot be ended costs at most modifierKillAttempts rounds
  // with a pause of modifierKillRetryMs each, and the caller then gets kNotEnded instead of
  // hanging.
  for (int attempt = 0; attempt < timings.modifierKillAttempts; ++attempt) {
    (void)env.killProcessGroup(started.pid);  // ESRCH once it is gone; the poll below decides
    bool ended = false;
    std::int64_t status = 0;
    if (env.pollExit(started.pid, true, ended, status) == 0 && ended) return Run::kEnded;
    env.sleepFor(milliseconds(timings.modifierKillRetryMs));
  }
  return Run::kNotEnded;
}

// Common exit for a program that overran its limit, whether or not it could be ended. The path is
// stored as the locked process, and executeModifier returns this status without a retry.
KPSStatus notEnded(const std::string& path) {
  KPSInstallResult::getInstance().setParam(kParamLockedProcesses, path.c_str());
  log::info("Failed To Quit. LockedProcesses = %s", path.c_str());
  return KPS_STATUS_APP_OR_MODIFIER_DID_NOT_QUIT;
}

// Also the way out for failures that are put up with, such as a de-elevated launch that failed or
// a Tidewell or Redirection program that exited non-zero. The success line in the log is therefore
// no proof of exit status 0.
KPSStatus succeeded(bool isUninstall, const std::string& path) {
  log::info(isUninstall ? "Successfully executed uninstall modifier at path: '%s'"
                        : "Successfully executed install modifier at path: '%s'",
            path.c_str());
  return KPS_STATUS_SUCCESS;
}

// Step 12: an elevated modifier failed twice (exitStatus 0 when it could not be started).
KPSStatus elevatedFailure(bool isUninstall, const std::string& fullPath, std::int64_t exitStatus,
                          bool isFenwick, bool isTidewell, bool isRedirection) {
  KPSInstallResult& result = KPSInstallResult::getInstance();
  const int code = static_cast<int>(exitStatus);
  if (isUninstall) {
    log::error("Error occurred executing uninstall modifier at path: '%s'. Error code: %d",
               fullPath.c_str(), code);
    if (isTidewell) {
      result.setParamInt(kParamTidewellHookReturnCode, code);
      result.setParam(kParamModifierWorkflow, "Uninstall");
    }
    // Applies to uninstall only: a Fenwick program ending with 33 counts as success, while the
    // same status during an install goes on to the general rules below.
    if (isFenwick && exitStatus == kFenwickToleratedExit) {
      log::info("Fenwick exited with rerturn code 33. Skipping error condition");
      return KPS_STATUS_SUCCESS;
    }
  } else {
    if (isTidewell) {
      result.setParamInt(kParamTidewellHookReturnCode, code);
      result.setParam(kParamModifierWorkflow, "Install");
    }
    log::error("Error occurred executing install modifier at path: '%s'. Error code: %d",
               fullPath.c_str(), code);
  }
  // Tidewell and Redirection failures do not fail the installation. A Tidewell install that exits
  // with 5 returns success, yet leaves 5 and "Install" in the result parameters; a Redirection
  // failure leaves only the log line.
  if (isTidewell || isRedirection) return succeeded(isUninstall, fullPath);
  result.setParam(kParamFailedCustomHookPath, fullPath.c_str());
  result.setParamInt(kParamFailedCustomHookRetCode, code);
  log::info("!isTidewellPkg returning KPS_STATUS_ERROR");
  return KPS_STATUS_ERROR;
}

}  // namespace

// Reads the running system's version and returns the first variant, in document order, whose range
// holds it; later matches are not looked at. An empty node list means an unreadable package, while
// a list without a match means no package for this system. selected is filled only when a variant
// matches.
KPSStatus selectKpsaInfoNodeForCurrentOS(const std::string& variantsQuery,
                                         ruxe::XMLParser& document, ruxe::XMLParser& selected) {
  ruxe::VersionTriple running;
  if (!ruxe::SystemUtils::getOSVersion(&running)) {
    log::error("Failed to get the current OS version");
    return KPS_STATUS_NO_PACKAGE_FOR_OS;
  }
  log::trace("Current OS version is Major:%ld, Minor:%ld, ServicePack:%ld",
             static_cast<long>(running.major), static_cast<long>(running.minor),
             static_cast<long>(running.patch));
  unsigned int count = 0;
  ruxe::VLNodeList list = document.getNodeListForXQuery(variantsQuery, &count);
  if (list == nullptr || count == 0) {
    log::error("ERROR - The KPSX schema structure is corrupted");
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  for (unsigned int i = 0; i < count; ++i) {
    std::string xml;
    if (!document.getNodeXMLStringOfNode(
            document.getNodeAtIndexFromNodeList(list, static_cast<int>(i)), xml)) {
      continue;
    }
    // Each variant is parsed as a document of its own because the version queries start with "//":
    // run on the full document, they would search all variants at once.
    ruxe::XMLParser variant(Logger::getInstance());
    if (!variant.initWithXMLString(xml)) continue;
    std::string lowest = kLowestVersion;
    std::string highest = kHighestVersion;
    std::string text;
    if (variant.stringValueForXQuery(kMinVersionQuery, text) && !text.empty()) lowest = text;
    text.clear();
    if (variant.stringValueForXQuery(kMaxVersionQuery, text) && !text.empty()) highest = text;
    ruxe::VersionTriple low;
    ruxe::VersionTriple high;
    (void)ruxe::SystemUtils::parseVersionTriple(lowest, &low);
    (void)ruxe::SystemUtils::parseVersionTriple(highest, &high);
    if (ruxe::SystemUtils::isVersionInRange(running, low, high)) {
      return selected.initWithXMLString(xml) ? KPS_STATUS_SUCCESS
                                             : KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    }
  }
  return KPS_STATUS_NO_PACKAGE_FOR_OS;
}

// Replaces the first occurrence of one token. False means that no token was found or its folder
// could not be determined, and text is then unchanged. The folder handed back is what
// executeModifier uses as the boundary for the program.
bool expandModifierPathTokens(std::string& text, std::string* folder) {
  for (const PathToken& token : kPathTokens) {
    const std::size_t at = text.find(token.token);
    if (at == std::string::npos) continue;
    std::string path;
    if (!ruxe::FileUtils::getFolderPath(token.folder, path)) return false;
    text.replace(at, std::char_traits<char>::length(token.token), path);
    if (folder != nullptr) *folder = path;
    return true;
  }
  return false;
}

// Works in a fixed order: load and check the file, choose the variant, build path and arguments,
// apply the skip and redirection rules, check the program, then run it. Success can also mean that
// nothing ran, because the file names no program or a rule skipped it.
KPSStatus executeModifier(const std::string& kpsxPath, bool isUninstall, bool fromWorkflow,
                          platform::Env& env) {
  // The file's own folder bounds both the file and a relative program.
  std::string kpsxFolder = kpsxPath;
  if (!ruxe::FileUtils::getParentPath(kpsxFolder) || kpsxFolder.empty()) kpsxFolder = ".";
  ruxe::XMLParser document(Logger::getInstance());
  std::string realKpsx;
  if (!resolved(kpsxPath, realKpsx) || !document.initWithXMLPath(realKpsx)) {
    log::info("Failed to load XML at path : '%s'", kpsxPath.c_str());
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  if (!acceptedPath("installation file", kpsxPath, kpsxFolder, env, realKpsx)) {
    return KPS_STATUS_ERROR;
  }

  std::string version;
  (void)document.stringValueForXQuery(kVersionQuery, version);  // none: the whole document
  ruxe::XMLParser variant(Logger::getInstance());
  ruxe::XMLParser* source = &document;
  if (version == kMultiVariantVersion) {
    const KPSStatus chosen = selectKpsaInfoNodeForCurrentOS(kKpsaInfoQuery, document, variant);
    if (chosen != KPS_STATUS_SUCCESS) return chosen;
    source = &variant;
  }
  const ModifierQueries& queries = isUninstall ? kUninstallQueries : kInstallQueries;
  // A package without a modifier is normal and succeeds. A node that exists but yields no string
  // is an error.
  if (!source->nodeExistsXQuery(queries.executable)) return KPS_STATUS_SUCCESS;
  std::string executable;
  if (!source->stringValueForXQuery(queries.executable, executable)) {
    log::error("Failed to get the modifiers executable path from the xml");
    return KPS_STATUS_ERROR;
  }
  std::vector<std::string> arguments;
  (void)source->stringValueListForXQuery(queries.arguments, arguments, nullptr);  // none: empty
  std::string elevation;
  (void)source->stringValueForXQuery(queries.elevation, elevation);  // none: elevated
  log::info("Elevation Param %s", elevation.c_str());

  std::string fullPath = executable;
  std::string boundary;
  if (expandModifierPathTokens(fullPath, &boundary)) {
    log::info("Modifier Executable's Absolute Path is %s", fullPath.c_str());
  } else {
    // Without a token the path is taken relative to the XML file's folder, which also becomes the
    // boundary, so an executable such as "../tool" is refused later by acceptedPath.
    fullPath = kpsxFolder + "/" + executable;
    boundary = kpsxFolder;
  }
  for (std::string& argument : arguments) {
    if (expandModifierPathTokens(argument)) log::info("Argument Path is %s", argument.c_str());
  }
  if (updateInProgress && fromWorkflow) arguments.push_back(kUpdateArgument);

  // Comes before the look at the disk, so in this workflow a Runtime program that is missing still
  // gives success.
  if (qrtWorkflowValue() == "1" && contains(fullPath, kRuntimeMark)) {
    log::info("Skipping Runtime customhook in QRTWorkflow");
    return KPS_STATUS_SUCCESS;
  }
  const bool isFenwick = contains(fullPath, kFenwickSetupMark);
  const bool isTidewell = contains(fullPath, kTidewellMark);
  const bool isRedirection = contains(fullPath, kRedirectionMark);
  if (!isUninstall && isRedirection && yozMarkerPresent(env)) {
    log::info("Yoz workflow exists running redirection");
    // Replaces the whole list, so arguments from the XML and the update argument added above are
    // dropped as well.
    arguments.assign(1, kRedirectionArgument);
  }

  // Only "false", in whatever letter case, turns elevation off; a missing, empty or different
  // value means an elevated run.
  const bool deElevated = ::strcasecmp(elevation.c_str(), kDeElevated) == 0;
  // Absence is handled before acceptedPath, which would fail to resolve the path and return an
  // error even for programs whose failed launch is tolerated.
  if (programAbsent(fullPath)) {
    // A program that is not there cannot be started: the launch failed.
    log::error("The modifier %s does not exist", fullPath.c_str());
    if (deElevated) {
      log::info("Running Modifier %s in Delevated Mode", fullPath.c_str());
      log::info("Failed to launch modifier %s in De elevated mode, but ignoring that...",
                fullPath.c_str());
      return succeeded(isUninstall, fullPath);
    }
    log::info("Inside !isProcessSuccess");
    env.sleepFor(milliseconds(installTimings().modifierRetryMs));
    // An elevated program gets a second look after the pause, matching the retry of a failed run.
    // If it has appeared by then, control goes on to the checks below; otherwise status 0 is
    // reported because nothing ran.
    if (programAbsent(fullPath)) {
      return elevatedFailure(isUninstall, fullPath, 0, isFenwick, isTidewell, isRedirection);
    }
  }

  // What runs is the resolved program, checked once here, not a path a link could redirect.
  std::string program;
  // Two results are needed: program may be a bundle and goes to runModifierProcess, while
  // executableFile is the file inside it that runElevated starts directly.
  std::string executableFile;
  if (!acceptedPath("program", fullPath, boundary, env, program, &executableFile)) {
    // A refused path is an error for every kind of modifier; the tolerance for de-elevated,
    // Tidewell and Redirection programs does not apply here.
    KPSInstallResult& result = KPSInstallResult::getInstance();
    result.setParam(kParamFailedCustomHookPath, fullPath.c_str());
    result.setParamInt(kParamFailedCustomHookRetCode, 0);
    return KPS_STATUS_ERROR;
  }

  if (deElevated) {
    log::info("Running Modifier %s in Delevated Mode", fullPath.c_str());
    std::int64_t processStatus = 0;
    // Preset to a value that tells an ended run from a real exit. Exit statuses other than this
    // mark are not examined, so a de-elevated program that exits with 5 still counts as success.
    std::int64_t exitStatus = kNotEnded;
    if (!runModifierProcess(program, arguments, processStatus, true, exitStatus, env)) {
      if (processStatus == -1) return notEnded(fullPath);
      log::info("Failed to launch modifier %s in De elevated mode, but ignoring that...",
                fullPath.c_str());
    } else if (exitStatus == kNotEnded) {
      log::error("The modifier %s did not end within its time limit and was ended",
                 fullPath.c_str());
      return notEnded(fullPath);
    }
    return succeeded(isUninstall, fullPath);
  }

  std::int64_t exitStatus = 0;
  Run run = runElevated(executableFile, arguments, exitStatus, env);
  if (run == Run::kEnded || run == Run::kNotEnded) return notEnded(fullPath);
  if (run == Run::kExited && exitStatus == 0) return succeeded(isUninstall, fullPath);
  log::info("Inside !isProcessSuccess");
  // Reached when the first run could not start or exited non-zero. One pause and one more run
  // follow; a timeout in either run returns at once.
  env.sleepFor(milliseconds(installTimings().modifierRetryMs));
  std::int64_t retryStatus = 0;
  run = runElevated(executableFile, arguments, retryStatus, env);
  if (run == Run::kEnded || run == Run::kNotEnded) return notEnded(fullPath);
  if (run == Run::kExited) {
    if (retryStatus == 0) return succeeded(isUninstall, fullPath);
    // The later exit status wins: 7 and then 9 reports 9. If the retry could not be started, the
    // first run's 7 is kept, and if neither run started the value stays 0.
    exitStatus = retryStatus;
  }

  return elevatedFailure(isUninstall, fullPath, exitStatus, isFenwick, isTidewell, isRedirection);
}

}  // namespace kps
