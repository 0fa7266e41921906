#pragma once
// The simulated root: every absolute macOS location ("/Library/...", "/Users/<name>", "/Volumes",
// "/tmp" files, "/usr/bin/hdiutil") resolves under one folder, KPS_ROOT, or "/" when unset.
// hostPath is the only place where such a path is mapped; nothing else joins the root by hand.
// Any thread may call these functions; they do not touch the file system unless stated.

#include <string>

namespace kps::platform {

// The root folder without a trailing "/" ("/" itself when unset).
std::string root();

// Maps an absolute macOS path to the real path under the root ("/Library/Logs" ->
// "<root>/Library/Logs"). Under a root other than "/", the path is resolved first
// (resolveAbsolutePath, PathSyntax.h: both separators, "." and ".." components), so the result
// never lies outside the root ("/../.." maps to the root itself); a trailing separator stays as
// "/". A relative path or an empty text is returned unchanged.
std::string hostPath(const std::string& macPath);

// The inverse of hostPath: a real path under the root back to its macOS path ("/" for the root);
// a path outside the root is returned unchanged.
std::string macPath(const std::string& realPath);

// The folder that System V semaphore keys are made from: the real "/tmp" without KPS_ROOT, else
// "<root>/tmp", created when missing so ftok has a file to key on. Empty text when it cannot be
// made.
std::string semaphoreKeyFolder();

}  // namespace kps::platform
