#pragma once
// The check of a package's two files (its installation file and its asset) against the
// signature file beside them, "<variant>.sig", with the package-signing public key built into
// the library. Used by the install workflow before anything is installed. Runs on the caller's
// thread; reads files only.

#include <cstdint>
#include <string>

#include "model/PackageInstallationInfo.h"

namespace kps {

// True when the signature file names both files and both verify. Every failure is logged once.
// Requires: package.kpsxPath is not empty.
[[nodiscard]] bool validatePackageSignature(const PackageInstallationInfo& package);

// The size the signature file at sigPath gives the asset; false when the file cannot be loaded
// or the size is not a number of 0 or more.
[[nodiscard]] bool signedAssetSize(const std::string& sigPath, std::uint64_t& size);
// The installation file's name that the signature file at sigPath records; false when it cannot
// be read or is no plain ".kpsx" file name.
[[nodiscard]] bool signedKpsxFileName(const std::string& sigPath, std::string& name);

}  // namespace kps
