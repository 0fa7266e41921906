#pragma once
// Users of the simulated machine: the console user and the home folders, taken from the passwd
// database. A user's home is "<root>/Users/<name>", whatever passwd says, so homes live under
// the simulated root. Nothing here switches the effective user of the process.
// Any thread may call these functions (getpwnam_r / getpwuid_r); they do not block.

#include <sys/types.h>

#include <string>

namespace kps::platform {

struct UserInfo {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;  // "<root>/Users/<name>"
};

// The passwd entry of a user name. False, out untouched, when there is none.
[[nodiscard]] bool lookupUser(const std::string& name, UserInfo& out);

// The passwd entry of a user id. False, out untouched, when there is none.
[[nodiscard]] bool lookupUserById(uid_t uid, UserInfo& out);

// The console user: KPS_CONSOLE_USER when set, else the user who owns the process (real uid).
// False, out untouched, when that user has no passwd entry.
[[nodiscard]] bool consoleUser(UserInfo& out);

// The console user's name (as above), empty when it cannot be found.
std::string consoleUserName();

// "<root>/Users/<name>"; empty for an empty name.
std::string userHome(const std::string& name);

// The Trash of a user: "<home>/.Trash"; empty for an empty name. Not created here.
std::string userTrash(const std::string& name);

// The home of the user who owns the process ("<root>/Users/<name>"); empty when unknown.
std::string processHome();

}  // namespace kps::platform
