#include "model/ApplicationDownloadInfo.h"

namespace kps {

ApplicationDownloadInfo::~ApplicationDownloadInfo() = default;

std::unique_ptr<PackageSetInfo> ApplicationDownloadInfo::createPackageSetInfo() const {
  return std::make_unique<PackageSetDownloadInfo>();
}

}  // namespace kps
