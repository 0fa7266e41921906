#pragma once
// Packages for the update workflows, served by the loopback content server: a package made by
// the package builder is zipped (its installation file, assets and signatures in one folder) and
// published as the asset of a content-service package, and application descriptions name such
// packages in sets. Header-only; one thread uses it at a time.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/CdnPackage.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/TestRoot.h"
#include "tests/support/ZipBuilder.h"

namespace kpstest {

struct ServedPackage {
  std::string name;
  std::string version;
  std::uint64_t size = 0;
  std::string assetPath;  // URL path of the served asset
};

// Builds the package below buildFolder, zips it and publishes it on cdn (files below cdnFolder)
// as the package servedName servedVersion (a content service that answers for one package with
// another). The asset's ETag is etag, or "\"<name><version>\"" when empty; its validation data
// cuts it into segments of segmentSize bytes.
inline ServedPackage publishBuiltPackageAs(
    CdnServer& cdn, const std::string& buildFolder, const std::string& cdnFolder,
    const PackageDescription& description, const std::string& servedName,
    const std::string& servedVersion, Signing signing = Signing::kDevelopmentKey,
    const std::string& etag = "", std::uint64_t segmentSize = 65536) {
  std::string folder = buildFolder + "/" + description.name + "-" + description.version;
  if (servedName != description.name || servedVersion != description.version) {
    folder += "-as-" + servedName + "-" + servedVersion;
  }
  BuiltPackage built;
  EXPECT_TRUE(PackageBuilder::write(description, folder, built, signing));
  auto fileName = [](const std::string& path) { return path.substr(path.find_last_of('/') + 1); };
  ZipBuilder zip;
  zip.file(description.name + "/" + fileName(built.kpsxPath), readFile(built.kpsxPath));
  for (std::size_t i = 0; i < built.assetPaths.size(); ++i) {
    zip.file(description.name + "/" + fileName(built.assetPaths[i]), readFile(built.assetPaths[i]));
    struct stat st {};
    if (::stat(built.signaturePaths[i].c_str(), &st) == 0) {
      zip.file(description.name + "/" + fileName(built.signaturePaths[i]),
               readFile(built.signaturePaths[i]));
    }
  }
  const std::string zipPath = folder + ".zip";
  EXPECT_TRUE(zip.write(zipPath));
  CdnPackageContent content;
  content.name = servedName;
  content.version = servedVersion;
  content.asset = readFile(zipPath);
  content.etag = etag.empty() ? "\"" + servedName + servedVersion + "\"" : etag;
  content.segmentSize = segmentSize;
  CdnPackage served;
  EXPECT_TRUE(publishPackage(cdn, cdnFolder, content, &served));
  return {servedName, servedVersion, content.asset.size(), served.assetPath};
}

// The package as itself.
inline ServedPackage publishBuiltPackage(CdnServer& cdn, const std::string& buildFolder,
                                         const std::string& cdnFolder,
                                         const PackageDescription& description,
                                         Signing signing = Signing::kDevelopmentKey,
                                         const std::string& etag = "",
                                         std::uint64_t segmentSize = 65536) {
  return publishBuiltPackageAs(cdn, buildFolder, cdnFolder, description, description.name,
                               description.version, signing, etag, segmentSize);
}

inline std::string servedPackageXml(const ServedPackage& p) {
  return "<package><name>" + p.name + "</name><version>" + p.version +
         "</version><manifestUrl>/pkgs/" + p.name + "/" + p.version +
         "/manifest.xml</manifestUrl><platform>mac</platform><size>" + std::to_string(p.size) +
         "</size><assetSize>" + std::to_string(p.size) +
         "</assetSize><optional>false</optional></package>";
}

using ServedSets = std::vector<std::pair<std::string, std::vector<ServedPackage>>>;

// An application description with the sets in order; extraSets is appended XML.
inline std::string updateDescription(const std::string& cdnBase, const ServedSets& sets,
                                     const std::string& version = "5.0.0",
                                     const std::string& extraSets = "") {
  std::string xml =
      "<?xml version=\"1.0\"?><application><name>Cirrova</name><platform>mac</platform>"
      "<version>" +
      version + "</version><cdn><secure>" + cdnBase +
      "</secure></cdn><manifestUrl>app/manifest.xml</manifestUrl><packageSets>";
  int sequence = 0;
  for (const auto& set : sets) {
    xml += "<packageSet><name>" + set.first + "</name><sequenceNumber>" +
           std::to_string(++sequence) + "</sequenceNumber><packages>";
    for (const ServedPackage& p : set.second) xml += servedPackageXml(p);
    xml += "</packages></packageSet>";
  }
  return xml + extraSets + "</packageSets></application>";
}

// A package with two variants of which the one for newer systems applies.
inline PackageDescription multiVariantPackage(const std::string& name, const std::string& version,
                                              const std::string& payload) {
  PackageDescription d = simplePackage(name, version, payload);
  d.variants.push_back(makeVariant(name + "Old", "", "10.15"));
  d.variants.push_back(makeVariant(name + "New", "11.0", ""));
  return d;
}

}  // namespace kpstest
