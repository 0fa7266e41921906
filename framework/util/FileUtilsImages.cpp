// Disk images and bundle property lists of FileUtils: the calls that go through the disk-image
// tool ("/usr/bin/hdiutil", resolved by the platform layer) and the property-list reader.

#include "framework/util/FileUtils.h"

#include <cstdint>

#include "framework/logging/AbstractLogger.h"
#include "framework/util/PathText.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Tools.h"

namespace ruxe {
namespace FileUtils {
namespace {

using kps::platform::PlistValue;

constexpr const char* kDiskImageTool = "/usr/bin/hdiutil";
constexpr const char* kInfoPlistPath = "/Contents/Info.plist";
constexpr const char* kShortVersionKey = "CFBundleShortVersionString";
constexpr const char* kImagesKey = "images";
constexpr const char* kImagePathKey = "image-path";
constexpr const char* kSystemEntitiesKey = "system-entities";
constexpr const char* kMountPointKey = "mount-point";

// Runs the disk-image tool and waits for it; false when it could not be started or did not exit
// with status 0.
bool runTool(const std::vector<std::string>& args, std::string* output) {
  std::int64_t status = -1;
  kps::platform::StartResult result;
  const std::string tool = kps::platform::resolveTool(kDiskImageTool);
  if (!kps::platform::runProcess(tool, args, status, output, result)) return false;
  return status == 0;
}

// The mount point of imagePath in the tool's "info -plist" output. False for output that is not
// the expected property list; true with an empty out when the image is not listed.
bool findMount(const std::string& plist, const std::string& imagePath, std::string& out) {
  PlistValue root;
  if (!kps::platform::parsePropertyList(plist, root) || !root.isDict()) return false;
  const PlistValue* images = root.find(kImagesKey);
  if (images == nullptr || !images->isArray()) return false;
  const std::string target = pathtext::standardize(imagePath);
  for (const PlistValue& image : images->items) {
    if (!image.isDict()) continue;
    const PlistValue* path = image.find(kImagePathKey);
    if (path == nullptr || !path->isString() || pathtext::standardize(path->text) != target) {
      continue;
    }
    const PlistValue* entities = image.find(kSystemEntitiesKey);
    if (entities == nullptr || !entities->isArray()) return false;
    for (const PlistValue& entity : entities->items) {
      if (!entity.isDict()) continue;
      const PlistValue* mount = entity.find(kMountPointKey);
      if (mount != nullptr && mount->isString()) {
        out = mount->text;
        return true;
      }
    }
    return true;  // only the first matching image is looked at
  }
  return true;
}

}  // namespace

bool getBundleInfoString(const std::string& bundlePath, const char* key, std::string* out) {
  if (out == nullptr || key == nullptr) return false;
  std::string plistPath = bundlePath;
  if (!appendPathComponent(plistPath, kInfoPlistPath) || !exists(plistPath)) return false;
  PlistValue info;
  if (!kps::platform::readPropertyListFile(plistPath, info) || !info.isDict()) return false;
  const PlistValue* value = info.find(key);
  if (value == nullptr || !value->isString()) return false;
  *out = value->text;
  return true;
}

bool getBundleShortVersion(const std::string& bundlePath, std::string* out) {
  return getBundleInfoString(bundlePath, kShortVersionKey, out);
}

bool attachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                     std::string* mountedAt, bool flag, bool* mountedHere, AbstractLogger* logger) {
  if (mountedAt == nullptr || mountedHere == nullptr) return false;
  if (runTool({"attach", imagePath, "-noverify", "-noautoopen", "-nobrowse", "-noautofsck",
               "-readonly", "-quiet", "-mountpoint", mountPoint},
              nullptr)) {
    *mountedAt = mountPoint;
    *mountedHere = true;
    return !mountedAt->empty();
  }
  if (logger != nullptr) {
    logger->log(kLogLevelError, "", kLogDetailFileUtils, "%s",
                "NOTE Failed to mount the package dmg. checking if already mounted...");
  }
  mountedAt->clear();
  std::string output;
  if (!runTool({"info", "-plist"}, &output)) {
    if (logger != nullptr) {
      logger->log(kLogLevelError, "", kLogDetailFileUtils, "%s",
                  "Error Failed to find the already mounted location ....");
    }
    return false;
  }
  std::string found;
  if (!findMount(output, imagePath, found) || found.empty()) return false;
  *mountedAt = found;
  *mountedHere = false;
  return true;
}

bool detachDiskImage(const std::string& mountPoint, AbstractLogger* logger) {
  if (runTool({"detach", mountPoint, "-quiet"}, nullptr)) return true;
  if (logger != nullptr) {
    logger->log(kLogLevelError, "", kLogDetailFileUtils, "%s", "Error Failed to unmount");
  }
  return false;
}

}  // namespace FileUtils
}  // namespace ruxe
