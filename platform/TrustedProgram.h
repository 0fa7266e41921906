#pragma once
// Whether a program may be started with the caller's rights: the program must be a regular file
// that, like the folder holding it, is owned by root (or, when the process is not root, by root
// or the process's own user) and is writable by neither its group nor others. Anyone else able to
// change the file or swap it inside its folder could otherwise run code with our rights.
// Any thread may call; only lstat(2) is used. A window remains between this check and the exec.

#include <string>

namespace kps::platform {

// 0 when path may be started; else ENOENT (nothing there), ELOOP (a link), EACCES (not a regular
// executable file), EPERM (wrong owner or writable by group or others, the file or its folder).
[[nodiscard]] int checkTrustedProgram(const std::string& path);

}  // namespace kps::platform
