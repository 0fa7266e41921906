/*
 * Has the inherited set reader fill its lists with PackageDownloadInfo objects, by overriding
 * createPackageInfo.
 */
#include "model/PackageSetDownloadInfo.h"

#include "model/PackageDownloadInfo.h"

namespace kps {

PackageSetDownloadInfo::~PackageSetDownloadInfo() = default;

std::unique_ptr<PackageInfo> PackageSetDownloadInfo::createPackageInfo() const {
  return std::make_unique<PackageDownloadInfo>();
}

}  // namespace kps
