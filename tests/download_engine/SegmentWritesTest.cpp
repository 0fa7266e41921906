// How download threads write and keep their work: each writes its own chunks at their offsets and
// claims them for the resume file only after the write, so a process killed at any moment leaves
// a resume file that never claims a byte the output file does not hold, and the resumed download
// ends byte-exact; and each worker keeps its connection open from one segment to the next (over
// HTTPS too), so a download makes far fewer connections than it has segments.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "download_engine/FileDownloadManager.h"
#include "tests/download_engine/DownloadFixture.h"
#include "tests/support/ChildProcess.h"

namespace hfq {
namespace {

using hfqtest::ended;
using hfqtest::expectDownloads;
using hfqtest::waitFor;
using kpstest::CdnRule;
using kpstest::CdnServer;

constexpr std::uint64_t kSegment = 0x10000;   // 64 KiB, the smallest segment
constexpr std::uint64_t kResumeSlotsAt = 18;  // progress slot i at 18 + 21 * i
constexpr std::uint64_t kResumeSlotBytes = 21;

// Progress claims of a resume file (empty when it cannot be read whole).
std::vector<std::uint64_t> claimsOf(const std::string& path, std::uint64_t slots) {
  const std::string text = kpstest::readFile(path);
  std::vector<std::uint64_t> claims;
  if (text.size() < kResumeSlotsAt + slots * kResumeSlotBytes) return claims;
  for (std::uint64_t i = 0; i < slots; ++i) {
    // A slot never written holds no number: it claims nothing.
    const std::string slot = text.substr(kResumeSlotsAt + kResumeSlotBytes * i, 20);
    std::uint64_t claim = 0;
    for (char c : slot) {
      if (c >= '0' && c <= '9') claim = claim * 10 + static_cast<std::uint64_t>(c - '0');
    }
    claims.push_back(claim);
  }
  return claims;
}

std::uint64_t claimedBytes(const std::vector<std::uint64_t>& claims) {
  std::uint64_t sum = 0;
  for (std::uint64_t claim : claims) sum += claim;
  return sum;
}

class SegmentWritesTest : public hfqtest::DownloadTest {
 protected:
  std::string outPath(const std::string& name) { return root_.path() + "/out/" + name; }
};

TEST_F(SegmentWritesTest, KilledMidDownloadTheResumeFileNeverClaimsUnwrittenBytes) {
  CdnServer cdn(root_.path() + "/cdn");
  ASSERT_TRUE(cdn.start());
  constexpr std::uint64_t kSegments = 48;
  const std::string data = serve(cdn, "/k.bin", kSegments * kSegment);
  // Slow enough that every run is cut off part-way.
  cdn.addRule(
      CdnRule{"slow", "/k.bin", "throttle", "GET", -1, 1, "\"chunk\": 16384, \"delay_ms\": 4"});
  cdn.publish();
  DownloadRequest req = request(cdn.url("/k.bin"), kSegment, 6);
  req.resumeFromDisk = 1;
  const std::string temp = outPath("k.bin.vqldownload");
  const std::string resume = temp + ".vqld";

  constexpr int kKills = 8;
  std::uint64_t before = 0;
  int killed = 0;
  for (int round = 0; round < kKills; ++round) {
    const pid_t child = kpstest::forkChild([&] {
      FileDownloadManager manager;
      if (manager.init(req) != kDleSuccess || manager.runThisThread() != kDleSuccess) return 2;
      waitFor([&] { return ended(manager); });
      return manager.state() == DownloadState::kComplete ? 0 : 3;
    });
    ASSERT_GT(child, 0);
    // Kill it once it has claimed more than the round before (or it ended by itself).
    int status = 0;
    bool exited = false;
    waitFor([&] {
      if (::waitpid(child, &status, WNOHANG) == child) {
        exited = true;
        return true;
      }
      return claimedBytes(claimsOf(resume, kSegments)) > before;
    });
    if (!exited) {
      ::kill(child, SIGKILL);
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ++killed;
    }
    if (exited && !std::filesystem::exists(resume)) break;  // it finished the file
    const std::vector<std::uint64_t> claims = claimsOf(resume, kSegments);
    ASSERT_EQ(claims.size(), kSegments) << "round " << round;
    const std::string written = kpstest::readFile(temp);
    ASSERT_EQ(written.size(), data.size());
    for (std::uint64_t i = 0; i < kSegments; ++i) {
      ASSERT_LE(claims[i], kSegment) << "round " << round << " segment " << i;
      const std::uint64_t at = i * kSegment;
      EXPECT_EQ(std::memcmp(written.data() + at, data.data() + at, claims[i]), 0)
          << "round " << round << ": segment " << i << " claims " << claims[i]
          << " bytes the output file does not hold";
    }
    before = claimedBytes(claims);
  }
  EXPECT_GT(killed, 0);
  // The last run resumes in this process and ends with the served bytes exactly.
  cdn.clearRules();
  cdn.publish();
  FileDownloadManager manager;
  ASSERT_EQ(manager.init(req), kDleSuccess);
  ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, outPath("k.bin"), data));
  manager.close();
  EXPECT_FALSE(std::filesystem::exists(resume));
}

TEST_F(SegmentWritesTest, WorkersKeepTheirConnectionsAcrossSegmentsOverHttps) {
  kpstest::TlsMaterial tls;
  ASSERT_TRUE(tls.make(root_.path() + "/tls"));
  CdnServer cdn(root_.path() + "/cdn");
  constexpr std::uint64_t kSegments = 64;
  constexpr std::uint64_t kThreads = 4;
  const std::string data = serve(cdn, "/s.bin", kSegments * kSegment);
  ASSERT_TRUE(cdn.start(tls.serverCert, tls.serverKey));
  kps::platform::HttpStream::setCaFileForTesting(tls.caFile);
  FileDownloadManager manager;
  DownloadRequest req = request(cdn.url("/s.bin", true), kSegment, kThreads);
  req.allowThreadCountChange = 0;
  ASSERT_EQ(manager.init(req), kDleSuccess);
  ASSERT_NO_FATAL_FAILURE(expectDownloads(manager, outPath("s.bin"), data));
  manager.close();
  kps::platform::HttpStream::setCaFileForTesting("");

  std::set<int> segmentConnections;
  std::size_t segmentGets = 0;
  const std::string probe =
      "bytes=" + std::to_string(data.size() - 2) + "-" + std::to_string(data.size() - 1);
  for (const auto& r : cdn.requests()) {
    if (r.method != "GET" || r.header("Range").empty() || r.header("Range") == probe) continue;
    ++segmentGets;
    segmentConnections.insert(r.peerPort);
  }
  EXPECT_EQ(segmentGets, kSegments);
  // One connection per worker thread (a worker whose connection the server closed makes one
  // more); never one per segment.
  EXPECT_LE(segmentConnections.size(), 2 * kThreads) << segmentGets << " segment requests";
}

}  // namespace
}  // namespace hfq
