#pragma once
// Assets: what a manifest's "asset" element describes (kind, where the file and its validation
// data are, its size, its actions), read by the asset factory, carried through the workflow and,
// at its end, extracted: a zip archive through the framework's safe extraction (no set-user-ID
// bits, nothing written outside the destination), a disk image by attaching it read-only and
// copying its volume.
//
// Used by the workflow (Workflow.h). One thread (the instance's manager thread) at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pdm/Action.h"

namespace velmo::PackageDownloadManager {

enum AssetType : std::uint32_t {
  kAssetTypeBinary = 2,
  kAssetTypeDiskImage = 3,
  kAssetTypeZip = 4,
};

// Extraction attempts of a zip archive, one right after the other.
inline constexpr int kZipExtractAttempts = 3;

class AssetBase {
 public:
  explicit AssetBase(AssetType type) : type_(type) {}
  virtual ~AssetBase() = default;
  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

  virtual std::uint32_t getSequenceNumber() const { return sequenceNumber_; }
  virtual std::string getAssetPath() const { return assetPath_; }
  virtual std::string getValidationDataPath() const { return validationDataPath_; }
  [[nodiscard]] virtual bool initFromXml(const std::string& xml);
  virtual std::string getSourcePath() const { return extractionSource_; }
  virtual void setExtractionPaths(const std::string& source, const std::string& destination);
  // 0 every action done (also with none), 1 an action not finished (the next call continues
  // with it), 2 an action failed (the next call starts again with the first).
  virtual std::uint32_t executeActions(std::uint32_t* type, std::uint64_t* resultValue);

  std::uint64_t getAssetSize() const { return assetSize_; }
  void setBaseUrl(const std::string& base) { baseUrl_ = base; }
  AssetType getType() const { return type_; }
  std::string getDestinationPath() const { return extractionDestination_; }
  std::size_t actionCount() const { return actions_.size(); }
  // Adds (or replaces) an action under its sequence number; the asset owns it.
  void putAction(std::unique_ptr<ActionBase> action);

 protected:
  std::uint32_t sequenceNumber_ = 0;
  std::map<std::uint32_t, std::unique_ptr<ActionBase>> actions_;
  std::map<std::uint32_t, std::unique_ptr<ActionBase>>::iterator next_;
  bool started_ = false;
  AssetType type_;
  std::string baseUrl_;
  std::string assetPath_;
  std::string validationDataPath_;
  std::uint64_t assetSize_ = 0;
  ActionFactory actionFactory_;
  std::string extractionSource_;
  std::string extractionDestination_;
};

class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kAssetTypeBinary) {}
};

class CompressedAssetBase : public AssetBase {
 public:
  using AssetBase::AssetBase;
  // 0 done, 2 failed.
  virtual std::uint32_t extract() = 0;
};

class ZIPAsset : public CompressedAssetBase {
 public:
  ZIPAsset() : CompressedAssetBase(kAssetTypeZip) {}
  std::uint32_t extract() override;
};

class DMGAsset : public CompressedAssetBase {
 public:
  DMGAsset() : CompressedAssetBase(kAssetTypeDiskImage) {}
  // Detaches the image when this asset attached it, and removes the mount point folder.
  ~DMGAsset() override;
  std::uint32_t extract() override;
  // Copies the mounted volume's folder to destination; an existing empty destination folder is
  // replaced (unless keepExisting), one that holds anything makes the copy fail.
  [[nodiscard]] bool copyVolumeContents(const std::string& source, const std::string& destination,
                                        bool keepExisting);
  bool isMounted() const { return mounted_; }
  const std::string& mountPoint() const { return mountPoint_; }

 private:
  bool mounted_ = false;
  std::string mountPoint_;  // the folder this asset made for the image
  std::string mountedAt_;   // where the image is attached
};

class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // A new asset from its XML, or null (logged unless the type element is missing). The caller
  // owns it.
  virtual AssetBase* createAsset(const std::string& xml, const std::string& baseUrl);
};

}  // namespace velmo::PackageDownloadManager
