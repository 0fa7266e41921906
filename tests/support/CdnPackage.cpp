/*
 * Builds a package's manifest, validation data and asset, writes them to disk and registers them
 * with the test content server. publishPackage drives the rest: it fixes the URL paths first,
 * because the manifest quotes them, then computes the validation data with one MD5 per segment,
 * and finally the manifest. The files are written before the server is told of them, and its
 * configuration is published once at the end. Overrides change what is written and served, while
 * the returned package keeps the computed texts.
 */
#include "tests/support/CdnPackage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>

#include "tests/support/TestRoot.h"

namespace kpstest {
namespace {

// An explicit file name wins. Any type other than "DMG" or "BINARY" falls through to .zip, so
// "pkgA" with type "DMG" becomes "pkgA.dmg".
std::string defaultFileName(const CdnPackageContent& content) {
  if (!content.assetFileName.empty()) return content.assetFileName;
  if (content.assetType == "DMG") return content.name + ".dmg";
  if (content.assetType == "BINARY") return content.name + ".bin";
  return content.name + ".zip";
}

}  // namespace

std::string md5Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest returns 1 on success. The failure recorded here is non-fatal, so the caller carries
  // on with an empty digest.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    ADD_FAILURE() << "MD5 failed";
    return std::string();
  }
  std::string hex;
  // Room for two digits and the terminating null.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The padding keeps every byte two digits wide: a byte of 10 becomes "0a", so the length of
    // the result stays fixed.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// segmentSize must not be zero unless bytes is empty, since it is the divisor below.
std::string makeValidationXml(const std::string& bytes, std::uint64_t segmentSize) {
  const std::uint64_t size = bytes.size();
  // Rounds up: 150000 bytes in segments of 65536 make 3 segments, and 131072 bytes make exactly 2.
  const std::uint64_t count = size == 0 ? 0 : (size + segmentSize - 1) / segmentSize;
  // What the full segments before it leave over: 150000 - 2 * 65536 = 18928. An exact multiple
  // gives a whole segment, not 0. Without the test for zero segments, count - 1 would wrap around
  // in unsigned arithmetic.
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
  // Segments are numbered from 1 while offsets count from 0. substr stops at the end of the data,
  // so the last piece may be shorter.
  for (std::uint64_t i = 0; i < count; ++i) {
    xml += "    <segment segmentNumber=\"" + std::to_string(i + 1) + "\">" +
           md5Hex(bytes.substr(i * segmentSize, segmentSize)) + "</segment>\n";
  }
  xml += "  </segments>\n</validationInfo>\n";
  return xml;
}

// Reads assetPath and validationPath from package, so the caller must have filled those in
// already.
std::string makeManifestXml(const CdnPackageContent& content, const CdnPackage& package) {
  // A replacement stands for the whole element, tags included, so a test can use a different
  // element name and not just another path.
  const std::string assetLocation =
      content.assetLocationElement.empty()
          ? "<asset_rel_path>" + package.assetPath + "</asset_rel_path>"
          : content.assetLocationElement;
  const std::string validationLocation =
      content.validationLocationElement.empty()
          ? "<validation_data_rel_url>" + package.validationPath + "</validation_data_rel_url>"
          : content.validationLocationElement;
  std::string xml =
      "<manifest>\n  <version>1.0</version>\n  <asset_list>\n    <asset>\n"
      "      <asset_type>" +
      content.assetType +
      "</asset_type>\n"
      "      <sequence_no>1</sequence_no>\n"
      "      <asset_size>" +
      std::to_string(content.asset.size()) +
      "</asset_size>\n"
      "      " +
      assetLocation + "\n      " + validationLocation + "\n";
  // Without the flag the asset gets no actions element at all, rather than an empty one.
  if (content.extractAction) {
    xml +=
        "      <actions><action><name>extract</name><type>1</type>"
        "<sequence_no>1</sequence_no></action></actions>\n";
  }
  xml += "    </asset>\n  </asset_list>\n</manifest>\n";
  return xml;
}

// On failure it returns before touching the server or out. out may be null when the caller does
// not need the paths and texts.
bool publishPackage(CdnServer& cdn, const std::string& folder, const CdnPackageContent& content,
                    CdnPackage* out) {
  CdnPackage package;
  package.folderPath = "/pkgs/" + content.name + "/" + content.version;
  package.manifestPath = package.folderPath + "/manifest.xml";
  package.validationPath = package.folderPath + "/validation.xml";
  package.assetPath = package.folderPath + "/" + defaultFileName(content);
  package.asset = content.asset;
  package.validationXml = makeValidationXml(content.asset, content.segmentSize);
  package.manifestXml = makeManifestXml(content, package);

  // The folder on disk mirrors the URL path, so packages that differ in name or version do not
  // overwrite each other's files.
  const std::string base = folder + package.folderPath;
  makeFolders(base);
  package.assetSource = base + "/" + defaultFileName(content);
  writeFile(base + "/manifest.xml",
            content.manifestOverride.empty() ? package.manifestXml : content.manifestOverride);
  writeFile(base + "/validation.xml", content.validationOverride.empty()
                                          ? package.validationXml
                                          : content.validationOverride);
  writeFile(package.assetSource, content.asset);
  // Asks GoogleTest for fatal failures because the file helpers' results are not returned here.
  // One recorded earlier in the same test also counts.
  if (::testing::Test::HasFatalFailure()) return false;

  // The inner quotes belong to the ETag value, as HTTP requires. Manifest and validation data have
  // fixed tags; only the asset's can be chosen through content.
  cdn.addFile(package.manifestPath, CdnFile{base + "/manifest.xml", "\"manifest-v1\"", {}});
  cdn.addFile(package.validationPath, CdnFile{base + "/validation.xml", "\"validation-v1\"", {}});
  cdn.addFile(package.assetPath, CdnFile{package.assetSource, content.etag, {}});
  if (content.gzipManifest) {
    // The package name is part of the rule's name, which keeps the rules of differently named
    // packages apart.
    cdn.addRule(
        CdnRule{"gzip-manifest-" + content.name, package.manifestPath, "gzip", "*", -1, -1, ""});
  }
  if (content.gzipValidation) {
    cdn.addRule(CdnRule{"gzip-validation-" + content.name, package.validationPath, "gzip", "*", -1,
                        -1, ""});
  }
  cdn.publish();
  if (out != nullptr) *out = package;
  return true;
}

}  // namespace kpstest
