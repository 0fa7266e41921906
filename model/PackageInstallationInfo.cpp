/*
 * Reads a package in two stages: initWithXML takes the path of the package installation file from
 * the description, and parseKpsxFile later opens that file. The file's own fields override the
 * earlier ones and are checked before the variants are read, because variants and applet elements
 * build on the package's name and identifier. Variants end up in kpsaInfos under their names, and
 * the identifiers of replaced packages in oldPackageIds. The applet helpers are shared by both
 * forms of the file and are steered by a small table for each element kind.
 */
#include "model/PackageInstallationInfo.h"

#include <cstddef>

#include "core/KpsLog.h"
#include "model/ManifestReading.h"
#include "platform/FileOps.h"

namespace kps {
namespace {

constexpr const char* kKpsxPathQuery = "/package/kpsxPath";

// The leading "//" finds the element at any depth, whereas the field queries below need it as the
// document's root.
constexpr const char* kSchemaVersionQuery = "//package_installation_info/@version";
constexpr const char* kSchemaVersion2Text = "2.0";
constexpr const char* kSchemaVersion3Text = "3.0";
constexpr const char* kNameQuery = "/package_installation_info/name";
constexpr const char* kPackageIdQuery = "/package_installation_info/packageid";
constexpr const char* kVersionQuery = "/package_installation_info/version";
constexpr const char* kTargetLocationQuery = "/package_installation_info/target_location";
constexpr const char* kOldPackageIdQuery =
    "/package_installation_info/package_upgrade_info/old_packageid";
constexpr const char* kOldPackageIdTag = "old_packageid";

// Multi-variant form, inside one variant document.
constexpr const char* kVariantQuery = "/package_installation_info/packages/kpsaInfo";
constexpr const char* kVariantNameQuery = "/kpsaInfo/name";
constexpr const char* kVariantPackageTypeQuery = "/kpsaInfo/packagetype";
constexpr const char* kVariantTypeQuery = "/kpsaInfo/type";
constexpr const char* kVariantAssetsSizeQuery = "/kpsaInfo/assets_size";
// These two match at any depth, so they belong only in a document that holds a single variant.
constexpr const char* kVariantMinVersionQuery = "//checks/os_version/macos_minversion";
constexpr const char* kVariantMaxVersionQuery = "//checks/os_version/macos_maxversion";
// Both texts must agree with kVariantMinOsVersion and kVariantMaxOsVersion in model/KpsaInfo.h,
// because versionAt overwrites those defaults with what it parses from here.
constexpr const char* kVariantMinVersionDefault = "0.0.0";
constexpr const char* kVariantMaxVersionDefault = "100.100.100";
constexpr const char* kVariantRegistrationQuery =
    "/kpsaInfo/applet_registration_info/applet_registration_element";
constexpr const char* kVariantRelationshipQuery =
    "/kpsaInfo/applet_relationship_info/applet_relationship_element";
constexpr const char* kVariantAppsQuery = "/kpsaInfo/appsToBeTerminated/appName";

// Single-variant form, in the whole document.
constexpr const char* kSinglePackageTypeQuery = "/package_installation_info/packagetype";
constexpr const char* kSingleTypeQuery = "/package_installation_info/type";
constexpr const char* kSingleAssetsSizeQuery = "/package_installation_info/assets_size";
constexpr const char* kSingleRegistrationQuery =
    "/package_installation_info/applet_registration_info/applet_registration_element";
constexpr const char* kSingleAppsQuery = "/package_installation_info/appsToBeTerminated/appName";

// An applet element needs at least this many distinct child names.
constexpr std::size_t kRegistrationMandatoryChildren = 5;
// Each count equals the number of tags its fill function knows: five for a registration; for a
// relationship, name, type, version, relationship and four relative_ tags make eight. Extend the
// count together with the function.
constexpr std::size_t kRelationshipMandatoryChildren = 8;

// Every node of the query as a child map (child name -> text), in document order.
std::vector<std::map<std::string, std::string>> childMapsAt(ruxe::XMLParser& parser,
                                                            const char* query) {
  std::vector<std::map<std::string, std::string>> maps;
  // Starts at 0, so the loop does nothing if the query leaves the count alone.
  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(query, &count);
  for (unsigned int i = 0; i < count; ++i) {
    maps.push_back(parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, int(i))));
  }
  return maps;
}

std::vector<std::string> textsAt(ruxe::XMLParser& parser, const char* query) {
  std::vector<std::string> texts;
  (void)parser.stringValueListForXQuery(query, texts, nullptr);  // none: an empty list
  return texts;
}

// Stores one child's text in the field that belongs to its tag. An unlisted tag is ignored, but
// readAppletElements has by then refused it if it was empty. packageId is not a tag; the caller
// sets it.
void fillRegistration(const std::string& tag, const std::string& value,
                      AppletRegistrationElement& element) {
  if (tag == "name")
    element.name = value;
  else if (tag == "type")
    element.type = value;
  else if (tag == "version")
    element.version = value;
  else if (tag == "module_path")
    element.modulePath = value;
  else if (tag == "display_name")
    element.displayName = value;
}

// Follows the same scheme as fillRegistration. All values stay text, relative_order included, so
// nothing is checked as a number here.
void fillRelationship(const std::string& tag, const std::string& value,
                      AppletRelationshipElement& element) {
  if (tag == "name")
    element.name = value;
  else if (tag == "type")
    element.type = value;
  else if (tag == "version")
    element.version = value;
  else if (tag == "relationship")
    element.relationship = value;
  else if (tag == "relative_name")
    element.relativeName = value;
  else if (tag == "relative_type")
    element.relativeType = value;
  else if (tag == "relative_version")
    element.relativeVersion = value;
  else if (tag == "relative_order")
    element.relativeOrder = value;
}

// How one kind of applet element is read.
template <typename Element>
struct AppletElementKind {
  const char* word;  // the kind as the log lines name it
  std::size_t mandatoryChildren;
  // The element type is part of the signature, so pairing a kind with the wrong fill function or
  // output list does not compile.
  void (*fill)(const std::string& tag, const std::string& value, Element& element);
};

const AppletElementKind<AppletRegistrationElement> kRegistrationKind = {
    "registration", kRegistrationMandatoryChildren, fillRegistration};
const AppletElementKind<AppletRelationshipElement> kRelationshipKind = {
    "relationship", kRelationshipMandatoryChildren, fillRelationship};

// Appends the elements of kind at query to out; false (logged) at the first element with too
// few children or an empty child.
template <typename Element>
bool readAppletElements(ruxe::XMLParser& parser, const char* query, const std::string& packageId,
                        const AppletElementKind<Element>& kind, std::vector<Element>& out) {
  int position = 0;
  for (const auto& children : childMapsAt(parser, query)) {
    // Raised before the checks, so the log counts elements from 1.
    ++position;
    // The map holds one entry for each child name, so a repeated child counts once. A registration
    // with only name, type, version and module_path has 4 entries, fewer than 5, and is refused.
    if (children.size() < kind.mandatoryChildren) {
      log::fatal(
          "ERROR Applet %s Element at Location %d does not have all mandatory "
          "tags.",
          kind.word, position);
      return false;
    }
    Element element;
    for (const auto& [tag, value] : children) {
      if (value.empty()) {
        log::fatal("ERROR Applet %s Element at Location %d With tag %s is empty.", kind.word,
                   position, tag.c_str());
        return false;
      }
      kind.fill(tag, value, element);
    }
    // The identifier comes from the package and not from the element, which is why parseKpsxFile
    // settles packageId before it reads any applet.
    element.packageId = packageId;
    // Elements accepted before a later refusal remain in out; parseKpsxFile then returns without
    // storing that list.
    out.push_back(std::move(element));
  }
  return true;
}

ruxe::VersionTriple versionAt(ruxe::XMLParser& parser, const char* query, const char* defaultText) {
  // The default goes in first because the query's result is ignored: an absent element has to
  // leave this text as it is.
  std::string text = defaultText;
  (void)parser.stringValueForXQuery(query, text);  // absent: the default text
  ruxe::VersionTriple version;
  // A text out of range leaves 0.0.0.
  (void)ruxe::SystemUtils::parseVersionTriple(text, &version);
  return version;
}

// An absent name reads as an empty text and is refused too, so each stored variant has a usable
// key.
bool plainVariantName(const std::string& variant, const std::string& path) {
  if (manifest::isPlainPathComponent(variant)) return true;
  log::error("Package installation file %s: variant name '%s' is not a plain file name",
             path.c_str(), variant.c_str());
  return false;
}

// The engine sizes the installation from assets_size as an unsigned count: a negative or
// out-of-range text would wrap into a huge one.
bool byteCountAssetsSize(const KpsaInfo& variant, const std::string& path) {
  if (manifest::isByteCountText(variant.assetsSize)) return true;
  log::error(
      "Package installation file %s: assets_size '%s' of variant '%s' is not a "
      "byte count",
      path.c_str(), variant.assetsSize.c_str(), variant.name.c_str());
  return false;
}

}  // namespace

PackageInstallationInfo::~PackageInstallationInfo() = default;

bool PackageInstallationInfo::initWithXML(ruxe::XMLParser& parser,
                                          const ruxe::VersionTriple& osVersion,
                                          const ArgumentMap& arguments) {
  (void)PackageInfo::initWithXML(parser, osVersion, arguments);  // always true
  (void)parser.stringValueForXQuery(kKpsxPathQuery, kpsxPath);   // absent: stays empty
  return true;
}

// Works through the file in order: schema version, package fields, their checks, variants,
// replaced identifiers. A failure returns at once and leaves in place what was read before it, so
// the package is complete only after success. oldPackageIds is appended to and not cleared, so a
// second call on the same object would add the identifiers again.
KPSStatus PackageInstallationInfo::parseKpsxFile() {
  if (kpsxPath.empty()) {
    log::error("Error Invalid argument: PackageInstallationInfo xml path");
    return KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  ruxe::XMLParser parser(log::frameworkLogger());
  // Existence is tested only after loading has failed, and only to pick the status: a file that is
  // there but cannot be loaded is unreadable, otherwise it is missing.
  if (!parser.initWithXMLPath(kpsxPath)) {
    // The parser has logged why.
    return platform::pathExists(kpsxPath, platform::LinkRule::kFollow)
               ? KPS_STATUS_PACKAGE_FILE_UNREADABLE
               : KPS_STATUS_REQUIRED_FILE_MISSING;
  }
  // The fallback for an absent or any other schema text. The comparison is exact, so "2" without
  // ".0" is also read in the single-variant form.
  kpsxSchemaVersion = kKpsxSchemaSingleVariant;
  const std::string schema = manifest::textAt(parser, kSchemaVersionQuery);
  if (schema == kSchemaVersion2Text) kpsxSchemaVersion = kKpsxSchemaVersion2;
  if (schema == kSchemaVersion3Text) kpsxSchemaVersion = kKpsxSchemaVersion3;

  // Absent elements keep what the description or kps.db gave.
  (void)parser.stringValueForXQuery(kNameQuery, name);
  (void)parser.stringValueForXQuery(kPackageIdQuery, packageId);
  (void)parser.stringValueForXQuery(kVersionQuery, version);
  (void)parser.stringValueForXQuery(kTargetLocationQuery, targetLocation);

  // The name and variant names become file names, the target location a folder below the
  // install folder: refuse texts that would point elsewhere.
  const char* path = kpsxPath.c_str();
  // The checks come after the overrides and so cover the final values from either source: a name
  // given by the description is tested as well when the file has none.
  if (!manifest::isPlainPathComponent(name)) {
    log::error("Package installation file %s: package name '%s' is not a plain file name", path,
               name.c_str());
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  // When both are empty, the log line names only packageid.
  if (packageId.empty() || version.empty()) {
    log::error("Package installation file %s: package %s has no %s", path, name.c_str(),
               packageId.empty() ? "packageid" : "version");
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  // Any ".." component is refused, even where the result would stay inside: "a/b" passes, "a/../b"
  // does not.
  if (!manifest::staysInsideFolder(targetLocation)) {
    log::error(
        "Package installation file %s: target_location '%s' leaves the install "
        "folder",
        path, targetLocation.c_str());
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }

  // Both schema versions share one layout here; only the stored version number tells them apart
  // afterwards.
  if (kpsxSchemaVersion == kKpsxSchemaVersion2 || kpsxSchemaVersion == kKpsxSchemaVersion3) {
    unsigned int count = 0;
    ruxe::VLNodeList variants = parser.getNodeListForXQuery(kVariantQuery, &count);
    for (unsigned int i = 0; i < count; ++i) {
      KpsaInfo info;
      // Each variant gets its own parser. With the variant as root, the "//" queries for the
      // system bounds cannot reach the checks of a sibling variant.
      ruxe::XMLParser variant;
      // A variant whose text cannot be loaded reads as one without any element.
      (void)manifest::loadChildDocument(parser, variants, int(i), variant);
      info.osMinVersion = versionAt(variant, kVariantMinVersionQuery, kVariantMinVersionDefault);
      info.osMaxVersion = versionAt(variant, kVariantMaxVersionQuery, kVariantMaxVersionDefault);
      info.name = manifest::textAt(variant, kVariantNameQuery);
      info.packageType = manifest::textAt(variant, kVariantPackageTypeQuery);
      info.type = manifest::textAt(variant, kVariantTypeQuery);
      info.assetsSize = manifest::textAt(variant, kVariantAssetsSizeQuery);
      // Also stops a variant whose document could not be loaded, since its name is then empty. One
      // bad variant refuses the whole file, though earlier ones are already in kpsaInfos.
      if (!plainVariantName(info.name, kpsxPath) || !byteCountAssetsSize(info, kpsxPath)) {
        return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
      }
      if (!readAppletElements(variant, kVariantRegistrationQuery, packageId, kRegistrationKind,
                              info.appletRegistrations) ||
          !readAppletElements(variant, kVariantRelationshipQuery, packageId, kRelationshipKind,
                              info.appletRelationships)) {
        return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
      }
      info.appsToBeTerminated = textsAt(variant, kVariantAppsQuery);
      // A repeated variant name replaces the earlier record. std::move is only a cast, so
      // info.name is still intact when it serves as the key.
      kpsaInfos[info.name] = std::move(info);
    }
  } else {
    // The whole package is one variant under the package's name, which was checked above, so
    // plainVariantName is not needed. This form reads no system bounds and no relationships: the
    // bounds stay 0.0.0 to 100.100.100 and the relationship list stays empty.
    KpsaInfo info;
    info.name = name;
    info.packageType = manifest::textAt(parser, kSinglePackageTypeQuery);
    info.type = manifest::textAt(parser, kSingleTypeQuery);
    info.assetsSize = manifest::textAt(parser, kSingleAssetsSizeQuery);
    if (!byteCountAssetsSize(info, kpsxPath)) return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    kpsaInfos[name] = info;
    if (!readAppletElements(parser, kSingleRegistrationQuery, packageId, kRegistrationKind,
                            info.appletRegistrations)) {
      return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    }
    info.appsToBeTerminated = textsAt(parser, kSingleAppsQuery);
    kpsaInfos[name] = std::move(info);
  }

  unsigned int count = 0;
  ruxe::VLNodeList oldIds = parser.getNodeListForXQuery(kOldPackageIdQuery, &count);
  for (unsigned int i = 0; i < count; ++i) {
    // Declared inside the loop so that it starts empty each time; a text that cannot be taken is
    // then refused like an empty one.
    std::string oldId;
    (void)parser.getStringValueAtIndexFromNodeList(oldIds, int(i), oldId);
    // An element that is present but empty fails the file, while a file without any such element
    // passes and adds nothing.
    if (oldId.empty()) {
      log::fatal("ERROR Package Upgrade Element at Location %d With tag %s is empty.", int(i) + 1,
                 kOldPackageIdTag);
      return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
    }
    oldPackageIds.push_back(std::move(oldId));
  }
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps
