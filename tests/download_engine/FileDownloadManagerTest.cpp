// Whole downloads through the manager against the loopback content server: byte-exact segmented,
// single-stream and gzip downloads, client refusals, pause/resume, resume across a restart,
// changed ETags, scripted server faults and stops in every state.
#include "download_engine/FileDownloadManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "download_engine/Segment.h"
#include "download_engine/VQLDFileManager.h"
#include "download_engine/WorkerThread.h"

#include "tests/download_engine/DownloadFixture.h"

namespace hfq {
namespace {

using hfqtest::ended;
using hfqtest::expectDownloads;
using hfqtest::RecordingIntercept;
using hfqtest::waitFor;
using kpstest::CdnRule;
using kpstest::CdnServer;

// Runs complete downloads with a FileDownloadManager against a loopback server whose rules script
// faults, delays and changed files. Most tests walk a case table: serve a random file, add rules,
// publish them, initialise and run a manager, wait for a state, then compare the file on disk, the
// error record, the recorded events and the server's request log. Rules are used in the order they
// were added, and one whose count is used up gives way to the next, which is how a test lets the
// probe through before a fault. One test builds the engine's threads and queues by hand instead of
// using a manager.
constexpr std::uint64_t kSegment = 0x10000;  // 64 KiB, the smallest segment
// How long a stalled serializer is watched: longer than any throttle that gives up waiting.
constexpr int kStallObservationMs = 2500;

// Registers one recorder for nine events before init, so that events raised early are seen too.
// The manager works with the address, so the recorder has to outlive it; the tests declare it
// first and it is thereby destroyed last.
void watch(FileDownloadManager& manager, RecordingIntercept& intercept) {
  for (DleEvent event :
       {DleEvent::kRemoteSize, DleEvent::kValidateSegment, DleEvent::kRevalidateSegment,
        DleEvent::kComplete, DleEvent::kStarting, DleEvent::kError, DleEvent::kProgress,
        DleEvent::kThreadStatistics, DleEvent::kThreadActivity}) {
    manager.addIntercept(static_cast<std::uint32_t>(event), &intercept);
  }
}

// Validates each segment as a client with a digest of the file would: against the true bytes.
class ContentCheck : public IDleIntercept {
 public:
  // Keeps its own copy of the expected bytes. The segment size must be the one the download uses,
  // because the offset of a segment is computed from its id.
  ContentCheck(const std::string& data, std::uint64_t segmentSize)
      : data_(data), segmentSize_(segmentSize) {}
  // Casts the payload without looking at the event code, so it may be registered only for events
  // that carry a SegmentData. With 64 KiB segments, segment 2 is compared with the bytes from
  // offset 131072 on.
  std::int32_t onEvent(std::uint32_t, void* payload, std::int32_t) override {
    const auto* segment = static_cast<SegmentData*>(payload);
    const std::uint64_t offset = segment->segmentId * segmentSize_;
    // The length test comes first and keeps memcmp within the expected data. Using the segment's
    // own size lets a shorter last segment match.
    const bool same =
        offset + segment->segmentSize <= data_.size() &&
        std::memcmp(segment->buffer, data_.data() + offset, segment->segmentSize) == 0;
    if (!same) ++refused_;
    return same ? kInterceptAccepted : -1;
  }
  int refused() const { return refused_.load(); }

 private:
  std::string data_;
  std::uint64_t segmentSize_;
  // Atomic because the engine's threads call onEvent while the test thread reads the count.
  std::atomic<int> refused_{0};
};

// Builds the Range value a segment request is expected to carry; both ends are inclusive and the
// last segment is cut at the file's end. For index 5, size 65536 and total 328914 it gives
// "bytes=327680-328913". The index must lie inside the file, since a total of 0 would wrap below
// zero.
std::string rangeOf(std::uint64_t index, std::uint64_t size, std::uint64_t total) {
  const std::uint64_t last = std::min(total, (index + 1) * size) - 1;
  return "bytes=" + std::to_string(index * size) + "-" + std::to_string(last);
}

// Progress slot i of a resume file (18 + 21 * i), as a number.
std::uint64_t slotOf(const std::string& resume, std::uint64_t index) {
  // A slot is 20 characters padded on the left with blanks, followed by one separator, hence the
  // step of 21: slot 0 starts at 18, slot 1 at 39, slot 2 at 60.
  const std::string slot = resume.substr(18 + 21 * index, 20);
  const std::size_t digits = slot.find_first_not_of(' ');
  // A slot of blanks only counts as no progress; passing it to stoull would throw.
  return digits == std::string::npos ? 0 : std::stoull(slot.substr(digits));
}

class FileDownloadManagerTest : public hfqtest::DownloadTest {
 protected:
  // The base part has to come first, because it removes the proxy variables and shortens the
  // timings before anything connects. A failed assertion here keeps the test body from running.
  void SetUp() override {
    DownloadTest::SetUp();
    ASSERT_TRUE(cdn_.start());
  }
  std::string outPath(const std::string& name) { return root_.path() + "/out/" + name; }
  // Lists the GETs for one path in log order, the range probe and refused attempts included, HEAD
  // requests left out. Tests that run twice remember the size of this list and treat everything
  // from that index on as the second run.
  std::vector<kpstest::LoggedRequest> gets(const std::string& path) {
    std::vector<kpstest::LoggedRequest> out;
    for (const auto& r : cdn_.requests()) {
      if (r.method == "GET" && r.path == path) out.push_back(r);
    }
    return out;
  }
  // Runs a download of `path` until `segments` segments are written, then stops it: the
  // temporary and resume files stay for a later resume. Answers the GETs made so far.
  std::size_t downloadPartly(const std::string& path, std::uint64_t segmentSize, int segments) {
    // At 4096 bytes per 5 ms a 64 KiB segment takes 16 chunks, about 80 ms, which leaves time to
    // stop while other segments are still missing.
    cdn_.addRule(
        CdnRule{"slow", path, "throttle", "GET", -1, 1, "\"chunk\": 4096, \"delay_ms\": 5"});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    EXPECT_EQ(manager.init(request(cdn_.url(path), segmentSize, 2)), kDleSuccess);
    EXPECT_EQ(manager.runThisThread(), kDleSuccess);
    EXPECT_TRUE(waitFor([&] { return intercept.count(DleEvent::kRevalidateSegment) >= segments; }));
    EXPECT_EQ(manager.close(), kDleSuccess);
    // Dropping the rules lets the second run go at full speed and be served without the throttle.
    cdn_.clearRules();
    cdn_.publish();
    // Counted after close, when the first run has no threads left to add requests, so the number
    // is a firm boundary between the two runs.
    return gets(path).size();
  }
  // Initialised from root_, which belongs to the base class and so exists before this member and
  // is destroyed after it.
  CdnServer cdn_{root_.path() + "/cdn"};
};

// The first case has 5 full segments and a rest of 1234 bytes, so 6 segment requests. The file
// part starts at byte 100 and takes 65536 bytes: segments are counted from the start address, so
// it is a single request although it crosses the file's first 64 KiB boundary.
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
    // A byte count of 0 asks for the whole file; otherwise only the given part is expected on disk
    // and in the progress total.
    const std::string expected = c.bytes ? data.substr(c.startAddress, c.bytes) : data;
    ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, outPath(path.substr(1)), expected));
    // Neither the temporary file nor the resume file beside it may survive a completed download.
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
      // The range probe asks for the last two bytes of the whole file, such as bytes=998-999 for
      // 1000 bytes, even when only a part is downloaded.
      const bool probe =
          range == "bytes=" + std::to_string(c.size - 2) + "-" + std::to_string(c.size - 1);
      // With a single stream a probe would be counted as well, so the expected 1 also shows that
      // no probe was sent.
      if (!probe || c.singleStream) ++segmentGets;
    }
    if (c.expectedGets) {
      EXPECT_EQ(segmentGets, c.expectedGets);
    }
    // n was already raised when the path was built, so this is the first case only. The target is
    // removed beforehand, so the second comparison cannot pass on the earlier file.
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
    // The rule has no limit and matches any GET, so a repeated request would meet the same gzip
    // body; the broken one cannot be cured by a retry.
    cdn_.addRule(CdnRule{path, path, c.action, "GET", -1, -1, ""});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path));
    // The single-stream preference is what these cases combine with gzip; each GET is checked
    // below for the Accept-Encoding header.
    req.preferences.isSingleStreamFileDownload = 1;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    EXPECT_EQ(manager.state(), c.end);
    if (c.end == DownloadState::kComplete) {
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    } else {
      // A body that does not inflate must leave no target file, and the client hears of it through
      // exactly one error event.
      EXPECT_FALSE(std::filesystem::exists(outPath(path.substr(1))));
      EXPECT_EQ(intercept.count(DleEvent::kError), 1);
    }
    for (const auto& get : gets(path)) EXPECT_EQ(get.header("Accept-Encoding"), "gzip");
    manager.close();
  }
}

// Each refusal costs one more request for that segment. Segment 2 is refused once at the first
// validation and is fetched 2 times; segment 4 is refused twice at the second validation and is
// fetched 3 times.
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
  // Needs no cut at the end because the file is an exact multiple of the segment size.
  const auto range = [](std::uint64_t i) {
    return "bytes=" + std::to_string(i * kSegment) + "-" + std::to_string((i + 1) * kSegment - 1);
  };
  EXPECT_EQ(byRange[range(2)], 2);
  EXPECT_EQ(byRange[range(4)], 3);
  // A segment that was not refused is fetched once, so a refusal does not restart its neighbours.
  EXPECT_EQ(byRange[range(0)], 1);
  manager.close();
}

// A positive count lets the server recover after that many faulty answers, and the download has to
// complete with the right bytes. A count of -1 repeats the fault for good, and the download has to
// end fatally with the client code given in the case.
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
      {"Retry-After beyond 64 bits is fatal", true, "status",
       "\"status\": 503, \"headers\": {\"Retry-After\": "
       "\"20000000000000000000000000000000000000000000000000000000000000000\"}",
       -1, DownloadState::kFatalError, kClientCodeHttp},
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
    // Added after the probe rule, so it takes effect once that one is used up. It selects requests
    // with a Range header for segmented cases and requests without one for a single stream.
    cdn_.addRule(CdnRule{path, path, c.action, "GET", c.count, c.singleStream ? 0 : 1, c.json});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    // The retry settings stay at their defaults here; the case with a Retry-After of 120 relies on
    // the default maximum being lower than that.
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
      // The error event and getError have to agree, since a client may use either one.
      EXPECT_EQ(intercept.lastError().code, c.code);
      // Without a changed ETag the failure is its own error, never "file changed".
      EXPECT_NE(error.code, -55);
    }
    manager.close();
  }
}

TEST_F(FileDownloadManagerTest, FileBoundEndsTheDownloadForGoodAsSoonAsItIsPassed) {
  // The bound is inclusive: 262144 bytes complete and 262145 do not, both for bytes received and
  // for bytes after inflation.
  constexpr std::uint64_t kBound = 256 * 1024;
  struct Case {
    const char* label;
    bool singleStream;
    const char* action;
    std::string json;
    // The size passed to serve. For the endless and gzip bomb cases the rule makes the answer far
    // larger than this file.
    std::uint64_t size;  // of the served file
    DownloadState end;
  } cases[] = {
      {"endless single stream", true, "endless", "\"limit\": 1073741824", 1000,
       DownloadState::kFatalError},
      {"single stream one byte past the bound", true, "headers", "", kBound + 1,
       DownloadState::kFatalError},
      {"single stream at the bound", true, "headers", "", kBound, DownloadState::kComplete},
      {"gzip bomb", true, "gzip_bomb", "\"inflated\": 268435456", 1000,
       DownloadState::kFailedAtEnd},
      {"gzip inflating one byte past the bound", true, "gzip", "", kBound + 1,
       DownloadState::kFailedAtEnd},
      {"gzip inflating to the bound", true, "gzip", "", kBound, DownloadState::kComplete},
      {"segmented, the server's size past the bound", false, "headers", "", kBound + 1,
       DownloadState::kFatalError},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/b" + std::to_string(n++) + ".bin";
    std::string data = serve(cdn_, path, c.size);
    if (std::string(c.action) == "gzip") {
      // Text that compresses well, so only the inflated size meets the bound.
      data = std::string(c.size, 'k');
      // Replaces the source file behind the path, so the server sends the same text that the
      // result is compared with.
      kpstest::writeFile(root_.path() + "/served" + path, data);
    }
    cdn_.addRule(CdnRule{path, path, c.action, "GET", -1, -1, c.json});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path), kSegment, 2);
    req.preferences.isSingleStreamFileDownload = c.singleStream;
    req.preferences.maxFileBytes = kBound;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    // A size known to exceed the bound may be refused before the download starts or end it
    // afterwards. Both ways are accepted, and the error checks below apply to either.
    const std::int32_t started = manager.runThisThread();
    if (started == kDleSuccess) {
      ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    }
    const std::string out = outPath(path.substr(1));
    if (c.end == DownloadState::kComplete) {
      EXPECT_EQ(manager.state(), c.end);
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(out), data));
    } else {
      if (started == kDleSuccess) {
        EXPECT_EQ(manager.state(), c.end);
      }
      DownloadErrorInfo error;
      manager.getError(&error);
      EXPECT_EQ(error.code, kClientCodeTooLarge);
      // Not retryable, because asking again would meet the same size.
      EXPECT_EQ(error.isRetryable, 0);
      EXPECT_FALSE(std::filesystem::exists(out));
      // The file that inflation writes to must be removed too, or a refused gzip body would still
      // occupy the disk.
      EXPECT_FALSE(std::filesystem::exists(out + ".vqldownload.inflating"));
      if (!c.singleStream) {
        // Refused on the server's size: no segment was asked for.
        for (const auto& get : gets(path)) {
          const std::string range = get.header("Range");
          const std::size_t dash = range.find('-');
          // Also fails on a GET without a Range header, which would mean that the whole file was
          // asked for.
          ASSERT_NE(dash, std::string::npos) << range;
          // Both ends are inclusive, so a difference of 1 is a two-byte request. For 262145 bytes
          // the probe is bytes=262143-262144. The 6 skips the "bytes=" prefix.
          EXPECT_EQ(std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)),
                    1u)
              << range;
        }
      }
    }
    manager.close();
  }
}

TEST_F(FileDownloadManagerTest, TransfersBelowTheMinimumRateAreEndedAndAskedForAgain) {
  DleTimings timings = hfqtest::fastTimings();
  // Over the 300 ms window the minimum comes to about 2458 bytes. The stalled segment delivers 100
  // and the trickle about 15, one byte every 20 ms, so both fall well below it.
  timings.lowSpeedBytesPerSecond = 8192;
  timings.lowSpeedWindowMs = 300;
  // Has to happen before the manager starts. The fixture's TearDown resets the timings for the
  // next test.
  setDleTimingsForTesting(timings);
  struct Case {
    const char* label;
    bool singleStream;
    const char* action;
    const char* json;
  } cases[] = {
      // No hang detection comes to help: only the rate ends the stalled transfer.
      {"segment that stalls after a few bytes", false, "stall", "\"bytes\": 100"},
      {"single stream that trickles", true, "throttle", "\"chunk\": 1, \"delay_ms\": 20"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/l" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, 2 * kSegment);
    if (!c.singleStream) cdn_.addRule(CdnRule{path + "probe", path, "headers", "GET", 1, 1, ""});
    // A count of 1 means only the first transfer is slow; the request that replaces it is served
    // normally and can complete the file.
    cdn_.addRule(CdnRule{path, path, c.action, "GET", 1, c.singleStream ? 0 : 1, c.json});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path), kSegment, 1);
    req.preferences.isSingleStreamFileDownload = c.singleStream;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    EXPECT_EQ(manager.state(), DownloadState::kComplete);
    EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    // The log names the rule that answered each request. Without this check the test would also
    // pass if the slow rule had not matched anything.
    bool slowServed = false;
    for (const auto& get : gets(path)) slowServed |= get.rule == path;
    EXPECT_TRUE(slowServed);
    manager.close();
  }
}

// With one stall the limit of 100 is far away and the cancelled job is simply fetched again. With
// a limit of 0 and stalls that do not end, the cancellations raise the error and the download
// pauses, which keeps it resumable.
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
    // Set anew in each pass, because the dead-connection limit differs between the cases.
    timings.hangIdleSeconds = 1;
    timings.deadConnectionLimit = c.deadLimit;
    setDleTimingsForTesting(timings);
    const std::string path = "/h" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, 2 * kSegment);
    cdn_.addRule(CdnRule{path + "probe", path, "headers", "GET", 1, 1, ""});
    // Zero bytes are sent, so the connection is open but delivers nothing. The probe rule before
    // it lets the size check pass first.
    cdn_.addRule(CdnRule{path, path, "stall", "GET", c.stalls, 1, "\"bytes\": 0"});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    // With one thread there is one job at a time, so the stalls follow each other and nothing else
    // makes progress between them.
    ASSERT_EQ(manager.init(request(cdn_.url(path), kSegment, 1)), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    if (c.end == DownloadState::kComplete) {
      ASSERT_TRUE(waitFor([&] { return ended(manager); }));
      EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    } else {
      // Waits for the error and then for the state. The helper ended() would not do, because a
      // paused download is not in a final state.
      ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kError) > 0; }));
      EXPECT_EQ(intercept.lastError().code, kClientCodeConnection);
      EXPECT_EQ(intercept.lastError().extendedCode, 503u);
      ASSERT_TRUE(waitFor([&] { return manager.state() == DownloadState::kPaused; }));
    }
    EXPECT_EQ(manager.state(), c.end);
    manager.close();
  }
}

// Both cases pause after the first written segment. With the same ETag, resume goes on to a
// byte-exact file; with another ETag, resume reports the change and the download stays paused.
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
    // Both passes use the same path, so files left by the first would otherwise be found by the
    // second.
    std::filesystem::remove_all(root_.path() + "/out");
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    ASSERT_EQ(manager.init(request(cdn_.url("/p.bin"), kSegment, 2)), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    EXPECT_EQ(manager.runThisThread(), kDleRefusedState);
    // Pausing only after a segment is written means that resume has earlier progress to build on.
    ASSERT_TRUE(waitFor([&] { return intercept.count(DleEvent::kRevalidateSegment) > 0; }));
    ASSERT_EQ(manager.pause(), kDleSuccess);
    EXPECT_EQ(manager.state(), DownloadState::kPaused);
    EXPECT_EQ(manager.pause(), kDleRefusedNotRunning);
    DownloadPreferences prefs;
    initDownloadPreferences(&prefs);
    // Accepted while paused and refused again once resume has succeeded.
    EXPECT_EQ(manager.setPreference(prefs), kDleSuccess);
    if (c.changeEtag) {
      // Only the ETag changes; the source file is the same. So the tag alone has to stop the
      // resume, even though the bytes would have fitted.
      cdn_.addFile("/p.bin", kpstest::CdnFile{root_.path() + "/served/p.bin", "\"v2\"", {}});
      cdn_.publish();
      EXPECT_EQ(manager.resume(), kDleFileChanged);
      EXPECT_EQ(manager.state(), DownloadState::kPaused);
      DownloadErrorInfo error;
      manager.getError(&error);
      EXPECT_EQ(error.code, -55);
      EXPECT_EQ(error.errorAction, 4u);
      // Puts the first tag back, so a case added after this one would start from the same state.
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

// The first manager is stopped and destroyed halfway, so the second can learn about earlier
// progress only from the temporary file and the resume file. The request log then shows which
// ranges were asked for again.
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
    // Three written segments make sure that some progress remains even if the slot damaged below
    // belongs to one of them.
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
    // Twenty digits and a newline are 21 bytes, exactly one record, so slot 1 does not move. The
    // number is also larger than 64 bits can hold, whose maximum is 18446744073709551615.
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
    // The second manager probes again, with bytes=655358-655359 here; that request is not a
    // segment and is left out.
    if (range != "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1)) {
      ++secondRunSegments;
    }
  }
  EXPECT_LT(secondRunSegments, 10u);
  bool refetchedFirst = false;
  for (std::size_t i = firstRunGets; i < all.size(); ++i) {
    // Looks for bytes=0-65535 in the second run, the segment whose slot was damaged.
    refetchedFirst |= all[i].header("Range") == "bytes=0-" + std::to_string(kSegment - 1);
  }
  EXPECT_TRUE(refetchedFirst);
  EXPECT_GE(intercept.count(DleEvent::kProgress), 1);
  manager.close();
}

TEST_F(FileDownloadManagerTest, FatalErrorWithChangedEtagRemovesOnlyWhatTheDownloadMade) {
  // The download starts from version v1 (its first HEAD and the range probe); every later
  // answer comes from the changed file (v9), so the fatal 404 finds another ETag however soon
  // the engine reaches it.
  const std::string data = serve(cdn_, "/c.bin", 4 * kSegment, "\"v9\"");
  // The tag's quotes are part of its value, so they are escaped once for JSON and once more for
  // C++. The server reads the tag as "v1" with its quotes.
  const std::string firstVersion = "\"etag\": \"\\\"v1\\\"\"";
  // The order matters: one HEAD and one ranged GET get the old tag, and only then does the endless
  // 404 take over for the segments.
  cdn_.addRule(CdnRule{"start", "/c.bin", "headers", "HEAD", 1, -1, firstVersion});
  cdn_.addRule(CdnRule{"probe", "/c.bin", "headers", "GET", 1, 1, firstVersion});
  cdn_.addRule(CdnRule{"gone", "/c.bin", "status", "GET", -1, 1, "\"status\": 404"});
  cdn_.publish();
  // A file of someone else's in the same folder. The cleanup must delete its own two files by name
  // and leave the folder's other contents.
  kpstest::writeFile(root_.path() + "/out/keep.txt", "not ours");
  RecordingIntercept intercept;
  FileDownloadManager manager;
  watch(manager, intercept);
  ASSERT_EQ(manager.init(request(cdn_.url("/c.bin"))), kDleSuccess);
  ASSERT_EQ(manager.runThisThread(), kDleSuccess);
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  EXPECT_EQ(manager.state(), DownloadState::kFatalError);
  DownloadErrorInfo error;
  manager.getError(&error);
  // The changed file takes precedence over the 404 that revealed it: the client gets the
  // file-changed code and not the not-found one.
  EXPECT_EQ(error.code, -55);
  EXPECT_EQ(error.isRetryable, 0);
  EXPECT_FALSE(std::filesystem::exists(outPath("c.bin.vqldownload")));
  EXPECT_FALSE(std::filesystem::exists(outPath("c.bin.vqldownload.vqld")));
  EXPECT_EQ(kpstest::readFile(root_.path() + "/out/keep.txt"), "not ours");
  manager.close();
}

TEST_F(FileDownloadManagerTest, StopEndsEveryStateWithoutDeadlock) {
  const std::string data = serve(cdn_, "/x.bin", 6 * kSegment);
  // At 2048 bytes per 5 ms a segment takes about 160 ms, and six segments on three threads about
  // twice that, so the running and paused cases are stopped in mid-transfer.
  cdn_.addRule(
      CdnRule{"slow", "/x.bin", "throttle", "GET", -1, 1, "\"chunk\": 2048, \"delay_ms\": 5"});
  cdn_.publish();
  // The order of the values is used: a comparison with kRunning below also selects kPaused and
  // kComplete, which both need a started download.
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
    // Held by pointer so that the manager can be destroyed at a chosen moment, while the recorder
    // it reports to still exists.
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
    // Success is expected from each stage, including a manager that was not given a request.
    EXPECT_EQ(manager->close(), kDleSuccess);
    EXPECT_EQ(manager->state(), DownloadState::kStopped);
    // Closing also drops the request, so running again needs a new init first.
    EXPECT_EQ(manager->runThisThread(), kDleNotInitialised);
    // Given a request again, the same manager downloads the file.
    ASSERT_EQ(manager->init(request(cdn_.url("/x.bin"), kSegment, 3)), kDleSuccess);
    ASSERT_EQ(manager->runThisThread(), kDleSuccess);
    // Here the download has just started and was not closed, so the destructor has to stop and
    // join the threads itself. A deadlock would show as a test that hangs.
    manager.reset();  // the destructor stops a running download
  }
}

// The cases differ in what gives the change away: a 200 answer to If-Range, another ETag on a 206,
// or only another total size. Each must end fatally and leave no file, because segments of the old
// version are already on disk by then.
TEST_F(FileDownloadManagerTest, FileChangedMidDownloadIsFatalWithNoMixedBytes) {
  struct Case {
    const char* label;
    const char* etag;         // of the file the size request sees ("" = none)
    std::size_t changedSize;  // of the file as it is after the change
    const char* changedJson;  // the change's members of the serving rule
  } cases[] = {
      {"new version answers If-Range with 200", "\"v1\"", 6 * kSegment, "\"etag\": \"\\\"v2\\\"\""},
      {"cache ignores If-Range: 206 of the new version", "\"v1\"", 6 * kSegment,
       "\"etag\": \"\\\"v2\\\"\", \"ignore_if_range\": true"},
      {"no ETag, another size", "", 7 * kSegment, "\"etag\": null"},
      {"same ETag, another size", "\"v1\"", 5 * kSegment, "\"ignore_if_range\": true"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/m" + std::to_string(n++) + ".bin";
    serve(cdn_, path, 6 * kSegment, c.etag);
    const std::string changed = root_.path() + "/served" + path + ".new";
    // A seed of its own gives contents that differ from the served file.
    kpstest::writeRandomFile(changed, c.changedSize, 99);
    // The probe and two segments see the first version; every later answer the changed file.
    cdn_.addRule(CdnRule{path + "old", path, "headers", "GET", 3, 1, ""});
    // Takes over when the rule before it has answered three ranged GETs. The case's JSON is
    // appended to the source, where a null etag means the answers carry none.
    cdn_.addRule(CdnRule{path + "new", path, "headers", "GET", -1, 1,
                         "\"source\": \"" + changed + "\", " + c.changedJson});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    ASSERT_EQ(manager.init(request(cdn_.url(path), kSegment, 2)), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    EXPECT_EQ(manager.state(), DownloadState::kFatalError);
    DownloadErrorInfo error;
    manager.getError(&error);
    EXPECT_EQ(error.code, kClientCodeFileChanged);
    EXPECT_EQ(error.isRetryable, 0);
    EXPECT_EQ(intercept.lastError().code, kClientCodeFileChanged);
    // No completion may be reported, not even one that a later error would take back.
    EXPECT_EQ(intercept.count(DleEvent::kComplete), 0);
    const std::string out = outPath(path.substr(1));
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".vqldownload"));
    EXPECT_FALSE(std::filesystem::exists(out + ".vqldownload.vqld"));
    // Segment requests name the version they belong to whenever there is an ETag to name.
    for (const auto& get : gets(path)) {
      if (get.header("Range").empty()) continue;
      // For 393216 bytes the probe is bytes=393214-393215. It is told apart by its range because
      // it carries no If-Range header.
      if (get.header("Range") ==
          "bytes=" + std::to_string(6 * kSegment - 2) + "-" + std::to_string(6 * kSegment - 1)) {
        EXPECT_FALSE(get.hasHeader("If-Range"));  // the probe comes before any ETag check
        continue;
      }
      // In the case without an ETag the expected value is empty, which a request without the
      // header meets.
      EXPECT_EQ(get.header("If-Range"), c.etag);
    }
    manager.close();
  }
}

// The right size is 196707 bytes, and each first answer is wrong in length. In the last case
// 250000 bytes arrive before the reset, so the good answer is shorter and the 53293 bytes beyond
// it must be cut off, or they would stay at the file's end.
TEST_F(FileDownloadManagerTest, SingleStreamCompletesOnlyWithTheWholeFile) {
  struct Case {
    const char* label;
    // Decides how the single stream comes about, and with it whether the engine knows a size to
    // compare the body with.
    bool byPreference;      // single stream asked for (size unknown) or fallen back to (size known)
    const char* action;     // of the first whole-file answer
    std::size_t otherSize;  // > 0: that first answer serves another file of this size
    const char* json;
  } cases[] = {
      {"body cut short but consistent", false, "truncated", 0, "\"bytes\": 100000"},
      {"body longer than the file", false, "headers", 4 * kSegment, ""},
      {"restart after a longer body truncates", true, "reset", 5 * kSegment, "\"bytes\": 250000"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/ss" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, 3 * kSegment + 99);
    if (!c.byPreference) {
      // The range probe is answered with the whole file: the download falls back to one stream.
      cdn_.addRule(CdnRule{path + "probe", path, "ignore", "GET", 1, 1, ""});
    }
    std::string json = c.json;
    if (c.otherSize > 0) {
      const std::string other = root_.path() + "/served" + path + ".other";
      kpstest::writeRandomFile(other, c.otherSize, 77);
      // The separator is added only when the case brings members of its own, as a leading comma
      // would make the JSON invalid.
      json += std::string(json.empty() ? "" : ", ") + "\"source\": \"" + other + "\"";
    }
    // Matches only requests without a Range header and only once, so the probe does not use it up
    // and the second whole-file request gets the real file.
    cdn_.addRule(CdnRule{path, path, c.action, "GET", 1, 0, json});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(path), kSegment, 2);
    req.preferences.isSingleStreamFileDownload = c.byPreference;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    ASSERT_EQ(manager.runThisThread(), kDleSuccess);
    ASSERT_TRUE(waitFor([&] { return ended(manager); }));
    EXPECT_EQ(manager.state(), DownloadState::kComplete);
    EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath(path.substr(1))), data));
    std::size_t wholeFileGets = 0;
    // The probe has a Range header and is not counted, even where it was answered with the whole
    // file.
    for (const auto& get : gets(path)) wholeFileGets += get.header("Range").empty() ? 1 : 0;
    EXPECT_EQ(wholeFileGets, 2u);  // the faulty answer, then the good one
    manager.close();
  }
}

// The resume file claims finished segments while the temporary file is altered behind it. A wrong
// length discards the whole resume; the right length with wrong bytes is caught by the client's
// validation, and only that segment is fetched again.
TEST_F(FileDownloadManagerTest, TamperedResumeNeverCountsBytesThatAreNotThere) {
  enum class Tamper { kTruncateToZero, kCutOneByte, kZeroFinishedSegment };
  struct Case {
    const char* label;
    Tamper tamper;
  } cases[] = {{"temporary file truncated to 0", Tamper::kTruncateToZero},
               {"temporary file one byte short", Tamper::kCutOneByte},
               {"finished segment zeroed", Tamper::kZeroFinishedSegment}};
  const std::size_t size = 10 * kSegment;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = "/t" + std::to_string(n++) + ".bin";
    const std::string data = serve(cdn_, path, size);
    const std::size_t firstRunGets = downloadPartly(path, kSegment, 3);
    const std::string temp = outPath(path.substr(1)) + ".vqldownload";
    const std::string resume = kpstest::readFile(temp + ".vqld");
    ASSERT_FALSE(resume.empty());
    // 10 stands for "none found", one past the last segment index 9.
    std::uint64_t zeroed = 10;
    if (c.tamper == Tamper::kZeroFinishedSegment) {
      for (std::uint64_t i = 0; i < 10 && zeroed == 10; ++i) {
        // Only a slot equal to the full segment size is a finished one; a partly fetched segment
        // would be requested anyway and prove nothing.
        if (slotOf(resume, i) == kSegment) zeroed = i;
      }
      ASSERT_LT(zeroed, 10u);
      // Opening for both input and output keeps the contents and the length. Output alone would
      // truncate the file and turn this into another case.
      std::fstream file(temp, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(static_cast<std::streamoff>(zeroed * kSegment));
      const std::string zeros(kSegment, '\0');
      file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    } else {
      // Leaves 0 or 655359 of the 655360 bytes.
      std::filesystem::resize_file(temp, c.tamper == Tamper::kTruncateToZero ? 0 : size - 1);
    }
    RecordingIntercept intercept;
    ContentCheck check(data, kSegment);
    FileDownloadManager manager;
    watch(manager, intercept);
    // Registered only for the first validation, whose payload is the segment that the class
    // expects.
    manager.addIntercept(static_cast<std::uint32_t>(DleEvent::kValidateSegment), &check);
    ASSERT_EQ(manager.init(request(cdn_.url(path), kSegment, 2)), kDleSuccess);
    ASSERT_NO_FATAL_FAILURE(hfqtest::expectDownloads(manager, outPath(path.substr(1)), data));
    // The refused segment was counted as present at first; the total must not include it twice
    // after it is fetched again.
    EXPECT_EQ(intercept.lastProgress().bytesDownloaded, size);
    const auto all = gets(path);
    std::map<std::string, int> secondRun;
    for (std::size_t i = firstRunGets; i < all.size(); ++i) ++secondRun[all[i].header("Range")];
    if (c.tamper == Tamper::kZeroFinishedSegment) {
      // Only the zeroed segment (and what the first run had not finished) is fetched again.
      EXPECT_EQ(secondRun[rangeOf(zeroed, kSegment, size)], 1);
      // One refusal means that the other kept segments were shown to the client as well and
      // matched.
      EXPECT_EQ(check.refused(), 1);
    } else {
      // A temporary file of the wrong length is no resume: every segment is fetched anew.
      for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(secondRun[rangeOf(i, kSegment, size)], 1);
    }
    manager.close();
  }
}

// A resume with nothing left to fetch creates no download threads. That zero must not stick: the
// next run of the same manager has to use the three threads from the request.
TEST_F(FileDownloadManagerTest, RestartAfterAnAllFinishedResumeUsesThePreferredThreads) {
  const std::size_t size = 6 * kSegment + 500;
  const std::string data = serve(cdn_, "/af.bin", size);
  const std::size_t firstRunGets = downloadPartly("/af.bin", kSegment, 1);
  // Complete what the first run left: the right bytes and every slot finished.
  const std::string temp = outPath("af.bin.vqldownload");
  kpstest::writeFile(temp, data);
  {
    // The inner scope destroys this object before the manager under test opens the same resume
    // file.
    VQLDFileManager resume;
    ASSERT_TRUE(resume.init(temp + ".vqld"));
    for (std::uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(resume.writeSegmentProgress(i, kSegment));
    // The file has 6 full segments and a rest of 500 bytes, so the last slot is finished at 500
    // and not at the segment size.
    ASSERT_TRUE(resume.writeSegmentProgress(6, 500));
  }
  RecordingIntercept intercept;
  ContentCheck check(data, kSegment);
  FileDownloadManager manager;
  watch(manager, intercept);
  manager.addIntercept(static_cast<std::uint32_t>(DleEvent::kValidateSegment), &check);
  ASSERT_EQ(manager.init(request(cdn_.url("/af.bin"), kSegment, 3)), kDleSuccess);
  ASSERT_NO_FATAL_FAILURE(hfqtest::expectDownloads(manager, outPath("af.bin"), data));
  EXPECT_EQ(manager.globalData().activity().size(), 0u);  // no thread: nothing was left to fetch
  // The finished segments still pass the client's validation, and none is refused.
  EXPECT_EQ(check.refused(), 0);
  std::size_t segmentGets = 0;
  for (std::size_t i = firstRunGets; i < gets("/af.bin").size(); ++i) {
    // Adds 1 for each request that is not the two-byte probe, so 0 means that no segment was asked
    // for.
    segmentGets += gets("/af.bin")[i].header("Range") !=
                   "bytes=" + std::to_string(size - 2) + "-" + std::to_string(size - 1);
  }
  EXPECT_EQ(segmentGets, 0u);
  // Started again, the same manager fetches the whole file with the threads the client asked for.
  std::filesystem::remove(outPath("af.bin"));
  ASSERT_EQ(manager.runThisThread(), kDleSuccess);
  EXPECT_EQ(manager.globalData().activity().size(), 3u);  // one entry per download thread
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  EXPECT_EQ(manager.state(), DownloadState::kComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath("af.bin")), data));
  manager.close();
}

// Each case gives the first request something that could linger: a probed size, the single-stream
// choice, or the strict retry settings. The first file is only sized, and the second must then
// behave as it would with a new manager.
TEST_F(FileDownloadManagerTest, ReusedManagerForgetsTheEarlierDownload) {
  struct Case {
    const char* label;
    bool firstSingleStream;
    bool firstNoRetrial;
  } cases[] = {
      {"probed size", false, false},
      {"single stream by preference", true, false},
      {"no retrial and Retry-After maximum", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both names use the same n; it is raised only when the second is built.
    const std::string first = "/u" + std::to_string(n) + "a.bin";
    const std::string second = "/u" + std::to_string(n++) + "b.bin";
    serve(cdn_, first, 3 * kSegment + 5, "\"a\"");
    const std::string data = serve(cdn_, second, 5 * kSegment + 7, "\"b\"");
    // The second file's first segment is answered 503 once: a retry, unless a no-retrial flag of
    // the first request lingers.
    cdn_.addRule(CdnRule{second + "probe", second, "headers", "GET", 1, 1, ""});
    // If the no-retrial flag survived the close, this 503 would end the second download instead of
    // costing one more request.
    cdn_.addRule(CdnRule{second, second, "status", "GET", 1, 1, "\"status\": 503"});
    cdn_.publish();
    RecordingIntercept intercept;
    FileDownloadManager manager;
    watch(manager, intercept);
    DownloadRequest req = request(cdn_.url(first), kSegment, 2);
    req.preferences.isSingleStreamFileDownload = c.firstSingleStream;
    req.preferences.noRetrialOnSpecificHttpErrors = c.firstNoRetrial;
    req.preferences.maxRetryAfterSeconds = c.firstNoRetrial ? 1 : 60;
    ASSERT_EQ(manager.init(req), kDleSuccess);
    std::uint64_t probed = 0;
    // Starts at a value that is neither 0 nor 1, so a call that left it untouched would be noticed
    // in the check for 1.
    std::uint8_t ranged = 9;
    ASSERT_EQ(manager.getFileSize(&probed, &ranged), kDleSuccess);
    EXPECT_EQ(manager.close(), kDleSuccess);
    ASSERT_EQ(manager.init(request(cdn_.url(second), kSegment, 2)), kDleSuccess);
    ASSERT_EQ(manager.getFileSize(&probed, &ranged), kDleSuccess);
    // 327687 bytes, against 196613 for the first file, so a size kept from the first request
    // cannot pass.
    EXPECT_EQ(probed, data.size());
    EXPECT_EQ(ranged, 1);
    ASSERT_NO_FATAL_FAILURE(hfqtest::expectDownloads(manager, outPath(second.substr(1)), data));
    std::size_t rangedGets = 0;
    for (const auto& get : gets(second)) rangedGets += get.header("Range").empty() ? 0 : 1;
    EXPECT_GE(rangedGets, 7u);  // probe, six segments, the retried one
    // The recorder keeps the last text for each event, so this must be the second file's tag.
    EXPECT_EQ(intercept.text(DleEvent::kRemoteSize), std::string(kEtagEventPrefix) + "\"b\"");
    manager.close();
  }
}

TEST_F(FileDownloadManagerTest, ChunkMemoryWaitingForTheDiskStaysBounded) {
  DleTimings timings = hfqtest::fastTimings();
  // Room for two segments, 131072 bytes.
  timings.chunkMemoryLimitBytes = 2 * kSegment;
  setDleTimingsForTesting(timings);
  constexpr std::uint64_t kSegments = 10;
  const std::string data = serve(cdn_, "/mem.bin", kSegments * kSegment);
  cdn_.publish();
  // The download's own parts with four download threads and, at first, no serializer: the disk
  // takes nothing, so every fetched segment has to wait in memory.
  DownloadGlobalData global;
  ASSERT_TRUE(global.init(request(cdn_.url("/mem.bin"), kSegment, 4)));
  ASSERT_TRUE(global.initializeFileDownload());
  ASSERT_TRUE(global.segmentPool().init(kSegments));
  for (std::uint64_t i = 0; i < kSegments; ++i) {
    Segment* segment = nullptr;
    // Stands in for the manager's planning: one pool segment with its offset, length and id, and
    // one download job for each, queued before a thread exists.
    ASSERT_TRUE(global.segmentPool().createAndGetSegmentFromPool(i, &segment));
    segment->set(i * kSegment, kSegment, i);
    ASSERT_TRUE(
        global.createAndAddDownloadingJob(segment, static_cast<std::uint32_t>(i), 0, false));
  }
  // The count that reaches zero once the serializer has written all segments; the test waits for
  // that below.
  global.segmentsLeft.store(kSegments);
  global.resetActivity(4);
  ThreadPool threads(&global);
  ASSERT_TRUE(threads.createThreads(4));
  threads.activateAllThreads();
  const std::string probe =
      "bytes=" + std::to_string(data.size() - 2) + "-" + std::to_string(data.size() - 1);
  // Counts the GETs for segments and leaves out the probe, which would otherwise shift the
  // expected numbers by one.
  const auto segmentGets = [&] {
    std::size_t count = 0;
    for (const auto& get : gets("/mem.bin")) count += get.header("Range") == probe ? 0 : 1;
    return count;
  };
  // Two segments fit under the bound; each of the four threads then fetches one more and waits
  // with it.
  EXPECT_TRUE(waitFor([&] { return segmentGets() >= 6; }));
  // A count that has reached 6 could still rise. The pause gives a thread that stops waiting time
  // to send a seventh request, which the check below would reveal.
  std::this_thread::sleep_for(std::chrono::milliseconds(kStallObservationMs));
  EXPECT_LE(global.bytesInFlight.load(), timings.chunkMemoryLimitBytes);
  // The two queued segments fill the limit, 2 * 65536 = 131072. The other four of the 6 fetched
  // are held by their threads and are not queued yet.
  EXPECT_EQ(global.getJobCount(kSerializerQueue), 2u);
  EXPECT_EQ(segmentGets(), 6u);
  // The disk catches up: everything is written, the memory is given back.
  WorkerThread serializer;
  ASSERT_TRUE(serializer.init(kSerializerQueue, &global));
  ASSERT_TRUE(serializer.run());
  // The serializer is initialised, run and then resumed, and only from here on is the queue
  // emptied and the waiting threads can go on.
  serializer.resume();
  EXPECT_TRUE(waitFor([&] { return global.segmentsLeft.load() == 0; }));
  // Closed only after the last segment is written; the download threads go first, then the
  // serializer that takes their output.
  threads.closeAllThreads();
  serializer.terminate();
  EXPECT_EQ(global.bytesInFlight.load(), 0u);
  // Ten requests for ten segments: waiting for memory did not make a thread fetch its segment
  // twice.
  EXPECT_EQ(segmentGets(), kSegments);
  // Comes before the comparison so that the file is complete on disk when it is read.
  ASSERT_TRUE(global.close());
  // The bytes are still under the temporary name, since no manager is there to finish the
  // download.
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(outPath("mem.bin.vqldownload")), data));
}

TEST_F(FileDownloadManagerTest, RequestsForOtherSchemesOrPortsAreRefused) {
  // Besides the two other schemes, the ports are 0, one above 65535, and one that is 2^64 + 81,
  // which a parser that wraps at 64 bits would take for port 81.
  for (const char* url :
       {"ftp://127.0.0.1/f.bin", "gopher://127.0.0.1:70/f.bin", "http://127.0.0.1:0/f.bin",
        "http://127.0.0.1:70000/f.bin", "http://127.0.0.1:18446744073709551697/f.bin"}) {
    SCOPED_TRACE(url);
    FileDownloadManager manager;
    EXPECT_NE(manager.init(request(url)), kDleSuccess);
    DownloadErrorInfo error;
    manager.getError(&error);
    EXPECT_EQ(error.code, kClientCodeInvalidInput);
    // A refused request must not leave a half-initialised manager that could be started.
    EXPECT_EQ(manager.runThisThread(), kDleNotInitialised);
  }
  EXPECT_TRUE(cdn_.requests().empty());
}

}  // namespace
}  // namespace hfq
