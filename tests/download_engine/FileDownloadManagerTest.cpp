// Whole downloads through the manager against the loopback content server: byte-exact segmented,
// single-stream and gzip downloads, client refusals, pause/resume, resume across a restart,
// changed ETags, scripted server faults and stops in every state.
#include "download_engine/FileDownloadManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/download_engine/DownloadFixture.h"

namespace hfq {
namespace {

using hfqtest::ended;
using hfqtest::expectDownloads;
using hfqtest::RecordingIntercept;
using hfqtest::waitFor;
using kpstest::CdnRule;
using kpstest::CdnServer;

constexpr std::uint64_t kSegment = 0x10000;  // 64 KiB, the smallest segment

void watch(FileDownloadManager& manager, RecordingIntercept& intercept) {
  for (DleEvent event :
       {DleEvent::kRemoteSize, DleEvent::kValidateSegment, DleEvent::kRevalidateSegment,
        DleEvent::kComplete, DleEvent::kStarting, DleEvent::kError, DleEvent::kProgress,
        DleEvent::kThreadStatistics, DleEvent::kThreadActivity}) {
    manager.addIntercept(static_cast<std::uint32_t>(event), &intercept);
  }
}

class FileDownloadManagerTest : public hfqtest::DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    ASSERT_TRUE(cdn_.start());
  }
  std::string outPath(const std::string& name) { return root_.path() + "/out/" + name; }
  std::vector<kpstest::LoggedRequest> gets(const std::string& path) {
    std::vector<kpstest::LoggedRequest> out;
    for (const auto& r : cdn_.requests()) {
      if (r.method == "GET" && r.path == path) out.push_back(r);
    }
    return out;
  }
  CdnServer cdn_{root_.path() + "/cdn"};
};

TEST_F(FileDownloadManagerTest, DownloadsAreByteExact) {
  struct Case {
    const char* label;
    std::size_t size;
    bool singleStream;
    std::uint64_t startAddress, bytes;
    std::size_t expectedGets;  // ranged GETs for segments (probe excluded), 0 = don't check
  } cases[] = {
      {"remainder segment", 5 * kSegment + 1234, false, 0, 0, 6},
      {"exact multiple", 4 * kSegment, false, 0, 0, 4},
      {"smaller than a segment", 1000, false, 0, 0, 1},
      {"file part", 3 * kSegment, false, 100, kSegment, 1},
      {"single stream", 3 * kSegment + 7, true, 0, 0, 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/f" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, c.size);
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path));
    req.preferences.isSingleStreamFileDownload = c.singleStream;
    req.preferences.startAddress = c.startAddress;
    req.preferences.bytesToDownload = c.bytes;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    const std::string expected = c.bytes ? data.substr(c.startAddress, c.bytes) : data;
    ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, outPath(path.substr(1)), expected));
    EXPECT_FALSE(std::filesystem::exists(outPath(path.substr(1)) + ".vqldownload"));
    EXPECT_FALSE(std::filesystem::exists(outPath(path.substr(1)) + ".vqldownload.vqld"));
    EXPECT_EQ(intercept.text(DleEvent::kComplete), outPath(path.substr(1)));
    EXPECT_EQ(intercept.lastProgress().state, static_cast<std::uint32_t>(DownloadState::kComplete));
    EXPECT_EQ(intercept.lastProgress().bytesDownloaded, expected.size());
    EXPECT_GE(intercept.count(DleEvent::kThreadStatistics), 1);  // at least the final statistics
    EXPECT_EQ(intercept.count(DleEvent::kStarting), 1);
    std::size_t segmentGets = 0;
    for (const auto& get : gets(path)) {
      const std::string range = get.header("Range");
      const bool probe =
          range == "bytes=" + std::to_string(c.size - 2) + "-" + std::to_string(c.size - 1);
      if (!probe || c.singleStream) ++segmentGets;
    }
    if (c.expectedGets) {
      EXPECT_EQ(segmentGets, c.expectedGets);
    }
    if (n == 1) {
      // A completed download can be started again and fetches the file anew.
      std::filesystem::remove(outPath(path.substr(1)));
      ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, outPath(path.substr(1)), expected));
    }
    EXPECT_EQ(manager.close(), kDleSuccess);
  }
}

TEST_F(FileDownloadManagerTest, GzipSingleStreamIsInflatedAndBrokenGzipFailsAtTheEnd) {
  struct Case {
    const char* label;
    const char* action;
    DownloadState end;
  } cases[] = {{"gzip", "gzip", DownloadState::kComplete},
               {"broken gzip", "broken_gzip", DownloadState::kFailedAtEnd}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/g" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, 200000);
    cdn_.addRule(CdnRule{path, path, c.action, "GET", -1, -1, ""});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path));
    req.preferences.isSingleStreamFileDownload = 1;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    EXPECT_EQ(manager.state(), c.end);
    if (c.end == DownloadState::kComplete) {
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    } else {
      EXPECT_FALSE(std::filesystem::exists(outPath(path.substr(1))));
      EXPECT_EQ(intercept.count(DleEvent::kError), 1);
    }
    for (const auto& get : gets(path)) EXPECT_EQ(get.header("Accept-Encoding"), "gzip");
    manager.close();
  }
}

TEST_F(FileDownloadManagerTest, RefusedSegmentsAreFetchedAgain) {
  const std::string data = serve(cdn_, "/r.bin", 6 * kSegment);
  cdn_.publish();
  RecordingIntercept intercept;
  intercept.refuse(DleEvent::kValidateSegment, 2, 1);
  intercept.refuse(DleEvent::kRevalidateSegment, 4, 2);
  FileDownloadManager manager;
  watch(manager, intercept);
  ASSERT_EQ(manager.init(request(cdn_.url("/r.bin"))), kDleSuccess);
  ASSERT_EQ(manager.runThisThread(), kDleSuccess);
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  ASSERT_EQ(manager.state(), DownloadState::kComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath("r.bin")), data));
  std::map<std::string, int> byRange;
  for (const auto& get : gets("/r.bin")) ++byRange[get.header("Range")];
  const auto range = [](std::uint64_t i) {
    return "bytes=" + std::to_string(i * kSegment) + "-" + std::to_string((i + 1) * kSegment - 1);
  };
  EXPECT_EQ(byRange[range(2)], 2);
  EXPECT_EQ(byRange[range(4)], 3);
  EXPECT_EQ(byRange[range(0)], 1);
  manager.close();
}

TEST_F(FileDownloadManagerTest, ScriptedFaultsEndAsTheirClassificationSays) {
  struct Case {
    const char* label;
    bool singleStream;
    const char* action;
    const char* json;
    int count;
    DownloadState end;
    std::int32_t code;  // client code of a failed end
  } cases[] = {
      {"503 then served", false, "status", "\"status\": 503", 2, DownloadState::kComplete, 0},
      {"short bodies", false, "short", "\"bytes\": 1000", 2, DownloadState::kComplete, 0},
      {"reset mid-body", false, "reset", "\"bytes\": 3000", 2, DownloadState::kComplete, 0},
      {"ranges ignored once", false, "ignore", "", 1, DownloadState::kComplete, 0},
      {"wrong range once", false, "wrong_range", "\"shift\": 5", 1, DownloadState::kComplete, 0},
      {"408 time-out once", false, "status", "\"status\": 408", 1, DownloadState::kComplete, 0},
      {"429 is fatal in segments", false, "status", "\"status\": 429", -1,
       DownloadState::kFatalError, kClientCodeHttp},
      {"404 is fatal", false, "status", "\"status\": 404", -1, DownloadState::kFatalError,
       kClientCodeNotFound},
      {"401 is fatal", false, "status", "\"status\": 401", -1, DownloadState::kFatalError,
       kClientCodeServerAuth},
      {"503 back-off in a single stream", true, "status",
       "\"status\": 503, \"headers\": {\"Retry-After\": \"1\"}", 1, DownloadState::kComplete, 0},
      {"Retry-After above the maximum is fatal", true, "status",
       "\"status\": 429, \"headers\": {\"Retry-After\": \"120\"}", -1, DownloadState::kFatalError,
       kClientCodeHttp},
      {"single stream cut short", true, "short", "\"bytes\": 5000", 1, DownloadState::kComplete, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/s" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, 3 * kSegment + 99);
    if (!c.singleStream) {
      // Segmented: the faults hit the segment requests, after the range probe went through.
      cdn_.addRule(CdnRule{path + "probe", path, "headers", "GET", 1, 1, ""});
    }
    cdn_.addRule(CdnRule{path, path, c.action, "GET", c.count, c.singleStream ? 0 : 1, c.json});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path), kSegment, 2);
    req.preferences.isSingleStreamFileDownload = c.singleStream;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    EXPECT_EQ(manager.state(), c.end);
    if (c.end == DownloadState::kComplete) {
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    } else {
      DownloadErrorInfo error;
      manager.getError(&error);
      EXPECT_EQ(error.code, c.code);
      EXPECT_EQ(intercept.lastError().code, c.code);
      // Without a changed ETag the failure is its own error, never "file changed".
      EXPECT_NE(error.code, -55);
    }
    manager.close();
  }
}

TEST_F(FileDownloadManagerTest, HungJobsAreCancelledAndDeadConnectionsReported) {
  struct Case {
    const char* label;
    int stalls;               // stalled segment answers before the server serves again
    std::uint32_t deadLimit;  // cancellations in a row that raise the dead-connections error
    DownloadState end;
  } cases[] = {
      {"one stall is retried", 1, 100, DownloadState::kComplete},
      {"endless stalls pause with the error", -1, 0, DownloadState::kPaused},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DleTimings timings = hfqtest::fastTimings();
    timings.hangIdleSeconds = 1;
    timings.deadConnectionLimit = c.deadLimit;
    setDleTimingsForTesting(timings);
    const std::string path = "/h" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, 2 * kSegment);
    cdn_.addRule(CdnRule{path + "probe", path, "headers", "GET", 1, 1, ""});
    cdn_.addRule(CdnRule{path, path, "stall", "GET", c.stalls, 1, "\"bytes\": 0"});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    ASSERT_EQ(manager.init(request(cdn_.url(path), kSegment, 1)), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    if (c.end == DownloadState::kComplete) {
      ASSERT_TRUE(waitFor([&] { return ended(manager); }));
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    } else {
      ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kError) > 0; }));
      EXPECT_EQ(intercept.lastError().code, kClientCodeConnection);
      EXPECT_EQ(intercept.lastError().extendedCode, 503u);
      ASSERT_TRUE(waitFor([&] { return manager.state() == DownloadState::kPaused; }));
    }
    EXPECT_EQ(manager.state(), c.end);
    manager.close();
  }
}

TEST_F(FileDownloadManagerTest, PauseResumeAndChangedEtag) {
  const std::string data = serve(cdn_, "/p.bin", 8 * kSegment);
  cdn_.addRule(
      CdnRule{"slow", "/p.bin", "throttle", "GET", -1, 1, "\"chunk\": 8192, \"delay_ms\": 5"});
  cdn_.publish();
  struct Case {
    const char* label;
    bool changeEtag;
  } cases[] = {{"unchanged", false}, {"changed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root_.path() + "/out");
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    ASSERT_EQ(manager.init(request(cdn_.url("/p.bin"), kSegment, 2)), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    EXPECT_EQ(manager.runThisThread(), kDleRefusedState);
    ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kRevalidateSegment) > 0; }));
    ASSERT_EQ(manager.pause(), kDleSuccess);
    EXPECT_EQ(manager.state(), DownloadState::kPaused);
    EXPECT_EQ(manager.pause(), kDleRefusedNotRunning);
    DownloadPreferences prefs;
    initDownloadPreferences(&prefs);
    EXPECT_EQ(manager.setPreference(prefs), kDleSuccess);
    if (c.changeEtag) {
      cdn_.addFile("/p.bin", kpstest::CdnFile{root_.path() + "/served/p.bin", "\"v2\"", {}});
      cdn_.publish();
      EXPECT_EQ(manager.resume(), kDleFileChanged);
      EXPECT_EQ(manager.state(), DownloadState::kPaused);
      DownloadErrorInfo error;
      manager.getError(&error);
      EXPECT_EQ(error.code, -55);
      EXPECT_EQ(error.errorAction, 4u);
      cdn_.addFile("/p.bin", kpstest::CdnFile{root_.path() + "/served/p.bin", "\"v1\"", {}});
      cdn_.publish();
    } else {
      ASSERT_EQ(manager.resume(), kDleSuccess);
      EXPECT_EQ(manager.setPreference(prefs), kDleRefusedRunning);
      ASSERT_TRUE(waitFor([&] { return ended(manager); }));
      EXPECT_EQ(manager.state(), DownloadState::kComplete);
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath("p.bin")), data));
    }
    EXPECT_EQ(manager.close(), kDleSuccess);
    EXPECT_EQ(manager.state(), DownloadState::kStopped);
  }
}

TEST_F(FileDownloadManagerTest, ResumeAcrossARestartFetchesOnlyMissingRanges) {
  const std::size_t size = 10 * kSegment;
  const std::string data = serve(cdn_, "/big.bin", size);
  cdn_.addRule(
      CdnRule{"slow", "/big.bin", "throttle", "GET", -1, 1, "\"chunk\": 4096, \"delay_ms\": 5"});
  cdn_.publish();
  std::size_t firstRunGets = 0;
  {
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    ASSERT_EQ(manager.init(request(cdn_.url("/big.bin"), kSegment, 2)), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kRevalidateSegment) >= 3; }));
    EXPECT_EQ(manager.close(), kDleSuccess);  // a stop mid-download keeps both files
    firstRunGets = gets("/big.bin").size();
  }
  ASSERT_TRUE(std::filesystem::exists(outPath("big.bin.vqldownload")));
  ASSERT_TRUE(std::filesystem::exists(outPath("big.bin.vqldownload.vqld")));
  {
    // Damage the progress slot of segment 0 (slot i at 18 + 21 * i): a count beyond the segment
    // cannot be trusted, so that segment is fetched again rather than written from nothing.
    std::fstream resume(outPath("big.bin.vqldownload.vqld"),
                        std::ios::in | std::ios::out | std::ios::binary);
    resume.seekp(18);
    resume << "99999999999999999999\n";
  }
  cdn_.clearRules();
  cdn_.publish();
  RecordingIntercept intercept;
  FileDownloadManager manager;
  watch(manager, intercept);
  ASSERT_EQ(manager.init(request(cdn_.url("/big.bin"), kSegment, 2)), kDleSuccess);
  ASSERT_EQ(manager.runThisThread(), kDleSuccess);
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  ASSERT_EQ(manager.state(), DownloadState::kComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath("big.bin")), data));
  // The second run asked only for what was missing: fewer segment requests than segments, and
  // none of them for a range that was complete.
  const auto all = gets("/big.bin");
  std::size_t secondRunSegments = 0;
  for (std::size_t i = firstRunGets; i < all.size(); ++i) {
    const std::string range = all[i].header("Range");
    if (range != "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1)) {
      ++secondRunSegments;
    }
  }
  EXPECT_LT(secondRunSegments, 10u);
  bool refetchedFirst = false;
  for (std::size_t i = firstRunGets; i < all.size(); ++i) {
    refetchedFirst |= all[i].header("Range") == "bytes=0-" + std::to_string(kSegment - 1);
  }
  EXPECT_TRUE(refetchedFirst);
  EXPECT_GE(intercept.count(DleEvent::kProgress), 1);
  manager.close();
}

TEST_F(FileDownloadManagerTest, FatalErrorWithChangedEtagRemovesOnlyWhatTheDownloadMade) {
  const std::string data = serve(cdn_, "/c.bin", 4 * kSegment);
  cdn_.addRule(CdnRule{"probe", "/c.bin", "headers", "GET", 1, 1, ""});
  cdn_.addRule(CdnRule{"gone", "/c.bin", "status", "GET", -1, 1, "\"status\": 404"});
  cdn_.publish();
  kpstest::writeFile(root_.path() + "/out/keep.txt", "not ours");
  RecordingIntercept intercept;
  FileDownloadManager manager;
  watch(manager, intercept);
  ASSERT_EQ(manager.init(request(cdn_.url("/c.bin"))), kDleSuccess);
  ASSERT_EQ(manager.runThisThread(), kDleSuccess);
  // Change the ETag once the download is under way: the fatal 404 then finds a new one.
  cdn_.addFile("/c.bin", kpstest::CdnFile{root_.path() + "/served/c.bin", "\"v9\"", {}});
  cdn_.publish();
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  EXPECT_EQ(manager.state(), DownloadState::kFatalError);
  DownloadErrorInfo error;
  manager.getError(&error);
  EXPECT_EQ(error.code, -55);
  EXPECT_EQ(error.isRetryable, 0);
  EXPECT_FALSE(std::filesystem::exists(outPath("c.bin.vqldownload")));
  EXPECT_FALSE(std::filesystem::exists(outPath("c.bin.vqldownload.vqld")));
  EXPECT_EQ(kpstest::readFile(root_.path() + "/out/keep.txt"), "not ours");
  manager.close();
}

TEST_F(FileDownloadManagerTest, StopEndsEveryStateWithoutDeadlock) {
  const std::string data = serve(cdn_, "/x.bin", 6 * kSegment);
  cdn_.addRule(
      CdnRule{"slow", "/x.bin", "throttle", "GET", -1, 1, "\"chunk\": 2048, \"delay_ms\": 5"});
  cdn_.publish();
  enum class Stage { kNotInitialised, kInitialised, kRunning, kPaused, kComplete };
  struct Case {
    const char* label;
    Stage stage;
  } cases[] = {{"not initialised", Stage::kNotInitialised},
               {"initialised", Stage::kInitialised},
               {"running", Stage::kRunning},
               {"paused", Stage::kPaused},
               {"complete", Stage::kComplete}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(root_.path() + "/out");
    RecordingIntercept intercept;
    auto manager = std::make_unique<FileDownloadManager>();
    watch(*manager, intercept);
    if (c.stage != Stage::kNotInitialised) {
      ASSERT_EQ(manager->init(request(cdn_.url("/x.bin"), kSegment, 3)), kDleSuccess);
    }
    if (c.stage >= Stage::kRunning) {
      ASSERT_EQ(manager->runThisThread(), kDleSuccess);
    }
    if (c.stage == Stage::kPaused) {
      ASSERT_EQ(manager->pause(), kDleSuccess);
    }
    if (c.stage == Stage::kComplete) {
      ASSERT_TRUE(waitFor([&] { return ended(*manager); }));
    }
    EXPECT_EQ(manager->close(), kDleSuccess);
    EXPECT_EQ(manager->state(), DownloadState::kStopped);
    EXPECT_EQ(manager->runThisThread(), kDleNotInitialised);
    // Given a request again, the same manager downloads the file.
    ASSERT_EQ(manager->init(request(cdn_.url("/x.bin"), kSegment, 3)), kDleSuccess);
    ASSERT_EQ(manager->runThisThread(), kDleSuccess);
    manager.reset();  // the destructor stops a running download
  }
}

}  // namespace
}  // namespace hfq
