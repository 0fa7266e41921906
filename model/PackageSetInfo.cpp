/*
 * Turns one packageSet document into a list of packages and a list of uninstall entries, both
 * sorted by sequence number. The set's own fields come first; then each package element is loaded
 * into a parser of its own, read by an object from createPackageInfo and put through checks that
 * keep it, drop it or refuse the whole set. Uninstall entries are read last, so a refused set gets
 * none. Both lists are appended to and not cleared, so a second reading adds to the first.
 */
#include "model/PackageSetInfo.h"

#include <cctype>

#include "core/KpsLog.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "framework/util/StringUtils.h"
#include "model/ManifestReading.h"
#include "platform/Root.h"

namespace kps {
namespace {

constexpr const char* kNameQuery = "/packageSet/name";
constexpr const char* kInstallPathQuery = "/packageSet/installPath";
constexpr const char* kSequenceNumberQuery = "/packageSet/sequenceNumber";
constexpr const char* kOSFilterQuery = "/packageSet/filters/filter[@type='operatingSystem']/config";
constexpr const char* kSkipPropertiesQuery = "/packageSet/additionalInfo/skipProperties";
constexpr const char* kPackageQuery = "/packageSet/packages/package";
constexpr const char* kUninstallQuery =
    "/packageSet/additionalInfo/uninstallPackages/uninstallPackage";
// Rooted at uninstallPackage and not at packageSet, because each entry is loaded as a document of
// its own before these queries run.
constexpr const char* kUninstallNameQuery = "/uninstallPackage/name";
constexpr const char* kUninstallSequenceNumberQuery = "/uninstallPackage/sequenceNumber";
constexpr const char* kUninstallInvokeModifierQuery = "/uninstallPackage/invokeModifier";
constexpr const char* kTrueUpperText = "TRUE";

std::string upperCase(std::string text) {
  // std::toupper is undefined for negative values other than EOF, and a signed char is negative
  // for bytes above 127; hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

PackageSetInfo::~PackageSetInfo() = default;

std::unique_ptr<PackageInfo> PackageSetInfo::createPackageInfo() const {
  return std::make_unique<PackageInfo>();
}

bool PackageSetInfo::initWithXML(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion,
                                 const ArgumentMap& arguments) {
  (void)parser.stringValueForXQuery(kNameQuery, name);  // absent: stays empty
  // The set's name names its download folder later on.
  if (!manifest::isPlainPathComponent(name)) {
    log::error("Application description: package set name '%s' is not a plain name", name.c_str());
    return false;
  }
  // The lookups below ignore their result: after the clear, one that writes nothing leaves an
  // empty path and not that of an earlier reading.
  nativeInstallPath.clear();
  // The match is exact, so a set named "vql" counts as custom and takes its folder from the
  // description.
  if (name == kPackageSetNameVQL) {
    pathType = KPS_PATH_TYPE_VQL;
    (void)ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, nativeInstallPath);
  } else if (name == kPackageSetNameVCA) {
    pathType = KPS_PATH_TYPE_VCA;
    (void)ruxe::FileUtils::getFolderPath(ruxe::kCirrovaUtilitiesFolder, nativeInstallPath);
  } else if (name == kPackageSetNameVHT) {
    pathType = KPS_PATH_TYPE_VHT;
    (void)ruxe::FileUtils::getFolderPath(ruxe::kHearthFolder, nativeInstallPath);
  } else {
    pathType = KPS_PATH_TYPE_CUSTOM;
    // The description names a folder of the machine; resolve it on the simulated root.
    nativeInstallPath = platform::hostPath(manifest::textAt(parser, kInstallPathQuery));
  }
  installPath = nativeInstallPath;
  sequenceNumber = ruxe::StringUtils::toInt(manifest::textAt(parser, kSequenceNumberQuery));
  // Neither check stops the reading: the packages of an inapplicable or skipped set are still
  // read, and a bad one can still make this method return false.
  checkOSFilter(parser, osVersion);
  checkSkipProperties(parser, arguments);

  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(kPackageQuery, &count);
  for (unsigned int i = 0; i < count; ++i) {
    std::unique_ptr<PackageInfo> package = createPackageInfo();
    ruxe::XMLParser packageParser;
    // A package whose text cannot be loaded is read from an empty document: it finds nothing.
    (void)manifest::loadChildDocument(parser, list, int(i), packageParser);
    (void)package->initWithXML(packageParser, osVersion, arguments);  // judged below
    // The package name names its download folder later on.
    if (!manifest::isPlainPathComponent(package->name)) {
      log::error(
          "Application description: package name '%s' in package set '%s' is "
          "not a plain name",
          package->name.c_str(), name.c_str());
      return false;
    }
    // The order of the checks matters. A name that is not plain refuses the set even for a package
    // of another system, while a bad size or a missing field counts only for a package that is
    // applicable and not skipped.
    if (!package->applicable) {
      log::warn("Package '%s' is not applicable on current OS", package->name.c_str());
      continue;
    }
    if (package->skipped) {
      log::info("Skip package command line specified for package '%s'.", package->name.c_str());
      continue;
    }
    // A size that is no byte count leaves the description unusable as a whole: dropping the
    // package would let the run end well without it.
    if (const char* invalid = package->invalidField()) {
      log::error(
          "Application description: package '%s' in package set '%s' refused: its %s is "
          "not a byte count",
          package->name.c_str(), name.c_str(), invalid);
      return false;
    }
    // Costs only this package, unlike an invalid size: the set goes on without it.
    if (const char* missing = package->missingRequiredField()) {
      log::error("Package '%s' refused: its %s is missing", package->name.c_str(), missing);
      continue;
    }
    // Two packages of one name would be fetched into, and installed from, one folder.
    for (const auto& earlier : packages) {
      // Only accepted packages are compared, so a description may hold two packages "Core" for
      // different systems: the one that is not applicable here was dropped before this point.
      if (manifest::sameName(earlier->name, package->name)) {
        log::error("Application description: package set '%s' names package '%s' twice",
                   name.c_str(), package->name.c_str());
        return false;
      }
    }
    packages.push_back(std::move(package));
  }
  manifest::sortBySequenceNumber(packages);
  readUninstallPackages(parser);
  return true;
}

void PackageSetInfo::checkOSFilter(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion) {
  applicable = manifest::passesOSFilter(parser, kOSFilterQuery, osVersion);
}

void PackageSetInfo::checkSkipProperties(ruxe::XMLParser& parser, const ArgumentMap& arguments) {
  // Only raises skipped and never lowers it, so a reading without a match leaves the earlier
  // value.
  if (manifest::matchesSkipProperties(parser, kSkipPropertiesQuery, arguments,
                                      manifest::SkipSubject::kPackageSet)) {
    skipped = true;
  }
}

void PackageSetInfo::readUninstallPackages(ruxe::XMLParser& parser) {
  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(kUninstallQuery, &count);
  for (unsigned int i = 0; i < count; ++i) {
    std::unique_ptr<PackageInfo> entry = createPackageInfo();
    ruxe::XMLParser entryParser;
    // An entry whose text cannot be loaded reads as one without any element.
    (void)manifest::loadChildDocument(parser, list, int(i), entryParser);
    (void)entryParser.stringValueForXQuery(kUninstallNameQuery, entry->name);
    entry->sequenceNumber =
        ruxe::StringUtils::toInt(manifest::textAt(entryParser, kUninstallSequenceNumberQuery));
    std::string invoke;
    // Without the element, invokeModifier keeps its construction default. With it, "True" becomes
    // "TRUE" and gives true, while "1" or "yes" gives false.
    if (entryParser.stringValueForXQuery(kUninstallInvokeModifierQuery, invoke)) {
      entry->invokeModifier = upperCase(invoke) == kTrueUpperText;
    }
    uninstallPackages.push_back(std::move(entry));
  }
  manifest::sortBySequenceNumber(uninstallPackages);
}

}  // namespace kps
