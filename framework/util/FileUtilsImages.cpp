#include "framework/util/FileUtils.h"

namespace ruxe {
namespace FileUtils {

bool getBundleShortVersion(const std::string& bundlePath, std::string* out) { return false; }

bool attachDiskImage(const std::string& imagePath, const std::string& mountPoint,
                     std::string* mountedAt, bool flag, bool* mountedHere, AbstractLogger* logger) {
  return false;
}

bool detachDiskImage(const std::string& mountPoint, AbstractLogger* logger) { return false; }

}  // namespace FileUtils
}  // namespace ruxe
