/*
 * Turns a PackageDescription into files on disk: kpsxText renders the installation XML, and write
 * stores it, then makes an asset and, unless told otherwise, a signature per variant. The size
 * count and both asset writers take the same entry list, so declared size and contents agree
 * unless a variant sets its own size. A signature covers the bytes of the .kpsx and the asset, so
 * both must be final before sign reads them. PackageBuilder keeps no state between calls; results
 * pass through the disk and BuiltPackage.
 */
#include "tests/support/PackageBuilder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/Process.h"
#include "tests/support/PackageSigner.h"
#include "tests/support/TestRoot.h"
#include "tests/support/ZipBuilder.h"

namespace kpstest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kXorriso = "/usr/bin/xorriso";
constexpr const char* kAssetsFolder = "assets";
constexpr std::uint32_t kDefaultFileMode = 0100644;
constexpr std::uint32_t kTypeBits = 0170000;

// Goes through the text once, character by character, so the "&" that a replacement brings in is
// not escaped again.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string element(const std::string& tag, const std::string& value) {
  return "<" + tag + ">" + escape(value) + "</" + tag + ">";
}

// Folders and links add nothing, although a link's data holds its target. A 5-byte file, a link to
// "abc" and a 7-byte file give 12.
std::uint64_t payloadBytes(const std::vector<PackageEntry>& files) {
  std::uint64_t total = 0;
  for (const PackageEntry& entry : files) {
    if (entry.kind == PackageEntry::Kind::kFile) total += entry.data.size();
  }
  return total;
}

// An empty result means no modifier; callers join the install and uninstall results and drop the
// surrounding element when both are empty.
std::string modifierXml(const char* tag, const PackageModifier& modifier) {
  if (modifier.executablePath.empty()) return "";
  std::string xml = "<" + std::string(tag) + ">" +
                    element("executable_path", modifier.executablePath) + "<arguments>";
  for (const std::string& argument : modifier.arguments) xml += element("argument", argument);
  xml += "</arguments>";
  if (!modifier.elevation.empty()) xml += element("elevation", modifier.elevation);
  return xml + "</" + tag + ">";
}

std::string variantXml(const PackageVariant& variant, const std::vector<PackageEntry>& files) {
  // assetsSize replaces the computed size, so a test can declare one that differs from the
  // payload. With minOs "11.0" and no maxOs, the os_version check holds just the minimum.
  std::string xml =
      "<kpsaInfo>" + element("name", variant.name) + element("packagetype", variant.packageType) +
      (variant.type.empty() ? std::string() : element("type", variant.type)) +
      element("assets_size", variant.assetsSize.empty() ? std::to_string(payloadBytes(files))
                                                        : variant.assetsSize);
  if (!variant.minOs.empty() || !variant.maxOs.empty()) {
    xml += "<checks><os_version>";
    if (!variant.minOs.empty()) xml += element("macos_minversion", variant.minOs);
    if (!variant.maxOs.empty()) xml += element("macos_maxversion", variant.maxOs);
    xml += "</os_version></checks>";
  }
  if (!variant.registrations.empty()) {
    xml += "<applet_registration_info>";
    for (const AppletRegistration& r : variant.registrations) {
      xml += "<applet_registration_element>" + element("name", r.name) + element("type", r.type) +
             element("version", r.version) + element("module_path", r.modulePath) +
             element("display_name", r.displayName) + "</applet_registration_element>";
    }
    xml += "</applet_registration_info>";
  }
  if (!variant.relationships.empty()) {
    xml += "<applet_relationship_info>";
    for (const AppletRelationship& r : variant.relationships) {
      xml += "<applet_relationship_element>" + element("name", r.name) + element("type", r.type) +
             element("version", r.version) + element("relationship", r.relationship) +
             element("relative_name", r.relativeName) + element("relative_type", r.relativeType) +
             element("relative_version", r.relativeVersion) +
             element("relative_order", r.relativeOrder) + "</applet_relationship_element>";
    }
    xml += "</applet_relationship_info>";
  }
  if (!variant.appsToBeTerminated.empty()) {
    xml += "<appsToBeTerminated>";
    for (const std::string& app : variant.appsToBeTerminated) xml += element("appName", app);
    xml += "</appsToBeTerminated>";
  }
  const std::string modifiers = modifierXml("install_modifier", variant.installModifier) +
                                modifierXml("uninstall_modifier", variant.uninstallModifier);
  if (!modifiers.empty()) xml += "<modifiers>" + modifiers + "</modifiers>";
  return xml + "</kpsaInfo>";
}

// Success needs both a completed run and exit status 0; the program's output is collected but not
// passed on.
bool run(const std::string& program, const std::vector<std::string>& args) {
  std::int64_t status = -1;
  kps::platform::StartResult result;
  std::string output;
  return kps::platform::runProcess(program, args, status, &output, result) && status == 0;
}

// Writes the entries below folder.
bool writeTree(const std::vector<PackageEntry>& files, const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const PackageEntry& entry : files) {
    const std::string path = folder + "/" + entry.path;
    // Lets a file be listed before its folder, or without it. If the parent cannot be made,
    // creating the entry inside it fails below.
    fs::create_directories(fs::path(path).parent_path(), ec);
    switch (entry.kind) {
      case PackageEntry::Kind::kFolder: fs::create_directories(path, ec); break;
      case PackageEntry::Kind::kLink:
        // symlink does not replace an existing path, so writing the same link twice into one
        // folder returns false.
        if (::symlink(entry.data.c_str(), path.c_str()) != 0) return false;
        break;
      case PackageEntry::Kind::kFile: {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << entry.data;
        if (!out) return false;
        out.close();
        const std::uint32_t mode = entry.mode != 0 ? entry.mode : kDefaultFileMode;
        // Set after creation because the process umask limits the mode of a new file. The type
        // bits are cleared first: 0100755 becomes 0755.
        if (::chmod(path.c_str(), mode & ~kTypeBits) != 0) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace

std::string PackageBuilder::kpsxText(const PackageDescription& d) {
  const bool single = d.variants.empty();
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package_installation_info";
  if (!single) xml += " version=\"" + d.kpsxVersion + "\"";
  xml += ">" + element("name", d.name) + element("packageid", d.packageId) +
         element("version", d.version) + element("target_location", d.targetLocation);
  if (single) {
    xml += element("packagetype", "zip") +
           element("assets_size", std::to_string(payloadBytes(d.files)));
  } else {
    xml += "<packages>";
    for (const PackageVariant& variant : d.variants) xml += variantXml(variant, d.files);
    xml += "</packages>";
  }
  if (!d.oldPackageIds.empty()) {
    xml += "<package_upgrade_info>";
    for (const std::string& id : d.oldPackageIds) xml += element("old_packageid", id);
    xml += "</package_upgrade_info>";
  }
  const std::string modifiers = modifierXml("install_modifier", d.installModifier) +
                                modifierXml("uninstall_modifier", d.uninstallModifier);
  if (!modifiers.empty()) xml += "<modifiers>" + modifiers + "</modifiers>";
  return xml + "</package_installation_info>\n";
}

// On failure out keeps the folder, the .kpsx path and the variants finished so far, and files
// already written stay on disk.
bool PackageBuilder::write(const PackageDescription& d, const std::string& folder,
                           BuiltPackage& out, Signing signing) {
  makeFolders(folder);
  out = BuiltPackage{};
  out.folder = folder;
  out.kpsxPath = folder + "/" + (d.kpsxFileName.empty() ? d.name + ".kpsx" : d.kpsxFileName);
  writeFile(out.kpsxPath, kpsxText(d));
  if (!writeTree(d.sideFiles, folder)) {
    ADD_FAILURE() << "cannot write the side files of " << d.name;
    return false;
  }
  std::vector<PackageVariant> variants = d.variants;
  // Lets the loop below serve the single-variant form too; the default packageType picks the zip
  // writer. The description itself is not changed.
  if (variants.empty()) {
    PackageVariant single;
    single.name = d.name;
    variants.push_back(single);
  }
  for (const PackageVariant& variant : variants) {
    const std::string asset = folder + "/" + variant.name + ".kpsa";
    const std::string sig = folder + "/" + variant.name + ".sig";
    const bool written = variant.packageType == "zip" ? writeZipAsset(d.files, asset)
                                                      : writeDiskImageAsset(d.files, asset);
    if (!written) {
      ADD_FAILURE() << "cannot write the asset " << asset;
      return false;
    }
    // sign reads both files back to digest them, so the asset comes first. kNone is filtered out
    // here because sign treats anything but kForeignKey as the development key.
    if (signing != Signing::kNone && !sign(out.kpsxPath, asset, sig, signing)) return false;
    out.assetPaths.push_back(asset);
    out.signaturePaths.push_back(sig);
  }
  return true;
}

bool PackageBuilder::writeZipAsset(const std::vector<PackageEntry>& files,
                                   const std::string& path) {
  ZipBuilder zip;
  for (const PackageEntry& entry : files) {
    switch (entry.kind) {
      case PackageEntry::Kind::kFolder: zip.folder(entry.path + "/"); break;
      case PackageEntry::Kind::kLink: zip.link(entry.path, entry.data); break;
      case PackageEntry::Kind::kFile:
        // Stored, so a test can find and corrupt the entry's bytes in the archive.
        zip.add({entry.path, entry.data, entry.mode != 0 ? entry.mode : kDefaultFileMode, true});
        break;
    }
  }
  return zip.write(path);
}

bool PackageBuilder::writeDiskImageAsset(const std::vector<PackageEntry>& files,
                                         const std::string& path) {
  if (!canMakeDiskImages()) {
    ADD_FAILURE() << "xorriso is needed to make disk images";
    return false;
  }
  const std::string staging = path + ".staging";
  std::error_code ec;
  // Clears leftovers of an earlier run, which would end up in the image and would make symlink
  // fail on links that already exist.
  fs::remove_all(staging, ec);
  if (!writeTree(files, staging + "/" + kAssetsFolder)) return false;
  // The contents of staging become the root of the image, so "assets" sits at the top level. -R
  // adds Rock Ridge records, which carry the file modes and links that plain ISO 9660 lacks.
  const bool made = run(kXorriso, {"-as", "mkisofs", "-quiet", "-R", "-o", path, staging});
  fs::remove_all(staging, ec);
  return made;
}

bool PackageBuilder::sign(const std::string& kpsxPath, const std::string& assetPath,
                          const std::string& sigPath, Signing signing) {
  PackageSigner signer;
  const std::string key = signing == Signing::kForeignKey ? PackageSigner::foreignKeyPath()
                                                          : PackageSigner::developmentKeyPath();
  // developmentKeyPath is empty when its file is missing, while foreignKeyPath returns its path
  // unchecked, so there loadKey is what notices a missing file.
  if (key.empty() || !signer.loadKey(key)) {
    ADD_FAILURE() << "cannot load the signing key " << key;
    return false;
  }
  if (!signer.writeSignatureFile(sigPath, kpsxPath, assetPath)) {
    ADD_FAILURE() << "cannot write " << sigPath;
    return false;
  }
  return true;
}

bool PackageBuilder::flipByte(const std::string& path, std::int64_t offset) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::int64_t size = file.tellg();
  // In a 10-byte file, -1 is byte 9 and -10 is byte 0, while -11 and 10 are refused. An empty file
  // has no valid offset.
  const std::int64_t at = offset < 0 ? size + offset : offset;
  if (at < 0 || at >= size) return false;
  file.seekg(at);
  char byte = 0;
  file.get(byte);
  // Reading moved the position on by one, so it is set back; a file stream also needs a seek
  // between reading and writing.
  file.seekp(at);
  // XOR with a non-zero constant is certain to change the byte, and a second flip at the same
  // offset restores it.
  file.put(static_cast<char>(byte ^ 0x5a));
  return static_cast<bool>(file);
}

bool PackageBuilder::canMakeDiskImages() { return ::access(kXorriso, X_OK) == 0; }

PackageVariant makeVariant(const std::string& name, const std::string& minOs,
                           const std::string& maxOs, const std::string& type) {
  PackageVariant variant;
  variant.name = name;
  variant.minOs = minOs;
  variant.maxOs = maxOs;
  // The type argument lands in packageType, which chooses the asset format; the variant's own type
  // field stays empty, so its element is left out.
  variant.packageType = type;
  return variant;
}

// simplePackage("Demo", "1.2", "hello") gives id "Demo-1.2-id", target "Contents/Demo" and a
// declared size of 5. Mode 0 makes the writers use the default file mode.
PackageDescription simplePackage(const std::string& name, const std::string& version,
                                 const std::string& payload) {
  PackageDescription d;
  d.name = name;
  d.packageId = name + "-" + version + "-id";
  d.version = version;
  d.targetLocation = "Contents/" + name;
  d.files.push_back({PackageEntry::Kind::kFile, "payload.txt", payload, 0});
  return d;
}

}  // namespace kpstest
