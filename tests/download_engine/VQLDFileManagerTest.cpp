// The resume file: exact bytes written, read back, and refused when damaged.

#include "download_engine/VQLDFileManager.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::VQLDFileManager;
using Headers = std::map<std::string, std::string>;

// 64-bit, so sizes built from it have the type the offset and progress functions take; 10 * kMiB
// is the 10485760 used in the headers below.
constexpr std::uint64_t kMiB = 1024 * 1024;

class VQLDFileManagerTest : public hfqtest::DleTest {
 protected:
  std::string resumePath() const { return root_.path() + "/pkg.zip.vqldownload.vqld"; }
  // A fresh, empty resume file opened by `manager`.
  void makeFresh(VQLDFileManager& manager) {
    // The file is created first because init() opens an existing file and fails on a missing one.
    // It starts without a signature, so tests that need one write it themselves.
    kpstest::writeFile(resumePath(), "");
    ASSERT_TRUE(manager.init(resumePath()));
  }
  // The sizes describe 10485760 / 2097152 = 5 segments. A std::map keeps its keys sorted, which
  // fixes the order of the entries in the file, and the mixed case in NO_Of_BYTES_TO_DOWNLOAD is
  // part of the expected bytes. The ETag keeps its own quotes.
  static Headers downloadHeaders() {
    return {{"DOWNLOAD_START_ADDRESS", "0"}, {"ETAG", "\"abc-123\""},
            {"FILE_SIZE", "10485760"},       {"NO_Of_BYTES_TO_DOWNLOAD", "10485760"},
            {"SEGMENT_SIZE", "2097152"},     {"SERVER_PATH", "https://cdn.example/dir/pkg.zip"}};
  }
};

TEST_F(VQLDFileManagerTest, OffsetsOfSlotsAndHeaders) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t segment;
    std::uint64_t headerOffset;
  };
  static const Case kCases[] = {
      {10 * kMiB, 2 * kMiB, 144}, {5 * kMiB, 2 * kMiB, 81}, {kMiB, 2 * kMiB, 39}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bytes);
    // The headers follow n + 1 slots, where n is the rounded-down quotient. For 5 MiB in 2 MiB
    // segments n is 2, so the offset is 18 + 21 * 3 = 81; the extra slot holds the partial last
    // segment. With 1 MiB n is 0 and one slot remains: 18 + 21 = 39.
    EXPECT_EQ(hfq::resumeHeaderOffset(c.bytes / c.segment), c.headerOffset);
  }
  // Slot 0 starts directly after the 18 signature characters, on the byte where the signature's
  // newline was written; each further slot is 21 bytes on.
  static const std::uint64_t kSlots[] = {18, 39, 60, 81, 102, 123};
  for (std::uint64_t i = 0; i < std::size(kSlots); ++i)
    EXPECT_EQ(hfq::resumeSlotOffset(i), kSlots[i]);
}

TEST_F(VQLDFileManagerTest, WritesExactBytes) {
  // 10 MiB in 2 MiB segments: n = 5, slots 0..5, header at 144; slot 5 stays unwritten.
  VQLDFileManager manager;
  makeFresh(manager);
  ASSERT_TRUE(manager.writeVQLDMetaInfoString());
  // Writing at offset 144 while the slots are still missing leaves a gap that reads as zero bytes,
  // which is why unwritten slots appear as zeros in the expected content.
  ASSERT_TRUE(manager.writeHeaders(downloadHeaders(), 5));
  // A slot is the number right-aligned in 20 characters plus a newline: 16 blanks and 1234 here,
  // 13 blanks and 2097152 for slot 4.
  ASSERT_TRUE(manager.writeSegmentProgress(0, 1234));
  ASSERT_TRUE(manager.writeSegmentProgress(4, 2 * kMiB));
  manager.close();

  const std::string bytes = kpstest::readFile(resumePath());
  const std::string header =
      "<headers>@START@DOWNLOAD_START_ADDRESS{|}0@END@@START@ETAG{|}\"abc-123\"@END@"
      "@START@FILE_SIZE{|}10485760@END@@START@NO_Of_BYTES_TO_DOWNLOAD{|}10485760@END@"
      "@START@SEGMENT_SIZE{|}2097152@END@@START@SERVER_PATH{|}https://cdn.example/dir/pkg.zip"
      "@END@</headers>";
  std::string expected = "Velmo_Download_001";
  expected += std::string(16, ' ') + "1234\n";  // slot 0 replaced the signature's newline
  // Built with a count because a string literal holding zero bytes would be cut at the first one.
  // The parts before the headers add up to 18 + 21 + 63 + 21 + 21 = 144.
  expected += std::string(21 * 3, '\0');        // slots 1..3 never written
  expected += std::string(13, ' ') + "2097152\n";
  expected += std::string(21, '\0');  // slot 5
  expected += header;
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_EQ(bytes, expected);
  // Checks the header position directly, apart from how the expected string was put together.
  EXPECT_EQ(bytes.substr(144, 9), "<headers>");
}

TEST_F(VQLDFileManagerTest, ReadsBackSlotsAndHeaders) {
  {
    // The inner scope ends the writer before the reader opens the file, so the values checked
    // below come from the file and not from the writer's memory.
    VQLDFileManager writer;
    makeFresh(writer);
    ASSERT_TRUE(writer.writeVQLDMetaInfoString());
    // With n = 2 the headers start at 81, exactly where slot 2 ends (60 + 21), so the slot writes
    // that follow do not touch them.
    ASSERT_TRUE(writer.writeHeaders(downloadHeaders(), 2));
    ASSERT_TRUE(writer.writeSegmentProgress(1, 77));
    ASSERT_TRUE(writer.writeSegmentProgress(2, 1048576));
    // The fixed width matters here: 5 with its padding overwrites both digits of the earlier 77.
    ASSERT_TRUE(writer.writeSegmentProgress(1, 5));  // a later write replaces the slot
  }
  VQLDFileManager reader;
  ASSERT_TRUE(reader.init(resumePath()));
  EXPECT_TRUE(reader.validateSignature());
  // Slot 0 was never written. It holds the signature's newline and zero bytes, and reads as 0.
  static const std::uint64_t kExpected[] = {0, 5, 1048576};
  for (std::uint64_t i = 0; i < std::size(kExpected); ++i) {
    SCOPED_TRACE(i);
    // Starts at a value no slot holds, so a read that succeeds without storing its result is
    // noticed.
    std::uint64_t bytes = 99;
    ASSERT_TRUE(reader.readSegmentProgress(i, &bytes));
    EXPECT_EQ(bytes, kExpected[i]);
  }
  Headers headers;
  ASSERT_TRUE(reader.readHeaders(&headers));
  EXPECT_EQ(headers, downloadHeaders());
}

// Slots written from several threads at once each hold their own number.
TEST_F(VQLDFileManagerTest, ConcurrentSlotWritesStayWhole) {
  VQLDFileManager manager;
  makeFresh(manager);
  ASSERT_TRUE(manager.writeVQLDMetaInfoString());
  constexpr int kThreads = 4;
  constexpr std::uint64_t kSlotsPerThread = 64;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is captured by value because the loop changes it while earlier threads run;
    // the manager is shared by reference on purpose.
    threads.emplace_back([&, t]() {
      for (int round = 1; round <= kRounds; ++round) {
        for (std::uint64_t i = 0; i < kSlotsPerThread; ++i) {
          // Slots are dealt out in turn: thread 1 writes 1, 5, 9 and so on up to 253. Each slot
          // has a single writer, so its final value is known, while neighbouring slots belong to
          // different threads and a write that strays over its edge would damage another thread's
          // number.
          const std::uint64_t slot = i * kThreads + static_cast<std::uint64_t>(t);
          if (!manager.writeSegmentProgress(slot,
                                            slot * 1000003 + static_cast<std::uint64_t>(round))) {
            // Failures are counted in the threads and asserted once by the main thread after the
            // joins.
            ++failures;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  for (std::uint64_t slot = 0; slot < kThreads * kSlotsPerThread; ++slot) {
    std::uint64_t bytes = 0;
    ASSERT_TRUE(manager.readSegmentProgress(slot, &bytes));
    // What remains is the last round's number, for slot 5 that is 5 * 1000003 + 20 = 5000035.
    // Since the slot number is part of the value, data that landed in the wrong slot shows up.
    EXPECT_EQ(bytes, slot * 1000003 + kRounds) << slot;
  }
}

TEST_F(VQLDFileManagerTest, SignatureCheck) {
  struct Case {
    const char* label;
    std::string content;
    bool valid;
  };
  // Only the first 18 characters decide. The byte after them may be a newline or a blank, because
  // writing slot 0 replaces the newline. The garbage row is longer than 18 bytes, so it is refused
  // for its content and not its length.
  const Case kCases[] = {
      {"signature and newline", "Velmo_Download_001\n", true},
      {"signature and slot blanks", "Velmo_Download_001" + std::string(16, ' ') + "1234\n", true},
      {"other version", "Velmo_Download_002\n", false},
      {"short file", "Velmo_Down", false},
      {"empty file", "", false},
      {"garbage", "<headers></headers>xxxxxxx", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    kpstest::writeFile(resumePath(), c.content);
    VQLDFileManager manager;
    // Opening succeeds whatever the file holds, even nothing; checking the signature is a separate
    // step for the caller.
    ASSERT_TRUE(manager.init(resumePath()));
    EXPECT_EQ(manager.validateSignature(), c.valid);
  }
}

TEST_F(VQLDFileManagerTest, DamagedSlotsReadAsNothing) {
  struct Case {
    const char* label;
    std::string slot;
    std::uint64_t expected;
  };
  // Reading stops at the first character that is not a digit, so "12ab" gives 12. Twenty nines
  // exceed the largest 64-bit value, 18446744073709551615, and give 0, not a clamped number.
  const Case kCases[] = {
      {"zero bytes", std::string(21, '\0'), 0},
      {"no number", std::string(20, ' ') + "\n", 0},
      {"letters", std::string(18, ' ') + "ab\n", 0},
      {"trailing letters", std::string(16, ' ') + "12ab\n", 12},
      {"past the end of the file", "", 0},
      {"beyond 64 bits", "99999999999999999999\n", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    kpstest::writeFile(resumePath(), "Velmo_Download_001" + c.slot);
    VQLDFileManager manager;
    ASSERT_TRUE(manager.init(resumePath()));
    std::uint64_t bytes = 99;
    // A damaged or missing slot is not an error: the read returns true and reports the progress it
    // could make out, often 0.
    ASSERT_TRUE(manager.readSegmentProgress(0, &bytes));
    EXPECT_EQ(bytes, c.expected);
  }
}

TEST_F(VQLDFileManagerTest, ParsesHeaderBlocks) {
  struct Case {
    const char* label;
    std::string text;
    // False only when the outer tags are missing or reversed. Damaged entries inside a proper
    // block still give true, with fewer headers.
    bool ok;
    Headers headers;
  };
  // An entry's value ends at the first end marker and its key at the first separator, so "x{|}y"
  // survives as a value but "a@END@b" is cut to "a". An entry without a separator is skipped and
  // parsing goes on with the next, whereas an end marker ahead of the next start marker ends
  // parsing.
  const Case kCases[] = {
      {"two entries",
       "<headers>@START@A{|}1@END@@START@B{|}2@END@</headers>",
       true,
       {{"A", "1"}, {"B", "2"}}},
      {"no closing tag", "<headers>@START@A{|}1@END@", false, {}},
      {"no opening tag", "@START@A{|}1@END@</headers>", false, {}},
      {"reversed tags", "</headers><headers>", false, {}},
      {"empty block", "<headers></headers>", true, {}},
      {"entry without separator",
       "<headers>@START@A1@END@@START@B{|}2@END@</headers>",
       true,
       {{"B", "2"}}},
      {"later key wins",
       "<headers>@START@A{|}1@END@@START@A{|}2@END@</headers>",
       true,
       {{"A", "2"}}},
      {"value with separator", "<headers>@START@A{|}x{|}y@END@</headers>", true, {{"A", "x{|}y"}}},
      {"etag with end marker is cut",
       "<headers>@START@ETAG{|}a@END@b@END@</headers>",
       true,
       {{"ETAG", "a"}}},
      {"reversed entry markers stop", "<headers>@END@@START@A{|}1@END@</headers>", true, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    Headers headers;
    EXPECT_EQ(hfq::parseHeaderText(c.text, &headers), c.ok);
    // Checked for refused texts too: the one without a closing tag contains a complete entry, yet
    // nothing of it may be stored.
    EXPECT_EQ(headers, c.headers);
  }
}

TEST_F(VQLDFileManagerTest, RoundTripOfBuiltText) {
  const Headers headers = downloadHeaders();
  Headers parsed;
  // Building and parsing are inverse here because none of these values contains a marker; the next
  // test has one that does.
  ASSERT_TRUE(hfq::parseHeaderText(hfq::buildHeaderText(headers), &parsed));
  EXPECT_EQ(parsed, headers);
}

// A header that no longer matches: the file reads back with the changed value, so a caller's
// comparison refuses it; an ETag holding the end marker never reads back equal.
TEST_F(VQLDFileManagerTest, ChangedOrDamagedHeadersDoNotMatch) {
  Headers withMarker = downloadHeaders();
  withMarker["ETAG"] = "\"x@END@y\"";
  {
    VQLDFileManager writer;
    makeFresh(writer);
    ASSERT_TRUE(writer.writeVQLDMetaInfoString());
    ASSERT_TRUE(writer.writeHeaders(withMarker, 5));
  }
  VQLDFileManager reader;
  ASSERT_TRUE(reader.init(resumePath()));
  Headers read;
  ASSERT_TRUE(reader.readHeaders(&read));
  EXPECT_NE(read, withMarker);
  // The value is cut at the marker inside it, leaving the opening quote and the x.
  EXPECT_EQ(read["ETAG"], "\"x");

  // Cut before "</headers>": malformed.
  reader.close();
  std::string bytes = kpstest::readFile(resumePath());
  // The header block is the last thing in the file, so dropping 3 bytes turns the closing tag into
  // "</heade" and the block no longer ends.
  bytes.resize(bytes.size() - 3);
  kpstest::writeFile(resumePath(), bytes);
  // The same manager can be opened again after close().
  ASSERT_TRUE(reader.init(resumePath()));
  Headers none;
  EXPECT_FALSE(reader.readHeaders(&none));
}

TEST_F(VQLDFileManagerTest, LifecycleOperations) {
  VQLDFileManager manager;
  // Nothing works before init; a missing file cannot be opened.
  std::uint64_t bytes = 0;
  EXPECT_FALSE(manager.writeVQLDMetaInfoString());
  EXPECT_FALSE(manager.writeSegmentProgress(0, 1));
  EXPECT_FALSE(manager.readSegmentProgress(0, &bytes));
  EXPECT_FALSE(manager.validateSignature());
  EXPECT_FALSE(manager.writeHeaders(downloadHeaders(), 1));
  hfq::DleTimings fast;
  // Opening a missing file is retried, so a 1 ms pause keeps the expected failure quick.
  fast.fileOpenRetryMs = 1;
  hfq::setDleTimingsForTesting(fast);
  EXPECT_FALSE(manager.init(resumePath()));
  EXPECT_EQ(manager.lastError().type, hfq::DleErrorType::kFileSystem);

  // reset: deletes, creates empty, opens; progress slots work, there is no signature.
  kpstest::writeFile(resumePath(), "Velmo_Download_001\nold content");
  // reset() takes no path: it works on the one given to the init() call that failed above.
  ASSERT_TRUE(manager.reset());
  EXPECT_TRUE(manager.isOpen());
  ASSERT_TRUE(manager.writeSegmentProgress(1, 42));
  ASSERT_TRUE(manager.readSegmentProgress(1, &bytes));
  EXPECT_EQ(bytes, 42u);
  // The old signature went with the old content, and the slot write left the first 18 bytes as
  // zeros.
  EXPECT_FALSE(manager.validateSignature());
  // Slot 1 covers bytes 39 to 59, so the file is 60 bytes long.
  EXPECT_EQ(kpstest::readFile(resumePath()).size(), hfq::resumeSlotOffset(2));  // slot 1 ends it

  // deleteFile: closes and removes; a second delete of the missing file succeeds.
  ASSERT_TRUE(manager.deleteFile());
  EXPECT_FALSE(manager.isOpen());
  EXPECT_FALSE(std::ifstream(resumePath()).good());
  // A missing file counts as deleted, so clean-up can be repeated without checking first.
  EXPECT_TRUE(manager.deleteFile());
}

}  // namespace
