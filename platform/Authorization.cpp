/*
 * Keeps a list of granted rights and installs a helper tool for a caller that holds one of them.
 * createAuthorization starts with no rights, copyAuthorizationRight adds one after its own checks,
 * and blessHelperTool only looks the right up, so the calls must come in that order. The install
 * copies the tool under a temporary name, sets owner and mode, and renames it into place before
 * starting it.
 */
#include "platform/Authorization.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/FileOps.h"
#include "platform/Root.h"
#include "platform/RunningApplications.h"
#include "platform/SelfPath.h"
#include "platform/Settings.h"
#include "platform/TrustedProgram.h"

namespace kps::platform {
namespace {

constexpr mode_t kToolsFolderMode = 0755;

bool failWith(std::string& error, const std::string& text) {
  error = text;
  return false;
}

// The helper tool inside the running program's bundle, or beside a bare executable.
std::string bundledTool(const std::string& label) {
  std::string executable;
  if (!programExecutablePath(executable)) return std::string();
  const std::string bundle = bundleOfExecutable(executable);
  if (!bundle.empty()) return bundle + kBundleHelperToolsFolder + label;
  // Reached only outside a bundle: /opt/a/prog with label tool gives /opt/a/tool.
  const std::size_t slash = executable.find_last_of('/');
  return slash == std::string::npos ? std::string() : executable.substr(0, slash + 1) + label;
}

}  // namespace

bool Authorization::hasRight(const std::string& right) const {
  return std::find(rights_.begin(), rights_.end(), right) != rights_.end();
}

OSStatus createAuthorization(AuthorizationRef& out) {
  out = std::make_unique<Authorization>();
  return kAuthorizationSuccess;
}

OSStatus copyAuthorizationRight(Authorization& authorization, const std::string& right,
                                std::uint32_t flags) {
  if (right.empty()) return kAuthorizationDenied;
  if (::geteuid() != 0 && !authorizedOverride()) return kAuthorizationDenied;
  if (!authorization.hasRight(right)) authorization.rights_.push_back(right);
  return kAuthorizationSuccess;
}

bool blessHelperTool(const std::string& label, const Authorization& authorization,
                     const std::string& right, std::string& error, Env& env) {
  // The label becomes a file name in two folders, so a slash could lead out of them. Refusing a
  // leading dot also keeps labels apart from the temporary names below.
  if (label.empty() || label.find('/') != std::string::npos || label[0] == '.') {
    return failWith(error, "invalid label");
  }
  if (!authorization.hasRight(right)) return failWith(error, "the authorization lacks " + right);
  const std::string source = bundledTool(label);
  if (source.empty()) return failWith(error, "the running program is not known");
  if (const int trust = checkTrustedProgram(source)) {
    return failWith(error, source + " is not trusted: " + errorText(trust));
  }
  const std::string folder = hostPath(kPrivilegedHelperToolsFolder);
  FileOpError made;
  if (!makeFolders(folder, kToolsFolderMode, true, FolderOwner{}, made)) {
    return failWith(error, folder + ": " + errorText(made.error));
  }
  const std::string target = folder + "/" + label;
  // Being in the target's own folder lets the later rename replace the target in one step; the
  // process id keeps two processes from sharing the name.
  const std::string temporary = folder + "/." + label + ".new-" + std::to_string(::getpid());
  (void)env.removeTree(temporary);  // a leftover of ours from an earlier failed attempt
  int step = env.copyTree(source, temporary);
  int fd = -1;
  // step keeps the first error, and later steps are skipped once it is set. Owner and mode go
  // through one descriptor, so both reach the same item.
  if (step == 0) step = env.openNoFollow(AT_FDCWD, temporary, false, fd);
  if (step == 0) {
    if (::geteuid() == 0) step = env.changeOwnerAt(fd, "", 0, 0);
    if (step == 0) step = env.changeModeAt(fd, "", kHelperToolMode);
    ::close(fd);
  }
  // Comes after owner and mode so that target never shows a half-prepared copy.
  if (step == 0) step = env.renamePath(temporary, target);
  if (step != 0) {
    (void)env.removeTree(temporary);
    return failWith(error, target + ": " + errorText(step));
  }
  // The rename is done by now, so a false result from here on leaves the new tool at target.
  if (const int trust = checkTrustedProgram(target)) {
    return failWith(error, target + " is not trusted: " + errorText(trust));
  }
  StartRequest request;
  request.path = target;
  request.detach = true;
  request.nullOutput = true;
  StartResult started;
  if (!env.startProcess(request, started)) {
    return failWith(error, target + " not started: " + errorText(started.error));
  }
  return true;
}

}  // namespace kps::platform
