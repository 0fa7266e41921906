/*
 * Overrides the factory method so that the inherited description reading builds installation-level
 * package sets.
 */
#include "model/ApplicationInstallationInfo.h"

namespace kps {

ApplicationInstallationInfo::~ApplicationInstallationInfo() = default;

std::unique_ptr<PackageSetInfo> ApplicationInstallationInfo::createPackageSetInfo() const {
  return std::make_unique<PackageSetInstallationInfo>();
}

}  // namespace kps
