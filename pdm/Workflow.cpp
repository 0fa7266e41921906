/*
 * Runs a package download as a list of steps, chosen by operation type and visited one at a time
 * through a cursor. Each visit hands the current step to the manager, which does a slice of its
 * work and either leaves the cursor in place to be visited again, sets an error on the instance,
 * or ends the step through stepDone, which prepares the inputs of later steps and advances. Steps
 * share their results through the instance: the manifest yields the asset and its URLs, the
 * validation data yields the validator, and both must exist before the asset download of a package
 * starts. One downloader serves the download steps in turn, so it is closed as each of them ends.
 */
#include "pdm/Workflow.h"

#include "download_engine/DownloadErrorHandler.h"
#include "framework/util/FileUtils.h"
#include "framework/xml/XMLParser.h"
#include "pdm/PDMInstanceImpl.h"
#include "pdm/PDMLog.h"
#include "pdm/PdmTiming.h"
#include "pdm/PdmUrl.h"

namespace velmo::PackageDownloadManager {
namespace {

constexpr const char* kManifestVersionQuery = "//manifest/version";
constexpr const char* kManifestAssetsQuery = "//manifest/asset_list/asset";
constexpr std::int32_t kDonePercent = 100;

// Shared result for a manifest, validation data or file size that breaks a rule checked here. The
// false has the same meaning as in smallFileTimedOut: not retried.
PDMErrorInfo unusableData() { return PDMErrorInfo(kPDMErrorUnusableData, false, ""); }

// A small file past its deadline: the time-out code the engine gives a transfer that stalls,
// not retried (the same server would trickle again).
PDMErrorInfo smallFileTimedOut() { return PDMErrorInfo(hfq::kClientCodeConnection, false, ""); }

// These two files are held in full by the XML parser, so they get a byte limit and a deadline. The
// asset itself has no deadline here, since its size can be large.
bool isSmallFileStep(std::uint32_t step) {
  return step == DOWNLOAD_ASSET_MANIFEST || step == DOWNLOAD_ASSET_VALIDATION;
}

// False (logged) when the small file at path is larger than the bound: it is never parsed.
bool smallFileFits(const std::string& path) {
  // The downloader already receives the same bound as maxFileBytes; this looks at the file
  // actually on disk before it reaches the parser. A file of exactly the bound still passes.
  std::uint64_t size = 0;
  ruxe::FileUtils::getFileSize(path, &size);
  const std::uint64_t bound = pdmTimings().smallFileMaxBytes;
  if (size <= bound) return true;
  pdmError(kPdmContext, "%s has %llu bytes, more than %llu", path.c_str(),
           static_cast<unsigned long long>(size), static_cast<unsigned long long>(bound));
  return false;
}

}  // namespace

// ---- Generator and cursor ----

bool WorkflowGeneratorBase::generateWorkflow(PDMInstanceImpl* instance) {
  return instance != nullptr;
}

// The order inside each list is a dependency chain: the manifest gives the validation URL, and the
// validation data gives the digests and the exact size for the asset. Moving a step ahead of the
// one that feeds it would make it run on empty instance fields.
PDMWorkflowGenerator::PDMWorkflowGenerator() {
  table_[kPDMOperationPackage] = {DOWNLOAD_ASSET_MANIFEST,
                                  PARSE_ASSET_MANIFEST,
                                  DOWNLOAD_ASSET_VALIDATION,
                                  PARSE_ASSET_VALIDATION,
                                  DOWNLOAD_ASSET,
                                  EXECUTE_ASSET_ACTIONS,
                                  WORKFLOW_END};
  // A single file has no manifest and therefore no validator, so the signature check after the
  // download stands in for the segment digests.
  table_[kPDMOperationSingleFile] = {DOWNLOAD_ASSET, VALIDATE_ASSET_SIGNATURE, WORKFLOW_END};
  // The manifest text is already in memory here, so parsing comes first. This is the one list that
  // looks for an asset already on disk.
  table_[kPDMOperationGivenManifest] = {PARSE_ASSET_MANIFEST,
                                        DOWNLOAD_ASSET_VALIDATION,
                                        PARSE_ASSET_VALIDATION,
                                        CHECK_EXISTING_ASSET,
                                        DOWNLOAD_ASSET,
                                        EXECUTE_ASSET_ACTIONS,
                                        WORKFLOW_END};
}

bool PDMWorkflowGenerator::generateWorkflow(PDMInstanceImpl* instance) {
  if (!WorkflowGeneratorBase::generateWorkflow(instance)) return false;
  const auto found = table_.find(static_cast<int>(instance->initData.operationType));
  // An operation type without a table entry gives an empty list and still returns true; the cursor
  // then reports the end at once.
  steps_ = found == table_.end() ? std::vector<std::uint32_t>() : found->second;
  return true;
}

std::uint32_t WorkflowCursor::visitCurrent(WorkflowManagerBase* visitor,
                                           PDMInstanceImpl* instance) {
  if (visitor == nullptr) return 0;
  // 1 means there is no step to visit, either for lack of a generator or because the index is past
  // the last step. A visited step gives 0 even if it failed, because failures are recorded on the
  // instance.
  if (generator_ == nullptr || index_ >= generator_->getWorkflow().size()) return 1;
  visitor->handleState(generator_->getWorkflow()[index_], instance, index_);
  return 0;
}

std::uint32_t WorkflowCursor::getCurrent(std::uint32_t* step) const {
  if (generator_ == nullptr || index_ >= generator_->getWorkflow().size()) return 1;
  // A null step is allowed and merely asks whether a current step exists.
  if (step != nullptr) *step = generator_->getWorkflow()[index_];
  return 0;
}

// ---- Dispatch ----

void PDMWorkflowManager::handleState(std::uint32_t step, PDMInstanceImpl* instance,
                                     std::uint32_t index) {
  // The step methods take no arguments and read these two members, so they must be set before the
  // dispatch. The instance is dereferenced without a check and must not be null.
  step_ = step;
  instance_ = instance;
  switch (step) {
    case DOWNLOAD_ASSET_MANIFEST: downloadManifest(); return;
    case PARSE_ASSET_MANIFEST: parseManifest(); return;
    case DOWNLOAD_ASSET_VALIDATION: downloadValidationData(); return;
    case PARSE_ASSET_VALIDATION: parseValidationData(); return;
    case CHECK_EXISTING_ASSET: checkExistingAsset(); return;
    case DOWNLOAD_ASSET: downloadAsset(); return;
    case VALIDATE_ASSET_SIGNATURE: checkAssetSignature(); return;
    case EXECUTE_ASSET_ACTIONS: executeAssetActions(); return;
    case WORKFLOW_END:
      // The instance is told of the end before the cursor moves past the last step.
      instance_->onWorkflowEnd();
      stepDone();
      return;
    default:
      // The cursor is not advanced, so an unknown step stays current.
      pdmWarn(kPdmContext, "Unknown state %d received by PDM workflow Manager",
              static_cast<int>(step));
      return;
  }
}

// ---- Download steps ----

void PDMWorkflowManager::downloadManifest() { runDownloadStep(); }
void PDMWorkflowManager::downloadValidationData() { runDownloadStep(); }
void PDMWorkflowManager::downloadAsset() { runDownloadStep(); }

// Called on every visit until the download completes. Each call sets up the downloader if needed,
// lets pollDownload take at most one action, then reads the state anew, because that action may
// have changed it.
void PDMWorkflowManager::runDownloadStep() {
  FileDownloader& downloader = instance_->fileDownloader;
  if (!downloader.isInitialized()) setUpDownload();
  if (!pollDownload()) {
    instance_->handleDownloadFailure();
    return;
  }
  if (step_ == DOWNLOAD_ASSET && !assetSizeMatchesBeforeStart()) return;
  const std::uint32_t state = downloader.getState();
  // Only the downloading state is timed, and a running time equal to the deadline is still
  // accepted. The byte limit alone would not end a transfer that trickles slowly.
  if (state == kFDDownloading && isSmallFileStep(step_) &&
      downloader.runningMs() > pdmTimings().smallFileDeadlineMs) {
    pdmError(kPdmContext, "Download of %s did not end within %u ms",
             urlForLog(downloader.getUrl()).c_str(), pdmTimings().smallFileDeadlineMs);
    (void)downloader.close();
    PDMErrorInfo error = smallFileTimedOut();
    error.url = urlForLog(downloader.getUrl());
    instance_->setError(error, false);
    return;
  }
  // Returning without stepDone keeps the cursor here, so the next visit polls the same download
  // again.
  if (state != kFDComplete) return;
  // Must come before stepDone, which reports 100 percent and moves on to the actions that use the
  // file.
  if (step_ == DOWNLOAD_ASSET && !assetHasValidatedSize()) return;
  stepDone();
}

bool PDMWorkflowManager::assetSizeMatchesBeforeStart() {
  PDMInstanceImpl& in = *instance_;
  FileDownloader& downloader = in.fileDownloader;
  // Checked once the size request answered and before any byte of the asset is fetched.
  if (!in.validator || downloader.getState() != kFDReady) return true;
  const std::uint64_t size = downloader.getTotalSize();
  // A size of 0 is let through as not announced; assetHasValidatedSize still compares the finished
  // file.
  if (size == 0 || size == in.validator->getTotalSize()) return true;
  pdmError(kPdmContext, "The server gives the asset %llu bytes, its validation data describes %llu",
           static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(in.validator->getTotalSize()));
  (void)downloader.close();
  in.setError(unusableData(), false);
  return false;
}

bool PDMWorkflowManager::assetHasValidatedSize() {
  PDMInstanceImpl& in = *instance_;
  if (!in.validator) return true;  // a single file has no validation data
  // Every segment the engine fetched was checked, but the engine cuts the file by the size the
  // server announces: a file that ends early at a segment boundary passes every check it gets.
  std::string path = in.operationLocation;
  // Stays 0 if the path cannot be joined, which then counts as a mismatch for any asset that is
  // not empty.
  std::uint64_t size = 0;
  if (ruxe::FileUtils::appendPathComponent(path, in.assetFileName)) {
    ruxe::FileUtils::getFileSize(path, &size);
  }
  // As an illustration, take validation data for 25 MB in 10 MB segments and a server that
  // announces 20 MB. Both fetched segments match their digests, but 20 differs from 25, so the
  // file is deleted and the step fails.
  if (size == in.validator->getTotalSize()) return true;
  pdmError(kPdmContext, "Downloaded asset has %llu bytes, its validation data describes %llu",
           static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(in.validator->getTotalSize()));
  (void)in.fileDownloader.close();
  (void)ruxe::FileUtils::deleteFile(path);
  in.setError(unusableData(), false);
  return false;
}

void PDMWorkflowManager::setUpDownload() {
  FileDownloader& downloader = instance_->fileDownloader;
  PDMInstanceImpl& in = *instance_;
  std::string url;
  std::string name;
  switch (step_) {
    case DOWNLOAD_ASSET_MANIFEST:
      url = in.manifestUrl;
      name = kManifestFileName;
      break;
    case DOWNLOAD_ASSET_VALIDATION:
      url = in.validationDataUrl;
      name = kValidationFileName;
      break;
    // Reached for DOWNLOAD_ASSET. In the workflows with a manifest, the name was set by stepDone
    // at the end of PARSE_ASSET_VALIDATION.
    default:
      url = in.assetUrl;
      name = in.assetFileName;
      break;
  }
  // A set-up that fails shows when the engine download is created.
  if (!downloader.init(url, in.operationLocation, name)) return;
  // The limits below belong to one step, so they are set on a copy and the client's preferences
  // stay unchanged for the next download.
  hfq::DownloadPreferences prefs = in.initData.preferences;  // member-by-member copy
  if (step_ != DOWNLOAD_ASSET) {
    prefs.isSingleStreamFileDownload = 1;
    prefs.maxFileBytes = pdmTimings().smallFileMaxBytes;
  } else if (in.validator) {
    prefs.maxFileBytes = in.validator->getTotalSize();  // nothing past the validated bytes
  }
  downloader.setPreferences(prefs);
  // The downloader gets a plain pointer while the instance keeps ownership, so the validator must
  // not be replaced while the asset download runs. For a single file the pointer is null.
  if (step_ == DOWNLOAD_ASSET) downloader.setValidator(in.validator.get());
}

// Makes one move according to the state: prepare, then start on a later visit, then only report
// progress. False means the download failed and the caller must hand it to handleDownloadFailure.
bool PDMWorkflowManager::pollDownload() {
  FileDownloader& downloader = instance_->fileDownloader;
  const std::uint32_t state = downloader.getState();
  switch (state) {
    case kFDIdle:
    case kFDCreated:
    case kFDInitialised: return downloader.prepare();
    case kFDReady: return downloader.start();
    case kFDDownloading:
      instance_->reportProgress(step_, static_cast<std::int32_t>(downloader.getProgressPercent()),
                                false);
      return true;
    case kFDPaused: return true;
    // Both kinds of error give the same false; telling them apart is left to
    // handleDownloadFailure.
    case kFDRetryableError:
    case kFDFatalError:
      if (step_ == DOWNLOAD_ASSET_MANIFEST)
        pdmWarn(kPdmContext, "Manifest file could not be downloaded");
      return false;
    case kFDComplete: pdmTrace("Download Complete for the file"); return true;
    // An unlisted state counts as still running, so the step simply waits for the next visit.
    default: return true;
  }
}

// ---- Manifest and validation data ----

void PDMWorkflowManager::parseManifest() {
  if (loadManifest()) {
    stepDone();
    return;
  }
  instance_->setError(unusableData(), false);
}

bool PDMWorkflowManager::loadManifest() {
  PDMInstanceImpl& in = *instance_;
  ruxe::XMLParser parser;
  // A given manifest is parsed from the string; otherwise the downloaded file must pass the size
  // bound first, and the parser never opens it if it does not.
  if (in.initData.operationType == kPDMOperationGivenManifest) {
    if (!parser.initWithXMLString(in.manifestXml)) {
      pdmError(kPdmContext, "Could not init xml parser with download manifest XML at %s",
               in.manifestXml.c_str());
      return false;
    }
  } else if (!smallFileFits(in.manifestPath) || !parser.initWithXMLPath(in.manifestPath)) {
    pdmError(kPdmContext, "Could not init xml parser with download manifest file at %s",
             in.manifestPath.c_str());
    return false;
  }
  if (!parser.stringValueForXQuery(kManifestVersionQuery, in.manifestVersion)) {
    pdmError(kPdmContext, "Could not find manifest version");
    return false;
  }
  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(kManifestAssetsQuery, &count);
  if (list == nullptr || count == 0) {
    pdmError(kPdmContext, "Could not find the asset info in manifest file");
    return false;
  }
  for (unsigned int i = 0; i < count; ++i) {
    std::string xml;
    ruxe::XMLNode node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    // The asset is created only if the node could be turned into text. Either failure leaves null,
    // and one such entry refuses the whole manifest.
    AssetBase* made = parser.getNodeXMLStringOfNode(node, xml)
                          ? in.assetFactory.createAsset(xml, in.initData.assetBaseUrl)
                          : nullptr;
    if (made == nullptr) {
      pdmError(kPdmContext, "This asset type is not supported");
      return false;
    }
    // The instance takes ownership at once, so the early return below leaks nothing. Each pass
    // replaces the asset of the pass before.
    in.asset.reset(made);
    in.setTotalSize(made->getAssetSize());
    // The engine speaks http and https only; a manifest naming another scheme is unusable.
    if (hasForeignScheme(made->getAssetPath()) || hasForeignScheme(made->getValidationDataPath())) {
      pdmError(kPdmContext, "The asset names a location that is not http or https");
      return false;
    }
  }
  return true;
}

void PDMWorkflowManager::parseValidationData() {
  if (!createValidator()) {
    instance_->setError(unusableData(), false);
    return;
  }
  stepDone();
  pdmTrace("Download Start %s", assetDisplayName(instance_->asset->getSourcePath()).c_str());
}

bool PDMWorkflowManager::createValidator() {
  PDMInstanceImpl& in = *instance_;
  // Dropped first so that a failure below cannot leave an earlier validator in place.
  in.validator.reset();
  if (!smallFileFits(in.validationDataPath)) return false;
  in.validator.reset(in.validatorFactory.createFromValidationXml(in.validationDataPath));
  if (!in.validator) {
    pdmWarn(kPdmContext, "Validation data for asset sequence number %u could not be initialized",
            in.asset->getSequenceNumber());
    return false;
  }
  // The engine cuts the asset at the validator's segment size only within its range; any other
  // size could never match a single segment, so it is refused before anything is downloaded.
  const std::uint64_t segmentSize = in.validator->getSegmentSize();
  // Both limits are themselves allowed sizes.
  if (segmentSize < hfq::kMinSegmentSizeBytes || segmentSize > hfq::kMaxSegmentSizeBytes) {
    pdmError(kPdmContext, "Segment size %llu of the validation data is outside %llu to %llu",
             static_cast<unsigned long long>(segmentSize),
             static_cast<unsigned long long>(hfq::kMinSegmentSizeBytes),
             static_cast<unsigned long long>(hfq::kMaxSegmentSizeBytes));
    in.validator.reset();
    return false;
  }
  // The manifest and the validation data state the size independently, and they must agree before
  // any of the asset is fetched.
  if (in.validator->getTotalSize() != in.asset->getAssetSize()) {
    pdmError(kPdmContext, "The size of asset does not match with the size in the validator");
    in.validator.reset();
    return false;
  }
  // A relative asset path belongs to the manifest's folder, joined with exactly one "/".
  if (!isHttpUrl(in.assetUrl)) in.assetUrl = joinUrl(in.baseUrl, in.assetUrl);
  // The file name comes from the manifest's URL unless the client named it: it must name a file
  // inside the operation location.
  const std::string name = in.initData.assetFileName.empty()
                               ? AssetDownloadManager::fileNameFromUrl(in.assetUrl)
                               : in.initData.assetFileName;
  // The name is later appended to the operation location, where ".." or "a/b" would lead out of
  // that folder or into another one. stepDone works out the name again with the same expression,
  // so the two must stay identical or the name used would not be the one checked here.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    pdmError(kPdmContext, "The asset file name '%s' is not a file name", name.c_str());
    in.validator.reset();
    return false;
  }
  return true;
}

// ---- Existing asset, signer, actions ----

void PDMWorkflowManager::checkExistingAsset() {
  PDMInstanceImpl& in = *instance_;
  std::string candidate = in.operationLocation;
  if (!ruxe::FileUtils::appendPathComponent(candidate, in.assetFileName)) candidate.clear();
  // validateFile reads the whole file, so this visit can take long for a large asset.
  if (!candidate.empty() && in.validator && in.validator->validateFile(candidate)) {
    pdmInfo("Asset is already downloaded and validated at '%s'", candidate.c_str());
    // The two stepDone calls skip the download: step_ is still CHECK_EXISTING_ASSET, so both only
    // advance the cursor, from index 3 past DOWNLOAD_ASSET at 4 to EXECUTE_ASSET_ACTIONS at 5. The
    // completed progress is reported by hand because stepDone's own DOWNLOAD_ASSET branch does not
    // run.
    stepDone();
    in.reportProgress(DOWNLOAD_ASSET, kDonePercent, true);
    stepDone();
    return;
  }
  // A file that failed validation is removed before the download writes to the same path.
  if (!candidate.empty()) (void)ruxe::FileUtils::deleteFile(candidate);
  stepDone();
}

void PDMWorkflowManager::checkAssetSignature() {
  if (instance_->validateAssetSignature(true)) {
    stepDone();
    return;
  }
  instance_->setError(PDMErrorInfo(kPDMErrorCodeSigner, false, ""), false);
}

void PDMWorkflowManager::executeAssetActions() {
  PDMInstanceImpl& in = *instance_;
  const std::string name = assetDisplayName(in.asset ? in.asset->getSourcePath() : "");
  pdmTrace("Download END %s", name.c_str());
  pdmTrace("Extraction Start %s", name.c_str());
  // Keeps its value if the asset is missing or fails before naming an action, and the failure is
  // then reported as kPDMErrorUntypedAction instead of kPDMErrorAction.
  std::uint32_t type = kActionTypeNone;
  std::uint64_t resultValue = 0;
  const std::uint32_t outcome =
      in.asset ? in.asset->executeActions(&type, &resultValue) : kActionFailed;
  if (outcome == kActionFailed) {
    const std::int32_t code = type == kActionTypeNone ? kPDMErrorUntypedAction : kPDMErrorAction;
    in.setError(PDMErrorInfo(code, false, ""), false);
    return;
  }
  // An action that is not finished yet is visited again on the next cycle: counting it as done
  // would complete the workflow with a partial package.
  if (outcome == kActionNotFinished) return;
  stepDone();
  pdmTrace("Extraction End %s", name.c_str());
}

std::string PDMWorkflowManager::assetDisplayName(const std::string& path) {
  // The result is used for trace lines only. A path without a slash, such as "title.pkg", gives an
  // empty name.
  if (path.empty() || path.find('/') == std::string::npos) return std::string();
  std::string last;
  (void)ruxe::FileUtils::getLastPathComponent(path, last);
  return ruxe::FileUtils::replaceExtension(last, "");
}

// ---- Step ends ----

void PDMWorkflowManager::stepDone() {
  // The branch follows step_, not the caller, and every call advances the cursor once. Call it
  // only when the step has succeeded; on failure setError is used and the cursor stays.
  PDMInstanceImpl& in = *instance_;
  switch (step_) {
    case DOWNLOAD_ASSET_MANIFEST:
      // Must be the path the download was written to, so the file name is the same constant as in
      // setUpDownload.
      in.manifestPath = in.operationLocation;
      (void)ruxe::FileUtils::appendPathComponent(in.manifestPath, kManifestFileName);
      (void)in.fileDownloader.close();
      in.reportProgress(DOWNLOAD_ASSET_MANIFEST, kDonePercent, true);
      pdmTrace("DOWNLOAD_ASSET_MANIFEST done");
      break;
    case PARSE_ASSET_MANIFEST:
      in.validationDataUrl = in.asset->getValidationDataPath();
      // A relative validation path belongs to the manifest's folder, like the asset's.
      if (!isHttpUrl(in.validationDataUrl)) {
        in.validationDataUrl = joinUrl(in.baseUrl, in.validationDataUrl);
      }
      // May still be relative here; createValidator joins it with the base URL before it is used.
      in.assetUrl = in.asset->getAssetPath();
      pdmTrace("Pasring manifest state done");
      break;
    case DOWNLOAD_ASSET_VALIDATION:
      in.validationDataPath = in.operationLocation;
      (void)ruxe::FileUtils::appendPathComponent(in.validationDataPath, kValidationFileName);
      (void)in.fileDownloader.close();
      in.reportProgress(DOWNLOAD_ASSET_VALIDATION, kDonePercent, true);
      pdmTrace("DOWNLOAD_ASSET_VALIDATION state done");
      break;
    case PARSE_ASSET_VALIDATION:
      in.assetFileName = in.initData.assetFileName.empty()
                             ? AssetDownloadManager::fileNameFromUrl(in.assetUrl)
                             : in.initData.assetFileName;
      in.assetPath = in.operationLocation;
      (void)ruxe::FileUtils::appendPathComponent(in.assetPath, in.assetFileName);
      // The actions need these paths, so they are set before EXECUTE_ASSET_ACTIONS can be reached.
      in.asset->setExtractionPaths(in.assetPath, in.initData.operationUrl);
      pdmTrace("validation parsing done done");
      break;
    case DOWNLOAD_ASSET:
      (void)in.fileDownloader.close();
      in.reportProgress(DOWNLOAD_ASSET, kDonePercent, true);
      pdmTrace("Asset download state done");
      break;
    case VALIDATE_ASSET_SIGNATURE: pdmTrace("asset signature validation done"); break;
    case EXECUTE_ASSET_ACTIONS:
      in.reportProgress(EXECUTE_ASSET_ACTIONS, kDonePercent, true);
      pdmTrace("asset execution state done");
      break;
    // CHECK_EXISTING_ASSET and WORKFLOW_END leave nothing to prepare and only advance.
    default: break;
  }
  in.cursor.advance();
}

}  // namespace velmo::PackageDownloadManager
