/*
 * Looks users up in the passwd database and builds their folder paths under the simulated root.
 * Both lookups lend a local buffer to the reentrant getpw calls, then copy the entry out. The
 * console user and the process's home come from these lookups, while the two path builders only
 * join strings and do not check that the user exists.
 */
#include "platform/Users.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/Root.h"
#include "platform/Settings.h"

namespace kps::platform {
namespace {

constexpr const char* kTrashFolderName = "/.Trash";

constexpr long kFallbackPasswdBufferBytes = 16384;

std::vector<char> passwdBuffer() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; cast to size_t, that would request an enormous
  // buffer.
  if (size <= 0) size = kFallbackPasswdBufferBytes;
  return std::vector<char>(static_cast<std::size_t>(size));
}

void fill(const passwd& entry, UserInfo& out) {
  out.name = entry.pw_name ? entry.pw_name : "";
  out.uid = entry.pw_uid;
  out.gid = entry.pw_gid;
  out.home = userHome(out.name);
}

}  // namespace

bool lookupUser(const std::string& name, UserInfo& out) {
  if (name.empty()) return false;
  std::vector<char> buffer = passwdBuffer();
  passwd entry{};
  passwd* found = nullptr;
  // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
  // tested.
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  fill(entry, out);
  return true;
}

bool lookupUserById(uid_t uid, UserInfo& out) {
  std::vector<char> buffer = passwdBuffer();
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return false;
  }
  fill(entry, out);
  return true;
}

bool consoleUser(UserInfo& out) {
  const std::string name = consoleUserSetting();
  // A configured name without a passwd entry fails here; it does not fall back to the process's
  // user.
  if (!name.empty()) return lookupUser(name, out);
  return lookupUserById(::getuid(), out);
}

std::string consoleUserName() {
  UserInfo user;
  return consoleUser(user) ? user.name : std::string();
}

std::string userHome(const std::string& name) {
  if (name.empty()) return std::string();
  return hostPath("/Users/" + name);
}

std::string userTrash(const std::string& name) {
  if (name.empty()) return std::string();
  return userHome(name) + kTrashFolderName;
}

std::string processHome() {
  UserInfo user;
  return lookupUserById(::getuid(), user) ? user.home : std::string();
}

}  // namespace kps::platform
