#pragma once
// Command-line tools the code calls by their macOS path ("/usr/bin/hdiutil"): the program at that
// path under the simulated root when one is there (so a test can place its own), else the
// project's stand-in of that name in the folder beside libkps.so (or beside the running program,
// or its "lib" folder, where the build puts the stand-ins), else the path itself (a real tool of
// this machine, such as "/bin/chmod").
// Any thread may call; only stat(2) is used.

#include <string>

namespace kps::platform {

// The program to run for a tool's macOS path. A relative path is returned unchanged.
std::string resolveTool(const std::string& macToolPath);

// The folder that holds the stand-in programs; empty when none is found.
std::string standInFolder();

}  // namespace kps::platform
