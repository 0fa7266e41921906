#pragma once
// The check of a package's two files (its installation file and its asset) against the
// signature file beside them, "<variant>.sig", with the package-signing public key built into
// the library. Used by the install workflow before anything is installed. Runs on the caller's
// thread; reads files only.

#include "model/PackageInstallationInfo.h"

namespace kps {

// True when the signature file names both files and both verify. Every failure is logged once.
// Requires: package.kpsxPath is not empty.
[[nodiscard]] bool validatePackageSignature(const PackageInstallationInfo& package);

}  // namespace kps
