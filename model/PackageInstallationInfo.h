#pragma once
// The manifest model, installation level of a package: PackageInfo plus what the installation
// engine needs, read from the package's installation file (".kpsx") by parseKpsxFile.
//
// The file is outside input: names that later become file names (the package name, each variant
// name) must be one plain path component, and a package without an identifier or a version is
// refused; parseKpsxFile then answers KPS_STATUS_PACKAGE_FILE_UNREADABLE. Copyable value; no
// locks (see PackageInfo.h).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/KPSStatus.h"
#include "model/KpsaInfo.h"
#include "model/PackageInfo.h"

namespace kps {

// Forms of the package installation file (kpsxSchemaVersion).
inline constexpr std::int32_t kKpsxSchemaSingleVariant = 1;
inline constexpr std::int32_t kKpsxSchemaVersion2 = 2;
inline constexpr std::int32_t kKpsxSchemaVersion3 = 3;

class PackageInstallationInfo : public PackageInfo {
 public:
  PackageInstallationInfo() = default;
  PackageInstallationInfo(const PackageInstallationInfo&) = default;
  PackageInstallationInfo& operator=(const PackageInstallationInfo&) = default;
  ~PackageInstallationInfo() override;

  // PackageInfo::initWithXML, then "/package/kpsxPath". Always true.
  [[nodiscard]] bool initWithXML(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion,
                                 const ArgumentMap& arguments) override;

  // Reads the file at kpsxPath into name, packageId, version, targetLocation, kpsxSchemaVersion,
  // kpsaInfos and oldPackageIds. What an earlier step stored stays when a later step fails.
  // KPS_STATUS_SUCCESS when the whole file was read; KPS_STATUS_REQUIRED_FILE_MISSING for an
  // empty kpsxPath; KPS_STATUS_PACKAGE_FILE_UNREADABLE when the file is missing or not XML, a
  // name is not a plain path component, the identifier or version is missing, or an applet or
  // upgrade element is incomplete. Every failure is logged where it is found.
  [[nodiscard]] KPSStatus parseKpsxFile();

  std::int32_t kpsxSchemaVersion = kKpsxSchemaSingleVariant;
  std::vector<std::string> oldPackageIds;     // identifiers of the packages this one replaces
  std::string kpsxPath;                       // path of the package's ".kpsx" file
  std::map<std::string, KpsaInfo> kpsaInfos;  // variants by name, ascending byte order
  // In a staged set's map of its merge location: copy the package from there.
  bool copyFromMergeLocation = false;
};

}  // namespace kps
