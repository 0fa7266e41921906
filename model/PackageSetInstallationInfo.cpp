/*
 * Makes PackageInstallationInfo the type that the reader inherited from PackageSetInfo creates,
 * for packages and uninstall entries alike.
 */
#include "model/PackageSetInstallationInfo.h"

#include "model/PackageInstallationInfo.h"

namespace kps {

PackageSetInstallationInfo::PackageSetInstallationInfo() = default;

PackageSetInstallationInfo::~PackageSetInstallationInfo() = default;

std::unique_ptr<PackageInfo> PackageSetInstallationInfo::createPackageInfo() const {
  return std::make_unique<PackageInstallationInfo>();
}

}  // namespace kps
