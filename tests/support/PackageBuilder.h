#pragma once
// Builds whole packages for tests from a short description: the package installation file
// ("<name>.kpsx"), one asset per variant ("<variant>.kpsa", a zip archive or an ISO 9660 disk
// image whose "assets" folder holds the payload, as the disk-image stand-in expects) and one
// signature file per variant ("<variant>.sig"), signed with the build's development key through
// PackageSigner. Every file lands in one folder, the way the drivers find packages on disk.
//
// Faults are made on the written files afterwards (flip a byte, truncate a zip, drop a .sig),
// or by asking for an unsigned or foreign-key signature. One thread uses a builder at a time.
// Failures are reported as test failures and false.

#include <cstdint>
#include <string>
#include <vector>

namespace kpstest {

// One payload entry: a file (mode with type bits; 0 takes the default), a folder or a link.
struct PackageEntry {
  enum class Kind { kFile, kFolder, kLink };
  Kind kind = Kind::kFile;
  std::string path;  // relative to the package's target folder
  std::string data;  // file content, or the link's target
  std::uint32_t mode = 0;
};

struct AppletRegistration {
  std::string name, type, version, modulePath, displayName;
};

struct AppletRelationship {
  std::string name, type, version, relationship, relativeName, relativeType, relativeVersion,
      relativeOrder;
};

// A modifier: a program (relative to the .kpsx folder, or with a path token) and its arguments.
struct PackageModifier {
  std::string executablePath;  // empty: no modifier
  std::vector<std::string> arguments;
  std::string elevation;  // empty: no element
};

struct PackageVariant {
  std::string name;                 // the asset is "<name>.kpsa", its signature "<name>.sig"
  std::string minOs, maxOs;         // empty: the element is left out
  std::string packageType = "zip";  // "zip", or anything else for a disk image
  std::string assetsSize;           // empty: the payload's total file bytes
  std::string type;                 // empty: the element is left out
  std::vector<AppletRegistration> registrations;
  std::vector<AppletRelationship> relationships;
  std::vector<std::string> appsToBeTerminated;
  // A variant's own modifiers (read from "2.0" files); empty: none in the variant.
  PackageModifier installModifier;
  PackageModifier uninstallModifier;
};

struct PackageDescription {
  std::string name;
  std::string packageId;
  std::string version;
  std::string targetLocation;
  std::vector<std::string> oldPackageIds;
  // Empty: the single-variant form (no version attribute), whose one variant is named after the
  // package and is a zip archive.
  std::vector<PackageVariant> variants;
  // The version attribute of the multi-variant form ("2.0" or "3.0").
  std::string kpsxVersion = "3.0";
  std::vector<PackageEntry> files;
  PackageModifier installModifier;
  PackageModifier uninstallModifier;
  // Files placed beside the .kpsx as they are (modifier scripts, say): path relative to the
  // package folder, content, mode.
  std::vector<PackageEntry> sideFiles;
  // The installation file's name; empty: the package's name + ".kpsx".
  std::string kpsxFileName;
};

// How the signature files are made.
enum class Signing { kDevelopmentKey, kForeignKey, kNone };

// Paths of one written package.
struct BuiltPackage {
  std::string folder;
  std::string kpsxPath;
  std::vector<std::string> assetPaths;      // one per variant, in description order
  std::vector<std::string> signaturePaths;  // one per variant (also when not written)
};

class PackageBuilder {
 public:
  // The installation file's XML text.
  static std::string kpsxText(const PackageDescription& description);

  // Writes the package into folder (created when missing). False (and a test failure) when a
  // file cannot be made.
  [[nodiscard]] static bool write(const PackageDescription& description, const std::string& folder,
                                  BuiltPackage& out, Signing signing = Signing::kDevelopmentKey);

  // Writes the payload as a zip archive or as an ISO 9660 image with the files below "assets".
  [[nodiscard]] static bool writeZipAsset(const std::vector<PackageEntry>& files,
                                          const std::string& path);
  [[nodiscard]] static bool writeDiskImageAsset(const std::vector<PackageEntry>& files,
                                                const std::string& path);
  // Signs the .kpsx and one asset into sigPath with the development (or the foreign) key.
  [[nodiscard]] static bool sign(const std::string& kpsxPath, const std::string& assetPath,
                                 const std::string& sigPath, Signing signing);

  // Flips the byte at offset (negative: from the end) of a file.
  [[nodiscard]] static bool flipByte(const std::string& path, std::int64_t offset);

  // True when a disk image can be made here (xorriso present).
  static bool canMakeDiskImages();
};

// A variant with an operating-system range and an asset type.
PackageVariant makeVariant(const std::string& name, const std::string& minOs = "",
                           const std::string& maxOs = "", const std::string& type = "zip");

// A package of one plain file "payload.txt" with the given text, single-variant form.
PackageDescription simplePackage(const std::string& name, const std::string& version,
                                 const std::string& payload);

}  // namespace kpstest
