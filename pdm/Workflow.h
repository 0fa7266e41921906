#pragma once
// The step machine of a package download instance: the step ids, the generator that lists the
// steps of an operation type, the cursor that walks the list and the workflow manager that runs
// the current step each time the instance's manager thread visits it.
//
// A step finishes (stepDone moves the cursor on), fails (the instance records an error and
// pauses or stops), or returns without a decision and is visited again on the next cycle (a
// download in progress, an action not finished yet).
//
// Threads: everything here runs on the instance's manager thread under the instance lock; the
// workflow manager lives on that thread's stack.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmo::PackageDownloadManager {

class PDMInstanceImpl;

enum PDMWorkflowStep : std::uint32_t {
  DOWNLOAD_ASSET_MANIFEST = 0,
  PARSE_ASSET_MANIFEST = 1,
  DOWNLOAD_ASSET_VALIDATION = 2,
  PARSE_ASSET_VALIDATION = 3,
  CHECK_EXISTING_ASSET = 4,
  DOWNLOAD_ASSET = 5,
  VALIDATE_ASSET_SIGNATURE = 6,
  EXECUTE_ASSET_ACTIONS = 7,
  WORKFLOW_END = 8,
};

inline constexpr const char* kManifestFileName = "manifest.xml";
inline constexpr const char* kValidationFileName = "validation.xml";

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // True when an instance is given.
  [[nodiscard]] virtual bool generateWorkflow(PDMInstanceImpl* instance);
  const std::vector<std::uint32_t>& getWorkflow() const { return steps_; }

 protected:
  std::vector<std::uint32_t> steps_;
};

class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  [[nodiscard]] bool generateWorkflow(PDMInstanceImpl* instance) override;

 private:
  std::map<int, std::vector<std::uint32_t>> table_;
};

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void handleState(std::uint32_t step, PDMInstanceImpl* instance, std::uint32_t index) {}
};

class WorkflowCursor {
 public:
  void init(const WorkflowGeneratorBase* generator) {
    generator_ = generator;
    index_ = 0;
  }
  // 0 after visiting the current step, 1 past the end (a null visitor: 0, nothing called).
  std::uint32_t visitCurrent(WorkflowManagerBase* visitor, PDMInstanceImpl* instance);
  // 0 and the current step id, or 1 past the end.
  std::uint32_t getCurrent(std::uint32_t* step) const;
  void advance() { ++index_; }
  std::uint32_t index() const { return index_; }

 private:
  std::uint32_t index_ = 0;
  const WorkflowGeneratorBase* generator_ = nullptr;  // not owned
};

class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  void handleState(std::uint32_t step, PDMInstanceImpl* instance, std::uint32_t index) override;

  void downloadManifest();
  void parseManifest();
  void downloadValidationData();
  void parseValidationData();
  void checkExistingAsset();
  void downloadAsset();
  void checkAssetSignature();
  void executeAssetActions();
  void stepDone();

  // The last path component of path without its extension; empty for a path without "/".
  static std::string assetDisplayName(const std::string& path);

 private:
  void runDownloadStep();
  void setUpDownload();
  [[nodiscard]] bool pollDownload();
  // Before the asset download starts: false (error recorded) when the server's size is not the
  // validated total.
  [[nodiscard]] bool assetSizeMatchesBeforeStart();
  // After the asset download: false (error recorded) when the file's size is not the one the
  // validation data describes.
  [[nodiscard]] bool assetHasValidatedSize();
  [[nodiscard]] bool loadManifest();
  [[nodiscard]] bool createValidator();

  std::uint32_t step_ = UINT32_MAX;      // all bits set until the first visit
  PDMInstanceImpl* instance_ = nullptr;  // not owned
};

}  // namespace velmo::PackageDownloadManager
