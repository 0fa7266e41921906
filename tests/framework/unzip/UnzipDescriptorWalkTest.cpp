// Extraction below one held destination descriptor: folders swapped for links between and during
// entries, FIFOs at entries' names, single faults injected at every file operation, and large and
// many entries through the archive's read windows and the inflating path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framework/unzip/UnzipHandler.h"
#include "framework/unzip/UnzipTimings.h"
#include "platform/Env.h"
#include "platform/UniqueFd.h"
#include "tests/support/FaultyEnv.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"
#include "tests/support/ZipBuilder.h"

namespace {

using kps::platform::UniqueFd;
using kpstest::EnvCall;
using kpstest::FaultyEnv;
using kpstest::RecordingLogger;
using kpstest::ZipBuilder;
using ruxe::UnzipHandler;

// Regular files below folder (relative path -> content); links and other items as "<kind>".
void collect(const std::string& folder, const std::string& prefix,
             std::map<std::string, std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = folder + "/" + name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      collect(path, prefix + name + "/", out);
    } else if (S_ISREG(info.st_mode)) {
      out[prefix + name] = kpstest::readFile(path);
    } else {
      out[prefix + name] = S_ISLNK(info.st_mode) ? "<link>" : "<other>";
    }
  }
  ::closedir(dir);
}

std::map<std::string, std::string> contents(const std::string& folder) {
  std::map<std::string, std::string> out;
  collect(folder, "", out);
  return out;
}

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

std::string text(std::size_t size, unsigned seed) {
  static const char* const kWords[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon\n"};
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) out += kWords[random() % 5];
  out.resize(size);
  return out;
}

class UnzipDescriptorWalkTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    ruxe::UnzipTimings fast;
    fast.createAttempts = 3;
    fast.retryPauseMs = 0;
    ruxe::setUnzipTimingsForTesting(fast);
    kpstest::makeFolders(root_ / "/work");
    kpstest::makeFolders(outside_);
    handler_.setLogger(&logger_);
  }
  void TearDown() override { ruxe::setUnzipTimingsForTesting(ruxe::UnzipTimings()); }

  bool extract(const ZipBuilder& zip, const std::string& dest) {
    EXPECT_TRUE(zip.write(zip_));
    return handler_.extract(zip_.c_str(), dest.c_str(), false, -1);
  }

  const std::string zip_ = root_ / "/work/package.zip";
  const std::string dest_ = root_ / "/work/dest";
  const std::string outside_ = root_ / "/work/outside";
  RecordingLogger logger_;
  UnzipHandler handler_;
};

// The folder of the next entry is moved out of the destination and a link to a folder outside put
// in its place, just before that entry's file is opened: the entry must not land outside, neither
// through the link nor in the moved folder.
TEST_F(UnzipDescriptorWalkTest, AFolderSwappedForALinkBetweenEntriesLeadsNowhereOutside) {
  struct Case {
    const char* label;
    std::string swapped;  // below dest, replaced by a link to outside_
    std::string victim;   // the entry opened right after the swap
  };
  const Case cases[] = {
      {"the entry's own folder", "a", "a/second.txt"},
      {"a folder further up", "a", "a/b/c/second.txt"},
      {"a folder in the middle", "a/b", "a/b/c/second.txt"},
  };
  int index = 0;
  for (const bool kernel : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "openat2: " : "walk: ") + c.label);
      kps::platform::setKernelResolveForTesting(kernel);
      const std::string dest = dest_ + std::to_string(index);
      const std::string moved = root_ / ("/work/moved" + std::to_string(index++));
      ZipBuilder zip;
      const std::string folder = c.victim.substr(0, c.victim.rfind('/'));
      zip.file(folder + "/first.txt", "first").file(c.victim, "second").file("z/last.txt", "last");
      FaultyEnv env;
      bool swapped = false;
      env.beforeCall = [&](EnvCall kind, const std::string& path) {
        if (swapped || kind != EnvCall::kOpenBeneath || path != c.victim) return;
        swapped = true;
        ASSERT_EQ(::rename((dest + "/" + c.swapped).c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(outside_.c_str(), (dest + "/" + c.swapped).c_str()), 0);
      };
      handler_.setEnv(env);
      EXPECT_FALSE(extract(zip, dest));
      handler_.setEnv(kps::platform::defaultEnv());
      EXPECT_TRUE(swapped);
      EXPECT_EQ(contents(outside_), (std::map<std::string, std::string>{}));
      const std::map<std::string, std::string> inMoved = contents(moved);
      for (const auto& item : inMoved) {
        EXPECT_EQ(item.first.find("second.txt"), std::string::npos) << item.first;
      }
      EXPECT_TRUE(logger_.hasFormattedPrefix(
          "50|UnzipHandler|Refusing to write through the symbolic link " + dest + "/" + c.victim));
      kps::platform::setKernelResolveForTesting(true);
    }
  }
}

// A folder entry whose folder became a link, and a file whose name is taken by a link placed
// between entries: neither follows the link.
TEST_F(UnzipDescriptorWalkTest, LinksPlacedBetweenEntriesAreNotFollowed) {
  struct Case {
    const char* label;
    std::function<void(ZipBuilder&)> build;
    std::string placeAt;  // a link to outside_ (or to a file in it) created after "a/first.txt"
    std::string target;
  };
  kpstest::writeFile(outside_ + "/keep.txt", "outside");
  const Case cases[] = {
      {"folder entry", [](ZipBuilder& z) { z.file("a/first.txt", "1").folder("b/", 040700); }, "b",
       outside_},
      {"file entry onto a link", [](ZipBuilder& z) { z.file("a/first.txt", "1").file("a/f", "x"); },
       "a/f", outside_ + "/keep.txt"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dest = dest_ + "-links" + std::to_string(index++);
    ZipBuilder zip;
    c.build(zip);
    FaultyEnv env;
    bool placed = false;
    env.beforeCall = [&](EnvCall kind, const std::string& path) {
      if (placed || kind != EnvCall::kOpenBeneath || path == "a/first.txt" || path == "a") return;
      placed = true;
      ASSERT_EQ(::symlink(c.target.c_str(), (dest + "/" + c.placeAt).c_str()), 0);
    };
    handler_.setEnv(env);
    EXPECT_FALSE(extract(zip, dest));
    handler_.setEnv(kps::platform::defaultEnv());
    EXPECT_TRUE(placed);
    EXPECT_EQ(contents(outside_), (std::map<std::string, std::string>{{"keep.txt", "outside"}}));
    struct stat info {};
    ASSERT_EQ(::stat(outside_.c_str(), &info), 0);
    EXPECT_NE(info.st_mode & 07777, 0700u);
  }
}

// A FIFO at an entry's name neither blocks the extraction nor receives the data, with or without
// a reader at its other end.
TEST_F(UnzipDescriptorWalkTest, AFifoAtAnEntrysNameIsRefusedWithoutWaiting) {
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader waits" : "no reader");
    const std::string dest = dest_ + (withReader ? "-reader" : "-alone");
    kpstest::makeFolders(dest + "/sub");
    ASSERT_EQ(::mkfifo((dest + "/sub/pipe").c_str(), 0666), 0);
    UniqueFd reader;
    if (withReader) reader.reset(::open((dest + "/sub/pipe").c_str(), O_RDONLY | O_NONBLOCK));
    ZipBuilder zip;
    zip.file("sub/before.txt", "b").file("sub/pipe", "secret data").file("sub/after.txt", "a");
    EXPECT_FALSE(extract(zip, dest));
    struct stat info {};
    ASSERT_EQ(::lstat((dest + "/sub/pipe").c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    if (withReader) {
      char buffer[64];
      EXPECT_LE(::read(reader.get(), buffer, sizeof buffer), 0);
    }
    EXPECT_TRUE(logger_.hasFormattedPrefix("50|UnzipHandler|Refusing to write into " + dest +
                                           "/sub/pipe: not a regular file"));
  }
}

// A FIFO at the archive's path fails the extraction at once instead of waiting for a writer.
TEST_F(UnzipDescriptorWalkTest, AFifoAtTheArchivesPathFailsWithoutWaiting) {
  ASSERT_EQ(::mkfifo(zip_.c_str(), 0666), 0);
  EXPECT_FALSE(handler_.extract(zip_.c_str(), dest_.c_str(), false, -1));
  UnzipHandler other(zip_.c_str());
  ruxe::UnzipEntryInfo info;
  EXPECT_FALSE(other.getCurrentFileInfo(&info));
}

// One failure at the Nth call of each file operation, for every N the extraction reaches: the
// result is either a complete, exact tree, or false with every file but the one hit complete
// (the hit one holds a prefix of its data). Opening and folder creation are retried, so a single
// failure there passes; a failed write fails the extraction.
TEST_F(UnzipDescriptorWalkTest, ASingleFaultAtAnyFileOperationNeverPassesForAFullTree) {
  ZipBuilder zip;
  std::map<std::string, std::string> expected;
  const auto add = [&](const std::string& name, const std::string& data, bool stored = false) {
    ZipBuilder::Entry entry;
    entry.name = name;
    entry.data = data;
    entry.stored = stored;
    zip.add(entry);
    expected[name] = data;
  };
  add("top.txt", "top");
  add("a/b/one.txt", text(1000, 1));
  add("a/b/big.bin", noise(300 * 1024, 2));
  add("a/c/stored.bin", noise(200 * 1024, 3), true);
  add("d/e/f/deep.txt", text(150 * 1024, 4));
  add("a/b/two.txt", "two");
  ASSERT_TRUE(zip.write(zip_));
  for (const EnvCall kind : {EnvCall::kOpenBeneath, EnvCall::kMakeFolderAt, EnvCall::kWriteAll}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kpstest::envCallName(kind)) + " #" + std::to_string(nth));
      const std::string dest = root_ / ("/work/fault-" + std::string(kpstest::envCallName(kind)) +
                                        "-" + std::to_string(nth));
      FaultyEnv env;
      env.failNth(kind, nth, kind == EnvCall::kWriteAll ? ENOSPC : EIO);
      UnzipHandler handler;
      handler.setEnv(env);
      const bool ok = handler.extract(zip_.c_str(), dest.c_str(), false, -1);
      const std::map<std::string, std::string> got = contents(dest);
      if (env.injected() == 0) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, expected);
        EXPECT_GT(nth, 1);
        break;
      }
      if (ok) {
        EXPECT_NE(kind, EnvCall::kWriteAll);
        EXPECT_EQ(got, expected);
        continue;
      }
      ASSERT_EQ(kind, EnvCall::kWriteAll) << "a single open or folder failure is retried";
      int partial = 0;
      for (const auto& item : got) {
        const auto want = expected.find(item.first);
        ASSERT_NE(want, expected.end()) << item.first;
        if (item.second == want->second) continue;
        ++partial;
        EXPECT_EQ(want->second.compare(0, item.second.size(), item.second), 0) << item.first;
      }
      EXPECT_LE(partial, 1);
      ASSERT_LT(nth, 1000);
    }
  }
}

// Entries larger than the read windows and the inflate buffers, stored and deflated, among many
// small ones; every byte arrives, in reports of at most 64 KiB that add up to the data.
TEST_F(UnzipDescriptorWalkTest, LargeAndManyEntriesArriveWhole) {
  ZipBuilder zip;
  std::map<std::string, std::string> expected;
  const auto add = [&](const std::string& name, const std::string& data, bool stored) {
    ZipBuilder::Entry entry;
    entry.name = name;
    entry.data = data;
    entry.stored = stored;
    zip.add(entry);
    expected[name] = data;
  };
  add("large/text.txt", text(3 * 1024 * 1024 + 17, 7), false);
  add("large/noise.bin", noise(1024 * 1024 + 3, 8), false);
  add("large/stored.bin", noise(700 * 1024 + 1, 9), true);
  add("large/empty.txt", "", false);
  add("large/empty-stored.txt", "", true);
  for (int i = 0; i < 1500; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "many/d%02d/f%04d.txt", i % 23, i);
    add(name, i % 3 == 0 ? noise(static_cast<std::size_t>(i % 700), i) : text(i * 7 % 3000, i),
        i % 5 == 0);
  }
  struct Count {
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
  } count;
  handler_.setProgressCallback(
      [](ruxe::UnzipProgress* p) {
        auto* c = static_cast<Count*>(p->context);
        if (p->state == ruxe::kUnzipStateChunk) {
          c->bytes += p->bytes;
          c->largest = std::max<std::uint64_t>(c->largest, p->bytes);
        }
        return ruxe::kUnzipAnswerContinue;
      },
      &count);
  ASSERT_TRUE(extract(zip, dest_));
  EXPECT_EQ(contents(dest_), expected);
  std::uint64_t total = 0;
  for (const auto& item : expected) total += item.second.size();
  EXPECT_EQ(count.bytes, total);
  EXPECT_LE(count.largest, 65536u);
}

// A file where an entry's folder should be fails that entry at once, without retries.
TEST_F(UnzipDescriptorWalkTest, AFileInPlaceOfAFolderFailsTheEntry) {
  ZipBuilder zip;
  zip.file("blocker", "file").file("blocker/x.txt", "x");
  EXPECT_FALSE(extract(zip, dest_));
  EXPECT_EQ(kpstest::readFile(dest_ + "/blocker"), "file");
  EXPECT_TRUE(logger_.hasFormattedPrefix("50|UnzipHandler|Failed to CreateFilePath: " + dest_ +
                                         "/blocker/x.txt. "));
  for (const std::string& line : logger_.formatted()) {
    EXPECT_EQ(line.find("Failed to open file"), std::string::npos) << line;
  }
}

// openBeneath refuses what would leave the folder or pass through a link, for every kind of path.
TEST_F(UnzipDescriptorWalkTest, OpenBeneathRefusesEscapesAndLinks) {
  kpstest::makeFolders(dest_ + "/real/sub");
  kpstest::writeFile(dest_ + "/real/file", "f");
  kpstest::writeFile(outside_ + "/file", "o");
  ASSERT_EQ(::symlink(outside_.c_str(), (dest_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink("real", (dest_ + "/in").c_str()), 0);
  UniqueFd base(::open(dest_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base.valid());
  struct Case {
    const char* path;
    int flags;
    int expected;
  };
  const Case cases[] = {
      {"real/file", O_RDONLY, 0},
      {"real/sub", O_RDONLY | O_DIRECTORY, 0},
      {"real/new", O_WRONLY | O_CREAT | O_EXCL, 0},
      {"../outside/file", O_RDONLY, EXDEV},
      {"real/../../outside/file", O_RDONLY, EXDEV},
      {"/etc/passwd", O_RDONLY, EXDEV},
      {"out/file", O_RDONLY, ELOOP},
      {"out", O_RDONLY | O_DIRECTORY, ELOOP},
      {"in/file", O_RDONLY, ELOOP},
      {"out/created", O_WRONLY | O_CREAT, ELOOP},
      {"missing/file", O_RDONLY, ENOENT},
  };
  for (const bool kernel : {true, false}) {
    kps::platform::setKernelResolveForTesting(kernel);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kernel ? "openat2: " : "walk: ") + c.path);
      ::unlink((dest_ + "/real/new").c_str());
      int fd = -1;
      const int error =
          kps::platform::defaultEnv().openBeneath(base.get(), c.path, c.flags, 0600, fd);
      EXPECT_EQ(error, c.expected);
      if (error == 0) ::close(fd);
    }
  }
  kps::platform::setKernelResolveForTesting(true);
  EXPECT_EQ(contents(outside_), (std::map<std::string, std::string>{{"file", "o"}}));
}

}  // namespace
