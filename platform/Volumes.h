#pragma once
// Volumes: which mounted volume holds a path, found by the device-number walk (the system has no
// mount-point field in its file-system status): the path's links are resolved, then its folders
// are walked upwards while they lie on the same device; the last one is the mount point.
// Any thread may call; only stat(2) and realpath(3) are used.

#include <string>

namespace kps::platform {

// out := the mount point of the volume that holds the existing path (an absolute real path).
// 0 on success, else the errno: ENOENT for a missing path, ENAMETOOLONG, ENOTDIR, EACCES; out is
// then untouched.
[[nodiscard]] int volumeMountPoint(const std::string& path, std::string& out);

}  // namespace kps::platform
