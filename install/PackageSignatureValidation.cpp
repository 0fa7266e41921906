/*
 * Checks a package's installation file and its asset against one XML signature file that lies
 * beside the installation file, and reads single fields out of such a file for other callers.
 * validatePackageSignature finds the signature file through the selected variant, then runs
 * verifyFile twice on the same parser, once for each set of queries. The asset is looked at only
 * after the installation file has passed. A missing XML element reads as an empty string, so a
 * signature file without a file name fails at the name comparison.
 */
#include "install/PackageSignatureValidation.h"

#include <strings.h>

#include <cstdint>
#include <string>

#include "core/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "framework/util/PackageSignature.h"
#include "framework/util/StringUtils.h"
#include "framework/xml/XMLParser.h"
#include "install/InstallMode.h"

namespace kps {
namespace {

constexpr const char* kSignatureExtension = ".sig";

// Where the signature file keeps the three values of one signed file. verifyFile takes the set as
// a parameter, so both files go through the same checks.
struct SignedFileQueries {
  const char* fileName;
  const char* fileSize;
  const char* checkSum;
};
constexpr SignedFileQueries kKpsxQueries = {"/Signature/kpsx/FileName", "/Signature/kpsx/FileSize",
                                            "/Signature/kpsx/CheckSum"};
constexpr SignedFileQueries kKpsaQueries = {"/Signature/kpsa/FileName", "/Signature/kpsa/FileSize",
                                            "/Signature/kpsa/CheckSum"};

std::string valueAt(ruxe::XMLParser& parser, const char* query) {
  std::string value;
  (void)parser.stringValueForXQuery(query, value);  // a missing element reads as empty
  return value;
}

// Checks one file: the name first, then the signature.
bool verifyFile(ruxe::XMLParser& parser, const SignedFileQueries& queries,
                const std::string& path) {
  std::string lastComponent = path;
  (void)ruxe::FileUtils::getLastPathComponent(path, lastComponent);  // always true
  const std::string named = valueAt(parser, queries.fileName);
  // Case is ignored, so "Core.KPSX" matches "core.kpsx". A signature file written for another name
  // is refused here, before verifyPackageSignature runs.
  if (::strcasecmp(named.c_str(), lastComponent.c_str()) != 0) {
    log::error("File '%s' is corrupted. File name mismatch found while validating package",
               path.c_str());
    return false;
  }
  // The size parameter is unsigned, so a negative number is passed as 0 and does not wrap to a
  // huge value.
  const std::int64_t size = ruxe::StringUtils::parseInteger(valueAt(parser, queries.fileSize));
  const ruxe::PackageSignatureRequest request = ruxe::fileSignatureRequest(
      path, size < 0 ? 0 : static_cast<std::uint64_t>(size), valueAt(parser, queries.checkSum),
      ruxe::packageSigningPublicKey());
  const ruxe::TQEError result = ruxe::verifyPackageSignature(request);
  if (result != ruxe::kTQEValid) {
    log::error("File '%s' is corrupted. TQEError: %d", path.c_str(), static_cast<int>(result));
    return false;
  }
  return true;
}

}  // namespace

// name is overwritten before it is tested, so use it only when the result is true. The length test
// must stay first, because the suffix pointer is computed from it: "a.kpsx" has 6 characters
// against 5 and goes on, while a bare ".kpsx" is refused.
bool signedKpsxFileName(const std::string& sigPath, std::string& name) {
  ruxe::XMLParser parser(Logger::getInstance());
  if (!parser.initWithXMLPath(sigPath)) return false;
  name = valueAt(parser, kKpsxQueries.fileName);
  const std::string extension = ".kpsx";
  return name.size() > extension.size() && name.find('/') == std::string::npos && name != "." &&
         name != ".." &&
         ::strcasecmp(name.c_str() + name.size() - extension.size(), extension.c_str()) == 0;
}

// size is written only on success, so the caller's value survives a false result.
bool signedAssetSize(const std::string& sigPath, std::uint64_t& size) {
  ruxe::XMLParser parser(Logger::getInstance());
  if (!parser.initWithXMLPath(sigPath)) return false;
  const std::int64_t value =
      ruxe::StringUtils::parseInteger(valueAt(parser, kKpsaQueries.fileSize));
  if (value < 0) return false;
  size = static_cast<std::uint64_t>(value);
  return true;
}

bool validatePackageSignature(const PackageInstallationInfo& package) {
  log::info("Validating package file: '%s'", package.kpsxPath.c_str());
  KPSStatus status = KPS_STATUS_SUCCESS;
  const KpsaInfo* variant = selectedKpsaInfo(package, status);
  // The variant's name is needed to build the signature file's name. status only fills the out
  // parameter; the caller just gets false.
  if (variant == nullptr) return false;
  std::string folder = package.kpsxPath;
  if (!ruxe::FileUtils::getParentPath(folder)) return false;
  // With kpsxPath "/pkgs/core.kpsx" and a variant named "mac" this gives "/pkgs/mac.sig".
  const std::string sigPath = folder + "/" + variant->name + kSignatureExtension;
  ruxe::XMLParser parser(Logger::getInstance());
  if (!parser.initWithXMLPath(sigPath)) {
    log::error("Failed to load signature file: '%s'", sigPath.c_str());
    return false;
  }
  if (!verifyFile(parser, kKpsxQueries, package.kpsxPath)) return false;
  std::string assetPath;
  if (getPackageAssetsPath(package, assetPath) != KPS_STATUS_SUCCESS) return false;
  log::info("Validating package file: '%s'", assetPath.c_str());
  return verifyFile(parser, kKpsaQueries, assetPath);
}

}  // namespace kps
