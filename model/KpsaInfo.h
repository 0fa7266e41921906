#pragma once
// Plain records read from a package installation file: one package variant (KpsaInfo) and the
// applet rows a variant brings into kps.db. Copyable values, no thread rule.
//
// A variant's asset is the file "<name>.kpsa" and its signature "<name>.sig", both beside the
// package installation file, so the reader only accepts a name that is one plain path component.

#include <string>
#include <vector>

#include "framework/util/SystemUtils.h"

namespace kps {

// Bounds of a variant that names no operating-system range: it serves every system.
inline constexpr ruxe::VersionTriple kVariantMinOsVersion{0, 0, 0};
inline constexpr ruxe::VersionTriple kVariantMaxOsVersion{100, 100, 100};

// One row of applet_registration_info.
struct AppletRegistrationElement {
  std::string name;
  std::string type;
  std::string version;
  std::string modulePath;
  std::string displayName;
  std::string packageId;  // identifier of the package whose installation file holds the element
};

// One row of applet_relationship_info.
struct AppletRelationshipElement {
  std::string name;
  std::string type;
  std::string version;
  std::string relationship;
  std::string relativeName;
  std::string relativeType;
  std::string relativeVersion;
  std::string relativeOrder;
  std::string packageId;  // identifier of the package whose installation file holds the element
};

// One package variant.
struct KpsaInfo {
  std::string name;         // variant name: "<name>.kpsa" is its asset
  std::string assetsSize;   // decimal byte count of the variant's assets
  std::string packageType;  // "zip" for a zip archive, anything else a disk image
  std::string type;         // the variant's own type text (empty when the file gives none)
  ruxe::VersionTriple osMinVersion = kVariantMinOsVersion;
  ruxe::VersionTriple osMaxVersion = kVariantMaxOsVersion;
  std::vector<AppletRegistrationElement> appletRegistrations;
  std::vector<AppletRelationshipElement> appletRelationships;
  std::vector<std::string> appsToBeTerminated;
};

}  // namespace kps
