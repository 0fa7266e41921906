#pragma once
// The manifest model, application level: one application description ("ApplicationInfo.xml")
// with its accepted package sets.
//
// ApplicationInfo -> ApplicationInstallationInfo -> ApplicationDownloadInfo; the caller picks
// the family by the class of the application object, and createPackageSetInfo makes sets of the
// same family. An application owns its sets; destroying it destroys the whole tree. It is a
// local object of the workflow, query or check that reads the description; no locks.
//
// The description is outside input: a package-set name, a package name or the application
// version, which later name folders, must be one plain path component, or the read fails.

#include <memory>
#include <string>
#include <vector>

#include "model/PackageSetInfo.h"

namespace kps {

// How many host arguments the reader takes (the program path first); further ones are left out.
inline constexpr int kMaxHostArguments = 30;

class ApplicationInfo {
 public:
  ApplicationInfo() = default;
  ApplicationInfo(const ApplicationInfo&) = delete;
  ApplicationInfo& operator=(const ApplicationInfo&) = delete;
  virtual ~ApplicationInfo();

  // A new package set of this application's family with its construction defaults.
  [[nodiscard]] virtual std::unique_ptr<PackageSetInfo> createPackageSetInfo() const;

  // Reads the whole description held by parser. True when at least one package set was
  // accepted; false when the operating-system version is not available, a set cannot be read
  // (sets accepted before it stay), a name or the version is not a plain path component, or no
  // set is applicable. The caller destroys an application that answered false.
  [[nodiscard]] virtual bool initWithXML(ruxe::XMLParser& parser);

  // count := integer value of the set's "/packageSet/additionalInfo/unzipRetryCount" when that
  // node exists; unchanged otherwise. Always true.
  static bool readUnzipRetryCount(ruxe::XMLParser& setParser, std::int32_t& count);

  std::string name;      // "/application/name"
  std::string platform;  // "/application/platform"
  std::string version;   // "/application/version"; default of each set's applicationVersion
  std::vector<std::unique_ptr<PackageSetInfo>> packageSets;  // accepted, sorted
};

}  // namespace kps
