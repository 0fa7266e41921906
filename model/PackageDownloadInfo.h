#pragma once
// The manifest model, download level of a package: the installation level plus the fields of
// the application description that the update check and the application downloader use, and
// the marks they leave. Copyable value; no locks (see PackageInfo.h).

#include <cstdint>
#include <ctime>
#include <string>

#include "model/PackageInstallationInfo.h"

namespace kps {

class PackageDownloadInfo : public PackageInstallationInfo {
 public:
  // downloadStartTime is now.
  PackageDownloadInfo();
  PackageDownloadInfo(const PackageDownloadInfo&) = default;
  PackageDownloadInfo& operator=(const PackageDownloadInfo&) = default;
  ~PackageDownloadInfo() override;

  // PackageInfo::initWithXML (not the installation level's: kpsxPath stays empty), then the
  // download elements in order: version, manifestUrl, platform, size, assetSize, optional,
  // lastMandatoryVersion (optional packages only), restartRequired. False at the first missing
  // required element (later fields keep their construction values) and at a size or asset size
  // that is negative or out of range (invalidField names it); a missing platform or last
  // mandatory version is only logged.
  [[nodiscard]] bool initWithXML(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion,
                                 const ArgumentMap& arguments) override;

  // "version" or "manifestUrl" when that text is empty: the package can be neither compared nor
  // fetched without it.
  const char* missingRequiredField() const override;
  // "size" or "assetSize" when the reading refused that element's value (a negative or
  // out-of-range number).
  const char* invalidField() const override { return invalidField_; }

  std::string manifestUrl;            // manifest location below the CDN base
  std::string platform;               // "/package/platform"
  std::string lastMandatoryVersion;   // of an optional package
  std::uint64_t size = 0;             // bytes of the download
  std::uint64_t assetSize = 0;        // bytes of the asset
  bool needsDownload = false;         // marked by the update check
  bool mandatory = false;             // "/package/optional" is not "true", or the update check
  bool restartRequired = false;       // "/package/additionalInfo/restartRequired" is "true"
  bool singleStream = false;          // fetch with one stream
  std::time_t downloadStartTime = 0;  // seconds since the epoch; reset when the download starts
  std::string downloadFolder;         // folder the downloader fetches the package into

 private:
  const char* invalidField_ = nullptr;  // set by initWithXML; a static text
};

}  // namespace kps
