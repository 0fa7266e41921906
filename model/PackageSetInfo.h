#pragma once
// The manifest model, package-set level: one "packageSet" element of an application
// description with its accepted packages and its uninstall entries.
//
// PackageSetInfo -> PackageSetInstallationInfo -> PackageSetDownloadInfo; each level's
// createPackageInfo makes the package objects of its family, so one reader fills a whole family.
// A set owns its packages and uninstall entries. No locks (see PackageInfo.h).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/KPSPathType.h"
#include "model/PackageInfo.h"

namespace kps {

// The names of the sets of the three known products.
inline constexpr const char* kPackageSetNameVQL = "VQL";
inline constexpr const char* kPackageSetNameVCA = "VCA";
inline constexpr const char* kPackageSetNameVHT = "VHT";

// Attempts of the archive extraction when the description names none.
inline constexpr std::int32_t kDefaultUnzipRetryCount = 3;

class PackageSetInfo {
 public:
  PackageSetInfo() = default;
  PackageSetInfo(const PackageSetInfo&) = delete;
  PackageSetInfo& operator=(const PackageSetInfo&) = delete;
  virtual ~PackageSetInfo();

  // A new package of this set's family with its construction defaults; the caller owns it.
  [[nodiscard]] virtual std::unique_ptr<PackageInfo> createPackageInfo() const;

  // Reads one set: parser holds a document whose root is the "packageSet" element. Fills name,
  // pathType and the install paths, sequenceNumber, applicable, skipped, the accepted packages
  // (sorted by sequence number) and the uninstall list (sorted). The set's own applicable and
  // skipped are judged by the application reader. False when the set's name or one of its
  // package names is not one plain path component (it names folders later); otherwise true.
  [[nodiscard]] virtual bool initWithXML(ruxe::XMLParser& parser,
                                         const ruxe::VersionTriple& osVersion,
                                         const ArgumentMap& arguments);

  std::string name;  // "/packageSet/name"
  KPSPathType pathType = KPS_PATH_TYPE_CUSTOM;
  std::string installPath;         // folder whose kps.db the update check reads
  std::string nativeInstallPath;   // the same folder as the reader resolved it
  std::string applicationVersion;  // defaults to the application's version
  std::int32_t sequenceNumber = kUnreadSequenceNumber;
  bool applicable = false;  // operating-system filter result
  bool skipped = false;     // a skip property matched the host's command line
  std::vector<std::unique_ptr<PackageInfo>> packages;           // accepted, sorted
  std::vector<std::unique_ptr<PackageInfo>> uninstallPackages;  // to remove, sorted
  std::int32_t unzipRetryCount = kDefaultUnzipRetryCount;

 protected:
  void checkOSFilter(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion);
  void checkSkipProperties(ruxe::XMLParser& parser, const ArgumentMap& arguments);
  void readUninstallPackages(ruxe::XMLParser& parser);
};

}  // namespace kps
