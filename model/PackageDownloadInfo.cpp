/*
 * Reads the download level of a package and records why a package cannot be used. initWithXML runs
 * the base reading, then takes the download elements in a fixed order and stops at the first
 * required one that is absent or refused, so later fields keep their earlier values. A refused
 * size is remembered in invalidField_, while missingRequiredField looks at the texts themselves.
 */
#include "model/PackageDownloadInfo.h"

#include "core/KpsLog.h"
#include "model/ManifestReading.h"

namespace kps {
namespace {

constexpr const char* kVersionQuery = "/package/version";
constexpr const char* kManifestUrlQuery = "/package/manifestUrl";
constexpr const char* kPlatformQuery = "/package/platform";
constexpr const char* kSizeQuery = "/package/size";
constexpr const char* kAssetSizeQuery = "/package/assetSize";
constexpr const char* kOptionalQuery = "/package/optional";
constexpr const char* kLastMandatoryVersionQuery = "/package/lastMandatoryVersion";
constexpr const char* kRestartRequiredQuery = "/package/additionalInfo/restartRequired";
constexpr const char* kTrueText = "true";

constexpr const char* kVersionField = "version";
constexpr const char* kManifestUrlField = "manifestUrl";
constexpr const char* kSizeField = "size";
constexpr const char* kAssetSizeField = "assetSize";

}  // namespace

PackageDownloadInfo::PackageDownloadInfo() : downloadStartTime(std::time(nullptr)) {}

PackageDownloadInfo::~PackageDownloadInfo() = default;

bool PackageDownloadInfo::initWithXML(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion,
                                      const ArgumentMap& arguments) {
  (void)PackageInfo::initWithXML(parser, osVersion, arguments);  // always true
  // Cleared on each reading, so that a refusal from an earlier one is not reported again.
  invalidField_ = nullptr;
  // Taken after the base reading, which may set name; the pointer holds only as long as name is
  // not changed below.
  const char* package = name.c_str();
  if (!parser.stringValueForXQuery(kVersionQuery, version)) {
    log::error("Version not found for package: %s", package);
    return false;
  }
  if (!parser.stringValueForXQuery(kManifestUrlQuery, manifestUrl)) {
    log::error("Manifest URL not found for package: %s", package);
    return false;
  }
  if (!parser.stringValueForXQuery(kPlatformQuery, platform)) {
    log::error("Platform not found for package: %s", package);
  }
  std::string text;
  if (!parser.stringValueForXQuery(kSizeQuery, text)) {
    log::error("Package size not found for package: %s", package);
    return false;
  }
  // Only a negative or out-of-range number fails here. A text without a number gives a size of 0
  // and the reading goes on.
  if (!manifest::readByteCount(text, size)) {
    log::error("Package size '%s' is not a byte count for package: %s", text.c_str(), package);
    invalidField_ = kSizeField;
    return false;
  }
  text.clear();
  if (!parser.stringValueForXQuery(kAssetSizeQuery, text)) {
    log::error("Package asset size not found for package: %s", package);
    return false;
  }
  if (!manifest::readByteCount(text, assetSize)) {
    log::error("Package asset size '%s' is not a byte count for package: %s", text.c_str(),
               package);
    invalidField_ = kAssetSizeField;
    return false;
  }
  std::string optional;
  if (!parser.stringValueForXQuery(kOptionalQuery, optional)) {
    log::error("Optional flag not found for package: %s", package);
    return false;
  }
  // Just the exact text "true" makes a package optional; "True" or "1" leaves it mandatory.
  mandatory = optional != kTrueText;
  // For a mandatory package the query is not run, so lastMandatoryVersion stays as it was and no
  // warning appears.
  if (!mandatory &&
      !parser.stringValueForXQuery(kLastMandatoryVersionQuery, lastMandatoryVersion)) {
    log::warn("Package last mandatory version not found for optional package: %s", package);
  }
  restartRequired = manifest::textAt(parser, kRestartRequiredQuery) == kTrueText;
  return true;
}

// When both texts are empty, only "version" is named. A null answer does not replace the result of
// initWithXML: an absent size makes that return false although both texts are filled.
const char* PackageDownloadInfo::missingRequiredField() const {
  if (version.empty()) return kVersionField;
  if (manifestUrl.empty()) return kManifestUrlField;
  return nullptr;
}

}  // namespace kps
