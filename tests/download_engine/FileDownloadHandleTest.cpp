// The engine's library interface: the library token and handle life cycle, each state's refused
// operations through the handle, and one real download driven only through the handle.

#include "download_engine/FileDownloadHandle.h"

#include <gtest/gtest.h>

#include <string>

#include "download_engine/DleLog.h"
#include "framework/logging/LogManager.h"
#include "tests/download_engine/DownloadFixture.h"

namespace {

using hfq::DleEvent;
using hfq::DownloadErrorInfo;
using hfq::DownloadPreferences;
using hfq::FileDownloadHandle;
using hfq::HFQLibraryRef;
using hfqtest::RecordingIntercept;
using hfqtest::waitFor;
using kpstest::CdnRule;
using kpstest::CdnServer;

// Drives the engine through its C-style library functions and a FileDownloadHandle, checking the
// return code of each call. The calls nest: a library token comes first, a handle is created with
// it, the handle is initialised with a request and started, and teardown runs in the reverse
// order. The first test covers the two slots and the engine log, the second the operations a
// stopped handle refuses, and the third a real transfer from a loopback server, after which the
// same handle is reused. A RecordingIntercept is the test's view of what the engine threads
// report.
constexpr std::uint64_t kSegment = 0x10000;

// The base TearDown closes the engine logger as well, so that call has to tolerate a logger that
// is already closed.
class FileDownloadHandleTest : public hfqtest::DownloadTest {
 protected:
  void TearDown() override {
    hfq::closeEngineLogger();  // detaches the log file's semaphore set
    DownloadTest::TearDown();
  }
  // Reads the file anew on each call. A string taken earlier lacks later lines, which is why the
  // end banner is looked up with a second call after the library is closed.
  std::string logText() const {
    return kpstest::readFile(root_.path() + "/Users/" + root_.userName() +
                             "/Library/Logs/Cirrova/VCA/VelmoDownload/TRW.log");
  }
  static std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(FileDownloadHandleTest, LibraryTokenAndHandleSlots) {
  HFQLibraryRef* ref = nullptr;
  EXPECT_EQ(hfq::closeHFQLibrary(&ref), hfq::kDleInvalidParameter);
  ASSERT_EQ(hfq::initHFQLibrary(&ref), hfq::kDleSuccess);
  ASSERT_NE(ref, nullptr);
  HFQLibraryRef* const first = ref;
  // A slot that already holds a token is refused and left as it is; overwriting it would lose the
  // only pointer to the first library reference.
  EXPECT_EQ(hfq::initHFQLibrary(&ref), hfq::kDleRefusedState);
  EXPECT_EQ(ref, first);  // kept
  EXPECT_EQ(ruxe::LogManager::getInstance()->targetsOf(hfq::kEngineLoggerName).size(), 1u);
  const std::string log = logText();
  // Two init calls leave two banners although the second was refused, while the logger still has a
  // single target, so lines are not written twice.
  EXPECT_EQ(occurrences(log, "*******************start of Download****************"), 2u);
  EXPECT_EQ(occurrences(log, "HFQ Version is 4.0.0.64"), 2u);

  FileDownloadHandle* handle = nullptr;
  HFQLibraryRef* none = nullptr;
  EXPECT_EQ(hfq::createFileDownloader(&none, &handle), hfq::kDleInvalidParameter);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(hfq::createFileDownloader(&ref, &handle), hfq::kDleSuccess);
  ASSERT_NE(handle, nullptr);
  FileDownloadHandle* const made = handle;
  // The handle slot follows the same rule as the token slot: it must be null on entry. Closing
  // sets it back to null, so closing a second time is an invalid parameter and not a double
  // release.
  EXPECT_EQ(hfq::createFileDownloader(&ref, &handle), hfq::kDleRefusedState);
  EXPECT_EQ(handle, made);
  EXPECT_EQ(hfq::closeFileDownloader(&handle), hfq::kDleSuccess);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(hfq::closeFileDownloader(&handle), hfq::kDleInvalidParameter);

  EXPECT_EQ(hfq::closeHFQLibrary(&ref), hfq::kDleSuccess);
  EXPECT_EQ(ref, nullptr);
  EXPECT_EQ(ruxe::LogManager::getInstance()->targetsOf(hfq::kEngineLoggerName).size(), 0u);
  EXPECT_NE(logText().find("*******************End****************"), std::string::npos);
}

TEST_F(FileDownloadHandleTest, RefusedOperationsBeforeAndAfterInit) {
  FileDownloadHandle handle;
  DownloadPreferences prefs;
  hfq::initDownloadPreferences(&prefs);
  std::uint64_t size = 0;
  std::uint8_t ranged = 0;
  struct Case {
    const char* label;
    // The lambdas capture nothing, which lets them convert to this plain function pointer. The
    // shared signature lets one loop drive all four operations.
    std::int32_t (*call)(FileDownloadHandle&, DownloadPreferences&, std::uint64_t*, std::uint8_t*);
    std::int32_t beforeInit;
    std::int32_t afterInit;  // initialised and stopped
  };
  // After init without a start, pause is refused because nothing runs, yet resume succeeds. Stop
  // succeeds in both columns, so callers need not know the state before stopping.
  static const Case kCases[] = {
      {"pause",
       [](FileDownloadHandle& h, DownloadPreferences&, std::uint64_t*, std::uint8_t*) {
         return h.pause();
       },
       hfq::kDleNotInitialised, hfq::kDleRefusedNotRunning},
      {"resume",
       [](FileDownloadHandle& h, DownloadPreferences&, std::uint64_t*, std::uint8_t*) {
         return h.resume();
       },
       hfq::kDleNotInitialised, hfq::kDleSuccess},
      {"setPreference",
       [](FileDownloadHandle& h, DownloadPreferences& p, std::uint64_t*, std::uint8_t*) {
         return h.setPreference(p);
       },
       hfq::kDleNotInitialised, hfq::kDleSuccess},
      {"stop",
       [](FileDownloadHandle& h, DownloadPreferences&, std::uint64_t*, std::uint8_t*) {
         return h.stop();
       },
       hfq::kDleSuccess, hfq::kDleSuccess},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.call(handle, prefs, &size, &ranged), c.beforeInit);
  }
  // These two are checked only before init, since the table's second pass uses a URL that no
  // server of this test answers.
  EXPECT_EQ(handle.getFileSize(&size, &ranged), hfq::kDleNotInitialised);
  EXPECT_EQ(handle.start(), hfq::kDleNotInitialised);
  DownloadErrorInfo error;
  EXPECT_EQ(handle.getError(&error), hfq::kDleSuccess);
  EXPECT_EQ(error.code, -10);
  EXPECT_EQ(error.message, "download yet not initialized");

  // A refused request: -1 and the -10 record.
  hfq::DownloadRequest bad = request("");
  // The refused init leaves the handle uninitialised, so the first init in the loop below can
  // succeed. The code is -10 as before; only the message tells the two records apart.
  EXPECT_EQ(handle.init(bad), hfq::kDleStepFailed);
  (void)handle.getError(&error);
  EXPECT_EQ(error.code, -10);
  EXPECT_EQ(error.message, "Input parameter structure contains invalid values as preference");
  EXPECT_EQ(error.isRetryable, 1);

  // No server is needed while nothing starts.
  const hfq::DownloadRequest good = request("http://127.0.0.1:9/dir/file.bin");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each pass needs the stop at its end: without it the next init would be refused, as the line
    // below shows for a second init.
    ASSERT_EQ(handle.init(good), hfq::kDleSuccess);
    EXPECT_EQ(handle.init(good), hfq::kDleRefusedState);
    EXPECT_EQ(c.call(handle, prefs, &size, &ranged), c.afterInit);
    (void)handle.stop();  // back to stopped and not initialised
  }

  // A null intercept is not registered; the call still succeeds and records why.
  EXPECT_EQ(handle.addIntercept(static_cast<std::uint32_t>(DleEvent::kProgress), nullptr),
            hfq::kDleSuccess);
  (void)handle.getError(&error);
  EXPECT_EQ(error.code, -10);
  EXPECT_EQ(error.message, "target object is null");
}

TEST_F(FileDownloadHandleTest, DownloadThroughTheHandle) {
  CdnServer cdn(root_.path() + "/cdn");
  ASSERT_TRUE(cdn.start());
  const std::string data = serve(cdn, "/h.bin", 6 * kSegment + 5);
  // A full segment is 65536 / 8192 = 8 chunks with 5 ms each, about 40 ms. Seven segments on two
  // threads therefore last long enough for the calls between start and completion to meet a
  // running download.
  cdn.addRule(
      CdnRule{"slow", "/h.bin", "throttle", "GET", -1, 1, "\"chunk\": 8192, \"delay_ms\": 5"});
  cdn.publish();

  HFQLibraryRef* ref = nullptr;
  ASSERT_EQ(hfq::initHFQLibrary(&ref), hfq::kDleSuccess);
  FileDownloadHandle* handle = nullptr;
  ASSERT_EQ(hfq::createFileDownloader(&ref, &handle), hfq::kDleSuccess);
  RecordingIntercept intercept;
  for (DleEvent event : {DleEvent::kRemoteSize, DleEvent::kValidateSegment, DleEvent::kComplete,
                         DleEvent::kStarting, DleEvent::kError, DleEvent::kProgress}) {
    EXPECT_EQ(handle->addIntercept(static_cast<std::uint32_t>(event), &intercept),
              hfq::kDleSuccess);
  }
  ASSERT_EQ(handle->init(request(cdn.url("/h.bin"), kSegment, 2)), hfq::kDleSuccess);
  std::uint64_t size = 0;
  std::uint8_t ranged = 0;
  ASSERT_EQ(handle->getFileSize(&size, &ranged), hfq::kDleSuccess);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(ranged, 1);
  EXPECT_EQ(intercept.text(DleEvent::kRemoteSize), "The value of ETAG for the file is \"v1\"");

  ASSERT_EQ(handle->start(), hfq::kDleSuccess);
  // Checked without a wait, so the starting event must have been delivered by the time start
  // returns.
  EXPECT_EQ(intercept.count(DleEvent::kStarting), 1);
  EXPECT_EQ(handle->start(), hfq::kDleRefusedState);  // running
  DownloadPreferences prefs;
  hfq::initDownloadPreferences(&prefs);
  // Preferences are refused while the download runs and accepted once it is paused.
  EXPECT_EQ(handle->setPreference(prefs), hfq::kDleRefusedRunning);
  ASSERT_EQ(handle->pause(), hfq::kDleSuccess);
  EXPECT_EQ(handle->pause(), hfq::kDleRefusedNotRunning);
  EXPECT_EQ(handle->setPreference(prefs), hfq::kDleSuccess);
  ASSERT_EQ(handle->resume(), hfq::kDleSuccess);
  ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kComplete) > 0; }));
  // The final progress record is awaited separately from the completion event, so the test does
  // not depend on which of them arrives first.
  ASSERT_TRUE(waitFor([&] { return intercept.lastProgress().state == 5u; }));
  const std::string target = root_.path() + "/out/h.bin";
  EXPECT_EQ(intercept.text(DleEvent::kComplete), target);
  EXPECT_TRUE(kpstest::readFile(target) == data) << "downloaded bytes differ";

  // Stopped and given another, larger file, the handle knows nothing of the first one.
  const std::string larger = serve(cdn, "/h2.bin", 9 * kSegment + 11);
  cdn.publish();
  // The stop is required before a new init. The intercepts stay registered across both calls.
  ASSERT_EQ(handle->stop(), hfq::kDleSuccess);
  ASSERT_EQ(handle->init(request(cdn.url("/h2.bin"), kSegment, 2)), hfq::kDleSuccess);
  ASSERT_EQ(handle->start(), hfq::kDleSuccess);
  // The recorder still holds the first download's completion, so the second one shows as a count
  // above 1.
  ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kComplete) > 1; }));
  EXPECT_TRUE(kpstest::readFile(root_.path() + "/out/h2.bin") == larger)
      << "the second file's bytes differ";

  EXPECT_EQ(hfq::closeFileDownloader(&handle), hfq::kDleSuccess);
  EXPECT_EQ(hfq::closeHFQLibrary(&ref), hfq::kDleSuccess);
}

}  // namespace
