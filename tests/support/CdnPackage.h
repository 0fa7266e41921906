#pragma once
// Publishes packages on the loopback content server (LoopbackServers.h) the way the content
// service lays them out: "/pkgs/<name>/<version>/manifest.xml", "validation.xml" and the asset,
// the asset with a stable ETag, manifest and validation data optionally gzip-encoded. The
// validation data is computed here (segment size, per-segment MD5 through OpenSSL, last segment
// size), independently of the library's own validator.
//
// One thread uses the helpers at a time. Failures are reported as test failures and false.

#include <cstdint>
#include <string>

#include "tests/support/LoopbackServers.h"

namespace kpstest {

struct CdnPackageContent {
  std::string name = "pkgA";
  std::string version = "1.0.0.0";
  std::string assetType = "ZIP";  // "ZIP", "DMG" or "BINARY"
  std::string asset;              // the asset's bytes
  std::string assetFileName;      // default: name + ".zip", ".dmg" or ".bin"
  std::uint64_t segmentSize = 65536;
  std::string etag = "\"pkg-v1\"";
  bool gzipManifest = false;
  bool gzipValidation = false;
  bool extractAction = true;
  // Replace the asset element's location elements (default: the cdn-relative forms
  // "<asset_rel_path>" and "<validation_data_rel_url>").
  std::string assetLocationElement;
  std::string validationLocationElement;
  // Replace the whole served text (the computed one is still kept in CdnPackage).
  std::string manifestOverride;
  std::string validationOverride;
};

struct CdnPackage {
  std::string folderPath;    // "/pkgs/<name>/<version>"
  std::string manifestPath;  // URL paths on the server
  std::string validationPath;
  std::string assetPath;
  std::string manifestXml;  // as computed (served unless overridden)
  std::string validationXml;
  std::string asset;
  std::string assetSource;  // the real file the server reads
};

// 32 lower-case hexadecimal digits.
std::string md5Hex(const std::string& bytes);
// validation.xml for bytes cut into segments of segmentSize.
std::string makeValidationXml(const std::string& bytes, std::uint64_t segmentSize);
// manifest.xml with one asset element for the package.
std::string makeManifestXml(const CdnPackageContent& content, const CdnPackage& package);

// Writes the package's files under folder, adds them to the server (and the gzip rules) and
// publishes the configuration.
[[nodiscard]] bool publishPackage(CdnServer& cdn, const std::string& folder,
                                  const CdnPackageContent& content, CdnPackage* out);

}  // namespace kpstest
