/*
 * Judges a program by its own directory entry first and then by the folder holding it, putting
 * both through one ownership test and returning the errno value of the first check that fails.
 */
#include "platform/TrustedProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kps::platform {
namespace {

bool ownedAndGuarded(const struct stat& info) {
  const uid_t self = ::geteuid();
  const bool owner = info.st_uid == 0 || (self != 0 && info.st_uid == self);
  return owner && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int checkTrustedProgram(const std::string& path) {
  struct stat info {};
  // lstat describes a link itself rather than its target, which is what lets the ELOOP test below
  // fire.
  if (path.empty() || ::lstat(path.c_str(), &info) != 0) return ENOENT;
  if (S_ISLNK(info.st_mode)) return ELOOP;
  if (!S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0) return EACCES;
  if (!ownedAndGuarded(info)) return EPERM;
  const std::size_t slash = path.find_last_of('/');
  // "tool" gives ".", "/tool" gives "/", "/opt/bin/tool" gives "/opt/bin".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat above {};
  if (::lstat(folder.c_str(), &above) != 0 || !S_ISDIR(above.st_mode)) return EPERM;
  return ownedAndGuarded(above) ? 0 : EPERM;
}

}  // namespace kps::platform
