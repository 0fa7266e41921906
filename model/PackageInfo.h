#pragma once
// The manifest model, package level: what an application description, a package installation
// file or kps.db says about one package.
//
// Three classes form one line: PackageInfo (any reader; also the value type of a library
// reference's installed-package map, filled from kps.db), PackageInstallationInfo (adds what the
// installation engine needs, PackageInstallationInfo.h) and PackageDownloadInfo (adds what the
// update check and the downloader need, PackageDownloadInfo.h). A package set creates the
// package objects of its own family through its factory (PackageSetInfo.h).
//
// Values are copyable; a copy carries every field. The model has no locks: it is used on the
// thread of the export that read it.

#include <cstdint>
#include <map>
#include <string>

namespace ruxe {
class XMLParser;
struct VersionTriple;
}  // namespace ruxe

namespace kps {

// Host command-line options: name without the leading "--" -> value.
using ArgumentMap = std::map<std::string, std::string>;

// Sequence number of an element that no reader has seen yet.
inline constexpr std::int32_t kUnreadSequenceNumber = -1;

class PackageInfo {
 public:
  PackageInfo() = default;
  PackageInfo(const PackageInfo&) = default;
  PackageInfo& operator=(const PackageInfo&) = default;
  virtual ~PackageInfo();

  // Reads one package element: parser holds a document whose root is the "package" element.
  // Fills name, sequenceNumber, applicable (the operating-system filter against osVersion) and
  // skipped (the skip properties against the host's arguments). Always true at this level.
  [[nodiscard]] virtual bool initWithXML(ruxe::XMLParser& parser,
                                         const ruxe::VersionTriple& osVersion,
                                         const ArgumentMap& arguments);

  // The name of a field this package cannot be used without, when it is missing after reading;
  // null when the package is complete. The set reader refuses a package that answers a name.
  virtual const char* missingRequiredField() const { return nullptr; }
  // The name of a field whose value the reading refused; null when none was. The set reader
  // refuses a package that answers a name.
  virtual const char* invalidField() const { return nullptr; }

  std::string name;            // "/package/name"; a package installation file may replace it
  std::string packageId;       // from kps.db or the package installation file
  std::string version;         // dotted version text
  std::string targetLocation;  // target folder text (target_location)
  std::int32_t sequenceNumber = kUnreadSequenceNumber;  // order of installation
  bool invokeModifier = true;  // uninstall entries: run the uninstall modifier first
  bool applicable = false;     // operating-system filter result
  bool skipped = false;        // a skip property matched the host's command line

 protected:
  // applicable := the package's operating-system filter is absent, or the running version is
  // not below it.
  void checkOSFilter(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion);
  // skipped := some skip property of the package is a host argument with the value "1".
  void checkSkipProperties(ruxe::XMLParser& parser, const ArgumentMap& arguments);
};

}  // namespace kps
