// The file writer (positioned reads and writes from many threads) and the engine's file-system
// utilities, on real files in the test root.

#include "download_engine/FileHandler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/DleFileUtils.h"
#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::FileHandler;
using hfq::JobErrorRecord;
namespace fs = std::filesystem;

// Exercises one handler's positioned reads and writes, then the path-based file utilities, against
// real files beneath the fixture's root. A typical test prepares a file by another route, acts
// through the code under test, and compares the return value, the reported error number and the
// bytes found on disk. Output variables often start at a value no case expects, so a call that
// stores nothing is told apart from one that stores zero. The handler must be opened before use,
// and one open handler is shared by eight threads without a lock in the test.
class FileHandlerTest : public hfqtest::DleTest {
 protected:
  void SetUp() override {
    DleTest::SetUp();
    // Only the open retry delay is changed, the other timings keep their defaults. One millisecond
    // keeps tests short where an open has to fail.
    hfq::DleTimings fast;
    fast.fileOpenRetryMs = 1;
    hfq::setDleTimingsForTesting(fast);
  }
  std::string path(const std::string& name) const { return root_.path() + "/" + name; }
};

// Chunks of one file written by several threads through one handler land exactly.
TEST_F(FileHandlerTest, ConcurrentWritesLandExact) {
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  // Bytes, cuts and shuffle all come from this one seed, so putting a printed seed in place of the
  // random one replays a failed run.
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // The extra 17 bytes keep the file from ending on a page or block boundary.
  constexpr std::size_t kFileBytes = 3 * 1024 * 1024 + 17;
  std::string expected(kFileBytes, '\0');
  for (char& c : expected) c = static_cast<char>(random());
  // Cut into chunks of random sizes, dealt out to the threads.
  struct Chunk {
    std::size_t offset;
    std::size_t length;
  };
  std::vector<Chunk> chunks;
  for (std::size_t offset = 0; offset < kFileBytes;) {
    // The draw gives 1 to 70000, never 0, so the loop always advances. The minimum trims the last
    // chunk: with 100 bytes left and a draw of 500 the length is 100, and the chunks cover the
    // file exactly, with no gap or overlap.
    const std::size_t length = std::min<std::size_t>(1 + random() % 70000, kFileBytes - offset);
    chunks.push_back({offset, length});
    offset += length;
  }
  // After the shuffle, neighbours in the list are seldom neighbours in the file, so writes arrive
  // far out of order.
  std::shuffle(chunks.begin(), chunks.end(), random);

  const std::string target = path("out.vqldownload");
  std::uint64_t err = 0;
  ASSERT_TRUE(hfq::util_CreateFile(target, &err));
  // The file gets its final length first, so every chunk falls inside it whichever thread writes
  // first.
  ASSERT_TRUE(hfq::util_TruncateFile(target, &err, kFileBytes));
  FileHandler handler;
  ASSERT_TRUE(handler.open(target));
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads are already
    // running.
    threads.emplace_back([&, t]() {
      // Thread 0 takes chunks 0, 8, 16 and so on, thread 1 takes 1, 9, 17. Each chunk belongs to
      // exactly one thread, so the list needs no lock.
      for (std::size_t i = static_cast<std::size_t>(t); i < chunks.size(); i += kThreads) {
        const Chunk& chunk = chunks[i];
        if (!handler.writeAt(chunk.offset, expected.data() + chunk.offset,
                             static_cast<std::uint32_t>(chunk.length))) {
          ++failures;
        }
      }
    });
  }
  // All writers must be done before the count is read and the handler closed.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(handler.close());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 3 MB each.
  EXPECT_TRUE(kpstest::readFile(target) == expected) << "file content differs";

  // Read back through the handler too, concurrently.
  ASSERT_TRUE(handler.open(target));
  // The joined threads are still elements of the vector. Left there, the second join loop would
  // join them again, which throws.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      std::vector<char> buffer;
      for (std::size_t i = static_cast<std::size_t>(t); i < chunks.size(); i += kThreads) {
        const Chunk& chunk = chunks[i];
        // Zeroing the buffer keeps bytes of the previous chunk from passing as freshly read ones.
        buffer.assign(chunk.length, 0);
        std::uint32_t got = 0;
        if (!handler.readAt(chunk.offset, buffer.data(), static_cast<std::uint32_t>(chunk.length),
                            &got) ||
            got != chunk.length ||
            std::string(buffer.data(), got) != expected.substr(chunk.offset, chunk.length)) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(FileHandlerTest, ReadsAtTheEndAndToTheEnd) {
  kpstest::writeFile(path("f"), "0123456789");
  FileHandler handler;
  ASSERT_TRUE(handler.open(path("f")));
  struct Case {
    std::uint64_t offset;
    std::uint32_t length;
    const char* expected;
  };
  // Reaching the end is no error: 10 bytes asked for at offset 8 of a 10-byte file succeed with a
  // count of 2, and a read at or past the end succeeds with 0. Callers have to look at the count,
  // not just the result.
  static const Case kCases[] = {{0, 4, "0123"}, {8, 10, "89"}, {10, 4, ""}, {50, 4, ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.offset);
    char buffer[16] = {};
    std::uint32_t got = 99;
    ASSERT_TRUE(handler.readAt(c.offset, buffer, c.length, &got));
    EXPECT_EQ(std::string(buffer, got), c.expected);
  }
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t length = 0;
  // Starting at offset 3 leaves 10 - 3 = 7 bytes. The reported length leaves out the closing zero
  // byte, which the string conversion below relies on.
  ASSERT_TRUE(handler.readToEnd(&data, &length, 3));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get())), "3456789");  // ends in a zero byte
}

TEST_F(FileHandlerTest, UnopenedAndUnopenableHandlers) {
  FileHandler handler;
  char byte = 'x';
  EXPECT_FALSE(handler.writeAt(0, &byte, 1));
  EXPECT_FALSE(handler.readAt(0, &byte, 1));
  // A failed size query must leave the caller's variable alone, hence the check for 7 afterwards.
  std::uint64_t length = 7;
  EXPECT_FALSE(handler.truncate(0));
  EXPECT_FALSE(handler.sync());
  EXPECT_FALSE(handler.size(&length));
  EXPECT_EQ(length, 7u);
  EXPECT_FALSE(handler.isOpen());
  EXPECT_FALSE(handler.open(path("missing/file")));
  JobErrorRecord record;
  handler.getError(&record);
  EXPECT_EQ(record.type, hfq::DleErrorType::kFileSystem);
  EXPECT_EQ(record.code, hfq::kDiskOtherCode);
  EXPECT_FALSE(record.message.empty());
}

TEST_F(FileHandlerTest, TruncateSyncAndSizeOfAnOpenFile) {
  kpstest::writeFile(path("f"), "0123456789");
  FileHandler handler;
  ASSERT_TRUE(handler.open(path("f")));
  std::uint64_t length = 0;
  ASSERT_TRUE(handler.size(&length));
  EXPECT_EQ(length, 10u);
  ASSERT_TRUE(handler.truncate(4));
  ASSERT_TRUE(handler.size(&length));
  EXPECT_EQ(length, 4u);
  const char more[] = "xy";
  // The file is 4 bytes long here, so writing at 6 leaves a gap. Bytes 4 and 5 read as zeros and
  // the length becomes 8.
  ASSERT_TRUE(handler.writeAt(6, more, 2));
  EXPECT_TRUE(handler.sync());
  handler.close();
  // The explicit 8 is needed because a string built from the bare literal would stop at the first
  // zero byte.
  EXPECT_EQ(kpstest::readFile(path("f")), std::string("0123\0\0xy", 8));
}

TEST_F(FileHandlerTest, NumberTexts) {
  struct Case {
    const char* text;
    std::uint64_t parsed;   // util_ParseDecimal over the whole text
    std::uint64_t leading;  // util_StringToInteger
  };
  // The largest 64-bit value must still parse. One more would wrap to 0, which looks like a
  // failure anyway, but two more would wrap to 1, so that row is the one that exposes wrapping.
  static const Case kCases[] = {
      {"123", 123, 123},
      {"12a", 0, 12},
      {"-1", 0, 0},
      {"", 0, 0},
      {"007", 7, 7},
      {"12ab", 0, 12},
      {"18446744073709551615", 18446744073709551615ull, 18446744073709551615ull},
      // Overflow is a parse failure, never a wrapped value.
      {"18446744073709551616", 0, 0},
      {"18446744073709551617", 0, 0},
      {"99999999999999999999ab", 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string text = c.text;
    // No row expects 99, so a failed parse has to store 0 rather than leave the variable as it
    // was.
    std::uint64_t value = 99;
    hfq::util_ParseDecimal(text, text.size(), &value);
    EXPECT_EQ(value, c.parsed);
    hfq::util_StringToInteger(text, &value);
    EXPECT_EQ(value, c.leading);
  }
  std::string out;
  EXPECT_TRUE(hfq::util_ULongLongToString(18446744073709551615ull, &out));
  EXPECT_EQ(out, "18446744073709551615");
}

TEST_F(FileHandlerTest, DeleteAndRename) {
  std::uint64_t err = 0;
  // A file that is already gone counts as deleted.
  EXPECT_TRUE(hfq::deleteFile(path("none").c_str(), &err));
  EXPECT_FALSE(hfq::deleteFile(nullptr, &err));
  // The error variable is unsigned, so the negative code is cast back before comparing.
  EXPECT_EQ(static_cast<std::int64_t>(err), -80);

  kpstest::writeFile(path("a"), "A");
  kpstest::writeFile(path("b"), "B");
  err = 0;
  // The destination comes first and the source second: this tries to move "a" onto the existing
  // "b".
  EXPECT_FALSE(hfq::renameFile(path("b").c_str(), path("a").c_str(), &err));
  EXPECT_EQ(err, static_cast<std::uint64_t>(EEXIST));
  EXPECT_EQ(kpstest::readFile(path("b")), "B");  // never replaced
  EXPECT_EQ(kpstest::readFile(path("a")), "A");
  EXPECT_TRUE(hfq::renameFile(path("c").c_str(), path("a").c_str(), &err));
  EXPECT_EQ(kpstest::readFile(path("c")), "A");
  EXPECT_FALSE(fs::exists(path("a")));
  EXPECT_FALSE(hfq::renameFile(nullptr, path("c").c_str(), &err));
  EXPECT_TRUE(hfq::deleteFile(path("c").c_str(), &err));
  EXPECT_FALSE(fs::exists(path("c")));
}

TEST_F(FileHandlerTest, CreateAndTruncate) {
  std::uint64_t err = 0;
  kpstest::writeFile(path("f"), "old content");
  // Creating over an existing file succeeds and empties it.
  ASSERT_TRUE(hfq::util_CreateFile(path("f"), &err));
  EXPECT_EQ(fs::file_size(path("f")), 0u);
  struct Case {
    std::uint64_t length;
  };
  // Each row resizes what the previous one left: 0 to 4096, down to 10, down to 0, up to 100000.
  static const Case kCases[] = {{4096}, {10}, {0}, {100000}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    ASSERT_TRUE(hfq::util_TruncateFile(path("f"), &err, c.length));
    EXPECT_EQ(fs::file_size(path("f")), c.length);
  }
  EXPECT_EQ(kpstest::readFile(path("f")), std::string(100000, '\0'));
  // A missing file: nothing to resize, the following open reports it.
  EXPECT_TRUE(hfq::util_TruncateFile(path("none"), &err, 10));
  EXPECT_FALSE(fs::exists(path("none")));
  // Below a regular file nothing can be created (ENOTDIR, also as root).
  err = 0;
  EXPECT_FALSE(hfq::util_CreateFile(path("f/inside"), &err));
  EXPECT_EQ(err, static_cast<std::uint64_t>(ENOTDIR));
}

TEST_F(FileHandlerTest, AtomicWholeFileWrite) {
  kpstest::makeFolders(path("out"));
  ASSERT_TRUE(hfq::util_WriteDataToFile(path("out/whole"), "first"));
  ASSERT_TRUE(hfq::util_WriteDataToFile(path("out/whole"), "second version"));
  EXPECT_EQ(kpstest::readFile(path("out/whole")), "second version");
  // Missing parent folders are not created, unlike in util_CreateDirectory.
  EXPECT_FALSE(hfq::util_WriteDataToFile(path("no/such/folder/file"), "x"));
  EXPECT_FALSE(hfq::util_WriteDataToFile("", "x"));
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  // The iterator skips the dot entries but lists hidden files, so a leftover temporary file would
  // raise the count to 2.
  for (const auto& entry : fs::directory_iterator(path("out"))) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(FileHandlerTest, FoldersAndExistence) {
  std::uint64_t err = 0;
  const std::string nested = path("a/b/c");
  EXPECT_FALSE(hfq::util_DirectoryExists(nested));
  // Neither "a" nor "a/b" exists yet, so the missing parents have to be made as well.
  ASSERT_TRUE(hfq::util_CreateDirectory(nested, &err));
  EXPECT_TRUE(hfq::util_DirectoryExists(nested));
  EXPECT_TRUE(hfq::util_CreateDirectory(nested, &err));  // existing is fine
  kpstest::writeFile(path("a/b/c/file"), "x");
  EXPECT_TRUE(hfq::util_FileExists(path("a/b/c/file")));
  // A true answer therefore only proves that something exists at the path, not that it is a
  // folder.
  EXPECT_TRUE(hfq::util_DirectoryExists(path("a/b/c/file")));  // a file counts
  EXPECT_FALSE(hfq::util_FileExists(path("a/none")));
  EXPECT_FALSE(hfq::util_CreateDirectory(path("a/b/c/file/sub"), &err));
  EXPECT_EQ(err, static_cast<std::uint64_t>(ENOTDIR));
}

// Removing a folder never follows a link out of it.
TEST_F(FileHandlerTest, RemoveDirectoryKeepsLinkTargets) {
  kpstest::writeFile(path("outside/keep.txt"), "keep");
  kpstest::writeFile(path("download/part.bin"), "part");
  // The link sits inside the folder to be removed and points to its sibling. A removal that walked
  // through it would delete keep.txt.
  fs::create_directory_symlink(path("outside"), path("download/link"));
  std::uint64_t err = 0;
  ASSERT_TRUE(hfq::util_RemoveDirectory(path("download"), &err));
  EXPECT_FALSE(fs::exists(path("download")));
  EXPECT_EQ(kpstest::readFile(path("outside/keep.txt")), "keep");
}

TEST_F(FileHandlerTest, AvailableDiskSpace) {
  struct Case {
    const char* freeBytes;
    std::uint64_t needed;
    bool enough;
  };
  // Free space must exceed the need: 100 for 100 is refused, 101 passes. In the last row
  // 5000000000 does not fit in 32 bits. Cut down it would be 705032704, below the need, and the
  // check would fail.
  static const Case kCases[] = {{"1", 0, true},
                                {"0", 0, false},
                                {"100", 100, false},
                                {"101", 100, true},
                                {"5000000000", 4000000000, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.freeBytes << " free, " << c.needed << " needed");
    ::setenv("KPS_FREE_BYTES", c.freeBytes, 1);
    // The output is set to 0 whether or not the space suffices, so only the return value carries
    // the answer.
    std::uint64_t out = 7;
    EXPECT_EQ(hfq::util_CheckAvailableDiskSpace(root_.path(), c.needed, &out), c.enough);
    EXPECT_EQ(out, 0u);
  }
  ::unsetenv("KPS_FREE_BYTES");
  std::uint64_t out = 7;
  // The check also has to succeed for a folder that does not exist yet.
  EXPECT_TRUE(hfq::util_CheckAvailableDiskSpace(path("not/made/yet"), 0, &out));
}

TEST_F(FileHandlerTest, HomeFolders) {
  std::string home;
  ASSERT_TRUE(hfq::util_GetConsoleUserHomeFolder(&home));
  EXPECT_EQ(home, root_.path() + "/Users/" + root_.userName());
  ASSERT_TRUE(hfq::util_GetHomeFolder(&home));
  EXPECT_EQ(home, root_.path() + "/Users/" + root_.userName());
  // The lookup changes no user id of the process.
  EXPECT_EQ(::geteuid(), ::getuid());
}

}  // namespace
