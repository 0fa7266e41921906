/*
 * Builds assets and their actions from manifest XML and later runs those actions on the asset.
 * AssetFactory::createAsset picks the class by the type text, hands it the base URL and lets it
 * read its own XML; each action element found there goes as text through the action factory and
 * into actions_. Once setExtractionPaths has named source and destination, executeActions walks
 * actions_, and an extract action calls back into the asset's extract, which unpacks an archive or
 * copies the contents of a mounted disk image. started_ and next_ keep the position between calls.
 */
#include "pdm/Asset.h"

#include "framework/unzip/UnzipHandler.h"
#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "framework/xml/XMLParser.h"
#include "pdm/PDMLog.h"
#include "pdm/PdmTiming.h"

namespace velmo::PackageDownloadManager {
namespace {

constexpr const char* kAssetContext = "Asset";
constexpr const char* kActionContext = "Action";
constexpr const char* kFactoryContext = "AssetFactory";
constexpr const char* kZipContext = "ZIPAsset";

constexpr const char* kAssetTypeQuery = "//asset/asset_type";
constexpr const char* kValidationRelQuery = "//asset/validation_data_rel_url";
constexpr const char* kValidationAbsQuery = "//asset/validation_data";
constexpr const char* kAssetRelQuery = "//asset/asset_rel_path";
constexpr const char* kAssetAbsQuery = "//asset/asset_path";
constexpr const char* kAssetSequenceQuery = "//asset/sequence_no";
constexpr const char* kAssetSizeQuery = "//asset/asset_size";
constexpr const char* kActionsQuery = "//asset/actions/action";
constexpr const char* kActionNameQuery = "//action/name";
constexpr const char* kActionTypeQuery = "//action/type";
constexpr const char* kActionSequenceQuery = "//action/sequence_no";
constexpr const char* kActionDataQuery = "//action/action_data/data";
constexpr const char* kDataKey = "key";
constexpr const char* kDataValue = "value";

// Type and action names are compared exactly, so "zip" or "Extract" is refused.
constexpr const char* kTypeBinary = "BINARY";
constexpr const char* kTypeZip = "ZIP";
constexpr const char* kTypeDiskImage = "DMG";
constexpr const char* kActionExtract = "extract";

// The leading decimal number of a text (no digits, a negative number or one out of range: 0,
// which every reader refuses).
std::uint64_t readNumber(const std::string& text) {
  long long value = 0;
  if (!ruxe::StringUtils::tryToInt64(text, &value) || value < 0) return 0;
  return static_cast<std::uint64_t>(value);
}

std::uint32_t readU32(const std::string& text) {
  const std::uint64_t value = readNumber(text);
  // A number too large becomes 0 and not its low 32 bits: 4294967297 would otherwise be cut to 1
  // and pass as a valid sequence number.
  return value > UINT32_MAX ? 0 : static_cast<std::uint32_t>(value);
}

}  // namespace

// ---- Actions ----

bool ActionBase::initFromXml(const std::string& xml) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    pdmWarn(kActionContext, "Could not initialize the action xml");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery(kActionSequenceQuery, text)) {
    pdmWarn(kActionContext, "Sequence number could not be determined for action");
    return false;
  }
  const std::uint32_t sequence = readU32(text);
  // 0 also stands for unreadable and out-of-range text, so valid sequence numbers start at 1.
  if (sequence == 0) {
    pdmWarn(kActionContext, "Invalid sequence number specified for action");
    return false;
  }
  sequenceNumber_ = sequence;
  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(kActionDataQuery, &count);
  for (unsigned int i = 0; i < count; ++i) {
    const auto children =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i)));
    const auto key = children.find(kDataKey);
    // A data element without a key is passed over; one with a key but no value is stored with an
    // empty string. Since parameters_ is a multimap, a repeated key keeps all its values.
    if (key == children.end()) continue;
    const auto value = children.find(kDataValue);
    parameters_.emplace(key->second, value == children.end() ? std::string() : value->second);
  }
  return true;
}

std::uint32_t ExtractAction::execute(AssetBase* asset) {
  // The cast yields null for a null asset and for one that is no CompressedAssetBase; extraction
  // then fails without touching anything.
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (compressed == nullptr) return kActionFailed;
  const std::uint32_t outcome = compressed->extract();
  if (outcome == kActionFailed) return kActionFailed;
  if (outcome == kActionNotFinished) return kActionNotFinished;
  return kActionDone;
}

ActionBase* ActionFactory::createAction(const std::string& xml) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(xml)) return nullptr;
  std::string name;
  if (!parser.stringValueForXQuery(kActionNameQuery, name)) return nullptr;
  std::string ignored;
  (void)parser.stringValueForXQuery(kActionTypeQuery, ignored);  // read and not used
  if (name != kActionExtract) {
    pdmError("", "The action name %s does not correspond to any action type", name.c_str());
    return nullptr;
  }
  ActionBase* action = new ExtractAction();
  // Parses the same text again with a parser of its own. Until it succeeds the object belongs to
  // this method, which must delete it before answering null.
  if (!action->initFromXml(xml)) {
    pdmWarn("", "The action initialization failed");
    delete action;
    return nullptr;
  }
  return action;
}

// ---- Assets ----

bool AssetBase::initFromXml(const std::string& xml) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(xml)) {
    pdmWarn(kAssetContext, "Could not initialize the asset xml.");
    return false;
  }
  std::string text;
  // The relative form wins when both are present, here and for the asset path below. It is joined
  // to baseUrl_ with no separator added: "pkg/" and "a.sig" give "pkg/a.sig", but "pkg" gives
  // "pkga.sig".
  if (parser.stringValueForXQuery(kValidationRelQuery, text)) {
    validationDataPath_ = baseUrl_ + text;
  } else if (parser.stringValueForXQuery(kValidationAbsQuery, text)) {
    validationDataPath_ = text;
  } else {
    pdmWarn(kAssetContext, "Neither relative nor absolute Validation data not found for asset.");
    return false;
  }
  text.clear();
  if (parser.stringValueForXQuery(kAssetRelQuery, text)) {
    assetPath_ = baseUrl_ + text;
  } else if (parser.stringValueForXQuery(kAssetAbsQuery, text)) {
    assetPath_ = text;
  } else {
    pdmWarn(kAssetContext, "Neither relative nor absolute Asset path not found for asset.");
    return false;
  }
  text.clear();
  if (!parser.stringValueForXQuery(kAssetSequenceQuery, text)) {
    pdmWarn(kAssetContext, "Sequence number is not found or is invalid");
    return false;
  }
  sequenceNumber_ = readU32(text);
  if (sequenceNumber_ == 0) {
    pdmWarn(kAssetContext, "Sequence number (%s) is invalid", text.c_str());
    return false;
  }
  text.clear();
  if (!parser.stringValueForXQuery(kAssetSizeQuery, text)) {
    pdmWarn(kAssetContext, "Asset size not specified for asset");
    return false;
  }
  assetSize_ = readNumber(text);
  // Text that is no usable number also reads as 0, so an asset of zero bytes cannot be described.
  if (assetSize_ == 0) {
    pdmWarn(kAssetContext, "Specified asset size (%s) is invalid", text.c_str());
    return false;
  }
  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(kActionsQuery, &count);
  for (unsigned int i = 0; i < count; ++i) {
    std::string actionXml;
    ruxe::XMLNode node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    ActionBase* action = parser.getNodeXMLStringOfNode(node, actionXml)
                             ? actionFactory_.createAction(actionXml)
                             : nullptr;
    // One bad action refuses the whole asset; the clear destroys the actions stored before it.
    if (action == nullptr) {
      pdmWarn(kAssetContext, "Actions specified for asset are invalid");
      actions_.clear();
      return false;
    }
    putAction(std::unique_ptr<ActionBase>(action));
  }
  return true;
}

void AssetBase::putAction(std::unique_ptr<ActionBase> action) {
  const std::uint32_t sequence = action->getSequenceNumber();
  // The sequence number is the key, so a second action with the same number replaces and destroys
  // the first. Clearing started_ makes the next executeActions begin at the front again.
  actions_[sequence] = std::move(action);
  started_ = false;
}

void AssetBase::setExtractionPaths(const std::string& source, const std::string& destination) {
  extractionSource_ = source;
  extractionDestination_ = destination;
}

std::uint32_t AssetBase::executeActions(std::uint32_t* type, std::uint64_t* resultValue) {
  // Calls can be repeated. If action 1 is done and action 2 is not finished, next_ stays on 2 and
  // the next call goes on there without repeating 1. A failure clears started_, so the call after
  // it starts over with the first action. After full success next_ stays at the end, and further
  // calls answer kActionDone without running anything until putAction resets the walk.
  if (!started_) {
    next_ = actions_.begin();
    started_ = true;
  }
  while (next_ != actions_.end()) {
    ActionBase* action = next_->second.get();
    const std::uint32_t outcome = action->execute(this);
    // Written before the outcome is judged, so the caller also learns the type of an action that
    // failed or is unfinished. With nothing left to run it stays untouched.
    if (type != nullptr) *type = action->getType();
    if (outcome == kActionNotFinished) return kActionNotFinished;
    if (outcome == kActionFailed) {
      if (resultValue != nullptr) *resultValue = action->getResultValue();
      started_ = false;
      return kActionFailed;
    }
    if (outcome == kActionDone && resultValue != nullptr) *resultValue = action->getResultValue();
    ++next_;
  }
  return kActionDone;
}

std::uint32_t ZIPAsset::extract() {
  // All attempts run within this one call, so kActionNotFinished never comes from here. Each
  // attempt gets a new UnzipHandler, so no handler state carries over from a failed one.
  for (int attempt = 0; attempt < kZipExtractAttempts; ++attempt) {
    ruxe::UnzipHandler handler;
    if (handler.extract(extractionSource_.c_str(), extractionDestination_.c_str(), false, -1)) {
      return kActionDone;
    }
  }
  pdmWarn(kZipContext, "Error in unZip even after %d attempts. Source Package to unzip was: %s",
          kZipExtractAttempts, extractionSource_.c_str());
  pdmWarn(kZipContext, "Error in creating the process for extraction.");
  return kActionFailed;
}

// mounted_ is set only when the attach call reported mounting the image itself, so an image that
// was already mounted elsewhere is not detached here.
DMGAsset::~DMGAsset() {
  if (mounted_) {
    if (!ruxe::FileUtils::detachDiskImage(mountedAt_)) {
      pdmWarn(kPdmContext, "Disk image at %s could not be detached", mountedAt_.c_str());
    }
  }
  // The mount point is this asset's own folder: leave nothing behind once the image is gone
  // (a folder that still holds something, because the detach failed, stays).
  if (!mountPoint_.empty()) (void)ruxe::FileUtils::deleteFolder(mountPoint_, false);
}

std::uint32_t DMGAsset::extract() {
  // The UUID gives the mount point a folder name of its own under the temp folder, so images
  // extracted at the same time do not share one.
  std::string mountPoint;
  std::string uuid;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kTempFolder, mountPoint) || !makeUuid(uuid) ||
      !ruxe::FileUtils::appendPathComponent(mountPoint, uuid)) {
    return kActionFailed;
  }
  // A repeated extract on an image this asset mounted skips the attach and copies again from
  // mountedAt_; the new folder name then goes unused.
  if (!mounted_) {
    bool mountedHere = false;
    std::string mountedAt;
    const bool attached = ruxe::FileUtils::attachDiskImage(extractionSource_, mountPoint,
                                                           &mountedAt, false, &mountedHere);
    if (mountedHere) {
      mounted_ = true;
      mountPoint_ = mountPoint;
    }
    if (!attached) return kActionFailed;
    mountedAt_ = mountedAt;
  }
  return copyVolumeContents(mountedAt_, extractionDestination_, false) ? kActionDone
                                                                       : kActionFailed;
}

bool DMGAsset::copyVolumeContents(const std::string& source, const std::string& destination,
                                  bool keepExisting) {
  bool isFolder = false;
  if (!ruxe::FileUtils::existsWithType(source, &isFolder) || !isFolder) return false;
  bool destinationIsFolder = false;
  if (ruxe::FileUtils::existsWithType(destination, &destinationIsFolder) && destinationIsFolder) {
    // With keepExisting, any existing destination folder ends the copy, even an empty one; extract
    // passes false.
    if (keepExisting) return false;
    // Only an empty folder is removed first; one with contents stays, and the answer of copyFile
    // decides the outcome.
    if (ruxe::FileUtils::isFolderEmpty(destination)) {
      (void)ruxe::FileUtils::deleteFolder(destination, false);
    }
  }
  return ruxe::FileUtils::copyFile(source, destination, false);
}

AssetBase* AssetFactory::createAsset(const std::string& xml, const std::string& baseUrl) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(xml)) return nullptr;
  std::string type;
  if (!parser.stringValueForXQuery(kAssetTypeQuery, type)) return nullptr;
  AssetBase* asset = nullptr;
  if (type == kTypeBinary) {
    asset = new BinaryAsset();
  } else if (type == kTypeZip) {
    asset = new ZIPAsset();
  } else if (type == kTypeDiskImage) {
    asset = new DMGAsset();
  } else {
    pdmWarn(kFactoryContext, "The type %s does not correspond to any asset type", type.c_str());
    return nullptr;
  }
  // Must come before initFromXml, which joins relative paths to baseUrl_ while it reads.
  asset->setBaseUrl(baseUrl);
  if (!asset->initFromXml(xml)) {
    pdmWarn(kFactoryContext, "The asset initialization failed");
    delete asset;
    return nullptr;
  }
  return asset;
}

}  // namespace velmo::PackageDownloadManager
