#pragma once
// The manifest model, installation level of an application: its sets are
// PackageSetInstallationInfo objects. Adds no field. No locks.

#include <memory>

#include "model/ApplicationInfo.h"
#include "model/PackageSetInstallationInfo.h"

namespace kps {

class ApplicationInstallationInfo : public ApplicationInfo {
 public:
  ApplicationInstallationInfo() = default;
  ~ApplicationInstallationInfo() override;

  [[nodiscard]] std::unique_ptr<PackageSetInfo> createPackageSetInfo() const override;
};

}  // namespace kps
