#pragma once
// Running applications by bundle identifier, standing in for the platform's list of running
// applications: a process whose executable lies in "<bundle>.app/Contents/MacOS/" belongs to the
// application bundle "<bundle>.app", whose identifier is the "CFBundleIdentifier" string of its
// "Contents/Info.plist". Processes come from the Env's process table (/proc); a process whose
// executable cannot be read (another user's while we are not root, a zombie) is not seen, nor
// one whose executable lies outside the simulated root (Root.h).
// Any thread may call; reads /proc and the bundles' Info.plist files.

#include <string>

#include "platform/Env.h"

namespace kps::platform {

inline constexpr const char* kBundleExecutableMark = ".app/Contents/MacOS/";

// The bundle of an executable path ("/A/X.app/Contents/MacOS/x" gives "/A/X.app"); empty when the
// path lies in no bundle's executable folder.
std::string bundleOfExecutable(const std::string& executable);

// The number of running processes whose bundle has the identifier.
[[nodiscard]] int countRunningApplications(const std::string& bundleIdentifier,
                                           Env& env = defaultEnv());

}  // namespace kps::platform
