#include "platform/FileOps.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

void ignoreSignal(int) {}

// A small pipe and a writer thread that is interrupted by signals while it blocks on the full
// pipe: the kernel then answers with short counts and EINTR, and every byte must still arrive
// once and in order.
TEST(WriteAllTest, ShortWritesAndInterruptionsLoseNothing) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked write returns early
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  (void)::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096);

  std::string data(1 << 20, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);

  std::atomic<bool> done{false};
  bool written = false;
  std::thread writer([&] {
    written = writeAll(writeEnd.get(), data.data(), data.size());
    writeEnd.reset();
    done = true;
  });
  const pthread_t writerThread = writer.native_handle();
  std::string received;
  char chunk[1000];
  for (int round = 0;; ++round) {
    if (!done && round % 4 == 0) (void)::pthread_kill(writerThread, SIGUSR1);
    const ssize_t got = ::read(readEnd.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    ASSERT_GE(got, 0);
    if (got == 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  writer.join();
  ASSERT_EQ(::sigaction(SIGUSR1, &previous, nullptr), 0);
  EXPECT_TRUE(written);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data) << "bytes lost, repeated or reordered";
}

// Failures the system reports end the loop with its errno: a full device, a reader gone.
TEST(WriteAllTest, FailuresKeepTheirErrno) {
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  const std::string data(10000, 'x');
  errno = 0;
  EXPECT_FALSE(writeAll(full.get(), data.data(), data.size()));
  EXPECT_EQ(errno, ENOSPC);

  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGPIPE, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd writeEnd(ends[1]);
  ::close(ends[0]);
  errno = 0;
  EXPECT_FALSE(writeAll(writeEnd.get(), data.data(), data.size()));
  EXPECT_EQ(errno, EPIPE);
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);

  EXPECT_TRUE(writeAll(full.get(), data.data(), 0)) << "nothing to write is success";
}

mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::size_t entriesIn(const std::string& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Sets the umask for one scope; a strict one shows that modes are set exactly.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

class WriteFileAtomicTest : public kpstest::RootTest {
 protected:
  std::string folder() { return root_ / "/out"; }
  void SetUp() override { kpstest::makeFolders(folder()); }
};

// The mode rules of the writers: the default (new 0644, a replaced file keeps its mode) and a
// fixed mode whatever was there. Modes are exact under a strict umask.
TEST_F(WriteFileAtomicTest, ModeRules) {
  const UmaskScope strict(077);
  const AtomicWriteMode fixed644{0644, false};
  const AtomicWriteMode new600{0600, true};
  struct Case {
    const char* label;
    mode_t existing;  // 0: no file before
    AtomicWriteMode mode;
    mode_t want;
  };
  const Case cases[] = {
      {"new file, default", 0, AtomicWriteMode{}, 0644},
      {"replaced file keeps its mode", 0600, AtomicWriteMode{}, 0600},
      {"replaced executable keeps its mode", 0755, AtomicWriteMode{}, 0755},
      {"fixed mode on a new file", 0, fixed644, 0644},
      {"fixed mode over another mode", 0600, fixed644, 0644},
      {"other new mode", 0, new600, 0600},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = folder() + "/file" + std::to_string(n++);
    if (c.existing != 0) {
      kpstest::writeFile(path, "old");
      ASSERT_EQ(::chmod(path.c_str(), c.existing), 0);
    }
    FileOpError err;
    ASSERT_TRUE(writeFileAtomic(path, "new bytes", err, c.mode)) << errorText(err.error);
    EXPECT_EQ(kpstest::readFile(path), "new bytes");
    EXPECT_EQ(modeOf(path), c.want);
  }
  EXPECT_EQ(entriesIn(folder()), static_cast<std::size_t>(n)) << "a temporary file was left";
}

// A link at the path is replaced by the new file; its target is never written through, though
// its mode is what "keeps its mode" keeps.
TEST_F(WriteFileAtomicTest, ALinkAtThePathIsReplacedNotFollowed) {
  const std::string victim = root_ / "/victim";
  kpstest::writeFile(victim, "victim");
  ASSERT_EQ(::chmod(victim.c_str(), 0640), 0);
  const std::string path = folder() + "/file";
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  FileOpError err;
  ASSERT_TRUE(writeFileAtomic(path, "new", err)) << errorText(err.error);
  EXPECT_TRUE(isRegularFile(path));
  EXPECT_EQ(kpstest::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_EQ(kpstest::readFile(victim), "victim");
}

// Failures leave the path as it was and no temporary file behind; a name close to the file
// system's limit still gets a temporary name that fits.
TEST_F(WriteFileAtomicTest, FailuresLeaveNothingAndLongNamesFit) {
  FileOpError err;
  EXPECT_FALSE(writeFileAtomic(folder() + "/missing/file", "x", err));
  EXPECT_EQ(err.error, ENOENT);
  err = FileOpError();
  EXPECT_FALSE(writeFileAtomic("", "x", err));
  EXPECT_EQ(err.error, ENOENT);

  const std::string busy = folder() + "/busy";
  kpstest::makeFolders(busy + "/inside");
  err = FileOpError();
  EXPECT_FALSE(writeFileAtomic(busy, "x", err));
  EXPECT_NE(err.error, 0);
  EXPECT_TRUE(std::filesystem::is_directory(busy + "/inside")) << "a folder is never replaced";
  EXPECT_EQ(entriesIn(folder()), 1u) << "a temporary file was left";

  const std::string longName = folder() + "/" + std::string(250, 'n');
  err = FileOpError();
  ASSERT_TRUE(writeFileAtomic(longName, "long", err)) << errorText(err.error);
  EXPECT_EQ(kpstest::readFile(longName), "long");
  EXPECT_EQ(entriesIn(folder()), 2u);
}

// What each rule and kind sees at every kind of item: links judged as their target or as
// themselves, a dangling link, a pipe (never opened, so it cannot stall the check), nothing.
// A tree removed below a set folder: a link swapped into the path on the way (a folder of the set
// replaced by a link to another place holding the same names) stops the removal before anything
// is removed; a link at the end is removed itself, never its target.
TEST_F(WriteFileAtomicTest, RemoveTreeBelowNeverPassesALinkOnTheWay) {
  namespace fs = std::filesystem;
  const std::string set = folder() + "/set";
  const std::string outside = folder() + "/outside";
  const std::string backup = set + "/Contents/Pkg_bkp1";
  kpstest::writeFile(backup + "/deep/file", "backup");
  kpstest::writeFile(outside + "/Contents/Pkg_bkp1/deep/file", "someone else's");
  FileOpError err;
  ASSERT_TRUE(removeTreeBelow(set, backup, err));
  EXPECT_FALSE(fs::exists(backup));
  EXPECT_TRUE(fs::is_directory(set + "/Contents"));
  EXPECT_TRUE(removeTreeBelow(set, backup, err)) << "a missing path is success";

  // The set's folder on the way swapped for a link: nothing below the link's target goes.
  kpstest::writeFile(backup + "/deep/file", "backup");
  fs::rename(set + "/Contents", set + "/Contents.moved");
  fs::create_directory_symlink(outside + "/Contents", set + "/Contents");
  err = FileOpError();
  EXPECT_FALSE(removeTreeBelow(set, backup, err));
  EXPECT_TRUE(err.error == ELOOP || err.error == ENOTDIR) << err.error;
  EXPECT_EQ(kpstest::readFile(outside + "/Contents/Pkg_bkp1/deep/file"), "someone else's");
  EXPECT_EQ(kpstest::readFile(set + "/Contents.moved/Pkg_bkp1/deep/file"), "backup");

  // A link at the end: the link goes, its target stays.
  fs::remove(set + "/Contents");
  fs::rename(set + "/Contents.moved", set + "/Contents");
  fs::remove_all(backup);
  fs::create_directory_symlink(outside + "/Contents/Pkg_bkp1", backup);
  EXPECT_TRUE(removeTreeBelow(set, backup, err));
  EXPECT_FALSE(fs::exists(fs::symlink_status(backup)));
  EXPECT_EQ(kpstest::readFile(outside + "/Contents/Pkg_bkp1/deep/file"), "someone else's");

  // Paths that are not below the folder.
  err = FileOpError();
  EXPECT_FALSE(removeTreeBelow(set, outside + "/Contents", err));
  EXPECT_EQ(EXDEV, err.error);
  EXPECT_FALSE(removeTreeBelow(set, set, err));
  EXPECT_FALSE(removeTreeBelow(set, set + "x/Contents", err));
  err = FileOpError();
  EXPECT_FALSE(removeTreeBelow(set, set + "/Contents/../../outside", err));
  EXPECT_EQ(EINVAL, err.error);
  EXPECT_TRUE(fs::exists(outside + "/Contents/Pkg_bkp1/deep/file"));
}

TEST(PathExistsTest, EveryItemUnderEveryRule) {
  kpstest::TestRoot root;
  const std::string base = root / "/items";
  kpstest::writeFile(base + "/file", "x");
  kpstest::makeFolders(base + "/folder");
  ASSERT_EQ(::symlink("file", (base + "/fileLink").c_str()), 0);
  ASSERT_EQ(::symlink("folder", (base + "/folderLink").c_str()), 0);
  ASSERT_EQ(::symlink("nothing", (base + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((base + "/pipe").c_str(), 0600), 0);
  struct Case {
    const char* name;
    // anyFollow, fileFollow, folderFollow, anyOwn, fileOwn, folderOwn
    bool want[6];
  };
  const Case cases[] = {
      {"file", {true, true, false, true, true, false}},
      {"folder", {true, false, true, true, false, true}},
      {"fileLink", {true, true, false, true, false, false}},
      {"folderLink", {true, false, true, true, false, false}},
      {"dangling", {false, false, false, true, false, false}},
      {"pipe", {true, false, false, true, false, false}},
      {"missing", {false, false, false, false, false, false}},
      {"file/below", {false, false, false, false, false, false}},
  };
  const LinkRule rules[] = {LinkRule::kFollow, LinkRule::kNoFollow};
  const PathKind kinds[] = {PathKind::kAny, PathKind::kFile, PathKind::kFolder};
  for (const Case& c : cases) {
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(std::string(c.name) + " rule " + std::to_string(r) + " kind " +
                     std::to_string(k));
        EXPECT_EQ(pathExists(base + "/" + c.name, rules[r], kinds[k]), c.want[r * 3 + k]);
      }
    }
  }
  EXPECT_FALSE(pathExists("", LinkRule::kNoFollow));
  EXPECT_FALSE(pathExists("", LinkRule::kFollow));
}

}  // namespace
}  // namespace kps::platform
