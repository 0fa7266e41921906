#pragma once
// How a path of the simulated machine splits into components, the one rule that the root mapping,
// the framework's path utilities and the manifest readers share: "/" separates components, and
// so does the backslash, which the path utilities' normalization turns into "/". So a text that
// becomes one component of a path may hold neither. Pure text functions; any thread.

#include <string>

namespace kps::platform {

// True for "/" and "\\".
inline bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

// True when text can stand as one component of a path: not empty, not "." or "..", and holding
// no separator and no NUL.
bool isPlainPathComponent(const std::string& text);

// True when no component of path (split at either separator) is "..": joined onto a folder, it
// stays inside that folder.
bool hasNoParentComponent(const std::string& path);

// The components of an absolute path resolved lexically: split at either separator, empty and
// "." components dropped, ".." removing the one before and never climbing above "/". Joined with
// "/" behind a leading "/"; "/" when nothing is left. A relative path is returned unchanged.
std::string resolveAbsolutePath(const std::string& path);

}  // namespace kps::platform
