#pragma once
// Actions run on an asset once it is downloaded: only extraction exists. An action is read from
// its own XML text (the "action" element of the manifest) by the action factory.
//
// Used by the assets (Asset.h). One thread (the instance's manager thread) at a time.

#include <cstdint>
#include <map>
#include <string>

namespace velmo::PackageDownloadManager {

class AssetBase;

enum ActionType : std::uint32_t { kActionTypeNone = 0, kActionTypeExtract = 1 };

// Outcomes of ActionBase::execute and AssetBase::executeActions.
inline constexpr std::uint32_t kActionDone = 0;
inline constexpr std::uint32_t kActionNotFinished = 1;
inline constexpr std::uint32_t kActionFailed = 2;

class ActionBase {
 public:
  explicit ActionBase(ActionType type) : type_(type) {}
  virtual ~ActionBase() = default;
  ActionBase(const ActionBase&) = delete;
  ActionBase& operator=(const ActionBase&) = delete;

  [[nodiscard]] virtual bool initFromXml(const std::string& xml);
  virtual std::uint32_t execute(AssetBase* asset) = 0;
  virtual std::uint64_t getResultValue() const { return resultValue_; }
  virtual std::uint32_t getSequenceNumber() const { return sequenceNumber_; }
  ActionType getType() const { return type_; }
  const std::multimap<std::string, std::string>& parameters() const { return parameters_; }

 protected:
  std::uint32_t sequenceNumber_ = 0;
  std::multimap<std::string, std::string> parameters_;
  std::uint64_t resultValue_ = 0;
  ActionType type_;
};

class ExtractAction : public ActionBase {
 public:
  ExtractAction() : ActionBase(kActionTypeExtract) {}
  std::uint32_t execute(AssetBase* asset) override;
};

class ActionFactory {
 public:
  virtual ~ActionFactory() = default;
  // A new action from its XML, or null (logged). The caller owns it.
  virtual ActionBase* createAction(const std::string& xml);
};

}  // namespace velmo::PackageDownloadManager
