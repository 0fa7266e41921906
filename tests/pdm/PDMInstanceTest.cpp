// The instance's client operations and their result codes, the mapping of engine failures into
// the last error and its detail text, the state after each, and the action step that visits an
// unfinished action again.

#include <filesystem>
#include <memory>

#include "framework/util/ScopedLock.h"
#include "pdm/PDMInstanceImpl.h"
#include "tests/pdm/PdmTestFixture.h"

namespace pdmtest {
namespace {

class PDMInstanceTest : public PdmTest {
 protected:
  pdm::PDMInitData record(std::uint32_t type) {
    pdm::PDMInitData data;
    data.operationType = type;
    data.initiatorUrl = "http://127.0.0.1:9/pkgs/a/manifest.xml";
    data.operationUrl = root_.path() + "/op";
    data.initiatorData = "<manifest/>";
    kpstest::makeFolders(data.operationUrl);
    return data;
  }
};

TEST_F(PDMInstanceTest, InitRefusesIncompleteRecordsInOrder) {
  struct Case {
    const char* label;
    std::uint32_t type;
    std::string initiatorUrl, operationUrl, data;
    std::int32_t result;
    const char* message;
  } cases[] = {
      {"no initiator URL", 0, "", "/op", "", -10,
       "Failed to Init PDM instance as the initiator URL is empty"},
      {"no operation URL", 1, "http://h/x", "", "", -10,
       "Failed to Init PDM instance as the operation URL is empty"},
      {"given manifest without data", 2, "", "/op", "", -10,
       "Failed to Init PDM instance as the initiator data is empty"},
      {"given manifest without initiator URL", 2, "", "/op", "<manifest/>", 0, ""},
      {"package", 0, "http://h/m.xml", "/op", "", 0, ""},
  };
  pdm::PDMInstance instance;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logger_.clear();
    pdm::PDMInitData data;
    data.operationType = c.type;
    data.initiatorUrl = c.initiatorUrl;
    data.operationUrl = c.operationUrl;
    data.initiatorData = c.data;
    EXPECT_EQ(instance.init(data), c.result);
    if (*c.message) {
      EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelError, c.message));
      EXPECT_EQ(logger_.contextOf(ruxe::kLogLevelError, c.message), "PackageDownloadManager");
    }
  }
  // A refused record leaves the earlier one in place.
  pdm::PDMInitData empty;
  EXPECT_EQ(instance.init(empty), -10);
  EXPECT_EQ(instance.implForTesting()->initData.initiatorUrl, "http://h/m.xml");
}

TEST_F(PDMInstanceTest, ClientOperationsAnswerTheirCodeInEveryState) {
  pdm::PDMInstance instance;
  struct Call {
    const char* label;
    std::int32_t (pdm::PDMInstance::*operation)();
  };
  const Call calls[] = {{"start", &pdm::PDMInstance::start},
                        {"pause", &pdm::PDMInstance::pause},
                        {"resume", &pdm::PDMInstance::resume},
                        {"cancel", &pdm::PDMInstance::cancel}};
  for (const Call& call : calls) {
    SCOPED_TRACE(std::string("not initialised: ") + call.label);
    EXPECT_EQ((instance.*call.operation)(), pdm::kPDMNotInitialised);
  }
  EXPECT_EQ(status(instance).state, pdm::kPDMStateStopped);
  EXPECT_EQ(status(instance).percent, -1);

  // Stopped, initialised: a type that is in no table completes at its first cycle.
  pdm::PDMInitData data = record(7);
  ASSERT_EQ(instance.init(data), pdm::kPDMSuccess);
  EXPECT_EQ(instance.pause(), pdm::kPDMNotAllowed);
  EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelInfo,
                              "PDM is not running so can't pause it right now. State is: 8"));
  EXPECT_EQ(instance.resume(), pdm::kPDMNotAllowed);
  EXPECT_EQ(instance.cancel(), pdm::kPDMSuccess);
  EXPECT_TRUE(
      logger_.hasLine(ruxe::kLogLevelTrace, "PDM is already complete so no need to cancel."));
  ASSERT_EQ(instance.start(), pdm::kPDMSuccess);
  EXPECT_EQ(waitForState(instance, pdm::kPDMStateEndMask), pdm::kPDMStateComplete);
  EXPECT_EQ(instance.pause(), pdm::kPDMNotAllowed);
  EXPECT_EQ(instance.resume(), pdm::kPDMNotAllowed);
  EXPECT_EQ(instance.cancel(), pdm::kPDMSuccess);
  EXPECT_EQ(status(instance).state, pdm::kPDMStateComplete);

  // Running and paused: start is refused with 30. The record's manifest fails at the first step;
  // a long first wait keeps the thread from it until the client has paused.
  pdm::PdmTimings slowStart = fastPdmTimings();
  slowStart.managerFirstWaitMs = 300;
  pdm::setPdmTimingsForTesting(slowStart);
  pdm::PDMInstance running;
  pdm::PDMInitData given = record(pdm::kPDMOperationGivenManifest);
  given.initiatorData = "<manifest><version>1</version></manifest>";
  ASSERT_EQ(running.init(given), pdm::kPDMSuccess);
  ASSERT_EQ(running.start(), pdm::kPDMSuccess);
  EXPECT_EQ(running.pause(), pdm::kPDMSuccess);  // running from the moment start returned
  EXPECT_EQ(running.start(), pdm::kPDMAlreadyRunning);
  EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelInfo, "PDM is either running already or closed"));
  ASSERT_EQ(running.resume(), pdm::kPDMSuccess);
  EXPECT_EQ(waitForState(running, pdm::kPDMStateEndMask), pdm::kPDMStateFailed);
  EXPECT_EQ(lastError(running).code, -3);
  EXPECT_EQ(lastError(running).detail, "P:-3");
  EXPECT_TRUE(
      logger_.hasLine(ruxe::kLogLevelError, "Could not find the asset info in manifest file"));

  // Preparation failures: start answers -1 and leaves the instance stopped.
  pdm::PDMInstance missing;
  pdm::PDMInitData absent = record(pdm::kPDMOperationGivenManifest);
  absent.operationUrl = root_.path() + "/no-such-folder";
  ASSERT_EQ(missing.init(absent), pdm::kPDMSuccess);
  EXPECT_EQ(missing.start(), pdm::kPDMNotAllowed);
  EXPECT_EQ(status(missing).state, pdm::kPDMStateStopped);

  std::filesystem::remove(root_.path() + "/tmp");  // the root's own, still empty
  kpstest::writeFile(root_.path() + "/tmp", "a file where the temporary folder belongs");
  pdm::PDMInstance noTemp;
  ASSERT_EQ(noTemp.init(record(pdm::kPDMOperationPackage)), pdm::kPDMSuccess);
  EXPECT_EQ(noTemp.start(), pdm::kPDMNotAllowed);
  EXPECT_EQ(status(noTemp).state, pdm::kPDMStateStopped);
}

TEST_F(PDMInstanceTest, HostileManifestTextsAreUnusable) {
  kpstest::writeFile(root_.path() + "/secret.txt", "local secret");
  const std::string asset =
      "<asset><asset_type>ZIP</asset_type><sequence_no>1</sequence_no><asset_size>5</asset_size>"
      "<asset_path>http://127.0.0.1:9/a.zip</asset_path>"
      "<validation_data>http://127.0.0.1:9/v.xml</validation_data></asset>";
  struct Case {
    const char* label;
    std::string manifest;
  } cases[] = {
      {"external entity", "<!DOCTYPE m [<!ENTITY x SYSTEM \"file://" + root_.path() +
                              "/secret.txt\">]><manifest><version>&x;</version><asset_list>" +
                              asset + "</asset_list></manifest>"},
      {"entity expansion",
       "<!DOCTYPE m [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
       "<manifest><version>&b;</version><asset_list>" +
           asset + "</asset_list></manifest>"},
      {"no version", "<manifest><asset_list>" + asset + "</asset_list></manifest>"},
      {"second asset of an unknown type",
       "<manifest><version>1</version><asset_list>" + asset +
           "<asset><asset_type>EXE</asset_type></asset></asset_list></manifest>"},
      {"not XML", "<manifest>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pdm::PDMInstance instance;
    pdm::PDMInitData data = record(pdm::kPDMOperationGivenManifest);
    data.initiatorUrl.clear();
    data.initiatorData = c.manifest;
    ASSERT_EQ(instance.init(data), pdm::kPDMSuccess);
    ASSERT_EQ(instance.start(), pdm::kPDMSuccess);
    EXPECT_EQ(waitForState(instance, pdm::kPDMStateEndMask), pdm::kPDMStateFailed);
    EXPECT_EQ(lastError(instance).code, -3);
    EXPECT_TRUE(instance.implForTesting()->manifestVersion.find("local secret") ==
                std::string::npos);
  }
}

TEST_F(PDMInstanceTest, DestroyingAnInstanceNeverStartedWarnsAboutTheJoin) {
  { pdm::PDMInstance instance; }
  EXPECT_TRUE(
      logger_.hasLine(ruxe::kLogLevelWarn, "Failed to wait for the thread. Error Code : 0"));
  EXPECT_TRUE(
      logger_.hasLine(ruxe::kLogLevelTrace, "Workflow closed, waiting for manager thread."));
}

TEST_F(PDMInstanceTest, EngineFailuresAreMappedWithTheirDetailText) {
  struct Case {
    std::int32_t engine;
    std::uint64_t extended;
    bool retryable;
    std::int32_t code;
    const char* detail;
  } cases[] = {
      {-55, 77, false, -210, "P:-210,PS:77,G:-55"},
      {-60, 417, true, -60, "P:-60,PS:417,G:-60"},
      {-4, 0, true, -4, "P:-4,PS:0,G:-4"},
      {-70, 5, false, -190, "P:-190,PS:5,G:-70"},
      {-100, 17, false, -190, "P:-190,PS:17,G:-100"},
      {-8, 407, true, -8, "P:-8,PS:407,G:-8"},
      {-999, (1ull << 32) + 3, false, -210, "P:-210,PS:3,G:-999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    pdm::PDMInstanceImpl impl;
    pdm::PDMInitData data = record(pdm::kPDMOperationPackage);
    ASSERT_EQ(impl.init(data), pdm::kPDMSuccess);
    (void)impl.fileDownloader.init("http://127.0.0.1:9/a/b.zip?token=secret", data.operationUrl,
                                   "b.zip");
    hfq::DownloadErrorInfo info;
    hfq::initDownloadErrorInfo(&info);
    info.code = c.engine;
    info.extendedCode = c.extended;
    info.isRetryable = c.retryable ? 1 : 0;
    EXPECT_EQ(impl.fileDownloader.onEvent(static_cast<std::uint32_t>(hfq::DleEvent::kError), &info,
                                          sizeof info),
              0);
    EXPECT_EQ(impl.fileDownloader.getState(),
              c.retryable ? pdm::kFDRetryableError : pdm::kFDFatalError);
    {
      ruxe::ScopedLock guard(&impl.instanceLock);
      impl.handleDownloadFailure();
    }
    pdm::PDMErrorInfo error;
    (void)impl.getLastError(error);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.retryable, c.retryable);
    EXPECT_EQ(error.detail, c.detail);
    EXPECT_EQ(error.url, "http://127.0.0.1:9/a/b.zip");  // no query in the record
    pdm::PDMStatus state;
    (void)impl.getStatus(state);
    EXPECT_EQ(state.state, c.retryable ? pdm::kPDMStatePausedByError : pdm::kPDMStateFailed);
    if (c.engine == -100) {
      EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelInfo, "File already exist."));
    }
    if (c.retryable) {
      EXPECT_EQ(impl.resume(), pdm::kPDMSuccess);
      (void)impl.getLastError(error);
      EXPECT_EQ(error.code, 0);
      EXPECT_TRUE(error.retryable);
      EXPECT_EQ(error.detail, "");
      EXPECT_EQ(error.url, "");
    } else {
      EXPECT_EQ(impl.resume(), pdm::kPDMNotAllowed);
    }
    (void)impl.fileDownloader.close();
  }
}

// An asset whose extraction needs several visits, or fails, as an action outcome table.
class ScriptedAsset : public pdm::CompressedAssetBase {
 public:
  explicit ScriptedAsset(std::vector<std::uint32_t> outcomes)
      : CompressedAssetBase(pdm::kAssetTypeZip), outcomes_(std::move(outcomes)) {}
  std::uint32_t extract() override {
    ++calls;
    return calls <= outcomes_.size() ? outcomes_[calls - 1] : pdm::kActionDone;
  }
  std::size_t calls = 0;

 private:
  std::vector<std::uint32_t> outcomes_;
};

class UntypedAction : public pdm::ActionBase {
 public:
  UntypedAction() : ActionBase(pdm::kActionTypeNone) { sequenceNumber_ = 1; }
  std::uint32_t execute(pdm::AssetBase*) override { return pdm::kActionFailed; }
};

TEST_F(PDMInstanceTest, UnfinishedActionIsVisitedAgainNeverCountedDone) {
  constexpr std::uint32_t kActionStepIndex = 5;  // type 0: 0 1 2 3 5 [7] 8
  struct Case {
    const char* label;
    std::vector<std::uint32_t> outcomes;
    bool untyped;
    std::size_t visitsBeforeEnd;
    std::int32_t errorCode;  // 0: the step finishes
  } cases[] = {
      {"done at once", {}, false, 1, 0},
      {"not finished twice", {pdm::kActionNotFinished, pdm::kActionNotFinished}, false, 3, 0},
      {"failed", {pdm::kActionFailed}, false, 1, -230},
      {"untyped action failed", {}, true, 1, -201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pdm::PDMInstanceImpl impl;
    ASSERT_EQ(impl.init(record(pdm::kPDMOperationPackage)), pdm::kPDMSuccess);
    ruxe::ScopedLock guard(&impl.instanceLock);
    ASSERT_TRUE(impl.generator.generateWorkflow(&impl));
    for (std::uint32_t i = 0; i < kActionStepIndex; ++i) impl.cursor.advance();
    impl.setState(pdm::kPDMStateRunning);
    auto* asset = new ScriptedAsset(c.outcomes);
    if (c.untyped) {
      asset->putAction(std::make_unique<UntypedAction>());
    } else {
      asset->putAction(std::unique_ptr<pdm::ActionBase>(new pdm::ExtractAction()));
    }
    impl.asset.reset(asset);
    pdm::PDMWorkflowManager manager;
    for (std::size_t visit = 1; visit <= c.visitsBeforeEnd; ++visit) {
      manager.handleState(pdm::EXECUTE_ASSET_ACTIONS, &impl, kActionStepIndex);
      if (visit < c.visitsBeforeEnd) {
        EXPECT_EQ(impl.cursor.index(), kActionStepIndex) << "visit " << visit;
        EXPECT_EQ(impl.state(), pdm::kPDMStateRunning);
      }
    }
    pdm::PDMErrorInfo error;
    (void)impl.getLastError(error);
    if (c.errorCode == 0) {
      EXPECT_EQ(impl.cursor.index(), kActionStepIndex + 1);
      EXPECT_EQ(impl.statusCopy().percent, 20);
      EXPECT_EQ(error.code, 0);
    } else {
      EXPECT_EQ(impl.cursor.index(), kActionStepIndex);
      EXPECT_EQ(error.code, c.errorCode);
      EXPECT_EQ(error.detail, "P:" + std::to_string(c.errorCode));
      EXPECT_EQ(impl.state(), pdm::kPDMStateFailed);
    }
    if (!c.untyped) {
      EXPECT_EQ(asset->calls, c.visitsBeforeEnd);
    }
  }
}

}  // namespace
}  // namespace pdmtest
