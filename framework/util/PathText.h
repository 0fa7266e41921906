#pragma once
// Lexical path helpers shared by the file, folder and install utilities: POSIX dirname, trailing
// slashes and the path standardization
// the framework promises (no file-system access except for the home of "~"). Any thread may call.

#include <string>

namespace ruxe::pathtext {

// POSIX dirname: "a" -> ".", "/a" -> "/", "/a/b/" -> "/a", "/" -> "/". Empty gives ".".
std::string dirName(const std::string& path);

// The path without its trailing "/"s; "/" itself (and "//") stays "/".
std::string withoutTrailingSlashes(std::string path);

// "~" or "~/..." expanded to the process's home (under the simulated root), "~name/..." to that
// user's; empty and "." components dropped; ".." resolved on absolute paths (never above "/");
// the trailing "/" removed. A relative path keeps its leading "..".
std::string standardize(const std::string& path);

}  // namespace ruxe::pathtext
