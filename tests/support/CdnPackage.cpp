#include "tests/support/CdnPackage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include "tests/support/TestRoot.h"

namespace kpstest {
namespace {

std::string defaultFileName(const CdnPackageSpec& spec) {
  if (!spec.assetFileName.empty()) return spec.assetFileName;
  if (spec.assetType == "DMG") return spec.name + ".dmg";
  if (spec.assetType == "BINARY") return spec.name + ".bin";
  return spec.name + ".zip";
}

}  // namespace

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    ADD_FAILURE() << "MD5 failed";
    return std::string();
  }
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::string makeValidationXml(const std::string& bytes, std::uint64_t segmentSize) {
  const std::uint64_t size = bytes.size();
  const std::uint64_t count = size == 0 ? 0 : (size + segmentSize - 1) / segmentSize;
  const std::uint64_t last = count == 0 ? 0 : size - (count - 1) * segmentSize;
  std::string xml = "<validationInfo>\n  <segmentSize>" + std::to_string(segmentSize) +
                    "</segmentSize>\n  <version>1.0</version>\n  <algorithm>TYPE1</algorithm>\n"
                    "  <segmentCount>" +
                    std::to_string(count) +
                    "</segmentCount>\n"
                    "  <lastSegmentSize>" +
                    std::to_string(last) +
                    "</lastSegmentSize>\n"
                    "  <segments>\n";
  for (std::uint64_t i = 0; i < count; ++i) {
    xml += "    <segment segmentNumber=\"" + std::to_string(i + 1) + "\">" +
           md5Hex(bytes.substr(i * segmentSize, segmentSize)) + "</segment>\n";
  }
  xml += "  </segments>\n</validationInfo>\n";
  return xml;
}

std::string makeManifestXml(const CdnPackageSpec& spec, const CdnPackage& package) {
  const std::string assetLocation =
      spec.assetLocationElement.empty()
          ? "<asset_rel_path>" + package.assetPath + "</asset_rel_path>"
          : spec.assetLocationElement;
  const std::string validationLocation =
      spec.validationLocationElement.empty()
          ? "<validation_data_rel_url>" + package.validationPath + "</validation_data_rel_url>"
          : spec.validationLocationElement;
  std::string xml =
      "<manifest>\n  <version>1.0</version>\n  <asset_list>\n    <asset>\n"
      "      <asset_type>" +
      spec.assetType +
      "</asset_type>\n"
      "      <sequence_no>1</sequence_no>\n"
      "      <asset_size>" +
      std::to_string(spec.asset.size()) +
      "</asset_size>\n"
      "      " +
      assetLocation + "\n      " + validationLocation + "\n";
  if (spec.extractAction) {
    xml +=
        "      <actions><action><name>extract</name><type>1</type>"
        "<sequence_no>1</sequence_no></action></actions>\n";
  }
  xml += "    </asset>\n  </asset_list>\n</manifest>\n";
  return xml;
}

bool publishPackage(CdnServer& cdn, const std::string& folder, const CdnPackageSpec& spec,
                    CdnPackage* out) {
  CdnPackage package;
  package.folderPath = "/pkgs/" + spec.name + "/" + spec.version;
  package.manifestPath = package.folderPath + "/manifest.xml";
  package.validationPath = package.folderPath + "/validation.xml";
  package.assetPath = package.folderPath + "/" + defaultFileName(spec);
  package.asset = spec.asset;
  package.validationXml = makeValidationXml(spec.asset, spec.segmentSize);
  package.manifestXml = makeManifestXml(spec, package);

  const std::string base = folder + package.folderPath;
  makeFolders(base);
  package.assetSource = base + "/" + defaultFileName(spec);
  writeFile(base + "/manifest.xml",
            spec.manifestOverride.empty() ? package.manifestXml : spec.manifestOverride);
  writeFile(base + "/validation.xml",
            spec.validationOverride.empty() ? package.validationXml : spec.validationOverride);
  writeFile(package.assetSource, spec.asset);
  if (::testing::Test::HasFatalFailure()) return false;

  cdn.addFile(package.manifestPath, CdnFile{base + "/manifest.xml", "\"manifest-v1\"", {}});
  cdn.addFile(package.validationPath, CdnFile{base + "/validation.xml", "\"validation-v1\"", {}});
  cdn.addFile(package.assetPath, CdnFile{package.assetSource, spec.etag, {}});
  if (spec.gzipManifest) {
    cdn.addRule(
        CdnRule{"gzip-manifest-" + spec.name, package.manifestPath, "gzip", "*", -1, -1, ""});
  }
  if (spec.gzipValidation) {
    cdn.addRule(
        CdnRule{"gzip-validation-" + spec.name, package.validationPath, "gzip", "*", -1, -1, ""});
  }
  cdn.publish();
  if (out != nullptr) *out = package;
  return true;
}

}  // namespace kpstest
